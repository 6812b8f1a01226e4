// The team download, the sync check and the republish after a resume, against
// the loopback stand-in of the team service (tests/account/stub.py) and the
// test transport of testing/logenv.h.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/hash.h"
#include "base/log.h"
#include "base/testing/logcapture.h"
#include "entry/testing/accountstub.h"
#include "kv/kv.h"
#include "team/apply.h"
#include "team/archive.h"
#include "team/events.h"
#include "team/log_parts.h"
#include "team/outbox.h"
#include "team/pull.h"
#include "team/republish.h"
#include "team/service.h"
#include "team/testing/logenv.h"
#include "team/testing/seams.h"

namespace zv::team {
namespace {

using entry::accounttest::AccountStub;
using testing::kProject;
using testing::kTeam;
using testing::LogEnv;

using zv::testing::LogCapture;

TeamEvent event(const std::string& id, const std::string& kind, const std::string& author) {
  return TeamEvent{id, kind, kProject, author, "2026-01-01T00:00:00Z", "{}"};
}

// A received event sealed here as the author id given.
TeamEventIn sealedIn(LogEnv& env, const std::string& project, int64_t seq, const TeamEvent& ev,
                     const std::string& author, int version = 1) {
  env.setSealer(author);
  std::string key = version == 1 ? env.key() : std::string(32, '\x01');
  Result<std::string> blob = sealTeamEvent(kTeam, project, key, version, ev);
  env.setSealer("42");
  EXPECT_TRUE(blob.isOk()) << blob.message();
  TeamEventIn in;
  in.seq = seq;
  in.eventID = ev.eventID;
  in.authorUserID = author;
  in.keyVersion = version;
  in.ts = "2026-01-01T00:00:00Z";
  in.blobB64 = base64Encode(blob.isOk() ? *blob : std::string());
  return in;
}

// The stub as the team service, and its server log.
class Service {
 public:
  Service() {
    EXPECT_TRUE(stub_.running());
    setTeamServiceTarget(ServiceTarget{stub_.url(), stub_.publicKey(), "42"});
  }
  ~Service() { setTeamServiceTarget(std::nullopt); }
  AccountStub& stub() { return stub_; }
  void setLog(const std::string& project, const std::vector<TeamEventIn>& rows) {
    log_[kTeam + "/" + project] = nlohmann::json::array();
    for (const TeamEventIn& e : rows)
      log_[kTeam + "/" + project].push_back(nlohmann::json::parse(teamEventInToJson(e).dump()));
    std::string tmp = stub_.dir() + "/events.json.tmp";
    std::ofstream(tmp) << log_.dump();
    std::filesystem::rename(tmp, stub_.dir() + "/events.json");
  }
  std::vector<nlohmann::json> synced() { return bodies("POST", "/team/synced"); }
  std::vector<nlohmann::json> paths() { return bodies("POST", "/team/project-path"); }
  std::vector<nlohmann::json> bodies(const std::string& m, const std::string& p) {
    std::vector<nlohmann::json> out;
    for (auto& r : stub_.received(m, p))
      out.push_back(nlohmann::json::parse(r["body"].get<std::string>()));
    return out;
  }

