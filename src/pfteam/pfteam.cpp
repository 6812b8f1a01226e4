/*
 * Connects the team code to the realtime link: install() hands the team code a table of operations
 * that go out through the link, and hangs callbacks on the link for what it pushes. refresh() has
 * to succeed first, since it fills the map from team to acting account; without an entry there,
 * team calls are turned down and pushed messages dropped. resync() runs it when the link comes up
 * or its people or teams change, then brings keys, presence and events up to date. Pushed events
 * start a background catch-up per team and project, while a tick loop repeats presence and renews
 * held locks.
 */
#include "pfteam/pfteam.h"

#include <algorithm>
#include <shared_mutex>

#include "base/buildinputs.h"
#include "base/clockwait.h"
#include "base/gosafe.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/servicerequest.h"
#include "platformlink/serve.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "team/apply.h"
#include "team/keychecks.h"
#include "teamrt/state.h"

namespace zv::pfteam {

namespace {

using platformlink::pfLink;
using platformlink::pfTeamEvent;

constexpr auto kLockDeadline = std::chrono::seconds(4);
constexpr auto kPresenceDeadline = std::chrono::seconds(5);
constexpr auto kEventDeadline = std::chrono::seconds(10);
constexpr auto kPageDeadline = std::chrono::seconds(15);
constexpr auto kListDeadline = std::chrono::seconds(20);

// The run's installed transport (in the services object).
struct PfTeamRun {
  std::mutex mu;
  std::shared_ptr<pfTeamRT> active;  // guarded by mu
};

PfTeamRun& run() {
  return projects::services().state<PfTeamRun>();
}

CallContext within(std::chrono::seconds d) {
  return CallContext::background().withTimeout(d);
}

Status noMember() {
  return Status::error(std::string(kNoTeamMember));
}

// The link's "not connected" (code closed) as the team code knows it.
Status linkDown(const Status& st) {
  if (st.code() == StatusCode::closed) return Status::closed("realtime link is down");
  return st;
}

// The zero byte keeps the two parts apart: team "t1" with "a/b" and team "t1a" with "/b" would be
// the same text if simply joined. tick() splits at that byte again, and catchUp() uses the same
// form with a project id in place of the path.
std::string lockKey(const std::string& teamID, const std::string& path) {
  std::string k = teamID;
  k.push_back('\0');
  k += path;
  return k;
}

// Serves both replayed pages and pushed events. holdCursor keeps its default here; onEvent() sets
// it for a pushed event.
team::TeamEventIn eventIn(const pfTeamEvent& e) {
  team::TeamEventIn in;
  in.seq = e.Seq;
  in.eventID = e.EventID;
  in.authorUserID = std::to_string(e.Author);
  in.keyVersion = e.KeyVersion;
  in.ts = e.At;
  in.blobB64 = base64Encode(e.Blob);
  return in;
}

// The local folder of a team project ("" when none).
std::string folderOf(const std::string& teamID, const std::string& projectID) {
  std::map<std::string, std::string> roots = teamrt::teamProjectRootsFor(teamID);
  auto it = roots.find(projectID);
  return it == roots.end() ? std::string() : it->second;
}

}  // namespace

// Goes by the role in the known team list, so a changed role counts after the next refresh(). An
// unknown team gives false.
bool isGiver(const std::string& teamID) {
  std::optional<projects::TeamInfo> t = teamrt::teamByID(teamID);
  return t && (t->role == "owner" || t->role == "admin");
}

// The caller gets a share in the ownership, so the transport stays alive in its hands even if
// install() puts another one in the slot meanwhile.
std::shared_ptr<pfTeamRT> pfTeamActive() {
  PfTeamRun& r = run();
  std::lock_guard lk(r.mu);
  return r.active;
}

pfTeamRT::pfTeamRT(std::shared_ptr<pfLink> link, PfTeamDeps deps)
    : l_(std::move(link)), deps_(std::move(deps)) {}

// The object must already be owned by a shared_ptr, or shared_from_this() throws; it therefore
// cannot be called from the constructor.
void pfTeamRT::install() {
  std::shared_ptr<pfTeamRT> self = shared_from_this();
  {
    PfTeamRun& r = run();
    std::lock_guard lk(r.mu);
    r.active = self;
  }
  // These operations capture a strong pointer, so the transport lives at least as long as the team
  // code keeps the table.
  team::TeamTransport t;
  t.publish = [self](const std::string& team, const std::string& project, const std::string& id,
                     int v,
                     const std::string& blob) { return self->publish(team, project, id, v, blob); };
  t.catchUp = [self](const std::string& team, const std::string& project, int64_t after) {
    return self->replayN(team, project, after).status();
  };
  t.replayN = [self](const std::string& team, const std::string& project, int64_t after) {
    return self->replayN(team, project, after);
  };
  t.page = [self](const std::string& team, const std::string& project, int64_t after, int limit) {
    return self->page(team, project, after, limit);
  };
  t.lockSnapshot = [self](const std::string& team, const std::string& project) {
    return self->lockSnapshot(team, project);
  };
  t.online = [self] { return self->online(); };
  t.onlineFor = [self](const std::string& team) { return self->onlineFor(team); };
  t.sealAuthor = [self](const std::string& team) { return self->sealAuthor(team); };
  t.keyStoreUser = [self] { return self->keyStoreUser(); };
  t.keyCheckPost = [self](const std::string& team, int v, const std::string& check) {
    return self->keyCheckPost(team, v, check);
  };
  team::setTeamTransport(std::move(t));

  team::PfActiveTeam pf;
  pf.projectPath = [self](const std::string& project, const std::string& folder) {
    return self->projectPath(project, folder);
  };
  pf.refreshTeams = [self] { return self->refresh(); };
  pf.lock = [self](const std::string& team, const std::string& path, const std::string& op) {
    return self->lock(team, path, op);
  };
  team::setPfActiveTeam(std::move(pf));

  // The link's callbacks hold the transport weakly: the run's state owns it.
  std::weak_ptr<pfTeamRT> w = self;
  // The transport itself holds the link through l_, so a strong pointer in the link's callbacks
  // would close a cycle that is never freed.
  auto resyncOf = [w] {
    if (std::shared_ptr<pfTeamRT> s = w.lock()) s->resync();
  };
  l_->onUp = resyncOf;
  l_->onPerson = resyncOf;
  // Goes through goSafe, so this callback returns without waiting for the cloud calls that a
  // resync makes.
  l_->onTeams = [resyncOf](const std::string&) { goSafe("pf-team-resync", resyncOf); };
  l_->onTeam = [w](const pfTeamEvent& e) {
    if (std::shared_ptr<pfTeamRT> s = w.lock()) s->onEvent(e);
  };
  l_->onPresence = [w](const std::string& team, long long account, const std::string& status) {
    if (std::shared_ptr<pfTeamRT> s = w.lock()) s->onPresence(team, account, status);
  };
  l_->onKeyRequest = [w](const std::string& team, long long account, const std::string& device,
                         int v, const std::string& pub) {
    if (std::shared_ptr<pfTeamRT> s = w.lock()) s->onKeyRequest(team, account, device, v, pub);
  };
  l_->onKeyDelivery = [w](const std::string& team, long long from, int v, const std::string& env) {
    if (std::shared_ptr<pfTeamRT> s = w.lock()) s->onKeyDelivery(team, from, v, env);
  };
  // The strong pointer taken inside lives as long as tickLoop() runs, so the loop keeps the
  // transport alive until its stop token ends it.
  projects::services().startLoop("pf-team-ticks", [w](std::stop_token tok) {
    if (std::shared_ptr<pfTeamRT> s = w.lock()) s->tickLoop(tok);
  });
}

std::string pfTeamRT::linkState() const {
  return l_->State();
}

// ---- Team list and acting accounts -----------------------------------------

void pfTeamRT::resync() {
  // A transport that a later install() has replaced stops here, even if its link still calls back.
  if (pfTeamActive().get() != this || linkState() != "online") return;
  if (Status st = refresh(); !st.isOk()) {
    logLine("team list: " + st.message());
    return;
  }
  // The order matters from here on: refresh() has filled the accounts under which keys and
  // presence are sent, and keys are asked for before the sync that may need them.
  team::ensureOwnerKeyChecks();
  syncKeys();
  presenceAll("online");
  team::teamSyncNow();
}

// Merges the team lists of all signed-in persons into one entry per team. Shared state is written
// after the last list has arrived, so one failed call leaves the former accounts and teams in
// place.
Status pfTeamRT::refresh() {
  // One deadline spans the whole loop: with three persons signed in, the three list calls share
  // the 20 seconds.
  CallContext ctx = within(kListDeadline);
  std::map<std::string, long long> acct;
  std::map<std::string, platformlink::pfTeam> chosen;
  std::vector<std::string> order;
  for (const platformlink::pfToken& p : l_->persons().tokens()) {
    Result<std::vector<platformlink::pfTeam>> teams = l_->TeamList(ctx, p.AccountID);
    if (!teams.isOk()) return linkDown(teams.status());
    for (const platformlink::pfTeam& t : *teams) {
      if (t.Closed || t.TeamID.empty()) continue;
      auto it = acct.find(t.TeamID);
      // The lowest account number acts for a team that several persons list. With 7 seen first, 3
      // replaces it and a later 9 is skipped; name, role and key version then come from the entry
      // of account 3.
      if (it != acct.end() && it->second <= p.AccountID) continue;
      // Added at the first sighting only, so a lower account taking over does not list the team
      // twice.
      if (it == acct.end()) order.push_back(t.TeamID);
      acct[t.TeamID] = p.AccountID;
      chosen[t.TeamID] = t;
    }
  }
  std::optional<platformlink::pfDevice> dev = l_->device();
  const std::string org = dev ? std::to_string(dev->OrgID) : std::string("0");
  std::vector<projects::TeamInfo> list;
  for (const std::string& id : order) {
    const platformlink::pfTeam& t = chosen[id];
    projects::TeamInfo info;
    info.teamID = t.TeamID;
    info.name = t.Name;
    info.role = t.Role;
    info.keyVersion = t.KeyVersion;
    info.shareMode = t.ShareMode;
    for (const platformlink::TeamKeyCheck& c : t.KeyChecks)
      info.keyChecks.push_back({c.V, c.Check});
    info.orgID = org;
    if (!t.ProjectID.empty()) info.projects.push_back({t.ProjectID, t.Name});
    list.push_back(std::move(info));
  }
  {
    // The accounts go in before the team list is published, so code that finds a new team through
    // knownTeams() also finds its account.
    std::lock_guard lk(mu_);
    acct_ = std::move(acct);
  }
  {
    // Set for an empty list too, since having no teams is also an answer.
    std::unique_lock lk(projects::teamStateLock().mu);
    projects::teamStateLock().received = true;
  }
  teamrt::setTeamsFromMine(std::move(list), {});
  return Status::ok();
}

// Gives 0 when nobody signed in here belongs to the team, which callers test as "not above 0".
long long pfTeamRT::account(const std::string& teamID) const {
  std::lock_guard lk(mu_);
  auto it = acct_.find(teamID);
  return it == acct_.end() ? 0 : it->second;
}

// Lowest positive account of all signed-in persons, whatever the team; 0, 12 and 5 give 5. While
// low is 0 nothing has been found yet, and 0 is also the result when there is none.
long long pfTeamRT::primary() const {
  std::vector<platformlink::pfToken> tokens = l_->persons().tokens();
  long long low = 0;
  for (const platformlink::pfToken& t : tokens)
    if (t.AccountID > 0 && (low == 0 || t.AccountID < low)) low = t.AccountID;
  return low;
}

// ---- The installed operations ----------------------------------------------

bool pfTeamRT::online() const {
  // A link that is up does not suffice: before the first successful refresh(), or with no teams at
  // all, this reports offline.
  bool any = false;
  {
    std::lock_guard lk(mu_);
    any = !acct_.empty();
  }
  return any && linkState() == "online";
}

bool pfTeamRT::onlineFor(const std::string& teamID) const {
  return account(teamID) > 0 && linkState() == "online";
}

std::string pfTeamRT::sealAuthor(const std::string& teamID) const {
  long long a = account(teamID);
  return a > 0 ? std::to_string(a) : std::string();
}

std::string pfTeamRT::keyStoreUser() const {
  long long a = primary();
  return a > 0 ? std::to_string(a) : std::string();
}

Status pfTeamRT::publish(const std::string& teamID, const std::string& projectID,
                         const std::string& eventID, int keyVersion, const std::string& blob) {
  long long a = account(teamID);
  if (a <= 0) return noMember();
  Result<pfLink::Published> r =
      l_->TeamEvent(within(kEventDeadline), a, teamID, projectID, keyVersion, eventID, blob);
  return linkDown(r.status());
}

Result<team::PageResult> pfTeamRT::page(const std::string& teamID, const std::string& projectID,
                                        int64_t after, int limit) {
  (void)projectID;  // the cloud's replay is per team
  long long a = account(teamID);
  if (a <= 0) return noMember();
  // A limit outside the range is replaced by the default, not cut to the nearest bound: 0 and
  // kPageMax + 1 both ask for kPageDefault.
  const int ask = limit >= 1 && limit <= kPageMax ? limit : kPageDefault;
  Result<pfLink::ReplayPage> r = l_->TeamReplay(within(kPageDeadline), a, teamID, after, ask);
  if (!r.isOk()) return linkDown(r.status());
  team::PageResult out;
  // Starts at the caller's position, so an empty page reports that position and not 0.
  out.highestSeq = after;
  for (const pfTeamEvent& e : r->Events) {
    out.events.push_back(eventIn(e));
    out.highestSeq = std::max<int64_t>(out.highestSeq, e.Seq);
  }
  return out;
}

// Fetches and applies pages until one is empty, applying stops, or the stored position no longer
// moves. That position is read back from the local store after each page, so the next request
// follows what was applied and not what was received.
Result<team::ReplayResult> pfTeamRT::replayN(const std::string& teamID,
                                             const std::string& projectID, int64_t after) {
  const std::string folder = folderOf(teamID, projectID);
  if (folder.empty())
    return Status::notFound("project " + projectID + " has no folder on this machine");
  Result<projects::SessionsDBPtr> sdb = projects::sdbRegistryGet(folder);
  if (!sdb.isOk() || !*sdb)
    return Status::ioError("project " + projectID + ": local store unavailable");
  team::ReplayResult out;
  int64_t cur = after;
  for (;;) {
    Result<team::PageResult> p = page(teamID, projectID, cur, kPageDefault);
    if (!p.isOk()) return p.status();
    if (p->events.empty()) break;
    team::TeamApplyCount n = team::applyTeamEvents(folder, teamID, projectID, p->events);
    out.count += n.count;
    const int64_t applied = team::teamAppliedSeq(*sdb, teamID, projectID);
    if (n.stopped) {
      out.stopped = true;
      break;
    }
    // From 40, a page up to 50 of which 45 is applied makes the next request start after 45. If
    // the position stays at 40, the same page would come back endlessly, so the loop ends.
    if (applied > cur) {
      cur = applied;
    } else {
      break;
    }
  }
  // Confirms what the local store holds, also after a stop. The result of the confirmation does
  // not affect the replay's result; a page that failed has returned earlier without one.
  const int64_t applied = team::teamAppliedSeq(*sdb, teamID, projectID);
  if (applied > 0) {
    if (long long a = account(teamID); a > 0)
      (void)l_->TeamAck(within(kEventDeadline), a, teamID, applied);
  }
  return out;
}

Result<std::vector<team::LockSnapshotRow>> pfTeamRT::lockSnapshot(const std::string& teamID,
                                                                  const std::string& projectID) {
  (void)projectID;  // the list holds every lock of the team
  long long a = account(teamID);
  if (a <= 0) return noMember();
  Result<std::vector<platformlink::pfLockListed>> r =
      l_->LockList(within(kLockDeadline), a, teamID);
  if (!r.isOk()) return linkDown(r.status());
  std::vector<team::LockSnapshotRow> rows;
  for (const platformlink::pfLockListed& l : *r)
    rows.push_back({l.Path, std::to_string(l.AccountID), "", l.Since, l.ExpiresAt});
  return rows;
}

Result<team::PfLockAnswer> pfTeamRT::lock(const std::string& teamID, const std::string& path,
                                          const std::string& op) {
  long long a = account(teamID);
  if (a <= 0) return noMember();
  Result<platformlink::pfLockReply> r =
      l_->Lock(within(kLockDeadline), a, teamID, path, kLockTTLSeconds, op);
  // On failure mine_ stays as it was, so a held lock remains listed and the next tick tries to
  // renew it.
  if (!r.isOk()) return linkDown(r.status());
  {
    std::lock_guard lk(mu_);
    // mine_ is the list that tick() renews. A release removes the lock whatever the answer says
    // about it, and a renewal answered as not held removes it too, so a lost lock is not asked for
    // again and again.
    if (op == "release" || !r->Held) {
      mine_.erase(lockKey(teamID, path));
    } else {
      mine_.insert(lockKey(teamID, path));
    }
  }
  return team::PfLockAnswer{r->Held, r->ExpiresAt, r->ByAccount};
}

Status pfTeamRT::projectPath(const std::string& projectID, const std::string& folder) {
  for (const projects::TeamInfo& t : teamrt::knownTeams()) {
    long long a = account(t.teamID);
    if (a <= 0) continue;
    bool lists =
        std::any_of(t.projects.begin(), t.projects.end(),
                    [&](const projects::TeamProject& p) { return p.projectID == projectID; });
    if (!lists) continue;
    // The first team that lists the project and has an acting account decides; no further team is
    // tried if this call fails.
    return l_->ProjectPath(within(kEventDeadline), a, t.teamID, folder);
  }
  return noMember();
}

// ---- Pushed by the link ----------------------------------------------------

void pfTeamRT::onEvent(const pfTeamEvent& e) {
  if (account(e.TeamID) <= 0) return;
  const std::string folder = folderOf(e.TeamID, e.ProjectID);
  if (folder.empty()) return;
  // An event without a blob has nothing to apply and serves just as a signal to catch up.
  if (!e.Blob.empty()) {
    team::TeamEventIn in = eventIn(e);
    // With 9 stored and event 12 pushed, the catch-up must still start from 9 to bring 10 and 11,
    // so the push must not move the stored position.
    in.holdCursor = true;
    if (team::applyTeamEvent(folder, e.TeamID, e.ProjectID, in) == team::TeamApplyResult::stop)
      return;
  }
  catchUp(e.TeamID, e.ProjectID);
}

// Allows one run per team and project. An entry in catch_ means that a run is under way, and true
// asks it for another round, so ten events during one round cost a single extra round.
void pfTeamRT::catchUp(const std::string& teamID, const std::string& projectID) {
  const std::string key = lockKey(teamID, projectID);
  {
    std::lock_guard lk(catchMu_);
    auto it = catch_.find(key);
    if (it != catch_.end()) {
      it->second = true;
      return;
    }
    catch_[key] = false;
  }
  std::weak_ptr<pfTeamRT> w = weak_from_this();
  goSafe("pf-team-catchup", [w, teamID, projectID] {
    if (std::shared_ptr<pfTeamRT> s = w.lock()) s->runCatchUp(teamID, projectID);
  });
}

void pfTeamRT::runCatchUp(const std::string& teamID, const std::string& projectID) {
  const std::string key = lockKey(teamID, projectID);
  for (;;) {
    // Pausing before the replay lets events that arrive close together be fetched in one go.
    std::this_thread::sleep_for(kCatchUpPause);
    {
      std::lock_guard lk(catchMu_);
      ++catchRuns_;
    }
    const std::string folder = folderOf(teamID, projectID);
    Result<projects::SessionsDBPtr> sdb =
        folder.empty() ? Result<projects::SessionsDBPtr>(Status::notFound("no folder"))
                       : projects::sdbRegistryGet(folder);
    // Without a folder or store the replay is skipped, but the code below still has to run: an
    // entry left in catch_ would block every later catch-up for this project.
    if (sdb.isOk() && *sdb) {
      const int64_t from = team::teamAppliedSeq(*sdb, teamID, projectID);
      if (Result<team::ReplayResult> r = replayN(teamID, projectID, from); !r.isOk())
        logLine("team catch-up of " + projectID + " from seq " + std::to_string(from) + ": " +
                r.message() + " \xE2\x80\x94 the reconnection retries");
    }
    // The flag is tested and the entry erased under one lock. With a gap between the two,
    // catchUp() could set the flag on an entry about to vanish and its event would wait for the
    // next one.
    std::lock_guard lk(catchMu_);
    auto it = catch_.find(key);
    if (it != catch_.end() && it->second) {
      it->second = false;
      continue;
    }
    catch_.erase(key);
    return;
  }
}

// Counts rounds, not started tasks, and includes rounds that found no local store.
int pfTeamRT::catchUpRuns() const {
  std::lock_guard lk(catchMu_);
  return catchRuns_;
}

std::set<std::string> pfTeamRT::mine() const {
  std::lock_guard lk(mu_);
  return mine_;
}

void pfTeamRT::onPresence(const std::string& teamID, long long accountID,
                          const std::string& status) {
  // The account tested is the one acting here for the team; the one noted is the account the
  // message names. Any status but "online" is ignored.
  if (account(teamID) <= 0 || status != "online") return;
  teamrt::noteTeamPresence(teamID, std::to_string(accountID));
}

// Sends from a copy of the map, as holding mu_ over one network call per team, each up to five
// seconds, would block every account lookup.
void pfTeamRT::presenceAll(const std::string& status) {
  std::map<std::string, long long> acct;
  {
    std::lock_guard lk(mu_);
    acct = acct_;
  }
  for (const auto& [team, a] : acct)
    (void)l_->Presence(within(kPresenceDeadline), a, team, status);
}

void pfTeamRT::tick(std::chrono::steady_clock::time_point now) {
  if (linkState() != "online") return;
  // Time spent offline does not move lastPresence_, so the first tick after a long break sends
  // presence at once.
  if (now - lastPresence_ >= kPresenceEvery) {
    presenceAll("online");
    lastPresence_ = now;
  }
  // mine() returns a copy, which the loop needs because lock() inserts into and erases from mine_
  // while it runs.
  for (const std::string& k : mine()) {
    size_t z = k.find('\0');
    if (z == std::string::npos) continue;
    (void)lock(k.substr(0, z), k.substr(z + 1), "renew");
  }
}

void pfTeamRT::tickLoop(std::stop_token tok) {
  ClockPtr clock = projects::services().timerClockPtr();
  // Starting from the present puts the first repeat a full kPresenceEvery away; the opening
  // presence comes from resync().
  lastPresence_ = clock->now();
  while (!waitForStopOn(*clock, tok, kTickEvery))
    tick(clock->now());
}

// ---- The start's step ------------------------------------------------------

Status installPlatformTeam() {
  // The test-only program's team fixture stands in for the team transport
  // (its team list, its account): no platform team transport replaces it.
  if (!buildInputs().teamFixtureFile.empty()) return Status::ok();
  // Only registers the function; a transport is built when it is called with a link. Once rt goes
  // out of scope, the active slot and the operations set by install() keep the transport alive.
  platformlink::setPFTeamTransportInstall([](const std::shared_ptr<pfLink>& link) {
    auto rt = std::make_shared<pfTeamRT>(link);
    rt->install();
  });
  return Status::ok();
}

}  // namespace zv::pfteam
