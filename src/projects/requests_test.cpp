// Project requests on a store of their own: an injected clock, an injected
// operation where the test needs to hold an approval, the file in a temporary
// state folder.
#include "projects/requests.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/agentname.h"
#include "base/httprecorder.h"
#include "base/json.h"
#include "base/settings.h"
#include "base/statedir.h"
#include "base/text.h"
#include "projects/testing/helpers.h"

namespace zv::projects {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The body is parsed once here, so a test can index fields directly; text that does not decode
// leaves a null value.
struct Answer {
  int status = 0;
  Json body;
};

// One project, alpha in a_, is registered, while b_ is an existing folder that no project uses, so
// adding it is a valid request. The stores read file_, now_ and the declared name through lambdas
// when they are called, so a test can move the clock or the file path between calls. A store must
// not outlive the fixture it points into.
class RequestsTest : public ::testing::Test {
 protected:
  // The state folder has to be made here, because a store never creates it and would otherwise
  // save nothing for stored() to read.
  void SetUp() override {
    file_ = env_.tmp().sub("state/zorvane.project-requests.json");
    fs::create_directories(env_.tmp().sub("state"));
    a_ = env_.makeRoot("alpha");
    b_ = env_.makeRoot("beta");
    // The callback ignores the current list and returns a complete new one, so alpha is the sole
    // project whatever was registered before.
    projectsUpdate([&](const std::vector<AppProject>&) {
      return std::vector<AppProject>{{"alpha", "Alpha", a_, false}};
    });
  }
  void TearDown() override {
    projectsUpdate([](const std::vector<AppProject>&) { return std::vector<AppProject>{}; });
  }

  // Two calls give two stores with separate memory over the same file, which is how a restart is
  // played.
  std::unique_ptr<ProjectRequests> store(
      std::function<PRExecResult(const ProjectRequest&)> exec = nullptr) {
    ProjectRequests::Options o;
    o.filePath = [this] { return file_; };
    o.clock = [this] { return now_; };
    o.execute = exec ? exec : [](const ProjectRequest&) {
      return PRExecResult{200, R"({"ok":true,"project":{"id":"x","name":"X","path":"/x"}})"};
    };
    auto s = std::make_unique<ProjectRequests>(std::move(o));
    ProjectRequestServices svc;
    // Approve and reject need a dashboard session; answering true lets the tests reach the
    // decision itself.
    svc.requireWebAuth = [](web::Response&, const web::Request&) { return true; };
    svc.boundSession = [](const web::Request& r) { return r.header("X-Test-Session"); };
    // Both strings start empty, so no session has a declared name until a test sets them.
    svc.claimDeclaredName = [this](const std::string& s) {
      return s == declaredFor_ ? declared_ : std::string();
    };
    s->setServices(svc);
    return s;
  }

