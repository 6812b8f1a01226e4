#include "writes/reviewrest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/hash.h"
#include "base/httprecorder.h"
#include "base/settings.h"
#include "base/testing/files.h"
#include "base/testing/state_env.h"
#include "index/store.h"
#include "projects/datadir.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/timeline.h"
#include "writes/audit.h"
#include "writes/policy.h"
#include "writes/review.h"
#include "writes/testing/review.h"

namespace zv::writes {
namespace {

using nlohmann::json;

using zv::testing::slurp;

void spit(const std::string& path, const std::string& text) {
  std::string dir = path.substr(0, path.rfind('/'));
  for (size_t i = 1; i <= dir.size(); ++i)
    if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0755);
  std::ofstream(path, std::ios::binary) << text;
}

class ReviewRest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = env.tmp().sub("proj");
    bare = env.tmp().sub("bare");
    ::mkdir(root.c_str(), 0755);
    ::mkdir(bare.c_str(), 0755);
    projectsUpdate([&](const std::vector<AppProject>&) {
      return std::vector<AppProject>{{"p1", "p1", root, false}, {"p2", "p2", bare, false}};
    });
    ASSERT_TRUE(projects::sdbRegistryGet(root).isOk());
    ASSERT_TRUE(projects::sdbRegistryGet(bare).isOk());
    auto st = index::openStore(root);
    ASSERT_TRUE(st.isOk()) << st.message();
    projects::registryPut(root, st.value());
    ASSERT_TRUE(installAgentAudit().isOk());
  }
  void TearDown() override {
    setReviewFileWriter({});
    projectsUpdate([](const std::vector<AppProject>&) { return std::vector<AppProject>{}; });
  }
  web::TestResponse decide(bool approve, const std::string& body) {
    web::Request r = web::Request::make(
        "POST", approve ? "/api/teams/reviews/approve" : "/api/teams/reviews/reject");
    r.setBody(body);
    web::TestResponse w;
    apiReviewDecide(w, r, approve);
    return w;
  }
  web::TestResponse decideID(bool approve, const std::string& id, const std::string& reason = "",
                             const std::string& project = "p1") {
    return decide(approve, json{{"project", project}, {"id", id}, {"reason", reason}}.dump());
  }
  json list(const std::string& query = "project=p1") {
    web::Request r = web::Request::make("GET", "/api/teams/reviews?" + query);
    web::TestResponse w;
    apiReviews(w, r);
    EXPECT_EQ(w.status(), 200) << w.body;
    return json::parse(w.body);
  }
  // A held item of the queue, written as the gate writes it.
  PendingReview hold(const std::string& kind, const std::string& path, const std::string& content,
                     const std::string& at = "", const std::string& projectRoot = "") {
    PendingReview p;
    p.ID = newReviewID();
    p.Kind = kind;
    p.Path = path;
    p.Agent = "Otter";
    p.At = at.empty() ? nowTime() : parseRFC3339(at).value();
    p.Summary = kind == "plan" ? "Otter submitted a plan" : "Otter wants to write " + path;
    p.Content = content;
    p.Plan = kind == "plan" ? content : "";
    const std::string r = projectRoot.empty() ? root : projectRoot;
    if (kind == "write" && fileExists(r + "/" + path))
      p.BaseHash = hashString(slurp(r + "/" + path));
    EXPECT_TRUE(addReview(r, p).isOk());
    return p;
  }
  std::vector<projects::Event> reviewEvents() {
    projects::EventFilter f;
    f.Kind = "review";
    return projects::listEvents(projects::sdbOpenFor(root), f);  // newest first
  }

  // The test's own run: the tables it keeps start empty.
  projects::Services run_;
  projects::Services::Install installed_{run_};
  zv::testing::StateEnv env;
  std::string root, bare;
};

TEST_F(ReviewRest, DiffSidesKeepTwoHundredLines) {
  auto lines = [](int n, bool trailing) {
    std::string s;
    for (int i = 1; i <= n; ++i)
      s += "l" + std::to_string(i) + (i < n || trailing ? "\n" : "");
    return s;
  };
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"a\nb", "a\nb"},
      {lines(200, false), lines(200, false)},
      {lines(200, true), lines(200, true) + "\xE2\x80\xA6"},
      {lines(201, false), lines(200, true) + "\xE2\x80\xA6"},
      {lines(5000, true), lines(200, true) + "\xE2\x80\xA6"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(reviewDiffSide(c.text), c.want) << c.text.size();
  EXPECT_EQ(reasonSuffix("  \t "), "");
  EXPECT_EQ(reasonSuffix(" not now "), " \xE2\x80\x94 not now");
}

