/*
 * Drives teamLockCallSt with JSON arguments against a temporary project, then compares the answer
 * text, the lease left behind and the recorded events. Refusals are forced at a chosen step by
 * faking the layers around the call: TeamServices callbacks, index hooks and a fake p4. The
 * CodeLock fixture opens the project's stores and takes the global hooks and services down again
 * after a test; CodeLockP4 puts a Perforce workspace on top. A fake has to be installed before the
 * call it should affect, and it stays active until it is replaced or TearDown runs.
 */
#include "writes/codelock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/testing/state_env.h"
#include "index/seams.h"
#include "index/store.h"
#include "projects/datadir.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"
#include "vcs/testing/fakep4.h"
#include "writes/lease.h"
#include "writes/policy.h"
#include "writes/review.h"

namespace zv::writes {
namespace {

// Makes the missing parent directories first, since ofstream creates none. An mkdir on an existing
// directory just fails and its result is ignored, so writing one path repeatedly replaces the
// content.
void spit(const std::string& path, const std::string& text) {
  std::string dir = path.substr(0, path.rfind('/'));
  // Starting at 1 keeps the leading slash of an absolute path from yielding an empty name. For the
  // directory /t/a the prefixes made are /t and then /t/a.
  for (size_t i = 1; i <= dir.size(); ++i)
    if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0755);
  std::ofstream(path, std::ios::binary) << text;
}

// A reverse search that starts at 0 can match only at index 0, so the rest of s is not scanned.
bool startsWith(const std::string& s, const std::string& p) {
  return s.rfind(p, 0) == 0;
}

class CodeLock : public ::testing::Test {
 protected:
  void SetUp() override {
    root = env.tmp().sub("proj");
    ::mkdir(root.c_str(), 0755);
    // A failed ASSERT returns from SetUp and gtest then skips the test body, so no test runs
    // without its sdb and store. TearDown still runs in that case.
    auto h = projects::sdbRegistryGet(root);
    ASSERT_TRUE(h.isOk()) << h.message();
    sdb = h.value();
    auto st = index::openStore(root);
    ASSERT_TRUE(st.isOk()) << st.message();
    store = st.value();
    // Must be taken before a test installs its own hooks, because TearDown puts back exactly this
    // set.
    savedHooks = index::indexHooks();
  }
  // Fakes are removed first: their lambdas can capture locals of a test body that has already
  // returned, so they must not stay reachable. Leases a test left open are released next, and the
  // store handles are dropped while env still exists.
  void TearDown() override {
    index::setIndexHooks(savedHooks);
    projects::setTeamServices({});
    for (const auto& [path, agent] : fileLeasesForRoot(root))
      releaseFileLease(root, path, agent);
    store.reset();
    sdb.reset();
  }
  std::string call(const std::string& op, const std::string& path, const std::string& agent,
                   bool failed = false) {
    nlohmann::json a = {{"op", op}, {"path", path}, {"agent", agent}};
    // Left out instead of sent as false, so ordinary calls also exercise the missing member.
    if (failed) a["failed"] = true;
    return teamLockCallSt(root, store, a.dump());
  }
  // Reversed so that back() is the newest event and the indexes follow the order of the calls.
  std::vector<projects::Event> events(const std::string& kind) {
    projects::EventFilter f;
    f.Kind = kind;
    auto evs = projects::listEvents(sdb, f);
    std::reverse(evs.begin(), evs.end());
    return evs;
  }
  std::string path(const std::string& rel) const { return root + "/" + rel; }

