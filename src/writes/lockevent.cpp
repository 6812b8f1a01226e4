/*
 * Turns a refused lock or write into a timeline event while holding back quick repeats. The root,
 * file, agent and holder are joined into a key, the memory decides whether that key may be
 * recorded now, and an admitted key leads to an event being built and emitted. The summary and the
 * JSON detail are filled side by side from the same refusal, so a change to one branch usually
 * concerns both.
 */
#include "writes/lockevent.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "projects/services.h"
#include "writes/refusal.h"

namespace zv::writes {

LockRefusalMemory::LockRefusalMemory(WallClockFn now) : now_(std::move(now)) {}

bool LockRefusalMemory::admit(const std::string& key) {
  // The clock is read before the mutex is taken, so a supplied clock function never runs under it.
  // A thread that locks late may then see a negative age, which counts as recent.
  const SysTime t = now_ ? now_() : nowTime();
  std::lock_guard lk(mu_);
  // A held-back repeat does not restamp the key, so the quiet time runs from the last admitted
  // one: admitted at 0 s, refused at 9 s, admitted again at 10 s.
  if (auto it = seen_.find(key); it != seen_.end() && t - it->second < kLockRefusalQuiet)
    return false;
  seen_[key] = t;
  // The sweep runs on admissions alone. The key just stamped has age 0 and survives it.
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (t - it->second >= kLockRefusalQuiet) {
      it = seen_.erase(it);
    } else {
      ++it;
    }
  }
  return true;
}

size_t LockRefusalMemory::size() const {
  std::lock_guard lk(mu_);
  return seen_.size();
}

LockRefusalMemory& lockRefusalMemory() {
  return projects::services().state<LockRefusalMemory>();
}

std::string lockRefusalKey(std::string_view root, std::string_view file, std::string_view agent,
                           std::string_view holder) {
  std::string key = fileLeaseKey(root, file);
  // The zero bytes keep neighbouring parts apart: agent "ab" with holder "c" must not share a key
  // with agent "a" and holder "bc".
  key.push_back('\0');
  key += agent;
  key.push_back('\0');
  key += holder;
  return key;
}

std::string lockRefusalLabel(const Json& refusal) {
  auto str = [&](std::string_view k) -> std::string {
    const Json* v = findKey(refusal, k);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  // Tested before the message, so an unreachable team link gets the short fixed label even when it
  // sends a long message.
  if (str("error") == "realtime_unreachable" || str("code") == kTeamLockUnavailableCode)
    return "team link unavailable";
  if (std::string msg = str("message"); !msg.empty()) return firstLine(msg);
  return "refused";
}

projects::Event lockRefusedEvent(std::string_view file, std::string_view agent,
                                 std::string_view holder, SysTime until,
                                 const LockRefusal& refusal) {
  std::string summary = std::string(agent) + " was refused on " + std::string(file);
  if (!holder.empty()) summary += ": held by " + std::string(holder);
  Json detail = Json::object();
  if (!holder.empty()) detail["holder"] = std::string(holder);
  if (until != SysTime{}) detail["until"] = formatRFC3339Nano(until);
  if (refusal.team.is_object()) {
    // Without a holder the whole summary is replaced; with one, the "held by" wording stays and
    // the team's message goes into the detail alone.
    if (holder.empty())
      summary = std::string(agent) + " could not write " + std::string(file) + ": " +
                lockRefusalLabel(refusal.team);
    const Json* msg = findKey(refusal.team, "message");
    detail["refusal"] = refusal.team;
    if (msg && msg->is_string() && !msg->get<std::string>().empty()) detail["reason"] = *msg;
  } else if (!refusal.text.empty()) {
    if (holder.empty()) summary += ": " + firstLine(refusal.text);
    detail["reason"] = refusal.text;
  }
  if (!refusal.code.empty()) {
    detail["code"] = refusal.code;
    detail["file"] = std::string(file);
    detail["agent"] = std::string(agent);
    if (!refusal.pattern.empty()) detail["pattern"] = refusal.pattern;
    if (refusal.code == kProtectedPathCode) detail["protected"] = true;
  }
  projects::Event ev;
  ev.Kind = "lock";
  ev.Action = "refused";
  ev.Agent = std::string(agent);
  ev.ObjectID = std::string(file);
  ev.Summary = std::move(summary);
  ev.DiffJSON = encodeJSON(detail);
  return ev;
}

void emitLockRefused(LockRefusalMemory& memory, const std::string& root, std::string_view file,
                     std::string_view agent, std::string_view holder, SysTime until,
                     const LockRefusal& refusal) {
  if (!memory.admit(lockRefusalKey(root, file, agent, holder))) return;
  projects::emitEvent(root, lockRefusedEvent(file, agent, holder, until, refusal));
}

void emitLockRefused(const std::string& root, std::string_view file, std::string_view agent,
                     std::string_view holder, SysTime until, const LockRefusal& refusal) {
  emitLockRefused(lockRefusalMemory(), root, file, agent, holder, until, refusal);
}

}  // namespace zv::writes
