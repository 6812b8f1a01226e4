/*
 * Runs the review gate, the queue file, the bypass and plan submission against a real project
 * folder made fresh for every test. A test sets the level through the settings file or a stub team
 * policy, calls the gate or adds items, then checks the answer text, the queue read back through
 * the loader, the raw JSON and the recorded timeline events. Times come from one fixed clock value
 * that is passed in, so expiry and file names are predictable. The fixture's helpers take the
 * queue lock themselves and must not be called while it is held.
 */
#include "writes/review.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/hash.h"
#include "base/settings.h"
#include "base/testing/files.h"
#include "base/testing/state_env.h"
#include "projects/datadir.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"
#include "writes/policy.h"
#include "writes/testing/review.h"

namespace zv::writes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The bytes are the UTF-8 form of the pause sign. The prefix ends inside the review id, after
// "rv_", because the digits that follow are random; a test that wants the whole id starts three
// characters before the prefix's end.
const std::string kHeldPrefix = "\xE2\x8F\xB8 [review_required] write held for review (rv_";

using zv::testing::writeFile;

// Builds a minimal queue item. The agent is fixed, and the optional fields stay empty, so they are
// left out of the JSON unless the test fills them afterwards.
PendingReview item(std::string id, std::string kind, std::string summary, SysTime at) {
  PendingReview r;
  r.ID = std::move(id);
  r.Kind = std::move(kind);
  r.Agent = "heron";
  r.At = at;
  r.Summary = std::move(summary);
  return r;
}

// A file that cannot be read gives an empty text, so a comparison with expected content fails
// normally instead of stopping the test.
std::string readAll(const std::string& path) {
  auto r = readFile(path);
  return r.isOk() ? r.value() : std::string();
}