  // The test's own run: the tables it keeps start empty.
  projects::Services run_;
  // Members are built in declaration order, so the services are installed before env and before
  // SetUp touches any table. Destruction runs backwards, which ends the installation while run_ is
  // still alive.
  projects::Services::Install installed_{run_};
  zv::testing::StateEnv env;
  std::string root;
  projects::SessionsDBPtr sdb;
  index::StorePtr store;
  index::IndexHooks savedHooks;
};

TEST_F(CodeLock, ArgumentsAndTheCommonStart) {
  struct Case {
    std::string args, want;
  };
  // The cases run in order on one project: the last one releases the a.go lease that the one
  // before it took. Spaces and letter case around op are tolerated, and an op that is not a text
  // gets the same refusal as an unknown word. The path "." is the root itself and counts as
  // outside.
  const std::vector<Case> cases = {
      {"not json", "refused: op must be acquire or release"},
      {R"({"op":"lock","path":"a.go"})", "refused: op must be acquire or release"},
      {R"({"op":7,"path":"a.go"})", "refused: op must be acquire or release"},
      {R"({"op":" Acquire ","path":"/elsewhere/a.go"})",
       "ok: outside the project, nothing to lock"},
      {R"({"op":"release","path":"../a.go"})", "ok: outside the project, nothing to lock"},
      {R"({"op":"acquire","path":"."})", "ok: outside the project, nothing to lock"},
      {R"({"op":" Acquire ","path":"a.go"})", "ok: locked a.go"},
      {R"({"op":"RELEASE","path":"a.go"})", "ok: released a.go"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(teamLockCallSt(root, store, c.args), c.want) << c.args;
  // A blank agent is the native editor.
  EXPECT_EQ(call("acquire", root + "/b.go", "  "), "ok: locked b.go");
  EXPECT_EQ(fileLeaseHolder(root, "b.go", "").agent, "native-editor");
  auto acq = events("lock");
  // Stops here if nothing was recorded, since back() on an empty vector is undefined. The same
  // guard comes before the other back() calls below.
  ASSERT_FALSE(acq.empty());
  EXPECT_EQ(acq.back().Action, "acquired");
  EXPECT_EQ(acq.back().Summary, "native-editor is editing b.go");
  auto detail = nlohmann::json::parse(acq.back().DiffJSON);
  EXPECT_EQ(detail["holder"], "native-editor");
  // Only the format of the end time is checked, as its value depends on the clock.
  EXPECT_TRUE(parseRFC3339(detail["until"].get<std::string>()).isOk());
}

TEST_F(CodeLock, GateRefusalsGiveTheLeaseBackAndRecordTheGateText) {
  // The event column has two special values. An empty text means the event must name a holder and
  // an end time but no reason; "-" means it only has to contain a refusal member; anything else
  // must equal the recorded reason exactly.
  struct Case {
    std::string name;
    projects::TeamServices ts;
    std::string want;   // the answer
    std::string event;  // the refusal text of the event's reason ("" for a holder refusal)
  };
  auto scope = [] {
    projects::TeamServices ts;
    // This text opens with a sign and a space. The expected answer has "refused: " in their place,
    // while the event keeps the gate's text unchanged, sign included.
    ts.teamScopeRefusal = [](const std::string&, const std::string& rel) {
      return "\xE2\x9B\x94 [outside_team_paths] " + rel + " is outside. Nothing was written.";
    };
    return ts;
  };
  auto gate = [] {
    projects::TeamServices ts;
    // A structured refusal instead of a text: the answer carries its JSON after "refused: ".
    ts.teamWriteGate = [](const std::string&) -> std::optional<projects::TeamWriteRefusal> {
      return projects::TeamWriteRefusal{
          Json::parse(R"({"code":"team_lock_unavailable","error":"realtime_unreachable"})")};
    };
    return ts;
  };
  auto holder = [] {
    projects::TeamServices ts;
    ts.teamLockingActive = [](const std::string&) { return true; };
    // Leaves held unset and names somebody else, which is how a lock taken by another is reported
    // here. Of the expiry 2026-12-16T10:11:12Z the answer shows only the time of day, 10:11:12
    // UTC.
    ts.teamTryLock = [](const std::string&, const std::string&) {
      projects::TeamLockTry t;
      t.holder = "ann@example.com";
      t.expiry = "2026-12-16T10:11:12Z";
      return t;
    };
    return ts;
  };
  auto broken = [] {
    projects::TeamServices ts;
    ts.teamLockingActive = [](const std::string&) { return true; };
    // An error with no holder must refuse as well: a lock service that cannot answer does not
    // count as a free lock.
    ts.teamTryLock = [](const std::string&, const std::string&) {
      projects::TeamLockTry t;
      t.error = "connection reset";
      return t;
    };
    return ts;
  };
  const std::vector<Case> cases = {
      {"team scope", scope(), "refused: [outside_team_paths] x.go is outside. Nothing was written.",
       "\xE2\x9B\x94 [outside_team_paths] x.go is outside. Nothing was written."},
      {"team write gate", gate(),
       R"(refused: {"code":"team_lock_unavailable","error":"realtime_unreachable"})", "-"},
      {"team lock held by another", holder(),
       "refused: ann@example.com is editing x.go right now \xE2\x80\x94 wait until they release "
       "the lock \xE2\x80\x94 if their machine has gone quiet the lock lapses by 10:11:12 UTC "
       "(cooperative team lock).",
       ""},
      {"team lock service error", broken(), "refused: team lock service error: connection reset",
       "team lock service error: connection reset"},
  };
  // Gives each case an agent of its own, otter0 to otter3, so the check of the event's agent
  // cannot be met by an event of an earlier case.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The agent held a lease before: a refusal leaves none.
    const std::string agent = "otter" + std::to_string(n++);
    ASSERT_EQ(call("acquire", "x.go", agent), "ok: locked x.go") << "before the gate";
    // Installed only after the first acquire succeeded, so the second acquire meets the gate with
    // a lease already in place.
    projects::setTeamServices(c.ts);
    EXPECT_EQ(call("acquire", "x.go", agent), c.want);
    // The same agent held x.go a moment ago, so this shows that the refusal drops the older lease
    // too and does not merely skip granting a new one.
    EXPECT_FALSE(fileLeaseHolder(root, "x.go", "").held);
    auto evs = events("lock");
    ASSERT_FALSE(evs.empty());
    const projects::Event& ev = evs.back();
    EXPECT_EQ(ev.Action, "refused");
    EXPECT_EQ(ev.Agent, agent);
    auto d = nlohmann::json::parse(ev.DiffJSON);
    if (c.event.empty()) {
      EXPECT_EQ(d["holder"], "ann@example.com");
      EXPECT_TRUE(d.contains("until"));
      EXPECT_FALSE(d.contains("reason"));
    } else if (c.event != "-") {
      EXPECT_EQ(d["reason"], c.event);
    } else {
      EXPECT_TRUE(d.contains("refusal")) << ev.DiffJSON;
    }
    // Without this the next case's first acquire would still meet this case's gate and fail.
    projects::setTeamServices({});
  }
}

TEST_F(CodeLock, ReviewLevels) {
  // The settings are rewritten between calls on the same open project, so each acquire has to go
  // by the file's current content.
  spit(path(".zorvane/settings.json"), R"({"review_required":"write"})");
  const std::string w = call("acquire", "w.go", "otter");
  EXPECT_EQ(w,
            "refused: [review_required] this project holds every agent write for a member's "
            "review: use code_edit so the change can be held, not the editor's own Edit/Write.");
  EXPECT_FALSE(fileLeaseHolder(root, "w.go", "").held);
  spit(path(".zorvane/settings.json"), R"({"review_required":"plan"})");
  const std::string p = call("acquire", "w.go", "otter");
  // The plan refusal begins with a pause sign and a space, four bytes in UTF-8, which the answer
  // replaces with "refused: ".
  EXPECT_EQ(p, "refused: " + reviewPlanRefusal().substr(std::string("\xE2\x8F\xB8 ").size()));
  {
    // One lock spans load, change and save, so no other writer's update can be lost in between.
    // The block ends before the next call, so the test no longer holds the lock when the call
    // runs.
    std::lock_guard lk(reviewFileLock());
    ReviewState st = loadReviews(root);
    // Stored under the lower-case name with a time one hour ahead; the acquire below comes from
    // "Otter", so the lookup has to ignore letter case.
    st.plans["otter"] = nowTime() + std::chrono::hours(1);
    ASSERT_TRUE(saveReviews(root, st).isOk());
  }
  EXPECT_EQ(call("acquire", "w.go", "Otter"), "ok: locked w.go");
  spit(path(".zorvane/settings.json"), R"({"review_required":"commit"})");
  // The commit level does not hold back the acquire.
  EXPECT_EQ(call("acquire", "c.go", "otter"), "ok: locked c.go");
}

TEST_F(CodeLock, ReleaseReindexesAndRecordsOnlyForTheHolder) {
  std::vector<std::string> reindexed;
  // Starts from the saved set so that only one hook is replaced and the others keep working.
  index::IndexHooks h = savedHooks;
  h.reindexAndRecord = [&](const std::string&, const std::string& rel, const index::StorePtr&,
                           const std::string& author) {
    reindexed.push_back(rel + " by " + author);
    index::ReindexResult r;
    // One file name is made to fail, which lets the end of the test check a reindex error through
    // the same hook.
    r.status = rel == "bad.go" ? Status::error("parse blew up") : Status::ok();
    return r;
  };
  index::setIndexHooks(h);
  ASSERT_EQ(call("acquire", "m.go", "ann"), "ok: locked m.go");
  // Another agent's release: the answer, nothing else.
  const size_t before = events("").size();
  // The answer is the same as for a real release, so the checks that follow are what tell the two
  // apart: no new event, no reindex, and the lease still with its holder.
  EXPECT_EQ(call("release", "m.go", "bob"), "ok: released m.go");
  EXPECT_EQ(events("").size(), before);
  EXPECT_TRUE(reindexed.empty());
  EXPECT_EQ(fileLeaseHolder(root, "m.go", "").agent, "ann");
  // The holder's release.
  EXPECT_EQ(call("release", "m.go", "ann"), "ok: released m.go");
  EXPECT_EQ(reindexed, std::vector<std::string>{"m.go by ann"});
  auto file = events("file");
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].Action, "edited");
  EXPECT_EQ(file[0].Summary, "ann edited m.go");
  // A failed edit: no reindex, the failure recorded.
  ASSERT_EQ(call("acquire", "m.go", "ann"), "ok: locked m.go");
  EXPECT_EQ(call("release", "m.go", "ann", true), "ok: released m.go");
  // Still 1 from the successful release before: a release flagged as failed does not add a
  // reindex.
  EXPECT_EQ(reindexed.size(), 1u);
  file = events("file");
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[1].Action, "failed");
  EXPECT_EQ(file[1].Summary, "ann failed to edit m.go");
  auto lock = events("lock");
  ASSERT_FALSE(lock.empty());
  // The lock event carries the failure too, not only the file event.
  EXPECT_EQ(lock.back().Summary, "ann released m.go (edit failed)");
  // A failed reindex is logged, the answer unchanged.
  ASSERT_EQ(call("acquire", "bad.go", "ann"), "ok: locked bad.go");
  // The hook returned an error for this file, yet the caller is still told the release went
  // through; the error shows up only in the log read below.
  EXPECT_EQ(call("release", "bad.go", "ann"), "ok: released bad.go");
  std::ifstream log(projects::projectDataDir(root) + "/index.log");
  std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("reindex-after-write failed  bad.go: parse blew up"), std::string::npos)
      << all;
}

