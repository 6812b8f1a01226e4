/*
 * Brings hub events (commits, reviews, CI runs, pull requests and tracker issues) into a project's
 * store. Live messages enter through rtOnHubEvent and missed ones through hubEventsCatchUp, which
 * asks for pages over NATS. Both decode an event, drop it if its team or project differs, and call
 * applyHubEvent under hubEventsLock. That function writes an event row, and for an issue a task
 * first, then moves the stored cursor from which the next catch-up starts. Row ids are computed
 * from the event, so the same event arriving by both paths gets the same id.
 */
#include "team/hub.h"

#include <fmt/format.h>
#include <nats/nats.h>

#include <cmath>
#include <mutex>

#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "kv/kv.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "tasks/changes.h"
#include "tasks/rules.h"
#include "tasks/store.h"
#include "tasks/task.h"
#include "team/managermeta.h"
#include "team/runtime.h"

namespace zv::team {

namespace {

// Bounds one catch-up: at 500 events asked for per request, 200 requests cover up to 100000
// events, and a later call goes on from the cursor.
constexpr int kCatchUpRequests = 200;
constexpr int64_t kReplayTimeoutMs = 20000;
constexpr size_t kSummaryMax = 200;

// Kept in the services' state and not in a static, so the mutex belongs to the services instance
// in force.
struct HubState {
  std::mutex mu;  // hubEventsLock
};

// Taken before tasksMu or managerMetaMu, which are locked further down while this one is held;
// taking them in the other order could deadlock. It also keeps the cursor's read, compare and
// write in applyHubEvent from interleaving between the live and the replay path.
std::mutex& hubEventsLock() {
  return projects::services().state<HubState>().mu;
}

std::string lower(std::string s) {
  // The cast matters: tolower is undefined for negative values, which bytes of UTF-8 text are
  // where char is signed.
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A number in its shortest decimal form, without an exponent.
std::string numberText(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.dump();
  double d = v.get<double>();
  if (!std::isfinite(d)) return "";
  std::string s = fmt::format("{}", d);
  if (s.find_first_of("eE") == std::string::npos) return s;
  // Reached for very large or small values: 1e20 prints as "1e+20" at first, then as
  // 100000000000000000000 followed by 17 zero decimals, which the trimming below removes together
  // with the point.
  s = fmt::format("{:.17f}", d);
  while (!s.empty() && s.back() == '0')
    s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// A payload value read as text: a text as it is, a number in decimal, else "".
std::string valueText(const nlohmann::json& p, const char* key) {
  if (!p.is_object()) return "";
  auto it = p.find(key);
  if (it == p.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return numberText(*it);
  return "";
}

// Unlike valueText, a number gives "" here.
std::string textOnly(const nlohmann::json& p, const char* key) {
  if (!p.is_object()) return "";
  auto it = p.find(key);
  return it != p.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string trim(std::string s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

SysTime eventTime(const HubEventIn& ev) {
  // A missing or malformed time does not stop the event; it is then dated to the moment it is
  // applied.
  if (Result<SysTime> t = parseRFC3339(ev.OccurredAt)) return *t;
  return nowTime();
}

// A NATS subject token: not empty, no '.', '*', '>' and no white space or control byte.
bool subjectToken(const std::string& s) {
  if (s.empty()) return false;
  // Read as unsigned so that bytes of UTF-8 text, 0x80 and above, pass; as negative chars they
  // would fall under the 0x20 test.
  for (unsigned char c : s)
    if (c == '.' || c == '*' || c == '>' || c <= 0x20 || c == 0x7f) return false;
  return true;
}

void logNotApplied(const HubEventIn& ev, const Status& st) {
  logLine(fmt::format("hub event {} ({}) not applied: {}", ev.ID, ev.Kind, st.message()));
}

}  // namespace

// An absent or null member keeps its default, while one of the wrong type makes get throw, which
// becomes an error for the whole event. Text that failed to parse arrives as a discarded value,
// which is not an object and is refused at the top.
Result<HubEventIn> hubEventFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Status::invalidArgument("hub event: not an object");
  HubEventIn e;
  try {
    auto str = [&](const char* k, std::string& out) {
      auto it = j.find(k);
      if (it != j.end() && !it->is_null()) out = it->get<std::string>();
    };
    if (auto it = j.find("id"); it != j.end() && !it->is_null()) e.ID = it->get<int64_t>();
    str("team_id", e.TeamID);
    str("project_id", e.ProjectID);
    str("kind", e.Kind);
    str("source", e.Source);
    str("external_id", e.ExternalID);
    str("actor", e.Actor);
    str("occurred_at", e.OccurredAt);
    if (auto it = j.find("payload"); it != j.end()) e.Payload = *it;
  } catch (const nlohmann::json::exception&) {
    return Status::invalidArgument("hub event: a member has the wrong type");
  }
  return e;
}

// Twenty hex digits keep 80 bits of the hash. The hub's numeric id is not part of it: team,
// project, source and external id alone decide whether two events share a row.
std::string hubEventRowID(const HubEventIn& ev) {
  return "e_hub_" +
         sha256Hex(ev.TeamID + "|" + ev.ProjectID + "|" + ev.Source + "|" + ev.ExternalID)
             .substr(0, 20);
}

// Missing payload values read as "", so a partial payload still gives a line. For example, a "ci"
// event with name "build", branch "main" and status "failed" gives "build on main — failed". A
// kind not listed gives "".
std::string hubEventSummary(const std::string& kind, const nlohmann::json& p) {
  if (kind == "ci") {
    std::string name = valueText(p, "name");
    std::string s = name.empty() ? "CI" : name;
    std::string branch = valueText(p, "branch");
    if (!branch.empty()) s += " on " + branch;
    return s + " — " + valueText(p, "status");
  }
  if (kind == "pr")
    return trim("#" + valueText(p, "number") + " " + valueText(p, "title") + " — " +
                valueText(p, "state"));
  if (kind == "commit") {
    std::string s = valueText(p, "subject");
    auto m = p.is_object() ? p.find("merge") : p.end();
    // A merge commit with subject "Fix login" on branch "main" becomes "Merge: Fix login (main)".
    if (p.is_object() && m != p.end() && m->is_boolean() && m->get<bool>()) s = "Merge: " + s;
    std::string branch = valueText(p, "branch");
    if (!branch.empty()) s += " (" + branch + ")";
    return s;
  }
  if (kind == "review") {
    std::string s = "Review on #" + valueText(p, "number") + " " + valueText(p, "title") + " — " +
                    valueText(p, "state");
    std::string reviewer = valueText(p, "reviewer");
    if (!reviewer.empty()) s += " by " + reviewer;
    return s;
  }
  return "";
}

Result<bool> putEventRawIfNew(const projects::SessionsDBPtr& sdb, const projects::Event& ev) {
  if (!sdb) return Status::error("project store not open");
  // Carries the answer out of the transaction callback, which itself can return just a Status.
  bool wrote = false;
  Status st = sdb->update("events", [&](kv::Tx& tx) -> Status {
    Result<bool> r = projects::putEventRawTx(tx, ev);
    if (!r) return r.status();
    wrote = *r;
    return Status::ok();
  });
  if (!st.isOk()) return st;
  return wrote;
}

// Falls back to 0 when nothing usable is stored, so the catch-up then asks from the beginning.
int64_t hubEventsCursor(const projects::SessionsDBPtr& sdb) {
  Json v;
  if (!getManagerMeta(sdb, std::string(kHubCursorKey), v)) return 0;
  return v.is_number_integer() ? v.get<int64_t>() : 0;
}

Status applyHubGitEvent(const projects::SessionsDBPtr& sdb, const std::string& teamID,
                        const std::string& projectID, const HubEventIn& ev) {
  (void)teamID;
  (void)projectID;
  // A null payload counts as an empty object, so the event still gets a row; other non-objects are
  // refused.
  nlohmann::json p = ev.Payload.is_null() ? nlohmann::json::object() : ev.Payload;
  if (!p.is_object()) return Status::invalidArgument("hub event payload: not an object");
  // The envelope's source replaces one the payload may carry, and it is stored with the payload in
  // DiffJSON.
  p["source"] = ev.Source;
  std::string action;
  // The first non-empty text wins: a payload with state "closed" and action "synchronize" gives
  // "closed".
  for (const char* k : {"state", "status", "action"}) {
    action = textOnly(p, k);
    if (!action.empty()) break;
  }
  std::string object;
  if (ev.Kind == "commit") {
    auto m = p.find("merge");
    // For a commit this replaces whatever the loop above found.
    action = m != p.end() && m->is_boolean() && m->get<bool>() ? "merged" : "commit";
    object = textOnly(p, "short");
  } else {
    std::string n = textOnly(p, "number");
    if (!n.empty()) object = "#" + n;
  }
  projects::Event row;
  row.ID = hubEventRowID(ev);
  row.TS = eventTime(ev);
  row.Author = ev.Actor.empty() ? ev.Source : lower(ev.Actor);
  row.Kind = ev.Kind;
  row.Action = action;
  row.ObjectID = object;
  row.Summary = compactText(hubEventSummary(ev.Kind, p), kSummaryMax);
  row.DiffJSON = p.dump();
  // Whether the row was new is dropped here, so an event that was already stored is a success, not
  // an error.
  return putEventRawIfNew(sdb, row).status();
}

// Creates or updates the task behind a tracker item and then records an event row. An issue with
// nothing to apply (a null payload, no task, no task id or no external id) returns ok, so the
// caller can move its cursor past it. A payload or member of the wrong type is an error.
Status applyHubIssue(const projects::SessionsDBPtr& sdb, const std::string& projectID,
                     const HubEventIn& ev) {
  if (!ev.Payload.is_object()) {
    if (ev.Payload.is_null()) return Status::ok();
    return Status::invalidArgument("hub issue payload: not an object");
  }
  std::string action, connector;
  try {
    if (auto it = ev.Payload.find("action"); it != ev.Payload.end() && !it->is_null())
      action = it->get<std::string>();
    if (auto it = ev.Payload.find("connector_id"); it != ev.Payload.end() && !it->is_null())
      connector = it->get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return Status::invalidArgument("hub issue payload: a member has the wrong type");
  }
  auto taskIt = ev.Payload.find("task");
  if (taskIt == ev.Payload.end() || taskIt->is_null()) return Status::ok();
  Result<tasks::Task> in = tasks::taskFromJson(Json::parse(taskIt->dump()));
  if (!in) return in.status();
  tasks::Task t = std::move(*in);
  if (t.ID.empty() || !t.External || t.External->ID.empty()) return Status::ok();
  const std::string source = lower(ev.Source);
  // The project, source and connector come from the event and its envelope, overriding what the
  // task JSON says about them.
  t.ProjectID = projectID;
  t.Source = source;
  t.External->Connector = connector;
  t.Status = tasks::normTaskStatus(t.Status);
  t.AssigneeEmail = lower(trim(t.AssigneeEmail));
  if (t.Title.empty()) t.Title = t.Key;
  tasks::normImportDates(t);
  const OffsetTime when = localOffsetTime(eventTime(ev));

  // Held from the read of the stored task to the write, so that a change made elsewhere under this
  // lock is not overwritten with older values.
  std::lock_guard lk(tasks::tasksMu());
  std::optional<tasks::Task> stored = tasks::getTask(sdb, t.ID);
  tasks::Task out;
  if (stored) {
    // Only the task this tracker item made may be rewritten by it.
    if (!stored->External || stored->External->ID != t.External->ID) {
      logLine(fmt::format("hub issue {}: task {} is not this tracker item — ignored", ev.ID, t.ID));
      return Status::ok();
    }
    // Drops an update that arrives late: one stamped 10:00 is ignored when 10:05 is stored. Equal
    // or missing times go on to the field comparison below.
    if (!t.External->UpdatedAt.isZero() && t.External->UpdatedAt < stored->External->UpdatedAt)
      return Status::ok();
    // Starts from the stored task and copies just the fields the tracker owns, so percentages,
    // user dates and origin keep their local values.
    out = *stored;
    out.Key = t.Key;
    out.Title = t.Title;
    out.Description = t.Description;
    out.AssigneeEmail = t.AssigneeEmail;
    out.StartDate = t.StartDate;
    out.DueDate = t.DueDate;
    out.Status = t.Status;
    out.Checklist = t.Checklist;
    out.Labels = t.Labels;
    out.External = t.External;
    out.Source = t.Source;
    // A redelivered issue that changes no field ends here, without a new update time or a row.
    if (tasks::taskFieldDiff(*stored, out).empty()) return Status::ok();
    tasks::importStamp(out, source, when, *stored);
  } else {
    // A new task takes its tracker fields from the payload, but progress, user plans and origin
    // are reset, so the hub cannot set these local fields.
    out = t;
    out.CreatedAt = when;
    out.CreatedBy = ev.Source;
    out.PlannedPct = 0;
    out.ActualPct = 0;
    out.ActualAt = {};
    out.ActualBy.clear();
    out.ActualStamp = {};
    out.UserStart.clear();
    out.UserDue.clear();
    out.UserPlanAt = {};
    out.UserPlanBy.clear();
    out.Origin.clear();
    out.OriginAgent.clear();
    out.StartedAt = {};
    out.PlanAt = when;
    out.StatusAt = when;
    out.StatusBy = source;
    // A task first seen in another status, such as one already finished, counts as started at the
    // import time, as no earlier moment is known here.
    if (out.Status != "open" && out.Status != "sent_back") out.StartedAt = when;
  }
  out.UpdatedAt = when;
  out.UpdatedBy = ev.Source;
  // The task is written before the row, so a failed write leaves no row about a change that did
  // not happen.
  ZV_RETURN_IF_ERROR(tasks::putTaskRaw(sdb, out));

  // Any other action, such as a reopening, or an absent one is recorded as "updated".
  std::string rowAction = action == "created"  ? "created"
                          : action == "closed" ? "closed"
                                               : "updated";
  std::string summary = out.Key + " " + out.Title;
  if (!out.AssigneeEmail.empty()) summary += " → " + out.AssigneeEmail;
  if (!ev.Source.empty())
    summary += ": from " + ev.Source;
  else if (!out.DueDate.empty())
    summary += " (due " + out.DueDate + ")";
  projects::Event row;
  row.ID = hubEventRowID(ev);
  row.TS = when.time;
  row.Author = ev.Actor;
  row.Kind = "task";
  row.Action = rowAction;
  row.ObjectID = out.ID;
  row.Summary = compactText(summary, kSummaryMax);
  row.DiffJSON = nlohmann::json{
      {"source", ev.Source},
      {"task", out.Key},
      {"title", out.Title},
      {"via", "hub"}}.dump();
  (void)putEventRawIfNew(sdb, row);
  // The task is stored by now, so the outcome of the row write does not turn the event into a
  // failure.
  return Status::ok();
}

// Callers hold hubEventsLock. A kind not handled below writes nothing but still passes the cursor
// step.
Status applyHubEvent(const std::string& root, const std::string& teamID,
                     const std::string& projectID, const HubEventIn& ev) {
  projects::SessionsDBPtr sdb = projects::sdbOpenFor(root);
  if (!sdb) return Status::error("project store not open");
  Status st;
  if (ev.Kind == "issue")
    st = applyHubIssue(sdb, projectID, ev);
  else if (ev.Kind == "commit" || ev.Kind == "review" || ev.Kind == "ci" || ev.Kind == "pr")
    st = applyHubGitEvent(sdb, teamID, projectID, ev);
  if (!st.isOk()) return st;
  // The cursor moves forward only: replaying event 7 while it stands at 9 leaves it at 9.
  if (hubEventsCursor(sdb) < ev.ID) {
    std::lock_guard lk(managerMetaMu());
    return putManagerMeta(sdb, std::string(kHubCursorKey), Json(ev.ID));
  }
  return Status::ok();
}

void rtOnHubEvent(const std::string& teamID, const std::string& projectID, const std::string& root,
                  std::string_view body) {
  // Parsing runs without exceptions; bad text gives a discarded value that hubEventFromJson
  // refuses, so a malformed message is dropped silently.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  Result<HubEventIn> ev = hubEventFromJson(j);
  if (!ev || ev->TeamID != teamID || ev->ProjectID != projectID) return;
  std::lock_guard lk(hubEventsLock());
  Status st = applyHubEvent(root, teamID, projectID, *ev);
  if (!st.isOk()) logNotApplied(*ev, st);
}

// Asks for the events after the stored cursor page by page and applies them, until the hub reports
// no more, an answer is unusable or the cursor stops moving. It blocks for up to 20 seconds per
// request and returns quietly on failure, leaving the rest to a later call.
void hubEventsCatchUp(natsConnection* nc, const std::string& teamID, const std::string& projectID,
                      const std::string& root) {
  if (nc == nullptr) return;
  const TeamTransport& t = teamTransport();
  // Without a signed-in account there is no user to put in the replay subject, so nothing is
  // asked.
  const std::string user = t.keyStoreUser ? t.keyStoreUser() : std::string();
  if (user.empty() || user == kNoAccountUser) return;
  // The ids become subject tokens: one that holds a separator or a wildcard
  // would ask another subject (or many), so such a catch-up sends nothing.
  for (const std::string* id : {&teamID, &projectID, &user})
    if (!subjectToken(*id)) return;
  const std::string subject =
      fmt::format("team.{}.proj.{}.hub.events.replay.{}", teamID, projectID, user);
  for (int i = 0; i < kCatchUpRequests; ++i) {
    projects::SessionsDBPtr sdb = projects::sdbOpenFor(root);
    if (!sdb) return;
    // Read again for each page, since applying the last one, or a live event meanwhile, may have
    // moved it.
    const int64_t cursor = hubEventsCursor(sdb);
    const std::string req = nlohmann::json{{"since_id", cursor}, {"limit", 500}}.dump();
    natsMsg* reply = nullptr;
    if (natsConnection_Request(&reply, nc, subject.c_str(), req.data(),
                               static_cast<int>(req.size()), kReplayTimeoutMs) != NATS_OK)
      return;
    // The bytes are copied out because the reply's data is gone once the message is destroyed.
    std::string body(natsMsg_GetData(reply), static_cast<size_t>(natsMsg_GetDataLength(reply)));
    natsMsg_Destroy(reply);
    nlohmann::json page = nlohmann::json::parse(body, nullptr, false);
    if (!page.is_object()) return;
    auto ok = page.find("ok");
    if (ok == page.end() || !ok->is_boolean() || !ok->get<bool>()) return;
    auto evs = page.find("events");
    if (evs != page.end() && !evs->is_null() && !evs->is_array()) return;
    size_t n = 0;
    {
      // Locked per page and released before the next request, so live events are not held up while
      // this waits for the network.
      std::lock_guard lk(hubEventsLock());
      if (evs != page.end() && evs->is_array())
        for (const nlohmann::json& e : *evs) {
          // Counted before the checks, so a page whose events are all dropped is not mistaken for
          // an empty one.
          ++n;
          Result<HubEventIn> ev = hubEventFromJson(e);
          // A replayed event of another team or project is dropped, as live ones are.
          if (!ev || ev->TeamID != teamID || ev->ProjectID != projectID) continue;
          Status st = applyHubEvent(root, teamID, projectID, *ev);
          if (!st.isOk()) logNotApplied(*ev, st);
        }
    }
    auto more = page.find("more");
    if (n == 0 || more == page.end() || !more->is_boolean() || !more->get<bool>()) return;
    // A page that moved the cursor by nothing would be asked again unchanged.
    if (hubEventsCursor(sdb) <= cursor) return;
  }
}

}  // namespace zv::team