// Members are built in declaration order and destroyed in reverse: the run's services are
// installed before the state environment exists and are removed after it is gone. Keep that order
// when adding members.
class Reviews : public ::testing::Test {
 protected:
  void SetUp() override {
    root = env.tmp().sub("proj");
    fs::create_directories(root + "/.zorvane");
    auto h = projects::sdbRegistryGet(root);
    ASSERT_TRUE(h.isOk()) << h.message();
    sdb = h.value();
  }
  void TearDown() override {
    // The replaced writer and the team stub are cleared here rather than at the end of a test,
    // since gtest calls TearDown even when an assertion has ended the test early; otherwise a
    // failing writer could leak into the next test.
    setReviewFileWriter({});
    projects::setTeamServices({});
    sdb.reset();
  }
  // The settings file rewritten, with a modification time of its own so the
  // policy cache sees the change even when the size stays.
  void local(const nlohmann::json& j) {
    writeFile(settingsPath(root), j.dump());
    // The counter is raised before use, so successive calls give offsets 1'000'000'001,
    // 1'000'000'002 and so on, never the same time twice within a test.
    fs::last_write_time(settingsPath(root),
                        fs::file_time_type(std::chrono::seconds(1'000'000'000 + ++stamps)));
  }
  // Makes the root belong to a team project with this review level. The root lookup and the
  // project list have to name the same team and project ids, or the policy could not be matched to
  // the root. The root is compared as exact text, so another spelling of it has no team.
  void team(const std::string& level) {
    projects::Policy45 p;
    p.ReviewRequired = level;
    projects::TeamServices ts;
    std::string r = root;
    ts.teamProjectForRoot = [r](const std::string& x) -> std::optional<projects::TeamProjectRef> {
      if (x != r) return std::nullopt;
      return projects::TeamProjectRef{"t1", "tp1"};
    };
    ts.p43List = [p] {
      projects::AppProject43 a;
      a.team_id = "t1";
      a.project_id = "tp1";
      a.policy = p;
      return std::vector<projects::AppProject43>{a};
    };
    projects::setTeamServices(ts);
  }
  // Takes the lock because loadReviews expects its caller to hold it. Reading is not free of
  // effects: a malformed file is renamed by this call, under a name made from the fixture's time.
  ReviewState state() {
    std::lock_guard lk(reviewFileLock());
    return loadReviews(root, now);
  }
  nlohmann::json fileJson() { return nlohmann::json::parse(readAll(reviewsPath(root))); }
  std::vector<projects::Event> reviewEvents() {
    projects::EventFilter f;
    f.Kind = "review";
    return projects::listEvents(sdb, f);
  }
  // Load, change and save happen under one lock, so pending items and other approvals survive. The
  // name is stored as given and must therefore be in lower case to be found. A failed assertion
  // here leaves this helper, not the calling test.
  void approvePlan(const std::string& name, SysTime until) {
    std::lock_guard lk(reviewFileLock());
    ReviewState s = loadReviews(root, now);
    s.plans[name] = until;
    ASSERT_TRUE(saveReviews(root, s).isOk());
  }

  // The test's own run: the tables it keeps start empty.
  projects::Services run_;
  projects::Services::Install installed_{run_};
  zv::testing::StateEnv env;
  std::string root;
  projects::SessionsDBPtr sdb;
  SysTime now = fromUnixSeconds(1'765'879'200);
  int stamps = 0;  // the settings file's modification times given so far
};

TEST_F(Reviews, LevelTable) {
  // A team value of "none" or "" leaves the decision to the local setting, while any other team
  // value wins, even an unknown one. An unknown local value is expected to come out as "none",
  // unlike an unknown team value, which comes back unchanged.
  struct Case {
    const char* team;  // nullptr: no team
    nlohmann::json local;
    std::string level;
  } cases[] = {
      {"write", {{"review_required", "none"}}, "write"},
      {"none", {{"review_required", "plan"}}, "plan"},
      {nullptr, nlohmann::json::object(), "none"},
      {nullptr, {{"review_required", "write"}}, "write"},
      {"none", {{"review_required", "sometimes"}}, "none"},
      {nullptr, {{"review_required", "sometimes"}}, "none"},
      {"sometimes", {{"review_required", "write"}}, "sometimes"},  // acts like none
      {"commit", {{"review_required", "write"}}, "commit"},
      {"", {{"review_required", "commit"}}, "commit"},
  };
  for (const Case& c : cases) {
    // Clears the team of the previous row, so that a row with nullptr really runs without one. The
    // row with "" still installs a team, because its pointer is not null.
    projects::setTeamServices({});
    if (c.team) team(c.team);
    local(c.local);
    EXPECT_EQ(reviewLevel(root), c.level) << (c.team ? c.team : "no team") << " " << c.local;
  }
  // A settings file that is not JSON reads as no setting.
  projects::setTeamServices({});
  // The closing brace is missing on purpose: the value "write" is visible in the text but must not
  // be picked up from a broken file.
  writeFile(settingsPath(root), "{\"review_required\":\"write\"");
  EXPECT_EQ(readLocalReview(root), "");
  EXPECT_EQ(reviewLevel(root), "none");
  // An unknown level lets writes through.
  team("sometimes");
  EXPECT_FALSE(reviewWriteGate(root, "a.txt", "heron", "x", now).held);
}

TEST_F(Reviews, PlanLevelNeedsALivePlanApproval) {
  local({{"review_required", "plan"}});
  // One approval ended a second ago and the other has eight hours left. Saving the second one
  // loads and rewrites the first, which shows that an expired entry is not pruned on the way.
  approvePlan("heron", now - 1s);
  approvePlan("otter", now + 8h);
  ReviewGate expired = reviewWriteGate(root, "a.txt", "heron", "x", now);
  EXPECT_TRUE(expired.held);
  EXPECT_EQ(expired.text,
            "\xE2\x8F\xB8 [review_required] this project needs a member's approval of your plan "
            "before you write: POST the plan (files you will change and why) to "
            "/api/project/<id>/review-plan {plan, agent}; a member approves it in Zorvane "
            "\xE2\x86\x92 Reviews. Nothing was written.");
  // The approval was stored as "otter"; both spellings must be folded to lower case before the
  // lookup.
  EXPECT_FALSE(reviewWriteGate(root, "a.txt", "Otter", "x", now).held);
  EXPECT_FALSE(reviewWriteGate(root, "a.txt", "OTTER", "x", now).held);
  EXPECT_TRUE(state().pending.empty());  // a refused write is not queued
  // The expired entry stays in the file.
  EXPECT_TRUE(fileJson()["plans"].contains("heron"));
}

TEST_F(Reviews, WriteLevelHoldsTheWrite) {
  local({{"review_required", "write"}});
  writeFile(root + "/src/old.go", "package old\n");
  // The new file is named with a backslash and does not exist yet, the other exists with known
  // content. Together they cover path normalisation and both cases of the base hash: empty for a
  // new file, the hash of the current content for an old one.
  ReviewGate fresh = reviewWriteGate(root, "src\\new.go", "heron", "package x\n", now);
  ReviewGate old = reviewWriteGate(root, "src/old.go", "heron", "package old2\n", now);
  ASSERT_TRUE(fresh.held);
  // rfind with position 0 can match only at the start, so a result of 0 means "starts with".
  EXPECT_EQ(fresh.text.rfind(kHeldPrefix, 0), 0u) << fresh.text;
  EXPECT_NE(fresh.text.find("): a member approves it in Zorvane \xE2\x86\x92 Reviews, then it is "
                            "applied. Nothing was written yet."),
            std::string::npos);
  EXPECT_FALSE(fs::exists(root + "/src/new.go"));

  ReviewState s = state();
  ASSERT_EQ(s.pending.size(), 2u);
  const PendingReview& r = s.pending[0];
  // The id is 15 characters, "rv_" and 12 digits, and begins 3 before the end of the prefix. The
  // id told to the agent must be the one stored in the queue.
  EXPECT_EQ(fresh.text.substr(kHeldPrefix.size() - 3, 15), r.ID);
  EXPECT_EQ(r.ID.size(), 15u);
  EXPECT_EQ(r.Kind, "write");
  EXPECT_EQ(r.Path, "src/new.go");
  EXPECT_EQ(r.Summary, "heron wants to write src/new.go");
  EXPECT_EQ(r.Content, "package x\n");
  EXPECT_EQ(r.BaseHash, "");
  EXPECT_EQ(r.At, now);
  EXPECT_EQ(s.pending[1].BaseHash, hashString("package old\n"));

  nlohmann::json j = fileJson();
  EXPECT_FALSE(j["pending"][0].contains("base_hash"));
  EXPECT_FALSE(j["pending"][0].contains("plan"));
  EXPECT_EQ(j["pending"][0]["at"], "2025-12-16T10:00:00Z");
  EXPECT_EQ(j["pending"][1]["base_hash"], hashString("package old\n"));
  const std::string text = readAll(reviewsPath(root));
  // Checked on the raw text, because the parsed nlohmann object sorts its keys and would hide both
  // the key order and the indent.
  EXPECT_EQ(text.rfind("{\n \"pending\": [\n  {\n   \"id\": \"rv_", 0), 0u) << text;
  struct stat st {};
  ASSERT_EQ(::stat(reviewsPath(root).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto evs = reviewEvents();
  ASSERT_EQ(evs.size(), 2u);
  // Events are listed newest first, so index 1 belongs to the first held write.
  EXPECT_EQ(evs[1].Action, "pending");
  EXPECT_EQ(evs[1].ObjectID, r.ID);
  EXPECT_EQ(evs[1].Agent, "heron");
  EXPECT_EQ(evs[1].Summary, "review pending: heron wants to write src/new.go");
}

TEST_F(Reviews, TheFileIsOneBlankIndentedJSON) {
  // Whatever the queue holds, the file reads back the same and is written as
  // the one indented encoding of its value.
  auto check = [&] {
    const std::string text = readAll(reviewsPath(root));
    auto j = parseJSON(text);
    ASSERT_TRUE(j.isOk()) << text;
    EXPECT_EQ(text, encodeJSONIndent(j.value(), 1));
  };
  ASSERT_TRUE(saveReviews(root, {}).isOk());
  // Both members are written even when empty, so readers of the file find an array and an object.
  EXPECT_EQ(readAll(reviewsPath(root)), "{\n \"pending\": [],\n \"plans\": {}\n}");
  approvePlan("heron", now + 1h);
  check();
  PendingReview r = item("rv_1", "commit", "s <&> \"q\"", now);
  // Newline, tab, backslash and a two-byte character each need correct escaping or copying to
  // survive the round trip.
  r.Content = "line\n\ttab \\ \xC3\xA9";
  r.Paths = {"a.go", "b/c.go"};
  r.Message = "fix";
  ASSERT_TRUE(addReview(root, r, now).isOk());
  ASSERT_TRUE(addReview(root, item("rv_2", "plan", "p", now), now).isOk());
  check();
  ReviewState s = state();
  ASSERT_EQ(s.pending.size(), 2u);
  EXPECT_EQ(s.pending[0].Content, "line\n\ttab \\ \xC3\xA9");
  EXPECT_EQ(s.pending[0].Paths, (std::vector<std::string>{"a.go", "b/c.go"}));
  EXPECT_EQ(s.pending[0].Summary, "s <&> \"q\"");
  EXPECT_EQ(s.plans.at("heron"), now + 1h);
  // Bytes that are not UTF-8 are stored as U+FFFD.
  r.Content = "a\xFF";
  ASSERT_TRUE(addReview(root, r, now).isOk());
  // The one bad byte becomes the three bytes of U+FFFD. The item reuses the id "rv_1" and is still
  // appended as a third entry: adding does not reject a duplicate id.
  EXPECT_EQ(state().pending.at(2).Content, "a\xEF\xBF\xBD");
  // A change made to the file by someone else is seen by the next read.
  writeFile(reviewsPath(root), R"({"pending": [{"id": "rv_x", "kind": "plan"}], "plans": {}})");
  EXPECT_EQ(state().pending.at(0).ID, "rv_x");
}

TEST_F(Reviews, TheQueueKeepsTheNewest500) {
  {
    // The queue is filled with one save instead of 500 adds, which would record 500 events. The
    // block ends before addReview is called, since that takes the same non-recursive mutex and
    // would deadlock.
    std::lock_guard lk(reviewFileLock());
    ReviewState s;
    for (int i = 0; i < 500; ++i)
      s.pending.push_back(item("rv_" + std::to_string(i), "write", "s", now));
    ASSERT_TRUE(saveReviews(root, s).isOk());
  }
  ASSERT_TRUE(addReview(root, item("rv_new", "plan", "heron submitted a plan", now), now).isOk());
  ReviewState s = state();
  ASSERT_EQ(s.pending.size(), 500u);
  // 500 items plus one make 501, so exactly the oldest, "rv_0", is dropped and "rv_1" moves to the
  // front.
  EXPECT_EQ(s.pending.front().ID, "rv_1");
  EXPECT_EQ(s.pending.back().ID, "rv_new");
}

TEST_F(Reviews, ConcurrentAddsLoseNothing) {
  // Six threads add ten items each to the same file. If load and save were not under one lock, two
  // threads could start from the same queue and one item would be overwritten, giving fewer than
  // 60.
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(
            addReview(root, item(newReviewID(), "plan", std::to_string(t), now), now).isOk());
    });
  for (auto& t : ts)
    t.join();
  EXPECT_EQ(state().pending.size(), 60u);
  EXPECT_EQ(fileJson()["pending"].size(), 60u);
}

TEST_F(Reviews, TheBypassPassesOneWriteOfTheApprovedContent) {
  local({{"review_required", "write"}});
  addReviewBypass(reviewBypassKey(root, "src/a.go"), hashString("approved\n"));
  // Other content of the same path is held, and the bypass stays.
  EXPECT_TRUE(reviewWriteGate(root, "src/a.go", "otter", "sneaky\n", now).held);
  // The approved content passes once, whatever the spelling of the root and path.
  EXPECT_FALSE(reviewWriteGate(root + "/", "src\\a.go", "heron", "approved\n", now).held);
  EXPECT_TRUE(reviewWriteGate(root, "src/a.go", "heron", "approved\n", now).held);
  // Two of the three writes were held, the other content and the repeat of the approved one; the
  // write that used the bypass left nothing in the queue.
  EXPECT_EQ(state().pending.size(), 2u);

  addReviewBypass(reviewBypassKey(root, "b.go"), hashString("b"));
  dropReviewBypass(reviewBypassKey(root, "b.go"));
  EXPECT_FALSE(takeReviewBypass(reviewBypassKey(root, "b.go"), hashString("b")));
}

TEST_F(Reviews, AFailedSaveQueuesNothingAndSaysSo) {
  local({{"review_required", "write"}});
  ASSERT_TRUE(addReview(root, item("rv_first", "plan", "kept", now), now).isOk());
  const std::string before = readAll(reviewsPath(root));
  // Fails before touching the disk, so the file must keep its earlier bytes. Both the gate and the
  // plan submission have to pass the writer's message on to the agent.
  setReviewFileWriter(
      [](const std::string&, std::string_view, unsigned) { return Status::ioError("disk full"); });
  ReviewGate g = reviewWriteGate(root, "a.txt", "heron", "x", now);
  EXPECT_TRUE(g.held);
  EXPECT_EQ(g.text,
            "\xE2\x8F\xB8 [review_required] write could not be queued for review (reviews: write "
            "reviews.json: disk full) \xE2\x80\x94 nothing was written; retry.");
  PlanSubmission p = submitPlan(root, "heron", "change a.txt", now);
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.text,
            "review-plan: could not queue the plan for review (reviews: write reviews.json: disk "
            "full) \xE2\x80\x94 nothing was queued; retry.");
  setReviewFileWriter({});
  EXPECT_EQ(readAll(reviewsPath(root)), before);
  EXPECT_EQ(state().pending.size(), 1u);
  EXPECT_EQ(reviewEvents().size(), 1u);  // only the queued one
}

TEST_F(Reviews, AMalformedFileIsSetAside) {
  // The text stops in the middle of a string, like a file cut off while being written.
  const std::string bad = "{\"pending\": [ {\"id\": \"rv_1\", \"content\": \"half";
  writeFile(reviewsPath(root), bad);
  EXPECT_TRUE(state().pending.empty());
  const std::string aside = reviewsPath(root) + ".corrupt-" + std::to_string(unixSeconds(now));
  EXPECT_EQ(readAll(aside), bad);
  // The bad file is renamed, not copied, so the next save cannot overwrite the evidence.
  EXPECT_FALSE(fs::exists(reviewsPath(root)));
  // A member of the wrong type is malformed too; the next add starts a fresh queue.
  now += 1s;
  writeFile(reviewsPath(root), R"({"pending": [], "plans": {"heron": 7}})");
  ASSERT_TRUE(addReview(root, item("rv_2", "plan", "s", now), now).isOk());
  // The moved clock gives this copy a name of its own. One wrong plan value sets the whole file
  // aside, although its pending list is well formed.
  EXPECT_EQ(readAll(reviewsPath(root) + ".corrupt-" + std::to_string(unixSeconds(now))),
            R"({"pending": [], "plans": {"heron": 7}})");
  ASSERT_EQ(state().pending.size(), 1u);
}

TEST_F(Reviews, SubmitPlan) {
  // ok and queued are separate: an agent with a live approval gets ok without a new item. Texts
  // are compared as prefixes because a queued plan's answer contains a random id.
  struct Case {
    std::string agent, plan;
    bool ok, queued;
    std::string text;  // prefix
  } cases[] = {
      {"heron", "", false, false,
       "review-plan: 'plan' is required (the files you will change and why)."},
      {"heron", " \n\t ", false, false,
       "review-plan: 'plan' is required (the files you will change and why)."},
      {"Approved", "anything", true, false,
       "\xE2\x9C\x85 your plan is already approved for this project: go ahead."},
      {"heron", "  change a.go to fix the parser  ", true, true,
       "\xE2\x8F\xB8 plan submitted for review (rv_"},
  };
  approvePlan("approved", now + 1h);
  for (const Case& c : cases) {
    size_t before = state().pending.size();
    PlanSubmission p = submitPlan(root, c.agent, c.plan, now);
    EXPECT_EQ(p.ok, c.ok) << c.plan;
    EXPECT_EQ(p.text.rfind(c.text, 0), 0u) << p.text;
    EXPECT_EQ(state().pending.size(), before + (c.queued ? 1 : 0)) << c.plan;
  }
  ReviewState s = state();
  ASSERT_EQ(s.pending.size(), 1u);
  EXPECT_EQ(s.pending[0].Kind, "plan");
  // The blanks around the plan are trimmed before it is stored, which is also why a plan of blanks
  // alone counts as empty.
  EXPECT_EQ(s.pending[0].Plan, "change a.go to fix the parser");
  EXPECT_EQ(s.pending[0].Summary, "heron submitted a plan");
  EXPECT_FALSE(fileJson()["pending"][0].contains("path"));
  // Each submission adds a new pending plan; a long plan is cut to 20000 bytes.
  std::string longPlan;
  for (int i = 0; i < 10001; ++i)
    longPlan += "\xC3\xA9";  // 20002 bytes
  PlanSubmission p = submitPlan(root, "heron", longPlan, now);
  EXPECT_EQ(p.text, "\xE2\x8F\xB8 plan submitted for review (" + p.id +
                        "): wait until a member approves it in Zorvane \xE2\x86\x92 Reviews, "
                        "then write.");
  s = state();
  ASSERT_EQ(s.pending.size(), 2u);
  // 10001 characters of 2 bytes are 20002 bytes; the cut at 20000 keeps 10000 whole characters, so
  // no character is split here.
  EXPECT_EQ(s.pending[1].Plan.size(), 20000u);
}

}  // namespace
}  // namespace zv::writes
