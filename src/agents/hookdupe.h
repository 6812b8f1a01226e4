// The repeat check of hook events: every hook event, through either door
// (POST /hook and the session_hook tool), is checked here before it changes
// anything. An event whose key was accepted within its window is a repeat
// and is answered "ok duplicate" with no other effect.
//
// Keys (root key = agentRootKey of the project root; event trimmed and
// lower-cased; session and agent ids trimmed):
// - with a tool-use id: root|event|session|agent|id:<tool_use_id>, 600 s;
// - without one: root|event|session|agent|h:<24 hex digits of SHA-256 of
//   the input's canonical JSON>, 20 s;
// - a budgeted memory answer: serve|<kind>|root|session|<name lower-cased>,
//   20 s.
// An input without a session id (or that is not an object) has no key: it is
// never a repeat and is not remembered. A repeat does not refresh the stored
// time, so a window always runs from the last accepted event.
//
// The table belongs to the run's services object (projects/services.h; a
// test that installs its own starts empty) and holds at most 20,000 keys:
// when full, keys older than 600 s are dropped, and when that is not enough
// it is emptied.
//
// Thread-safety: one mutex guards the table; a check holds it for the
// look-up and the store only (digests are computed before), so of two
// identical events arriving together exactly one is accepted.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/timefmt.h"

namespace zv::agents {

inline constexpr std::chrono::seconds kHookDupeIDWindow{600};
inline constexpr std::chrono::seconds kHookDupeBodyWindow{20};
inline constexpr std::chrono::seconds kHookServeWindow{20};
inline constexpr size_t kHookDupeMaxKeys = 20000;

// The fields of a hook input the key is made of (absent: empty).
struct HookDupeInput {
  std::string sessionID;  // session_id
  std::string agentID;    // agent_id
  std::string toolUseID;  // tool_use_id
};

struct HookDupeKey {
  std::string key;  // empty: the event has no key
  std::chrono::seconds window{0};
};

// The canonical form of a JSON text: empty stays empty, a text that does not
// decode is returned unchanged.
std::string compactJSON(std::string_view raw);

// The key of an event from its raw input, or of an input already decoded
// (the hook door decodes a body once for every step).
HookDupeKey hookDupeKey(std::string_view root, std::string_view event, std::string_view rawHook);
HookDupeKey hookDupeKeyOf(std::string_view root, std::string_view event, const Json& hook);

// True for a repeat; otherwise remembers the key at now.
bool hookDupeSeen(const std::string& key, std::chrono::seconds window, SysTime now);

// Whether the event is a repeat (see the header comment).
bool hookDupe(std::string_view root, std::string_view event, std::string_view rawHook, SysTime now);
bool hookDupeParsed(std::string_view root, std::string_view event, const Json& hook, SysTime now);
// hookDupe of the "event" and "hook" members of session_hook arguments;
// false when the arguments do not decode.
bool hookDupeArgs(std::string_view root, std::string_view rawArgs, SysTime now);
// Whether the same kind was served to the same reader of the project within
// 20 s (false without a session).
bool hookServeDupe(std::string_view root, std::string_view session, std::string_view name,
                   std::string_view kind, SysTime now);

namespace hookdupe_detail {
// The number of keys held in this run.
size_t tableSize();
}  // namespace hookdupe_detail

}  // namespace zv::agents
