/*
 * Recognises a hook event, or a serve keyed by session, name and kind, that comes again within a
 * short time. Input is reduced to a text key; hookDupeSeen looks it up in one mutex-guarded table
 * and records a new one in the same step, so asking is also remembering. Input that cannot be
 * identified counts as new.
 */
#include "agents/hookdupe.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/hash.h"
#include "base/text.h"
#include "projects/movedroots.h"
#include "projects/services.h"

namespace zv::agents {

namespace {

// The keys seen in one run, in its services object.
struct Seen {
  std::mutex mu;
  std::unordered_map<std::string, SysTime> byKey;  // guarded by mu
};

Seen& seen() {
  return projects::services().state<Seen>();
}

// A text member (case-insensitive, as record fields are read); nullopt when
// the member is there with another type than text (or null), which makes the
// whole input undecodable as a hook input.
std::optional<std::string> textMember(const Json& obj, std::string_view key) {
  const Json* v = findKeyCI(obj, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<HookDupeInput> dupeInputOf(const Json& hook) {
  if (!hook.is_object()) return std::nullopt;
  auto s = textMember(hook, "session_id");
  auto a = textMember(hook, "agent_id");
  auto t = textMember(hook, "tool_use_id");
  if (!s || !a || !t) return std::nullopt;
  return HookDupeInput{std::move(*s), std::move(*a), std::move(*t)};
}

std::string keyHead(std::string_view root, std::string_view event, const HookDupeInput& in) {
  std::string k = projects::agentRootKey(root);
  k += '|';
  // Case is folded for the event but not for the session and agent ids, so ids differing in case
  // stay apart.
  k += asciiLower(trimSpace(event));
  k += '|';
  k += trimSpace(in.sessionID);
  k += '|';
  k += trimSpace(in.agentID);
  return k;
}

// Checked both ways because either time may be the later one; the bound is strict, so times
// exactly one window apart are not within it.
bool within(SysTime a, SysTime b, std::chrono::seconds window) {
  return a - b < window && b - a < window;
}

}  // namespace

std::string compactJSON(std::string_view raw) {
  if (raw.empty()) return {};
  Result<std::string> c = canonicalJSONText(raw);
  return c ? *c : std::string(raw);
}

HookDupeKey hookDupeKeyOf(std::string_view root, std::string_view event, const Json& hook) {
  std::optional<HookDupeInput> in = dupeInputOf(hook);
  if (!in || trimSpace(in->sessionID).empty()) return {};
  std::string k = keyHead(root, event, *in);
  // With a tool use id the rest of the body is ignored, so two deliveries of one use match even if
  // other fields differ.
  if (std::string_view id = trimSpace(in->toolUseID); !id.empty()) {
    k += "|id:";
    k += id;
    return {std::move(k), kHookDupeIDWindow};
  }
  k += "|h:";
  // The key holds 12 bytes of the digest as 24 hex digits, which keeps it short however large the
  // body is.
  k += hexEncode(std::string_view(sha256(canonicalJSON(hook))).substr(0, 12));
  return {std::move(k), kHookDupeBodyWindow};
}

HookDupeKey hookDupeKey(std::string_view root, std::string_view event, std::string_view rawHook) {
  if (rawHook.empty()) return {};
  Result<Json> v = parseJSON(rawHook);
  if (!v) return {};
  return hookDupeKeyOf(root, event, *v);
}

bool hookDupeSeen(const std::string& key, std::chrono::seconds window, SysTime now) {
  Seen& t = seen();
  std::lock_guard lk(t.mu);
  // A hit leaves the stored time alone, so the window runs from the recorded sighting: with 10 s,
  // sightings at 0, 6 and 11 s give new, duplicate, new.
  if (auto it = t.byKey.find(key); it != t.byKey.end() && within(now, it->second, window))
    return true;
  // Pruning waits until the table is full. If dropping old keys frees nothing, everything goes:
  // the table stays bounded, and a repeat of a forgotten key passes as new.
  if (t.byKey.size() >= kHookDupeMaxKeys) {
    for (auto it = t.byKey.begin(); it != t.byKey.end();) {
      if (now - it->second > kHookDupeIDWindow)
        it = t.byKey.erase(it);
      else
        ++it;
    }
    if (t.byKey.size() >= kHookDupeMaxKeys) t.byKey.clear();
  }
  t.byKey[key] = now;
  return false;
}

bool hookDupeParsed(std::string_view root, std::string_view event, const Json& hook, SysTime now) {
  HookDupeKey k = hookDupeKeyOf(root, event, hook);
  // An empty key must not reach the table, or unrelated inputs without an identity would count as
  // repeats of each other.
  if (k.key.empty()) return false;
  return hookDupeSeen(k.key, k.window, now);
}

bool hookDupe(std::string_view root, std::string_view event, std::string_view rawHook,
              SysTime now) {
  HookDupeKey k = hookDupeKey(root, event, rawHook);
  if (k.key.empty()) return false;
  return hookDupeSeen(k.key, k.window, now);
}

bool hookDupeArgs(std::string_view root, std::string_view rawArgs, SysTime now) {
  Result<Json> a = parseJSON(rawArgs);
  if (!a || !a->is_object()) return false;
  std::string event;
  // An absent or null event becomes empty text and can still give a key; another type means not a
  // duplicate.
  if (const Json* e = findKeyCI(*a, "event"); e && e->is_string())
    event = e->get<std::string>();
  else if (e && !e->is_null())
    return false;
  const Json* h = findKeyCI(*a, "hook");
  if (h == nullptr) return false;
  return hookDupeParsed(root, event, *h, now);
}

bool hookServeDupe(std::string_view root, std::string_view session, std::string_view name,
                   std::string_view kind, SysTime now) {
  std::string_view s = trimSpace(session);
  if (s.empty()) return false;
  // The prefix keeps these entries apart from the hook keys in the same table, which start with
  // the root key.
  std::string k = "serve|";
  k += kind;
  k += '|';
  k += projects::agentRootKey(root);
  k += '|';
  k += s;
  k += '|';
  k += toLower(trimSpace(name));
  return hookDupeSeen(k, kHookServeWindow, now);
}

namespace hookdupe_detail {
size_t tableSize() {
  Seen& t = seen();
  std::lock_guard lk(t.mu);
  return t.byKey.size();
}
}  // namespace hookdupe_detail

}  // namespace zv::agents