TEST_F(ReviewRest, ListSortsByTimeAndShowsTheDiff) {
  spit(root + "/a.txt", "old\n");
  hold("write", "a.txt", "new\n", "2026-12-16T10:00:00Z");
  hold("plan", "", "touch a.txt", "2026-12-16T09:00:00Z");
  json j = list();
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["policy"], "none");
  ASSERT_EQ(j["pending"].size(), 2u);
  EXPECT_EQ(j["pending"][0]["kind"], "plan");
  EXPECT_EQ(j["pending"][0]["plan"], "touch a.txt");
  EXPECT_EQ(j["pending"][0]["at"], "2026-12-16T09:00:00Z");
  EXPECT_EQ(j["pending"][1]["diff"], (json{{"before", "old\n"}, {"after", "new\n"}}));
  // A path that became a link leaving the project shows no "before".
  std::string outside = env.tmp().sub("outside.txt");
  spit(outside, "secret\n");
  ::unlink((root + "/a.txt").c_str());
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/a.txt").c_str()), 0);
  EXPECT_EQ(list()["pending"][1]["diff"]["before"], "");
  // No such project.
  web::Request r = web::Request::make("GET", "/api/teams/reviews?project=nope");
  web::TestResponse w;
  apiReviews(w, r);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(json::parse(w.body)["message"], "no such project on this machine");
}

TEST_F(ReviewRest, ApproveAWriteAppliesItOnce) {
  spit(root + "/a.txt", "old\n");
  PendingReview p = hold("write", "a.txt", "new\n");
  web::TestResponse w = decideID(true, p.ID);
  ASSERT_EQ(w.status(), 200) << w.body;
  json j = json::parse(w.body);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["applied"], true);
  EXPECT_TRUE(j["message"].get<std::string>().rfind("\xE2\x9C\x85 replaced a.txt", 0) == 0)
      << j["message"];
  EXPECT_EQ(slurp(root + "/a.txt"), "new\n");
  auto evs = reviewEvents();
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs[0].Action, "approved");
  EXPECT_EQ(evs[0].Summary, "review approved by local: Otter wants to write a.txt");
  auto rows = readAgentChanges(root, "");
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().Approval, "write");
  EXPECT_EQ(rows.back().ApprovedBy, "local");
  // Decided once: the second approve finds nothing, the bypass is spent.
  web::TestResponse again = decideID(true, p.ID);
  EXPECT_EQ(again.status(), 404);
  EXPECT_EQ(json::parse(again.body)["message"], "no such pending review");
  EXPECT_FALSE(takeReviewBypass(reviewBypassKey(root, "a.txt"), hashString("new\n")));
}

TEST_F(ReviewRest, FailedAppliesAnswerStale) {
  // The file changed since the hold.
  spit(root + "/a.txt", "old\n");
  PendingReview p = hold("write", "a.txt", "new\n");
  spit(root + "/a.txt", "someone else\n");
  web::TestResponse w = decideID(true, p.ID);
  EXPECT_EQ(w.status(), 409);
  json j = json::parse(w.body);
  EXPECT_EQ(j["error"], "stale");
  EXPECT_NE(j["message"].get<std::string>().find("stale base_hash"), std::string::npos);
  EXPECT_EQ(slurp(root + "/a.txt"), "someone else\n");
  EXPECT_TRUE(list()["pending"].empty());
  auto evs = reviewEvents();
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs[0].Summary.rfind("review approved by local but not applied: ", 0), 0u)
      << evs[0].Summary;
  EXPECT_FALSE(takeReviewBypass(reviewBypassKey(root, "a.txt"), hashString("new\n")));
  EXPECT_EQ(takeAgentApproval(root, "a.txt").first, "none");
  // The index of the project is not open.
  PendingReview q = hold("write", "b.txt", "x\n", "", bare);
  web::TestResponse n = decideID(true, q.ID, "", "p2");
  EXPECT_EQ(n.status(), 409);
  EXPECT_EQ(json::parse(n.body)["message"],
            "the project's index is not open: open the project in Zorvane and approve again");
  EXPECT_FALSE(fileExists(bare + "/b.txt"));
}