TEST_F(CodeLock, ReleaseHandsTheTeamLockBackWithOrWithoutALease) {
  std::vector<std::string> handed;
  projects::TeamServices ts;
  ts.teamLockingActive = [](const std::string&) { return true; };
  ts.teamReleaseAfterWrite = [&](const std::string&, const std::string& rel) {
    handed.push_back(rel);
  };
  projects::setTeamServices(ts);
  // No acquire came before, so there is no lease to give up, and the team lock must be handed back
  // all the same.
  EXPECT_EQ(call("release", "t.go", "ann"), "ok: released t.go");
  EXPECT_EQ(handed, std::vector<std::string>{"t.go"});
}

// The Perforce steps: the checks run with the gates, `p4 edit` only once the
// cooperative lock is held.
class CodeLockP4 : public CodeLock {
 protected:
  // The base SetUp has to run first because path() needs root. The canned fstat reply belongs to
  // this exact argument list and describes e.txt as a known depot file.
  void SetUp() override {
    CodeLock::SetUp();
    spit(path(".p4config"), "P4PORT=ssl:p4:1666\nP4CLIENT=ws\n");
    spit(path("e.txt"), "one");
    p4.answer({"-ztag", "fstat", "-Ol", path("e.txt")},
              "... depotFile //depot/e.txt\n... headRev 3\n... headAction edit\n");
  }
  // Compares whole arguments of the recorded commands, so "edit" finds a p4 edit call but not the
  // word inside a reply such as the fstat text above.
  bool logged(const std::string& word) {
    for (const auto& c : p4.calls())
      if (std::find(c.args.begin(), c.args.end(), word) != c.args.end()) return true;
    return false;
  }
  vcs::testing::FakeP4 p4;
};