  // Calls the store's router directly. The request keeps the whole target while route gets only
  // the part before the question mark: "?status=expired" passes an empty rest, and the filter is
  // read from the request.
  static Answer call(ProjectRequests& s, const std::string& method, const std::string& rest,
                     const std::string& body = "", const std::string& session = "") {
    web::Request r = web::Request::make(method, "/api/project-requests" + rest);
    if (!session.empty()) r.setHeader("X-Test-Session", session);
    if (!body.empty()) r.setBody(body);
    web::TestResponse w;
    s.route(w, r, rest.substr(0, rest.find('?')));
    Answer a;
    a.status = w.status();
    a.body = parseJSON(w.body).valueOr(Json());
    return a;
  }
  static Answer file(ProjectRequests& s, Json b, const std::string& session = "") {
    // The name is filled in only when the key is absent, so a case can still send an empty agent
    // and get the agent_required refusal.
    if (!b.contains("agent")) b["agent"] = "otter";
    return call(s, "POST", "", encodeJSON(b), session);
  }
  // Reads the file itself rather than asking the store, so a change that was made in memory but
  // not saved shows up.
  Json stored() const {
    std::ifstream f(file_);
    std::string t((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return parseJSON(t).valueOr(Json());
  }

  testing::ProjectsEnv env_;
  std::string file_, a_, b_;
  SysTime now_ = fromUnixSeconds(1'700'000'000);
  std::string declaredFor_, declared_;
};

TEST_F(RequestsTest, FilingRefusalsAsTheOperationWould) {
  auto s = store();
  fs::create_directories(b_ + "/sub");
  // A status of 0 accepts any answer from 400 up, and an empty code or message is not compared;
  // this serves refusals whose exact form belongs to the folder check.
  struct Case {
    Json body;
    int status;
    std::string code, message;
  } cases[] = {
      {{{"op", "remove"}, {"project", "alpha"}}, 403, "owner_only", "only the person"},
      {{{"op", "delete"}}, 400, "bad_request", "op: add | rename | move"},
      {{{"op", "add"}, {"path", b_}, {"agent", ""}},
       400,
       "agent_required",
       std::string(kAgentRequiredText)},
      {{{"op", "rename"}, {"project", "nope"}, {"name", "N"}},
       404,
       "not_found",
       "project not found: nope"},
      {{{"op", "move"}, {"project", " "}, {"path", b_}}, 400, "project_required", "project is"},
      {{{"op", "rename"}, {"project", "ALPHA"}, {"name", " Alpha "}},
       409,
       "unchanged",
       "the project is already called \"Alpha\""},
      {{{"op", "move"}, {"project", "alpha"}, {"path", a_ + "/"}},
       409,
       "unchanged",
       "the project is already in " + a_},
      {{{"op", "add"}, {"path", "/etc"}}, 400, "", ""},  // the folder check's own refusal
      {{{"op", "add"}, {"path", a_ + "/x"}}, 0, "", ""},
  };
  for (const Case& c : cases) {
    Answer a = file(*s, c.body);
    SCOPED_TRACE(encodeJSON(c.body));
    if (c.status) {
      EXPECT_EQ(a.status, c.status) << encodeJSON(a.body);
    } else {
      EXPECT_GE(a.status, 400);
    }
    EXPECT_EQ(a.body["ok"], false);
    if (!c.code.empty()) {
      EXPECT_EQ(a.body["error"], c.code);
    }
    if (!c.message.empty()) {
      // A substring match, so a case needs to give only a telling piece of the message.
      EXPECT_NE(a.body["message"].get<std::string>().find(c.message), std::string::npos)
          << a.body["message"];
    }
  }
  // Bad bodies.
  for (std::string body : {std::string("{not json"), std::string("")}) {
    // Built by hand because call() leaves out an empty body and file() always encodes valid JSON.
    web::Request r = web::Request::make("POST", "/api/project-requests");
    r.setBody(body);
    web::TestResponse w;
    s->route(w, r, "");
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(parseJSON(w.body).value()["message"], "invalid JSON body");
  }
  EXPECT_EQ(call(*s, "DELETE", "/x").status, 405);
  EXPECT_EQ(call(*s, "GET", "/x/approve").status, 405);
  // None of the refusals above may leave a request behind, and an empty list is written as an
  // array, not as null.
  EXPECT_EQ(call(*s, "GET", "").body, Json::parse(R"({"ok":true,"count":0,"requests":[]})"));
}

TEST_F(RequestsTest, DuplicatesAndTheWaitingLimit) {
  auto s = store();
  // A second path to the same folder, to show that adds are compared by the place they lead to and
  // not by the text of the path.
  fs::create_symlink(b_, env_.tmp().sub("link"));
  // The tab becomes one blank and the run of blank, newline and two blanks becomes another, giving
  // "a b c".
  Answer first = file(*s, {{"op", "add"}, {"path", b_}, {"reason", "a\tb \n  c"}});
  ASSERT_EQ(first.status, 200) << encodeJSON(first.body);
  std::string id = first.body["request"]["id"];
  EXPECT_EQ(first.body["request"]["status"], "pending");
  EXPECT_EQ(first.body["request"]["reason"], "a b c");
  EXPECT_NE(first.body["message"].get<std::string>().find(id), std::string::npos);
  for (std::string p : {b_ + "/", env_.tmp().sub("link")}) {
    // Filed without a reason, yet still a duplicate: the reason plays no part in whether two
    // requests ask for the same change.
    Answer again = file(*s, {{"op", "add"}, {"path", p}});
    EXPECT_EQ(again.body["existing"], true) << p;
    EXPECT_EQ(again.body["request"]["id"], id);
  }
  // 49 more renames fill the list; a decided one does not count.
  for (int i = 0; i < 49; ++i)
    ASSERT_EQ(file(*s, {{"op", "rename"}, {"project", "alpha"}, {"name", "N" + std::to_string(i)}})
                  .status,
              200);
  // One add and 49 renames to different names make 50 waiting, the limit, so the next new change
  // is refused.
  Answer full = file(*s, {{"op", "rename"}, {"project", "alpha"}, {"name", "Last"}});
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body["error"], "too_many_requests");
  // Rejecting the add leaves 49 waiting, which makes room for exactly the rename refused before.
  EXPECT_EQ(call(*s, "POST", "/" + id + "/reject").status, 200);
  EXPECT_EQ(file(*s, {{"op", "rename"}, {"project", "alpha"}, {"name", "Last"}}).status, 200);
  // The 50 waiting plus the rejected one, which stays on file until its retention ends; the
  // duplicates and the refused filing added nothing.
  EXPECT_EQ(stored().size(), 51u);
}

TEST_F(RequestsTest, ExpiryAndRetentionWithAnInjectedClock) {
  auto s = store();
  std::string old = file(*s, {{"op", "add"}, {"path", b_}}).body["request"]["id"];
  now_ += 1h;
  std::string decided =
      file(*s, {{"op", "rename"}, {"project", "alpha"}, {"name", "Z"}}).body["request"]["id"];
  ASSERT_EQ(call(*s, "POST", "/" + decided + "/reject").status, 200);
  // The hour is taken back first, so the clock ends 24 hours and 1 second after the first filing,
  // just past its expiry.
  now_ += -1h + 24h + 1s;  // the first is 24 h and 1 s old
  Answer l = call(*s, "GET", "?status=expired");
  ASSERT_EQ(l.body["count"], 1);
  EXPECT_EQ(l.body["requests"][0]["id"], old);
  // The decision time is the moment of expiry, not the moment the sweep noticed it, so retention
  // does not depend on when somebody looks.
  EXPECT_EQ(l.body["requests"][0]["decided"], l.body["requests"][0]["expires"]);
  EXPECT_EQ(l.body["requests"][0]["result"], "nobody approved it within 24 hours");
  // The file is newest first: index 0 is the rejected rename, index 1 the older add.
  EXPECT_EQ(stored()[1]["status"], "expired");  // saved by the listing's sweep
  // The add counts as decided at 24 hours and is now 8 days past that; the rename was decided
  // earlier still. Both are beyond the 7 days.
  now_ += 8 * 24h;
  EXPECT_EQ(call(*s, "GET", "").body["count"], 0);
  EXPECT_EQ(stored(), Json::array());
  Answer gone = call(*s, "GET", "/" + decided);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body["message"],
            "no project request " + decided + " (decided requests are kept 7 days)");
}

TEST_F(RequestsTest, TwoApprovalsAtOnceRunTheOperationOnce) {
  // The operation fulfils entered once it is running and then waits for release, which holds the
  // approval open while the main thread tries others.
  std::promise<void> entered, release;
  auto releaseF = release.get_future().share();
  int runs = 0;
  auto s = store([&](const ProjectRequest&) {
    ++runs;
    entered.set_value();
    releaseF.wait();
    // The keys are capitalised on purpose of the check below: the project is read ignoring case
    // and answered with lower-case keys.
    return PRExecResult{200, R"({"ok":true,"project":{"ID":"beta","Name":"beta","Path":"/r"}})"};
  });
  std::string id = file(*s, {{"op", "add"}, {"path", b_}}).body["request"]["id"];
  // Needs its own thread, since the call does not return until release is fulfilled.
  std::thread first([&] {
    Answer a = call(*s, "POST", "/" + id + "/approve");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body["project"]["id"], "beta");
    // After success the request carries the path the operation reported, "/r", in place of the
    // folder that was filed.
    EXPECT_EQ(a.body["request"]["path"], "/r");
    EXPECT_EQ(a.body["request"]["result_project"], "beta");
  });
  // Without this wait the second approval could arrive before the first is in flight and run the
  // operation itself.
  entered.get_future().wait();
  Answer during = call(*s, "POST", "/" + id + "/approve");
  EXPECT_EQ(during.status, 409);
  EXPECT_EQ(during.body["message"], "this request is pending already");
  // An in-flight request never expires.
  now_ += 25h;
  // At 25 hours an idle request would have expired. That this call returns at all also shows the
  // store's mutex is free while the operation runs.
  EXPECT_EQ(call(*s, "GET", "/" + id).body["request"]["status"], "pending");
  release.set_value();
  first.join();
  Answer after = call(*s, "POST", "/" + id + "/reject");
  EXPECT_EQ(after.status, 409);
  EXPECT_EQ(after.body["message"], "this request is approved already");
  // Read after the join, so the thread's increment is visible without a lock.
  EXPECT_EQ(runs, 1);
}

TEST_F(RequestsTest, AFailedApprovalKeepsTheOperationsAnswer) {
  auto s = store([](const ProjectRequest&) {
    return PRExecResult{400, R"({"ok":false,"error":"not_found","message":"folder gone"})"};
  });
  std::string id = file(*s, {{"op", "add"}, {"path", b_}}).body["request"]["id"];
  Answer a = call(*s, "POST", "/" + id + "/approve");
  // The operation's own status, error and message are passed on, while the request keeps the
  // outcome as failed.
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "not_found");
  EXPECT_EQ(a.body["message"], "folder gone");
  EXPECT_EQ(a.body["request"]["status"], "failed");
  EXPECT_EQ(a.body["request"]["result"], "approved by the person, but refused: folder gone");
  // An answer that is no JSON: failed as "refused" under 500.
  auto t = store([](const ProjectRequest&) { return PRExecResult{200, "oops"}; });
  std::string id2 =
      file(*t, {{"op", "rename"}, {"project", "alpha"}, {"name", "Q"}}).body["request"]["id"];
  Answer b = call(*t, "POST", "/" + id2 + "/approve");
  // The status 200 does not count by itself: without a readable body the approval is a failure and
  // is answered as 500.
  EXPECT_EQ(b.status, 500);
  EXPECT_EQ(b.body["error"], "refused");
  EXPECT_EQ(b.body["request"]["result"],
            "approved by the person, but refused: the operation failed");
  EXPECT_EQ(call(*t, "POST", "/pr_000000000000/approve").status, 404);
}