TEST_F(ReviewRest, PlansRejectsAndBadRequests) {
  PendingReview plan = hold("plan", "", "touch a.txt");
  web::TestResponse w = decideID(true, plan.ID);
  ASSERT_EQ(w.status(), 200) << w.body;
  EXPECT_EQ(json::parse(w.body)["applied"], false);
  EXPECT_TRUE(planApproved(root, "otter"));
  EXPECT_FALSE(
      planApproved(root, "otter", nowTime() + std::chrono::hours(8) + std::chrono::minutes(1)));

  PendingReview r1 = hold("write", "c.txt", "c\n");
  PendingReview r2 = hold("write", "d.txt", "d\n");
  EXPECT_EQ(json::parse(decideID(false, r1.ID, "   ").body),
            (json{{"ok", true}, {"applied", false}}));
  decideID(false, r2.ID, "  wrong file  ");
  auto evs = reviewEvents();
  ASSERT_GE(evs.size(), 2u);
  EXPECT_EQ(evs[1].Summary, "review rejected by local: Otter wants to write c.txt");
  EXPECT_EQ(evs[0].Summary,
            "review rejected by local: Otter wants to write d.txt \xE2\x80\x94 wrong file");
  EXPECT_FALSE(fileExists(root + "/c.txt"));

  const std::string big = json{{"project", "p1"}, {"id", std::string(70000, 'x')}}.dump();
  for (const std::string& body : {std::string("{}"), std::string("not json"), big,
                                  std::string(R"({"project":"p1","id":7})")}) {
    web::TestResponse b = decide(true, body);
    EXPECT_EQ(b.status(), 400) << body.substr(0, 40);
    EXPECT_EQ(json::parse(b.body)["message"], "id is required");
  }
  EXPECT_EQ(decide(true, R"({"project":"nope","id":"rv_1"})").status(), 404);
}

TEST_F(ReviewRest, ASaveFailureKeepsTheItem) {
  spit(root + "/a.txt", "old\n");
  PendingReview p = hold("write", "a.txt", "new\n");
  setReviewFileWriter(
      [](const std::string&, std::string_view, unsigned) { return Status::ioError("disk full"); });
  web::TestResponse w = decideID(true, p.ID);
  EXPECT_EQ(w.status(), 500);
  EXPECT_NE(json::parse(w.body)["error"].get<std::string>().find("cannot save reviews.json: "),
            std::string::npos);
  setReviewFileWriter({});
  EXPECT_EQ(slurp(root + "/a.txt"), "old\n");
  json j = list();
  ASSERT_EQ(j["pending"].size(), 1u);
  EXPECT_EQ(j["pending"][0]["id"], p.ID);
  EXPECT_EQ(reviewEvents()[0].Action, "pending");
}

TEST_F(ReviewRest, TheTeamScopeWalksTheTimeline) {
  auto ev = [&](const std::string& action, const std::string& id, const std::string& summary) {
    projects::Event e;
    e.Kind = "review";
    e.Action = action;
    e.Agent = "otter";
    e.ObjectID = id;
    e.Summary = summary;
    projects::emitEvent(root, e);
  };
  ev("pending", "rv_a", "review pending: otter wants to write a.go");
  ev("pending", "rv_b", "review pending: otter wants to commit");
  ev("approved", "rv_a", "review approved by local: otter wants to write a.go");
  ev("pending", "rv_c", "review pending: otter submitted a plan");
  ev("rejected", "rv_c", "review rejected by local: otter submitted a plan");
  ev("pending", "rv_c", "review pending: otter submitted a plan");
  json j = list("project=p1&scope=team");
  EXPECT_EQ(j["scope"], "team");
  ASSERT_EQ(j["pending"].size(), 2u) << j.dump();
  EXPECT_EQ(j["pending"][0]["id"], "rv_c");
  EXPECT_EQ(j["pending"][0]["kind"], "plan");
  EXPECT_EQ(j["pending"][1]["id"], "rv_b");
  EXPECT_EQ(j["pending"][1]["kind"], "commit");
  EXPECT_EQ(j["pending"][1]["summary"], "otter wants to commit");
  EXPECT_EQ(j["pending"][1]["member"], "local");
  EXPECT_TRUE(list()["pending"].empty()) << "the file holds nothing";
}

TEST_F(ReviewRest, PlanSubmission) {
  auto post = [&](const std::string& body) {
    web::Request r = web::Request::make("POST", "/api/project/p1/review-plan");
    r.setBody(body);
    web::TestResponse w;
    apiReviewPlan(w, r, "p1");
    return w;
  };
  web::TestResponse ok = post(R"({"plan":"change a.go","agent":"otter"})");
  ASSERT_EQ(ok.status(), 200) << ok.body;
  json j = json::parse(ok.body);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["message"].get<std::string>().rfind("\xE2\x8F\xB8 plan submitted for review (rv_", 0),
            0u);
  json empty = json::parse(post(R"({"plan":"  ","agent":"otter"})").body);
  EXPECT_EQ(empty["ok"], false);
  json noAgent = json::parse(post(R"({"plan":"x"})").body);
  EXPECT_EQ(noAgent["ok"], false);
  EXPECT_EQ(post(R"({"plan":7})").status(), 400);
  web::Request r = web::Request::make("POST", "/api/project/nope/review-plan");
  web::TestResponse w;
  apiReviewPlan(w, r, "nope");
  EXPECT_EQ(w.status(), 404);
}

}  // namespace
}  // namespace zv::writes