TEST_F(CodeLockP4, ARefusedTeamLockLeavesNothingOpened) {
  projects::TeamServices ts;
  ts.teamLockingActive = [](const std::string&) { return true; };
  ts.teamTryLock = [](const std::string&, const std::string&) {
    projects::TeamLockTry t;
    t.holder = "Ann";
    return t;
  };
  projects::setTeamServices(ts);
  // Drops what was recorded earlier so the two checks below see only the commands of this acquire.
  p4.clearCalls();
  EXPECT_TRUE(startsWith(call("acquire", "e.txt", "otter"), "refused: Ann is editing e.txt"));
  // The read-only query ran although the lock was refused, while the command that opens the file
  // did not.
  EXPECT_TRUE(logged("fstat"));
  EXPECT_FALSE(logged("edit"));
  EXPECT_FALSE(fileLeaseHolder(root, "e.txt", "").held);
}

TEST_F(CodeLockP4, EditAfterTheLockAndARefusedEditReleasesBoth) {
  std::vector<std::string> released;
  projects::TeamServices ts;
  ts.teamLockingActive = [](const std::string&) { return true; };
  ts.teamTryLock = [](const std::string&, const std::string&) {
    projects::TeamLockTry t;
    // With held set the team lock counts as ours, so the call goes on to p4 edit.
    t.held = true;
    t.holder = "me";
    return t;
  };
  // Records each key handed back, which lets the test count the releases and not just notice one.
  ts.teamReleaseMyLock = [&](const std::string&, const std::string& key) {
    released.push_back(key);
    return Status::ok();
  };
  projects::setTeamServices(ts);
  p4.clearCalls();
  EXPECT_EQ(call("acquire", "e.txt", "otter"), "ok: locked e.txt");
  EXPECT_TRUE(logged("edit"));
  EXPECT_TRUE(released.empty());
  ASSERT_EQ(call("release", "e.txt", "otter"), "ok: released e.txt");
  EXPECT_EQ(released, std::vector<std::string>{"e.txt"}) << "the release hands the lock back";
  // Emptied so that the final comparison counts only the hand-back caused by the refused edit.
  released.clear();
  // p4 edit refuses: the lease and the team lock go back.
  p4.answer({"edit", path("e.txt")}, "", "e.txt - can't edit exclusive file already opened", 1);
  const std::string r = call("acquire", "e.txt", "otter");
  EXPECT_TRUE(startsWith(r, "refused: ")) << r;
  // The refusal sign must not show up anywhere in the answer, not just at its start.
  EXPECT_EQ(r.find("\xE2\x9B\x94"), std::string::npos) << r;
  EXPECT_FALSE(fileLeaseHolder(root, "e.txt", "").held);
  EXPECT_EQ(released, std::vector<std::string>{"e.txt"});
  auto evs = events("lock");
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().Action, "refused");
}

