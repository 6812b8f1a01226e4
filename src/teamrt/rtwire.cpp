// What a connected realtime link listens to and says: the wiring of its
// subscriptions, presence and the periodic anti-entropy pass.
#include <nats/nats.h>

#include <map>
#include <set>

#include "base/account.h"
#include "base/gosafe.h"
#include "base/log.h"
#include "base/text.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "team/apply.h"
#include "team/hub.h"
#include "team/outbox.h"
#include "teamrt/realtime.h"
#include "teamrt/servers.h"
#include "teamrt/state.h"

namespace zv::teamrt {

namespace {

using Handler = std::function<void(natsConnection* nc, std::string_view data)>;

// One subscription that wire() wants. The key is the project folder where the handler depends on
// it, so a moved folder gives a new subscription. feedTeam and feedProject are filled only for
// event feeds, the ones that need a catch-up when added late.
struct SubSpec {
  std::string subject;
  Handler h;
  std::string key;
  std::string feedTeam, feedProject;
  // The NUL keeps the two parts apart: "ab" with "c" and "a" with "bc" give different keys.
  std::string subKey() const { return subject + std::string(1, '\0') + key; }
};

struct HubCatchUp {
  std::string team, project, folder;
};

// The ids already logged as unable to name a subject (once per id and run).
struct UnwiredIDs {
  std::mutex mu;
  std::set<std::string> logged;  // guarded by mu
};

void noteBadID(const std::string& key, const std::string& id) {
  UnwiredIDs& u = projects::services().state<UnwiredIDs>();
  {
    std::lock_guard lk(u.mu);
    // insert reports false for an id seen before, so repeated wiring passes do not repeat the log
    // line. The link key is part of the entry, so the same id is logged once for each link.
    if (!u.logged.insert(key + std::string(1, '\0') + id).second) return;
  }
  logf("[team] realtime {}: id {} cannot name a subject — not wired", key, quoteQ(id));
}

bool userSubjectOK(const std::string& user) {
  // The id becomes part of a subject, so an empty id or the no-account id must not get that far.
  return !user.empty() && user != kNoAccountUserID && NewPrefix(user).isOk();
}

struct SubClosure {
  Handler h;
};

// Runs on a libnats thread. The callback owns the message, so the bytes are copied by length,
// which keeps embedded NULs, and the message is destroyed before the handler runs, however long
// that takes.
void onMsg(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
  auto* c = static_cast<SubClosure*>(closure);
  std::string data;
  if (natsMsg_GetData(msg) != nullptr)
    data.assign(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
  natsMsg_Destroy(msg);
  c->h(nc, data);
}

void onSubDone(void* closure) {
  delete static_cast<SubClosure*>(closure);
}

Result<RtSubPtr> subscribe(const RtConnPtr& c, const SubSpec& s) {
  if (rtSeams().subscribeFails && rtSeams().subscribeFails(s.subject))
    return Status::error("nats: subscription refused");
  // libnats holds this raw pointer for as long as the subscription can deliver. onSubDone frees it
  // once the subscription is complete; if subscribing fails, that callback never comes and it is
  // deleted here.
  auto* closure = new SubClosure{s.h};
  natsSubscription* sub = nullptr;
  natsStatus st = natsConnection_Subscribe(&sub, c->nc, s.subject.c_str(), onMsg, closure);
  if (st != NATS_OK) {
    delete closure;
    const char* last = nats_GetLastError(nullptr);
    return Status::error(last != nullptr && *last != '\0' ? last : natsStatus_GetText(st));
  }
  if (natsSubscription_SetOnCompleteCB(sub, onSubDone, closure) != NATS_OK) {
    // Without the callback the closure cannot be freed safely: it stays.
  }
  auto out = std::make_shared<RtSub>();
  out->sub = sub;
  return out;
}

// nullopt means the connection's teams are not known, and then no team is held back. An empty set
// holds back all of them.
bool wiredTeam(const std::optional<std::set<std::string>>& connTeams, const std::string& team) {
  return !connTeams || connTeams->count(team) > 0;
}

}  // namespace

// Checks the team id and the ids of its known projects. A team without a record passes on its own
// id alone.
bool rtTeamSubjectsOK(const std::string& teamID) {
  if (!rtSubjectToken(teamID)) return false;
  std::optional<TeamInfo> t = teamByID(teamID);
  if (t)
    for (const auto& p : t->projects)
      if (!rtSubjectToken(p.projectID)) return false;
  return true;
}

// Brings the link's subscriptions in line with the current teams and projects: it lists what is
// wanted, returns if the signature is unchanged, then keeps matching subscriptions, drops the
// others and adds what is missing. wireMu is held throughout so that two passes cannot interleave,
// while l.mu is held only to swap the lists out and store them back.
void wire(RtLink& l) {
  std::lock_guard wl(l.wireMu);
  RtConnPtr c = l.getConn();
  if (!c) return;
  const std::string user = accountUserID();
  std::vector<SubSpec> want;
  std::vector<HubCatchUp> hubs;
  if (userSubjectOK(user))
    want.push_back({"user." + user + ".inbox",
                    [](natsConnection* nc, std::string_view d) { rtOnInboxVia(nc, d); }, "", "",
                    ""});
  const std::optional<std::set<std::string>> connTeams = l.getConnTeams();
  int unwired = 0;
  for (const TeamInfo& t : l.teams()) {
    if (!wiredTeam(connTeams, t.teamID)) {
      // The connection's token does not name this team, so its subjects are left out; the count
      // triggers a restart of realtime at the end.
      ++unwired;
      continue;
    }
    if (!rtSubjectToken(t.teamID)) {
      noteBadID(l.key, t.teamID);
      continue;
    }
    const bool onHub = teamServerOf(t.teamID).has_value();
    // Projects in byte order of id: a stable signature.
    for (const auto& [pid, folder] : teamProjectRootsFor(t.teamID)) {
      if (!rtSubjectToken(pid)) {
        noteBadID(l.key, pid);
        continue;
      }
      const std::string base = "team." + t.teamID + ".proj." + pid;
      const std::string team = t.teamID;
      const std::string proj = pid;
      const std::string dir = folder;
      // The handlers outlive this loop, so they capture their own copies of the ids and the
      // folder.
      want.push_back({base + ".events.feed",
                      [team, proj, dir](natsConnection*, std::string_view d) {
                        rtOnEvent(team, proj, dir, d);
                      },
                      dir, team, proj});
      want.push_back({base + ".presence",
                      [team](natsConnection*, std::string_view d) { rtOnPresence(team, d); }, "",
                      "", ""});
      if (onHub) {
        want.push_back({base + ".hub.events",
                        [team, proj, dir](natsConnection*, std::string_view d) {
                          team::rtOnHubEvent(team, proj, dir, d);
                        },
                        dir, "", ""});
        hubs.push_back({team, proj, dir});
      }
    }
  }
  // The connection serial leads the signature, so a new connection never matches the wiring of an
  // old one even when the subjects are the same.
  std::string sig = "c" + std::to_string(c->serial);
  for (const SubSpec& s : want)
    sig += "\n" + s.subKey();

  std::vector<RtSubPtr> oldSubs;
  std::vector<std::string> oldKeys;
  uint64_t oldConn = 0;
  bool all = false;
  {
    std::lock_guard lk(l.mu);
    // The count is compared too, and an empty list never counts as wired.
    if (sig == l.wiredSig && want.size() == l.subs.size() && !l.subs.empty()) return;
    oldSubs.swap(l.subs);
    oldKeys.swap(l.subKeys);
    oldConn = l.subsConn;
    all = l.rewireAll;
    // Stays empty until the new lists are complete, so a pass that falls short is not mistaken for
    // finished wiring.
    l.wiredSig.clear();
  }
  std::map<std::string, RtSubPtr> keep;
  // Old subscriptions can be reused only on the connection that made them, when no full rewire was
  // asked for and each one still has its key beside it.
  if (oldConn == c->serial && !all && oldSubs.size() == oldKeys.size())
    for (size_t i = 0; i < oldSubs.size(); ++i)
      if (oldSubs[i] && oldSubs[i]->valid()) keep[oldKeys[i]] = oldSubs[i];
  std::set<std::string> wanted;
  for (const SubSpec& s : want)
    wanted.insert(s.subKey());
  for (size_t i = 0; i < oldSubs.size(); ++i) {
    const std::string k = i < oldKeys.size() ? oldKeys[i] : std::string();
    auto it = keep.find(k);
    // The pointer is compared as well as the key: if two old subscriptions share a key, keep holds
    // the later one and the earlier is unsubscribed here.
    const bool kept = it != keep.end() && it->second == oldSubs[i] && wanted.count(k);
    if (!kept) {
      if (oldSubs[i]) oldSubs[i]->unsubscribe();
      if (it != keep.end() && it->second == oldSubs[i]) keep.erase(it);
    }
  }
  // Taken after the unwanted ones are gone. It is true when part of the wiring carries on, and a
  // feed that joins it below then gets a catch-up for events published before it was subscribed.
  const bool hadKept = !keep.empty();
  std::vector<RtSubPtr> subs;
  std::vector<std::string> keys;
  bool complete = true;
  for (const SubSpec& s : want) {
    auto it = keep.find(s.subKey());
    if (it != keep.end()) {
      subs.push_back(it->second);
      keys.push_back(s.subKey());
      continue;
    }
    Result<RtSubPtr> made = subscribe(c, s);
    if (!made.isOk()) {
      logf("[team] cannot subscribe {}: {}", s.subject, made.status().message());
      // One refusal does not stop the rest. The signature is then not stored, so the next pass
      // keeps those that worked and tries the missing ones again.
      complete = false;
      continue;
    }
    subs.push_back(*made);
    keys.push_back(s.subKey());
    if (!s.feedTeam.empty() && hadKept) rtScheduleCatchUp(s.feedTeam, s.feedProject);
  }
  const size_t n = subs.size();
  {
    std::lock_guard lk(l.mu);
    l.subs = std::move(subs);
    l.subKeys = std::move(keys);
    l.subsConn = c->serial;
    l.rewireAll = false;
    if (complete) l.wiredSig = sig;
  }
  oldSubs.clear();
  // A subscription is the server's once it has read the SUB: one round trip
  // makes sure, so that what is published after the wiring line (by a peer on
  // another connection) reaches it. A link that does not answer in time is
  // left to the liveness probe and the catch-ups.
  if (n > 0 && c->connected()) (void)natsConnection_FlushTimeout(c->nc, rtSeams().probeTimeoutMs);
  // Each hub project catches up on its own task, because opening stores and reading from the hub
  // must not hold wireMu. The captured c keeps the connection object alive meanwhile.
  for (const HubCatchUp& h : hubs)
    goSafe("hub-events-catchup", [c, h] {
      // The catch-up writes into the project's stores: open them first.
      if (Result<projects::SessionsDBPtr> sdb = projects::sdbRegistryGet(h.folder); sdb.isOk())
        team::hubEventsCatchUp(c->nc, h.team, h.project, h.folder);
    });
  if (unwired == 0) {
    logf("[team] realtime wiring {}: {} subscription(s)", l.key, n);
  } else {
    logf(
        "[team] realtime wiring {}: {} subscription(s) — {} team(s) left unwired until the link "
        "re-authenticates with the rt_token that names them",
        l.key, n, unwired);
    goSafe("team-rt-reauth", [] { StartRealtime(); });
  }
}

// Both fields are needed: without the cleared signature wire() would return early, and without
// rewireAll it would keep the old subscriptions.
void invalidateWiring(RtLink& l) {
  std::lock_guard lk(l.mu);
  l.wiredSig.clear();
  l.rewireAll = true;
}

void publishPresence(RtLink& l) {
  RtConnPtr c = l.getConn();
  if (!c || !c->connected()) return;
  const std::string id = teamAuthorIdentity();
  if (id.empty()) return;
  const std::string user = accountUserID();
  if (!userSubjectOK(user)) return;
  // The body is the same for all projects, so it is built once; only the subject changes, as in
  // "team.t1.proj.p1.presence.pub.u1".
  nlohmann::ordered_json b;
  b["email"] = id;
  b["status"] = "online";
  const std::string body = b.dump();
  for (const TeamInfo& t : l.teams()) {
    if (!rtSubjectToken(t.teamID)) continue;
    for (const auto& [pid, folder] : teamProjectRootsFor(t.teamID)) {
      if (!rtSubjectToken(pid)) continue;
      const std::string subj = "team." + t.teamID + ".proj." + pid + ".presence.pub." + user;
      natsConnection_Publish(c->nc, subj.c_str(), body.data(), static_cast<int>(body.size()));
    }
  }
}

void rtPublishPresence() {
  for (const RtLinkPtr& l : rtAllLinks())
    publishPresence(*l);
}

// Rereads what the live feed may have missed, project by project, and then flushes pending outbox
// entries. The work runs on its own task, so the caller does not wait for the replays.
void antiEntropy(const RtLinkPtr& l, const RtConnPtr& c) {
  if (!c || !c->connected()) return;
  bool expected = false;
  if (!l->antiEntropyBusy.compare_exchange_strong(expected, true)) return;
  goSafe("rt-anti-entropy", [l] {
    // The destructor frees the busy flag on every way out, including the early return after a
    // failed replay. Without it, one failure would block later passes for good.
    struct Clear {
      RtLink& l;
      ~Clear() { l.antiEntropyBusy = false; }
    } clear{*l};
    const std::optional<std::set<std::string>> connTeams = l->getConnTeams();
    for (const TeamInfo& t : l->teams()) {
      if (!wiredTeam(connTeams, t.teamID) || !rtSubjectToken(t.teamID)) continue;
      for (const auto& [pid, folder] : teamProjectRootsFor(t.teamID)) {
        if (!rtSubjectToken(pid)) continue;
        Result<projects::SessionsDBPtr> sdb = projects::sdbRegistryGet(folder);
        // A store that does not open skips only its own project.
        if (!sdb.isOk() || !*sdb) continue;
        // Replay starts after the last applied event: with the cursor at 41, it asks for what
        // follows 41.
        const int64_t after = team::teamAppliedSeq(*sdb, t.teamID, pid);
        Result<team::ReplayResult> r = rtReplayN(t.teamID, pid, after);
        // A failed replay ends the whole pass, outbox flush included; the next pass starts again
        // from the stored cursors.
        if (!r.isOk()) return;
        if (r->count > 0)
          logf(
              "[team] {}/{}: periodic check re-read {} event(s) after the local cursor (missed on "
              "the feed, or held past a hole)",
              t.teamID, pid, r->count);
      }
    }
    if (team::teamOutboxPendingAll() > 0) team::teamOutboxFlush();
  });
}

}  // namespace zv::teamrt
