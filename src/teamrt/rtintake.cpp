// What a realtime link receives: feed events with the hole rule and the
// coalesced catch-up, replay pages, presence and the inbox notices.
#include <nats/nats.h>

#include <nlohmann/json.hpp>

#include <map>
#include <thread>

#include "base/account.h"
#include "base/gosafe.h"
#include "base/log.h"
#include "base/machineid.h"
#include "base/text.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/timeline.h"
#include "team/apply.h"
#include "team/kickloop.h"
#include "team/pfactive.h"
#include "teamrt/assigned.h"
#include "teamrt/realtime.h"
#include "teamrt/servers.h"
#include "teamrt/state.h"

namespace zv::teamrt {

namespace {

// Waited before each catch-up replay, so that holes noticed close together are filled by one
// replay.
constexpr auto kCatchUpPause = std::chrono::milliseconds(300);
constexpr auto kMembershipNoteLife = std::chrono::seconds(120);
// Events asked for in one page. A backlog of 450, served in full pages and applied without a stop,
// takes pages of 200, 200 and 50 and then an empty one that ends the loop.
constexpr int kReplayPage = 200;

// Shared by the link's callbacks and the catch-up threads. The two mutexes guard separate data and
// are not held together.
struct IntakeState {
  std::mutex catchMu;
  // The presence of a key means that a catch-up is scheduled or running. Its value says whether
  // another round was asked for meanwhile.
  std::map<std::string, bool> catchUps;  // guarded by catchMu: key → run again
  std::mutex noteMu;
  SysTime endedAt{};        // guarded by noteMu
  std::string endedReason;  // guarded by noteMu
};

IntakeState& intake() {
  return projects::services().state<IntakeState>();
}

// Never throws. Null stands for text that does not parse as well as for JSON that is no object, so
// callers test is_null(). An empty object passes.
nlohmann::json readObject(std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  return j.is_object() ? j : nlohmann::json();
}

void teamListRefresh() {
  goSafe("team-refresh", [] {
    if (std::optional<team::PfActiveTeam> pf = team::pfActiveTeam(); pf && pf->refreshTeams)
      logIfFailed("team list refresh", pf->refreshTeams());
  });
}

void timelineNote(const std::string& teamID, const std::string& kind, const std::string& text) {
  if (!teamID.empty()) projects::emitTeamEventForAll(teamID, kind, text);
}

}  // namespace

// Applies one feed event and looks for a gap before it. With 5 applied and prevSeq 7, events up to
// 7 are missing: the event is marked holdCursor and a catch-up is scheduled. With 7 applied there
// is no gap. A prevSeq of 0 or less skips the check.
void rtOnEvent(const std::string& teamID, const std::string& projectID, const std::string& folder,
               std::string_view body) {
  nlohmann::json j = readObject(body);
  if (j.is_null()) return;
  Result<team::TeamEventIn> ev = team::teamEventInFromJson(j);
  if (!ev.isOk()) return;
  bool hole = false;
  if (ev->prevSeq > 0) {
    Result<projects::SessionsDBPtr> sdb = projects::sdbRegistryGet(folder);
    if (sdb.isOk() && *sdb && team::teamAppliedSeq(*sdb, teamID, projectID) < ev->prevSeq) {
      // The catch-up starts from the applied sequence. If this event moved that past the gap, the
      // replay would begin after the missing events.
      ev->holdCursor = true;
      hole = true;
    }
  }
  team::TeamApplyResult r = team::applyTeamEvent(folder, teamID, projectID, *ev);
  // When applying reports stop, no catch-up is scheduled, even with a gap.
  if (hole && r != team::TeamApplyResult::stop) rtScheduleCatchUp(teamID, projectID);
}

// Keeps at most one catch-up thread per team and project. Further calls while it runs set its flag
// and return, so ten holes in a burst need not cause ten replays.
void rtScheduleCatchUp(const std::string& teamID, const std::string& projectID) {
  // The NUL keeps pairs apart that would otherwise join to the same text, such as "ab" + "c" and
  // "a" + "bc".
  const std::string key = teamID + std::string(1, '\0') + projectID;
  IntakeState& s = intake();
  {
    std::lock_guard lk(s.catchMu);
    auto it = s.catchUps.find(key);
    if (it != s.catchUps.end()) {
      it->second = true;
      return;
    }
    // Entered before the thread starts and under the same lock as the lookup, so two callers
    // cannot both start one.
    s.catchUps[key] = false;
  }
  goSafe("team-catchup", [key, teamID, projectID] {
    IntakeState& s = intake();
    while (true) {
      std::this_thread::sleep_for(kCatchUpPause);
      // Looked up anew each round, since the project's folder may have changed or gone during the
      // pause.
      const std::string folder = teamProjectPath(projectID);
      Result<projects::SessionsDBPtr> sdb =
          folder.empty() ? Result<projects::SessionsDBPtr>(Status::notFound("no folder"))
                         : projects::sdbRegistryGet(folder);
      if (sdb.isOk() && *sdb) {
        // Read after the pause, so events applied in the meantime are not asked for again.
        const int64_t after = team::teamAppliedSeq(*sdb, teamID, projectID);
        Result<team::ReplayResult> r = rtReplayN(teamID, projectID, after);
        if (!r.isOk())
          logf("[team] catch-up replay of {} from seq {}: {} — the reconnect will retry", projectID,
               after, r.status().message());
      }
      // Testing the flag and erasing the key happen under one lock. A call arriving now either
      // sets the flag in time for another round or finds no key and starts a new thread, so no
      // request is lost.
      std::lock_guard lk(s.catchMu);
      auto it = s.catchUps.find(key);
      if (it == s.catchUps.end() || !it->second) {
        if (it != s.catchUps.end()) s.catchUps.erase(it);
        return;
      }
      // Cleared before the next round starts, so a hole found during that round leads to one more.
      it->second = false;
    }
  });
}

// True from the moment of scheduling, the pause included, until the last round has ended.
bool rtCatchUpRunning(const std::string& teamID, const std::string& projectID) {
  IntakeState& s = intake();
  std::lock_guard lk(s.catchMu);
  return s.catchUps.count(teamID + std::string(1, '\0') + projectID) > 0;
}

// Replays page by page from after until a page is empty, applying stops or the cursor no longer
// moves. If a later page fails, the error is returned without the count so far, but events already
// applied stay applied.
Result<team::ReplayResult> rtReplayN(const std::string& teamID, const std::string& projectID,
                                     int64_t after) {
  const std::string folder = teamProjectPath(projectID);
  if (folder.empty())
    return Status::notFound("project " + projectID + " has no folder on this machine");
  Result<projects::SessionsDBPtr> sdb = projects::sdbRegistryGet(folder);
  if (!sdb.isOk() || !*sdb)
    return Status::error("project " + projectID + ": local store unavailable");
  team::ReplayResult out;
  int64_t pos = after;
  while (true) {
    Result<team::PageResult> page = rtReplayPageHW(teamID, projectID, pos, kReplayPage, true);
    if (!page.isOk()) return page.status();
    if (page->events.empty()) return out;
    team::TeamApplyCount n = team::applyTeamEvents(folder, teamID, projectID, page->events);
    // The next position comes from the store and not from the page, so it covers what was really
    // applied.
    const int64_t cursor = team::teamAppliedSeq(*sdb, teamID, projectID);
    out.count += n.count;
    if (n.stopped) {
      out.stopped = true;
      return out;
    }
    // Without progress the next request would fetch the same page again, without end. With pos 120
    // and the cursor still at 120, the loop ends here.
    if (cursor <= pos) return out;
    pos = cursor;
  }
}

// Asks for one page over the team's realtime link and waits for the reply, at most
// replayTimeoutMs. It changes nothing in the local store; applying the events is left to the
// caller.
Result<team::PageResult> rtReplayPageHW(const std::string& teamID, const std::string& projectID,
                                        int64_t after, int limit, bool withHW) {
  RtConnPtr c = rtConnForTeam(teamID);
  if (!c || !c->connected()) return Status::closed("realtime link is down");
  // An id that is not one subject token would ask another subject, or many.
  for (const std::string* id : {&teamID, &projectID})
    if (!rtSubjectToken(*id))
      return Status::invalidArgument("id " + quoteQ(*id) + " cannot name a subject");
  // The ordered type writes the keys in the order they are set here.
  nlohmann::ordered_json req;
  if (withHW) req["hardware_id"] = MachineFingerprint();
  req["limit"] = limit;
  req["since_seq"] = after;
  const std::string body = req.dump();
  const std::string subj =
      "team." + teamID + ".proj." + projectID + ".events.replay." + accountUserID();
  natsMsg* reply = nullptr;
  natsStatus s = natsConnection_Request(&reply, c->nc, subj.c_str(), body.data(),
                                        static_cast<int>(body.size()), rtSeams().replayTimeoutMs);
  if (s != NATS_OK) {
    // The library's last error text says more than the status name, which is used when there is no
    // such text.
    const char* last = nats_GetLastError(nullptr);
    const std::string text = last != nullptr && *last != '\0' ? last : natsStatus_GetText(s);
    Status err = Status::error(s == NATS_TIMEOUT             ? StatusCode::timeout
                               : s == NATS_CONNECTION_CLOSED ? StatusCode::closed
                                                             : StatusCode::ioError,
                               text);
    // Reached when the request itself failed. An answer that refuses or does not parse is returned
    // as an error without this note, since the link did deliver it.
    rtNoteRequestFailed(teamID, err);
    return err;
  }
  // The bytes are copied out because the message owns them and is destroyed right after. A reply
  // without data leaves the text empty, which then counts as malformed.
  std::string data;
  if (natsMsg_GetData(reply) != nullptr)
    data.assign(natsMsg_GetData(reply), static_cast<size_t>(natsMsg_GetDataLength(reply)));
  natsMsg_Destroy(reply);
  nlohmann::json a = readObject(data);
  if (a.is_null()) return Status::error("malformed replay answer");
  // Only an explicit false is a refusal. An answer without "ok", or with one that is not a
  // boolean, is read on.
  if (auto ok = a.find("ok"); ok != a.end() && ok->is_boolean() && !ok->get<bool>()) {
    std::string e;
    if (auto it = a.find("error"); it != a.end() && it->is_string()) e = it->get<std::string>();
    return Status::error("service refused the replay: " + e);
  }
  team::PageResult out;
  if (auto it = a.find("events"); it != a.end() && it->is_array()) {
    for (const nlohmann::json& e : *it) {
      Result<team::TeamEventIn> ev = team::teamEventInFromJson(e);
      // One unreadable event fails the whole page. Skipping it would let the cursor pass an event
      // that was never applied.
      if (!ev.isOk()) return Status::error("malformed replay answer");
      out.events.push_back(std::move(*ev));
    }
  } else if (it != a.end() && !it->is_null()) {
    // Absent or null "events" means an empty page, which ends rtReplayN. Any other type that is
    // not a list is an error.
    return Status::error("malformed replay answer");
  }
  if (auto it = a.find("next_seq"); it != a.end() && it->is_number_integer())
    out.highestSeq = it->get<int64_t>();
  return out;
}

// Notes that someone is present under the email and the user id, whichever are given, so either
// can be looked up. Anything but the status "offline" counts as present, a missing status too.
void rtOnPresence(const std::string& teamID, std::string_view body) {
  nlohmann::json j = readObject(body);
  if (j.is_null()) return;
  auto text = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text("status") == "offline") return;
  const std::string email = text("email");
  const std::string user = text("user_id");
  if (!email.empty()) noteTeamPresence(teamID, email);
  if (!user.empty()) noteTeamPresence(teamID, user);
}