TEST_F(RequestsTest, PromptLineTellsEachOutcomeOnce) {
  auto s = store();
  std::vector<std::string> ids;
  for (const char* n : {"One", "Two", "Three"}) {
    ids.push_back(file(*s, {{"op", "rename"}, {"project", "alpha"}, {"name", n}}, "sess-1")
                      .body["request"]["id"]);
    // Gives the three requests different creation times, so that newest first is a definite order.
    now_ += 1s;
  }
  for (const std::string& id : ids)
    ASSERT_EQ(call(*s, "POST", "/" + id + "/reject").status, 200);
  // A session with no outcomes gets an empty line, and asking must not use up those of sess-1.
  EXPECT_EQ(s->promptLine("other", now_), "");
  std::string line = s->promptLine(" sess-1 ", now_);
  // Three outcomes wait but only the newest two, Three and Two, are named.
  EXPECT_EQ(line, "Zorvane project request " + ids[2] +
                      " (rename \"Alpha\" to \"Three\"): rejected; " + ids[1] +
                      " (rename \"Alpha\" to \"Two\"): rejected — details: zorvane project "
                      "request <id>");
  // The unnamed first request is marked as well, so it does not come up in a later line.
  for (const Json& r : stored())
    EXPECT_EQ(r["notified"], true);
  EXPECT_EQ(s->promptLine("sess-1", now_), "");
  // Matched through the declared name of another session.
  std::string id =
      file(*s, {{"op", "rename"}, {"project", "alpha"}, {"name", "Four"}, {"agent", "heron"}})
          .body["request"]["id"];
  ASSERT_EQ(call(*s, "POST", "/" + id + "/reject").status, 200);
  // The request was filed without a session under the agent name heron; from here on sess-2
  // declares that name, which is the only link between them.
  declaredFor_ = "sess-2";
  declared_ = "heron";
  EXPECT_NE(s->promptLine("sess-2", now_).find(id), std::string::npos);
}