 private:
  AccountStub stub_;
  nlohmann::json log_ = nlohmann::json::object();
};

// ---- Download -----------------------------------------------------------------

TEST(TeamPull, DownloadsOverTheServiceBackfillsOnceAndReports) {
  LogEnv env;
  env.setOnline(false);  // no replay: pages from the team service
  Service svc;
  svc.setLog(kProject, {sealedIn(env, kProject, 1, event("e1", "memory_proof", "42"), "42"),
                        sealedIn(env, kProject, 2, event("e2", "memory_proof", "43"), "43"),
                        sealedIn(env, kProject, 3, event("e3", "memory_proof", "43"), "43")});
  LogCapture log;
  TeamSyncReport r = teamPullNow(kTeam, 0, true);
  ASSERT_EQ(r.projects.size(), 1u);
  EXPECT_EQ(r.projects[0].error, "");
  EXPECT_EQ(r.applied, 3);
  EXPECT_EQ(r.projects[0].appliedSeq, 3);
  EXPECT_EQ(r.projects[0].headSeq, 3);
  EXPECT_EQ(r.missing, 0);
  EXPECT_TRUE(r.synced);
  EXPECT_TRUE(r.reported);
  EXPECT_TRUE(log.has("team T/P: 3 event(s) copied into the local archive"));
  EXPECT_TRUE(log.has("team T download: 3 event(s) applied, 0 still missing"));
  auto sa = env.store(env.a());
  EXPECT_TRUE(teamArchiveBackfilled(sa, kTeam, kProject));
  ASSERT_EQ(svc.synced().size(), 1u);
  EXPECT_EQ(svc.synced()[0], (nlohmann::json{{"team_id", "T"}, {"project_id", "P"}, {"seq", 3}}));
  nlohmann::json j = nlohmann::json::parse(teamSyncReportToJson(r).dump());
  EXPECT_FALSE(j.contains("note"));
  EXPECT_FALSE(j["projects"][0].contains("error"));

  // A second download: nothing new, and the backfill does not run again.
  size_t before = 0;
  for (auto& q : svc.stub().received())
    if (q["path"].get<std::string>().find("since_seq=0&") != std::string::npos) ++before;
  r = teamPullNow(kTeam, 0, true);
  EXPECT_EQ(r.applied, 0);
  EXPECT_EQ(r.projects[0].headSeq, 3) << "never below the applied cursor";
  EXPECT_TRUE(r.synced);
  size_t after = 0;
  for (auto& q : svc.stub().received())
    if (q["path"].get<std::string>().find("since_seq=0&") != std::string::npos) ++after;
  EXPECT_EQ(after, before) << "the backfill reads the log from 0; it ran once";
  EXPECT_EQ(svc.synced().size(), 2u);
}

TEST(TeamPull, ReplayWhileUpAndServiceAfterAReplayFailure) {
  LogEnv env;
  Service svc;
  svc.setLog(kProject, {sealedIn(env, kProject, 1, event("e1", "memory_proof", "43"), "43")});
  std::atomic<int> replays{0};
  std::atomic<bool> fail{false};
  TeamTransport t = teamTransport();
  t.replayN = [&](const std::string&, const std::string&, int64_t after) -> Result<ReplayResult> {
    ++replays;
    EXPECT_EQ(after, 0);
    if (fail) return Status::error("no responder");
    return ReplayResult{5, false};
  };
  setTeamTransport(t);
  TeamSyncReport r = teamPullNow(kTeam, 0, false);
  EXPECT_EQ(replays, 1);
  EXPECT_EQ(r.applied, 5);  // the replay's count; it applied nothing here
  EXPECT_EQ(r.projects[0].appliedSeq, 0);
  EXPECT_EQ(r.missing, 1);
  EXPECT_FALSE(r.synced);

  fail = true;
  LogCapture log;
  r = teamPullNow(kTeam, 0, false);
  EXPECT_TRUE(log.has("team T/P: realtime replay failed (no responder) — continuing over HTTP"));
  EXPECT_EQ(r.applied, 1);
  EXPECT_EQ(r.projects[0].appliedSeq, 1);
  EXPECT_TRUE(r.synced);

  // A replay that stops at a missing key.
  fail = false;
  t.replayN = [](const std::string&, const std::string&, int64_t) -> Result<ReplayResult> {
    return ReplayResult{0, true};
  };
  setTeamTransport(t);
  r = teamPullNow(kTeam, 0, false);
  EXPECT_EQ(r.projects[0].error, kPullKeyMissing);
  EXPECT_FALSE(r.synced);
}

TEST(TeamPull, MissingKeyStopsTheProjectAndCountsTheRest) {
  LogEnv env;
  env.setOnline(false);
  Service svc;
  svc.setLog(kProject, {sealedIn(env, kProject, 1, event("e1", "memory_proof", "43"), "43"),
                        sealedIn(env, kProject, 2, event("e2", "memory_proof", "43"), "43", 2),
                        sealedIn(env, kProject, 3, event("e3", "memory_proof", "43"), "43")});
  LogCapture log;
  TeamSyncReport r = teamPullNow(kTeam, 0, false);
  ASSERT_EQ(r.projects.size(), 1u);
  EXPECT_EQ(r.projects[0].error, kPullKeyMissing);
  EXPECT_EQ(r.projects[0].appliedSeq, 1);
  EXPECT_EQ(r.projects[0].headSeq, 3);
  EXPECT_EQ(r.projects[0].missing, 2);
  EXPECT_FALSE(r.synced);
  EXPECT_TRUE(log.has("team T/P pull: missing the team key for some of these events"));
}

TEST(TeamPull, PendingCountByKeyVersion) {
  LogEnv env;
  std::vector<TeamEventIn> server;
  for (int i = 1; i <= 450; ++i) {
    TeamEventIn e;
    e.seq = i * 2;  // gaps in the numbering
    e.keyVersion = 1 + (i % 4);
    server.push_back(e);
  }
  std::vector<int64_t> asked;
  setTeamPageFetch(
      [&](const std::string&, const std::string&, int64_t after, int limit) -> Result<PageResult> {
        asked.push_back(after);
        PageResult p;
        for (const TeamEventIn& e : server)
          if (e.seq > after && static_cast<int>(p.events.size()) < limit) p.events.push_back(e);
        p.highestSeq = p.events.empty() ? after : p.events.back().seq;
        return p;
      });
  env.setOnline(false);
  struct Case {
    int64_t after;
    int minV;
    int64_t missing;
  };
  // Versions cycle 2,3,4,1: below 3 are versions 1 and 2, half of them.
  for (Case c :
       {Case{0, 0, 450}, Case{0, 3, 225}, Case{0, 1, 0}, Case{800, 0, 50}, Case{900, 0, 0}}) {
    asked.clear();
    TeamPending p = teamPendingAfter(kTeam, kProject, c.after, c.minV);
    EXPECT_TRUE(p.error.isOk());
    EXPECT_EQ(p.missing, c.missing) << c.after << " v" << c.minV;
    EXPECT_EQ(p.head, std::max<int64_t>(c.after, 900));
  }
  // A failing page keeps the count so far and the sequence reached.
  int calls = 0;
  setTeamPageFetch(
      [&](const std::string&, const std::string&, int64_t after, int) -> Result<PageResult> {
        if (++calls > 1) return Status::error("HTTP 502: bad gateway");
        PageResult p;
        TeamEventIn e;
        e.seq = after + 7;
        p.events = {e};
        p.highestSeq = e.seq;
        return p;
      });
  TeamPending p = teamPendingAfter(kTeam, kProject, 0, 0);
  EXPECT_EQ(p.error.message(), "HTTP 502: bad gateway");
  EXPECT_EQ(p.missing, 1);
  EXPECT_EQ(p.head, 7);

  // In a rotation download, and with the pending count failing.
  setTeamPageFetch({});
  Service svc;
  svc.setLog(kProject, {sealedIn(env, kProject, 1, event("e1", "memory_proof", "43"), "43"),
                        sealedIn(env, kProject, 2, event("e2", "memory_proof", "43"), "43", 3),
                        sealedIn(env, kProject, 3, event("e3", "memory_proof", "43"), "43", 2)});
  TeamSyncReport r = teamRotationPullNow(kTeam, 3);
  EXPECT_EQ(r.projects[0].appliedSeq, 1);
  EXPECT_EQ(r.projects[0].missing, 1) << "only the version 2 event counts";
  TeamPullHooks h;
  h.pendingAfter = [](const std::string&, const std::string&, int64_t after, int) {
    TeamPending p;
    p.head = after - 1;
    p.error = Status::error("HTTP 500: down");
    return p;
  };
  setTeamPullHooks(h);
  r = teamPullNow(kTeam, 0, false);
  EXPECT_EQ(r.projects[0].error, "missing the team key for some of these events");
  setTeamPageFetch(
      [](const std::string&, const std::string&, int64_t after, int) -> Result<PageResult> {
        return PageResult{{}, after};
      });
  r = teamPullNow(kTeam, 0, false);
  EXPECT_EQ(r.projects[0].error, "could not read the server's log: HTTP 500: down");
  EXPECT_EQ(r.projects[0].missing, 0);
  EXPECT_EQ(r.projects[0].headSeq, r.projects[0].appliedSeq);
  EXPECT_FALSE(r.synced);
  setTeamPullHooks({});
}

TEST(TeamPull, StoreUnavailableAndNoFolder) {
  LogEnv env;
  env.setOnline(false);
  std::atomic<int> reports{0};
  TeamPullHooks h;
  h.reportSynced = [&](const std::string&, const std::string&, int64_t) {
    ++reports;
    return true;
  };
  setTeamPullHooks(h);
  setTeamPageFetch(
      [](const std::string&, const std::string&, int64_t after, int) -> Result<PageResult> {
        return PageResult{{}, after};
      });
  env.team().setFolder(kTeam, "Q", "/dev/null/not-a-folder");
  TeamSyncReport r = teamPullNow(kTeam, 0, false);
  ASSERT_EQ(r.projects.size(), 2u);
  for (const TeamSyncProjectState& p : r.projects)
    EXPECT_EQ(p.error, p.projectID == "Q" ? "local knowledge store unavailable" : "");
  EXPECT_EQ(reports, 1) << "the project without a store is not reported";
  EXPECT_FALSE(r.synced);
  EXPECT_TRUE(r.reported);

  // A team without a folder here: the notes, an empty list, no flush.
  projects::TeamInfo u;
  u.teamID = "U";
  u.role = "owner";
  env.team().addKnown(u);
  int before = env.attempts();
  for (bool verify : {false, true}) {
    r = verify ? teamVerifySync("U") : teamPullNow("U", 0, true);
    nlohmann::json j = nlohmann::json::parse(teamSyncReportToJson(r).dump());
    EXPECT_EQ(j["projects"], nlohmann::json::array());
    EXPECT_EQ(j["synced"], false);
    EXPECT_EQ(j["note"], verify ? kVerifyNoFolderNote : kPullNoFolderNote);
  }
  EXPECT_EQ(env.attempts(), before);
  setTeamPullHooks({});
}

TEST(TeamPull, VerifyAppliesNothingAndReportsTheBareError) {
  LogEnv env;
  env.setOnline(false);
  Service svc;
  svc.setLog(kProject, {sealedIn(env, kProject, 1, event("e1", "memory_proof", "43"), "43"),
                        sealedIn(env, kProject, 2, event("e2", "memory_proof", "43"), "43")});
  TeamSyncReport r = teamVerifySync(kTeam);
  EXPECT_EQ(r.missing, 2);
  EXPECT_EQ(r.projects[0].headSeq, 2);
  EXPECT_EQ(r.projects[0].appliedSeq, 0);
  EXPECT_FALSE(r.synced);
  EXPECT_EQ(teamAppliedSeq(env.store(env.a()), kTeam, kProject), 0);
  EXPECT_TRUE(svc.synced().empty());

  svc.stub().route("GET /team/events", {{"status", 503}, {"raw", "maintenance"}});
  r = teamVerifySync(kTeam);
  EXPECT_EQ(r.projects[0].error, "HTTP 503: maintenance");
  EXPECT_EQ(r.missing, 0);
  EXPECT_TRUE(r.synced);
  // The folder can still be brought up to date afterwards.
  svc.stub().route("GET /team/events", nullptr);
  r = teamPullNow(kTeam, 0, false);
  EXPECT_EQ(r.applied, 2);
  EXPECT_TRUE(r.synced);
}

TEST(TeamPull, ServiceAnswersRefusedAndIdsEscaped) {
  LogEnv env;
  Service svc;
  svc.stub().route("GET /team/events", {{"badsig", true}, {"payload", {{"events", {}}}}});
  Result<PageResult> r = fetchTeamEventsHTTP(kTeam, kProject, 0, 0);
  ASSERT_FALSE(r.isOk());
  EXPECT_TRUE(r.message().rfind("HTTP 200: the server's answer did not verify (", 0) == 0)
      << r.message();
  svc.stub().route("GET /team/events", {{"payload", {{"events", "nope"}}}});
  EXPECT_EQ(fetchTeamEventsHTTP(kTeam, kProject, 0, 0).message(),
            "team/events: malformed response");
  // An id cannot add a member to the query.
  (void)fetchTeamEventsHTTP("T&project_id=X", "P #1", 5, 0);
  bool found = false;
  for (auto& q : svc.stub().received())
    if (q["path"] ==
        "/team/events?team_id=T%26project_id%3DX&project_id=P%20%231&since_seq=5&limit=200")
      found = true;
  EXPECT_TRUE(found);
  // With no service address nothing is sent and the fixed error comes back.
  setTeamServiceTarget(std::nullopt);
  Result<PageResult> none = fetchTeamEventsHTTP(kTeam, kProject, 0, 0);
  EXPECT_NE(none.message().find(kNotOnNewCloud), std::string::npos);
  EXPECT_FALSE(teamReportSynced(kTeam, kProject, 1));
}

TEST(TeamPull, TwoDownloadsRunOneAfterTheOther) {
  LogEnv env;
  env.setOnline(false);
  std::atomic<int> inside{0}, most{0}, started{0};
  setTeamPageFetch(
      [&](const std::string&, const std::string&, int64_t after, int) -> Result<PageResult> {
        int now = ++inside;
        most = std::max(most.load(), now);
        // Hold the first download until the second one has been started.
        while (started.load() < 2)
          std::this_thread::yield();
        for (int i = 0; i < 2000; ++i)
          std::this_thread::yield();
        --inside;
        return PageResult{{}, after};
      });
  std::thread a([&] {
    ++started;
    (void)teamPullNow(kTeam, 0, false);
  });
  std::thread b([&] {
    ++started;
    (void)teamPullNow(kTeam, 0, false);
  });
  a.join();
  b.join();
  EXPECT_EQ(most, 1);
}

// ---- Republish after resume -----------------------------------------------------

struct OwnerEnv {
  LogEnv env;
  Service svc;
  OwnerEnv() {
    projects::TeamInfo t;
    t.teamID = kTeam;
    t.role = "owner";
    t.keyVersion = 1;
    t.members = {{"41", "owner@x.test", "owner", "active", ""},
                 {"42", "me@x.test", "member", "active", ""},
                 {"43", "boss@x.test", "admin", "active", ""}};
    env.team().updateKnown(t);
    env.team().setFolder(kTeam, "Q", env.b());
    env.setOnline(true);
  }
  void archive(const std::string& folder, const std::string& project, const std::string& id,
               const std::string& kind, const std::string& author) {
    TeamEvent ev = event(id, kind, author);
    ev.projectID = project;
    teamArchivePut(env.store(folder), kTeam, project, ev);
  }
  void setCursor(const std::string& folder, const std::string& project, int64_t seq) {
    auto sdb = env.store(folder);
    ASSERT_TRUE(sdb->update(kAppliedEventsBucket,
                            [&](kv::Tx& tx) -> Status {
                              return teamMarkAppliedTx(tx, kTeam, project, "", seq, true);
                            })
                    .isOk());
    ASSERT_EQ(teamAppliedSeq(sdb, kTeam, project), seq);
  }
  size_t published(const std::string& project) {
    (void)project;
    return env.log().size();
  }
};

TEST(TeamRepublish, EmptyServerReQueuesTheArchiveOnce) {
  OwnerEnv o;
  for (int i = 0; i < 12; ++i)
    o.archive(o.env.a(), kProject, "a" + std::to_string(100 + i), "memory_proof", "41");
  for (int i = 0; i < 3; ++i)
    o.archive(o.env.b(), "Q", "b" + std::to_string(100 + i), "memory_proof", "43");
  o.setCursor(o.env.a(), kProject, 9);
  o.setCursor(o.env.b(), "Q", 4);
  LogCapture log;
  teamMaybeRepublishAfterResume(kTeam);
  EXPECT_TRUE(log.has(
      "team T resumed with an empty server: 15 archived event(s) re-queued for publication"));
  EXPECT_TRUE(teamWasRepublished(kTeam));
  EXPECT_EQ(teamAppliedSeq(o.env.store(o.env.a()), kTeam, kProject), 0);
  EXPECT_EQ(teamAppliedSeq(o.env.store(o.env.b()), kTeam, "Q"), 0);
  EXPECT_EQ(o.env.log().size(), 12u) << "project P's log";
  EXPECT_EQ(teamOutboxPending(o.env.a()), 0);
  EXPECT_EQ(teamOutboxPending(o.env.b()), 0);
  auto paths = o.svc.paths();
  ASSERT_EQ(paths.size(), 2u);
  std::set<std::string> got;
  for (auto& p : paths)
    got.insert(p["project_id"].get<std::string>() + "=" + p["path"].get<std::string>());
  EXPECT_EQ(got, (std::set<std::string>{"P=" + o.env.a(), "Q=" + o.env.b()}));
  // A second resume in this process does nothing.
  size_t requests = o.svc.stub().received().size();
  teamMaybeRepublishAfterResume(kTeam);
  EXPECT_EQ(o.svc.stub().received().size(), requests);
}

TEST(TeamRepublish, WhenNotToRepublish) {
  OwnerEnv o;
  o.archive(o.env.a(), kProject, "a1", "memory_proof", "41");
  // One project with server events stops it.
  o.svc.setLog("Q", {sealedIn(o.env, "Q", 1, event("q1", "memory_proof", "41"), "41")});
  o.setCursor(o.env.a(), kProject, 3);
  teamMaybeRepublishAfterResume(kTeam);
  EXPECT_TRUE(o.svc.paths().empty());
  EXPECT_EQ(teamAppliedSeq(o.env.store(o.env.a()), kTeam, kProject), 3);
  EXPECT_FALSE(teamWasRepublished(kTeam));
  // A member's machine never republishes.
  o.svc.setLog("Q", {});
  projects::TeamInfo t = *projects::teamByID(kTeam);
  t.role = "admin";
  o.env.team().updateKnown(t);
  size_t requests = o.svc.stub().received().size();
  teamMaybeRepublishAfterResume(kTeam);
  EXPECT_EQ(o.svc.stub().received().size(), requests);
  // A failing server log stops it before anything changes.
  t.role = "owner";
  o.env.team().updateKnown(t);
  o.svc.stub().route("GET /team/events", {{"status", 500}, {"raw", "down"}});
  LogCapture log;
  teamMaybeRepublishAfterResume(kTeam);
  EXPECT_TRUE(log.has("back online, cannot read the server log yet (HTTP 500: down) - will retry"));
  EXPECT_TRUE(o.svc.paths().empty());
}

TEST(TeamRepublish, NothingArchivedRegistersAndResetsButDoesNotMark) {
  OwnerEnv o;
  o.setCursor(o.env.a(), kProject, 6);
  teamMaybeRepublishAfterResume(kTeam);
  EXPECT_EQ(o.svc.paths().size(), 2u);
  EXPECT_EQ(teamAppliedSeq(o.env.store(o.env.a()), kTeam, kProject), 0);
  EXPECT_FALSE(teamWasRepublished(kTeam));
  teamMaybeRepublishAfterResume(kTeam);
  EXPECT_EQ(o.svc.paths().size(), 4u) << "looked at again on the next resume";
}

TEST(TeamRepublish, PlainMembersAuthorBoundRowsStayOut) {
  OwnerEnv o;
  o.archive(o.env.a(), kProject, "d1", "task_delete", "42");
  o.archive(o.env.a(), kProject, "t1", "task", "me@x.test");
  o.archive(o.env.a(), kProject, "t2", "task", "43");
  o.archive(o.env.a(), kProject, "n1", "memory_proof", "42");
  LogCapture log;
  teamMaybeRepublishAfterResume(kTeam);
  EXPECT_TRUE(
      log.has("team T/P: 2 archived event(s) of other members left out: the owner's copy "
              "would carry the owner as author"));
  std::set<std::string> ids;
  for (const TeamEventIn& e : o.env.log())
    ids.insert(e.eventID);
  EXPECT_EQ(ids, (std::set<std::string>{"n1", "t2"}));
  // A folder with no team here: the "not republishing" line.
  projects::TeamInfo v;
  v.teamID = "V";
  v.role = "owner";
  o.env.team().addKnown(v);
  teamMaybeRepublishAfterResume("V");
  EXPECT_TRUE(
      log.has("team V: back online, not republishing (no folder for its project on this machine)"));
}

}  // namespace
}  // namespace zv::team