// Does nothing for an id below 1, without a signed-in account or on a link that is not connected.
// The acknowledgement is a plain publish that waits for no reply.
void rtAckNotificationVia(natsConnection* nc, int64_t id) {
  const std::string user = accountUserID();
  if (id < 1 || user.empty() || user == kNoAccountUserID || nc == nullptr ||
      natsConnection_Status(nc) != NATS_CONN_STATUS_CONNECTED)
    return;
  const std::string body = nlohmann::json{{"id", id}}.dump();
  const std::string subj = "notify.ack.pub." + user;
  natsConnection_Publish(nc, subj.c_str(), body.data(), static_cast<int>(body.size()));
}

// Reads one inbox notice, acknowledges it and then acts on its kind. Missing or null fields keep
// their defaults, so a notice without an id is handled but not acknowledged.
void rtOnInboxVia(natsConnection* nc, std::string_view body) {
  nlohmann::json j = readObject(body);
  if (j.is_null()) return;
  int64_t id = 0;
  std::string kind, teamID;
  try {
    if (auto it = j.find("id"); it != j.end() && !it->is_null()) id = it->get<int64_t>();
    if (auto it = j.find("kind"); it != j.end() && !it->is_null()) kind = it->get<std::string>();
    if (auto it = j.find("team_id"); it != j.end() && !it->is_null())
      teamID = it->get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return;  // does not read: not acknowledged
  }
  // Acknowledged before the kind is looked at, so an unknown kind is acknowledged as well.
  rtAckNotificationVia(nc, id);
  const std::string changed = "team membership changed (" + kind + ")";
  if (kind == "invite" || kind == "role_changed") {
    timelineNote(teamID, kind, changed);
    teamListRefresh();
  } else if (kind == "project_added" || kind == "project_removed") {
    if (!teamID.empty()) {
      // The token refresh is requested and the assigned list dropped before the sync and the
      // realtime start, so that these do not begin with the old state still in place.
      hubForceTokenRefresh(teamID);
      p43Invalidate();
      accountSyncKick().send();
      goSafe("team-realtime", [] { StartRealtime(); });
    }
    teamListRefresh();
  } else if (kind == "removed") {
    if (!teamID.empty()) {
      // Noted before the team is dropped, so the reason is already there for whoever sees the team
      // disappear.
      rtNoteMembershipEnded("you were removed from that team");
      dropTeamLocally(teamID, "removed");
    }
    teamListRefresh();
  } else if (kind == "team_closed") {
    if (!teamID.empty()) {
      rtNoteMembershipEnded("its owner closed that team");
      dropTeamLocally(teamID, "closed");
    }
    teamListRefresh();
  } else if (kind == "key_rotated") {
    timelineNote(teamID, kind, "the team key was rotated");
    teamListRefresh();
  } else if (kind == "member_left") {
    // Marked by admins of the team alone. Other members just get the timeline note and the list
    // refresh.
    if (!teamID.empty() && teamIsAdmin(teamID)) markTeamNeedsRotation(teamID, true);
    timelineNote(teamID, kind, "a member left the team");
    teamListRefresh();
  } else if (kind == "envelope") {
    team::rtKickMemberEnvelope();
  } else if (kind == "key_rotate_requested") {
    team::rtKickOwnerEngine();
  } else {
    logf("[team] inbox: unknown kind {} — ignored", quoteQ(kind));
  }
}

// Holds a single reason for all teams: a later call replaces the earlier one and starts its time
// anew.
void rtNoteMembershipEnded(const std::string& reason) {
  IntakeState& s = intake();
  std::lock_guard lk(s.noteMu);
  s.endedAt = team::teamWallNow();
  s.endedReason = reason;
}

// Gives the reason for up to 120 seconds, then an empty string. Noted at 12:00:00, it is still
// returned at 12:02:00 and no longer at 12:02:01. Reading does not clear it.
std::string rtMembershipJustEnded() {
  IntakeState& s = intake();
  const SysTime now = team::teamWallNow();
  std::lock_guard lk(s.noteMu);
  if (s.endedReason.empty() || now - s.endedAt > kMembershipNoteLife) return {};
  return s.endedReason;
}

}  // namespace zv::teamrt
