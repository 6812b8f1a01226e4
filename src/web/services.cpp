#include "web/services.h"

#include <mutex>

#include "base/brand.h"

namespace zv::web {

namespace {

std::mutex gMu;
std::function<IndexingDetail()> gIndexing;
std::function<std::string()> gGuide;
HelpTexts gHelp;

template <class F>
F load(const F& f) {
  std::lock_guard lk(gMu);
  return f;
}

}  // namespace

void setIndexingProjectsDetail(std::function<IndexingDetail()> fn) {
  std::lock_guard lk(gMu);
  gIndexing = std::move(fn);
}

IndexingDetail indexingProjectsDetail() {
  auto fn = load(gIndexing);
  return fn ? fn() : IndexingDetail{};
}

void setFirstInstallationGuide(std::function<std::string()> fn) {
  std::lock_guard lk(gMu);
  gGuide = std::move(fn);
}

std::string firstInstallationGuide() {
  auto fn = load(gGuide);
  if (fn) return fn();
  return "The installation guide could not be fetched from the " + std::string(brand::kName) +
         " service yet: check the network connection and try again shortly.";
}

void setHelpTexts(HelpTexts texts) {
  std::lock_guard lk(gMu);
  if (texts.zorvaneHelpText) gHelp.zorvaneHelpText = std::move(texts.zorvaneHelpText);
  if (texts.hiddenByCoreProfile) gHelp.hiddenByCoreProfile = std::move(texts.hiddenByCoreProfile);
  if (texts.toolGuideText) gHelp.toolGuideText = std::move(texts.toolGuideText);
}

std::string zorvaneHelpText() {
  auto fn = load(gHelp.zorvaneHelpText);
  if (fn) return fn();
  return "No connection to the " + std::string(brand::kName) +
         " server to get help: code_help needs at least one successful contact with the account "
         "service before it has anything to say. Check the network connection and try again "
         "shortly.";
}

std::string hiddenByCoreProfile() {
  auto fn = load(gHelp.hiddenByCoreProfile);
  if (fn) return fn();
  return "Tools not listed by the core profile (callable by name; list them with "
         "/mcp?profile=full):\n"
         "code_help - Long help.\n"
         "code_lock - File semaphore around one native Edit/Write (called by the plugin hooks): "
         "op=acquire | release.\n"
         "task_link - Link a branch, commit or PR (kind) to a task of yours.\n"
         "tasks_get - Who does what: every agent session and agentic task of the project with "
         "state, turns, context, % from cache, warm/cold, idle minutes, estimated cost and "
         "restarts from zero.\n"
         "tasks_report - End-of-work usage report of a task or session (default: yours): "
         "duration, turns, new/cached/output tokens, % cache, estimated cost, restarts from zero, "
         "files read, children, vs project average.\n";
}

std::optional<std::string> toolGuideText(std::string_view tool) {
  auto fn = load(gHelp.toolGuideText);
  if (fn) return fn(tool);
  return std::nullopt;
}

void resetWebServicesForTest() {
  std::lock_guard lk(gMu);
  gIndexing = nullptr;
  gGuide = nullptr;
  gHelp = HelpTexts{};
}

}  // namespace zv::web
