// The help assistant: "Ask the AI" of the dashboard. An agent program
// installed on this machine (Claude Code, Codex or Gemini CLI, the person's
// choice kept in "zorvane.helpai.json" in the state folder) answers one
// question at a time from the help corpus only (orch/helpcorpus.h).
//
// Routes, under "/api/help/" (no dashboard session: the router's guards on
// host, origin and caller apply):
//   GET  ai    the choice and each program with its "installed" state
//   POST ai    {"provider": id} stores the choice ("" switches it off)
//   POST ask   {question, page, lang}: the picked sections, the prompt, one
//              run of the program, and its answer with the three best sources
// A failed question answers 200 with `ok` false, a `code` (HelpAskCode) and
// its masked error text.
//
// Running the program: in a fresh temporary folder "zorvane-helpai-XXXXXX"
// (removed afterwards), with the prompt on standard input, HOME and
// USERPROFILE set to the person's home, as the owner of that home when the
// daemon runs as root, each output stream capped at 65,536 bytes (the rest is
// read and dropped), and ended with its whole process group at the deadline
// (150 s) or when the browser goes away.
//
// Thread-safety: every function is safe from any thread. One question runs
// at a time (a try-lock: a second is answered "busy" at once); the provider
// file is read and written under a lock of its own. The run's seams and locks
// live in the services object.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "orch/helpcorpus.h"
#include "platform/process.h"
#include "web/request.h"

namespace zv::orch {

struct HelpProviderRow {
  std::string_view id;
  std::string_view label;
  std::string_view program;
};
// claude, codex, gemini, in that order.
const std::vector<HelpProviderRow>& helpProviders();

inline constexpr std::string_view kHelpAIFileName = "zorvane.helpai.json";
inline constexpr size_t kHelpBudget = 24000;
inline constexpr size_t kHelpCapture = 65536;

// How one run of a program is bounded.
struct HelpAskLimits {
  platform::CancelToken* cancel = nullptr;  // the request's cancellation
  std::chrono::milliseconds timeout{std::chrono::seconds(150)};
};

class HelpAIProvider {
 public:
  virtual ~HelpAIProvider() = default;
  virtual Result<std::string> ask(const HelpAskLimits& lim, const std::string& prompt) = 0;
};

class HelpCLIProvider : public HelpAIProvider {
 public:
  HelpCLIProvider(std::string id, std::string path) : id_(std::move(id)), path_(std::move(path)) {}
  Result<std::string> ask(const HelpAskLimits& lim, const std::string& prompt) override;

 private:
  std::string id_;
  std::string path_;
};

// The arguments of one program by provider id (empty for an unknown id).
std::vector<std::string> helpProviderArgs(std::string_view id);

// The run's replaceable parts; empty members take the built-in forms.
struct HelpAISeams {
  std::function<std::string()> statePath;  // the provider file
  std::function<Result<std::unique_ptr<HelpAIProvider>>(const std::string& id)> newProvider;
  std::chrono::milliseconds deadline{std::chrono::seconds(150)};
};
void setHelpAISeams(HelpAISeams s);

// The stored choice; "" when none, unreadable or not a known id.
std::string helpAIGet();
// Stores the choice; an unknown non-empty id is refused (invalidArgument).
Status helpAISet(std::string_view id);

// The program for an id: invalidArgument "no AI provider chosen for the
// help" for an id that is not a provider's (the empty one included),
// notFound "the chosen AI tool is not installed on this computer" when the
// program is not found.
Result<std::unique_ptr<HelpAIProvider>> newHelpProvider(const std::string& id);

std::string helpBuildPrompt(const std::vector<HelpPick>& picks, std::string_view lang,
                            std::string_view question, std::string_view page);

// The whole "/api/help/" route; `rest` is what follows that prefix.
void routeHelpAI(web::Response& w, web::Request& r, std::string_view rest);

// Registers the route in the router's slot.
Status installHelpAI();

}  // namespace zv::orch