TEST_F(CodeLock, ProtectedAndReadDeniedFilesAreRefusedWithoutALease) {
  // Only .env exists on disk; the other two paths are refused without a file being there.
  spit(path(".env"), "SECRET=1\n");
  for (const std::string rel : {".git/config", ".github/workflows/ci.yml", ".env"}) {
    SCOPED_TRACE(rel);
    const std::string r = call("acquire", rel, "otter");
    EXPECT_TRUE(startsWith(r, "refused: ")) << r;
    // The inner refusal's own upper-case prefix must be gone, or the answer would announce the
    // refusal twice.
    EXPECT_EQ(r.find("REFUSED: "), std::string::npos) << r;
    EXPECT_NE(r.find(rel), std::string::npos) << r;
    EXPECT_FALSE(fileLeaseHolder(root, rel, "").held);
    auto evs = events("lock");
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs.back().Action, "refused");
    EXPECT_EQ(evs.back().ObjectID, rel);
  }
  // A new file under a read-denied name is refused too: it would be a file
  // the agent could never read back.
  const std::string fresh = call("acquire", "conf/.env", "otter");
  EXPECT_TRUE(startsWith(fresh, "refused: code_lock: conf/.env cannot be created through"))
      << fresh;
  // Being refused at creation must leave no lease either.
  EXPECT_FALSE(fileLeaseHolder(root, "conf/.env", "").held);
}

}  // namespace
}  // namespace zv::writes
