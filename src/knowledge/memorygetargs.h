// The arguments of memory_get: one JSON object whose keys match the fields
// ignoring letter case, with the SessionStart hook's data as top-level keys
// beside them. Decoding never fails: arguments that are not an object count
// as absent, and a field of the wrong type is left at its zero value while
// the well-typed fields are still read.
//
// Thread-safety: plain values and a pure function; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv::knowledge {

// The SessionStart hook's data ("start_source", "start_model",
// "start_seconds_since", "start_cache_expired", "start_api"); never written
// back anywhere.
struct SessionStartArgs {
  std::string Source;                  // "startup", "resume", "clear", "compact", "fork"
  std::string Model;                   // the host's model
  std::optional<double> SecondsSince;  // since the host's last response
  std::optional<bool> CacheExpired;    // the host says the prompt cache expired
  bool API = false;                    // API key or cloud provider
};

struct MemoryGetArgs {
  std::string ID;           // "id", trimmed
  std::string Since;        // "since": lower time bound
  std::string Until;        // "until": upper time bound
  std::string Kind;         // "kind": brief, full, all, history, superseded or an event kind
  std::string Topic;        // "topic", trimmed
  std::string Query;        // "query", trimmed: search text or user prompt
  std::string Intent;       // "intent"
  std::string Author;       // "author": author filter
  bool Events = false;      // "events": the timeline
  bool Brief = false;       // "brief": a topic or prompt brief
  bool BriefBlock = false;  // "brief_block": the project-memory block
  int64_t Limit = 0;        // "limit"
  std::string Agent;        // "agent": the caller's name or session code
  SessionStartArgs Start;   // sessionStartArgs
  std::string Session;      // "_session": the caller's agent session
};

// The arguments of a raw JSON text, trimmed where the fields say so.
MemoryGetArgs decodeMemoryGetArgs(std::string_view raw);

}  // namespace zv::knowledge
