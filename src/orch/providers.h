// The agent programs the Agents page runs: the provider table, the checks of
// a conversation's model, effort and session, each provider's command line,
// and the summaries of tool inputs and results that the stream readers
// (OrchProc::onClaude, onGemini, onCodex in providers.cpp) write into events.
//
// Thread-safety: pure functions over their arguments; the patterns are
// compiled once and shared read-only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "orch/store.h"

namespace zv::orch {

struct OrchProvider {
  const char* id;
  const char* label;
  const char* program;
};
// "claude-code", "gemini", "codex", in the order the page lists them.
const std::vector<OrchProvider>& orchProviders();
const OrchProvider* orchProviderByID(std::string_view id);
// {id, label, asks} of each provider whose program orchFindBin finds.
Json orchProvidersFor(const std::string& root);

// "^[A-Za-z0-9_-]{6,100}$"
bool validSession(std::string_view s);
// "^[A-Za-z0-9._:\[\]-]{1,80}$"
bool validModel(std::string_view s);
// "", "low", "medium", "high", "xhigh", "max".
bool validEffort(std::string_view s);

std::vector<std::string> orchArgs(const Orch& o);
// One-line summary of a tool's input (raw JSON).
std::string orchInputShort(std::string_view raw);
// The text of a tool result's content (raw JSON).
std::string orchResultText(std::string_view raw);

}  // namespace zv::orch