TEST_F(RequestsTest, AlertsOnePerPendingRequest) {
  auto s = store();
  std::string add =
      file(*s, {{"op", "add"}, {"path", b_}, {"reason", "clients"}}).body["request"]["id"];
  now_ += 1s;
  std::string ren =
      file(*s, {{"op", "rename"}, {"project", "alpha"}, {"name", "A2"}}).body["request"]["id"];
  std::vector<Alert> al = s->alerts(now_);
  ASSERT_EQ(al.size(), 2u);
  // The key starts with the project's id; an add has no project yet, so its key below starts with
  // the bar.
  EXPECT_EQ(al[0].Key, "alpha|project_request|" + ren);
  EXPECT_EQ(al[0].LangKey, "app.alerts.project_request_rename");
  EXPECT_EQ(al[0].Title, "otter asks to rename \"Alpha\" to \"A2\"");
  EXPECT_EQ(al[0].Detail, "");
  EXPECT_EQ(al[1].Key, "|project_request|" + add);
  EXPECT_EQ(al[1].LangKey, "app.alerts.project_request_add");
  EXPECT_EQ(al[1].Detail, "Reason: clients");
  EXPECT_EQ(al[1].Severity, "warn");
  EXPECT_EQ(al[1].sub, add);
  // Expected through the same local formatting, so the check holds in any time zone.
  EXPECT_EQ(al[1].Params.at("expires"),
            formatLocal(fromUnixSeconds(1'700'000'000) + 24h, "%d/%m %H:%M"));
  EXPECT_EQ(al[1].Params.at("expires").size(), 11u);
}

TEST_F(RequestsTest, EachServicesObjectHasItsOwnStoreAndAlertSource) {
  // The store and the alert source belong to the current services object; the inner block puts a
  // second one in front and its end brings this one back.
  projects::testing::OwnServices first;
  setProjectRequestAlertSource([](SysTime) { return std::vector<Alert>(1); });
  ProjectRequests* own = &projectRequestStore();
  {
    projects::testing::OwnServices second;
    EXPECT_FALSE(projectRequestAlertSource()) << "nothing installed in this run";
    EXPECT_NE(&projectRequestStore(), own);
  }
  ASSERT_TRUE(projectRequestAlertSource());
  EXPECT_EQ(projectRequestAlertSource()(now_).size(), 1u);
  EXPECT_EQ(&projectRequestStore(), own);
}

TEST_F(RequestsTest, TheFileAcrossARestart) {
  // The temporary stream is closed at the end of the statement, so the broken text is on disk
  // before a store reads it.
  std::ofstream(file_) << "[{not json";
  {
    auto s = store();
    EXPECT_EQ(call(*s, "GET", "").body["count"], 0);
    ASSERT_EQ(file(*s, {{"op", "add"}, {"path", b_}}).status, 200);
  }
  EXPECT_EQ(stored().size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A new store with empty memory, so the request it lists can only have come from the file.
  auto again = store();
  Answer l = call(*again, "GET", "?status=pending");
  EXPECT_EQ(l.body["count"], 1);
  // A missing state folder: nothing is saved and the folder is not made.
  file_ = env_.tmp().sub("missing/zorvane.project-requests.json");
  // Starts without requests because its file does not exist, so the same add is new here and not a
  // duplicate. Filing still succeeds and memory alone keeps it.
  auto lost = store();
  EXPECT_EQ(file(*lost, {{"op", "add"}, {"path", b_}}).status, 200);
  EXPECT_FALSE(fs::exists(env_.tmp().sub("missing")));
  EXPECT_EQ(call(*lost, "GET", "").body["count"], 1);
}

TEST_F(RequestsTest, CleaningAndIDs) {
  // The two control characters and the blank after them collapse into one blank, and so do the two
  // no-break spaces.
  EXPECT_EQ(prCleanReason("  a\x01\x7f b\u00a0\u00a0c  "), "a b c");
  // The limit is counted in characters: 600 go in and 500 remain.
  EXPECT_EQ(runeCount(prCleanReason(std::string(600, 'x'))), 500u);
  std::string id = prNewID();
  EXPECT_EQ(id.size(), 15u);
  EXPECT_EQ(id.rfind("pr_", 0), 0u);
  // The search starts at offset 3, past the prefix, whose letters are not hex digits.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 3), std::string::npos);
  EXPECT_NE(prNewID(), id);
  ProjectRequest pr;
  pr.Op = "nuke";
  // An op outside the three known ones is answered with a refusal instead of reaching a project
  // operation.
  EXPECT_EQ(prExecuteDefault(pr).body,
            R"({"ok":false,"error":"bad_request","message":"unknown op"})");
  EXPECT_EQ(prExecuteDefault(pr).body.size(), 57u);
}

}  // namespace
}  // namespace zv::projects
