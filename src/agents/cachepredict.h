// The prompt-cache prediction of a session start: from the host's start data
// (the SessionStart hook's arguments of memory_get) and the project's recent
// agent activity it tells whether the conversation's prompt cache is cold,
// warming up (another conversation of the same model family on the project
// kept the shared prefix hot) or hot (a resume within the cache lifetime), and
// which start text fits: the full memory, a short resume, the delta since the
// last turn, or the short summary after a compaction. The header line states
// the prediction in words the agent reads first.
//
// The cache lifetime by host key (cacheTTLFor): claude-code 1 h,
// claude-code/api 5 min (an API key or cloud provider, or a task that wrote
// only 5-minute entries), codex, cursor, windsurf and any other key 5 min,
// gemini 0 (no prompt cache).
//
// Thread-safety: pure functions, except sessionStartPredict, which reads the
// session registry through its copies (agentSessionGet, agentSessionsFor,
// agentTaskGet) and never writes; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "agents/sessions.h"
#include "agents/taskrecord.h"
#include "base/timefmt.h"
#include "knowledge/memorygetargs.h"

namespace zv::agents {

using CacheTTL = std::chrono::nanoseconds;

struct StartPrediction {
  std::string state;   // "cold", "warm-up" or "hot"
  std::string form;    // "full", "short", "delta" or "compact"
  std::string header;  // the answer's first line
  CacheTTL ttl{};      // the cache lifetime used
  SysTime last{};      // the conversation's last activity (resume or fork with a cache)
  std::string source;  // the start source, trimmed and lower-cased
  std::string model;   // the model the prediction used
};

// The model family: lower-cased and trimmed, cut at the first "[", a last
// "-" part of exactly eight digits (a date) dropped.
std::string cacheModelKey(std::string_view model);

// The cache lifetime of a host; task (may be null) is the reference task
// whose cache writes tell a Claude Code host on an API key from one on a
// subscription.
CacheTTL cacheTTLFor(std::string_view hostType, std::string_view client, bool api,
                     const AgentTask* task);

// "1 min" under a minute, "%d min", "%d h" / "%.1f h" below 10 hours, "%d h"
// below 48 hours, then "%d d".
std::string cacheHuman(std::chrono::nanoseconds d);

// The prediction for the conversation of session code `code` (may be empty
// or unknown: the defaults are a Claude Code host, no own activity, provider
// anthropic).
StartPrediction sessionStartPredict(const std::string& root, const SessionsDBPtr& sdb,
                                    std::string_view code, SysTime now,
                                    const knowledge::SessionStartArgs& start);

}  // namespace zv::agents
