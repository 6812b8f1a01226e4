#include "agents/hostident.h"

#include <nlohmann/json.hpp>

#include <re2/re2.h>

#include <array>
#include <memory>

#include "agents/sessions.h"
#include "agents/subagents.h"
#include "base/agentname.h"
#include "base/text.h"

namespace zv::agents {

namespace {

std::string firstOf(const web::Request& r, const char* key, const char* header) {
  std::string v(trimSpace(r.queryValue(key)));
  if (v.empty()) v = std::string(trimSpace(r.header(header)));
  return v;
}

// The command must name the daemon before its codename patterns are tried.
const RE2& commandHint() {
  static const RE2* re = new RE2(R"re((?i)zorvane|/api/project/|/mcp\b)re");
  return *re;
}

const std::array<std::unique_ptr<RE2>, 6>& namePatterns() {
  static const auto* p = [] {
    auto* a = new std::array<std::unique_ptr<RE2>, 6>{
        std::make_unique<RE2>(R"re((?i)X-Zorvane-Agent\s*:\s*([A-Za-z0-9._@:+-]{1,64}))re"),
        std::make_unique<RE2>(R"re((?i)\bZORVANE_AGENT\s*=\s*["']?([A-Za-z0-9._@:+-]{1,64}))re"),
        std::make_unique<RE2>(R"re(--agent(?:=|\s+)["']?([A-Za-z0-9._@:+-]{1,64}))re"),
        std::make_unique<RE2>(R"re([?&]agent=([A-Za-z0-9._@:+-]{1,64}))re"),
        std::make_unique<RE2>(R"re("agent"\s*:\s*"([A-Za-z0-9._@:+-]{1,64})")re"),
        std::make_unique<RE2>(R"re(\\"agent\\"\s*:\s*\\"([A-Za-z0-9._@:+-]{1,64})\\")re"),
    };
    return a;
  }();
  return *p;
}

}  // namespace

HostIdent restHostIdent(const web::Request& r) {
  HostIdent h;
  h.hostType = agentTypeNorm(firstOf(r, "provider", "X-Zorvane-Provider"));
  h.hostSession = firstOf(r, "session", "X-Zorvane-Session");
  if (!agentHostSessionIDValid(h.hostSession)) h.hostSession.clear();
  h.subagent = firstOf(r, "subagent", "X-Zorvane-Subagent");
  if (!agentSubagentIDValid(h.subagent)) h.subagent.clear();
  return h;
}

bool agentDeclarableName(std::string_view name) {
  std::string_view t = trimSpace(name);
  if (t.empty() || t.size() > 64) return false;
  if (isAgentSessionCode(t) || hasPrefix(t, "session-")) return false;
  static const std::set<std::string, std::less<>> kReserved = {
      "mcp", "hook", "rest", "codex", "other", "cursor", "gemini", "claude-code", "native-editor"};
  if (kReserved.count(toLower(t))) return false;
  return cleanAgentName(t) == t;
}

const std::set<std::string, std::less<>>& agentShellTools() {
  static const std::set<std::string, std::less<>> s = {"Bash", "PowerShell", "run_shell_command",
                                                       "shell"};
  return s;
}

std::string agentNameFromCommand(std::string_view command) {
  if (command.empty() || command.size() > 65536) return {};
  re2::StringPiece in(command.data(), command.size());
  if (!RE2::PartialMatch(in, commandHint())) return {};
  for (const auto& re : namePatterns()) {
    std::string capture;
    if (RE2::PartialMatch(in, *re, &capture) && agentDeclarableName(capture)) return capture;
  }
  return {};
}

}  // namespace zv::agents
