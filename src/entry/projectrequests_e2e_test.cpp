// Agents' project requests end to end: the real program with a temporary
// state folder, the agent named by X-Zorvane-Agent, the person by the session
// cookie of the local sign-in link, asked with curl.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "entry/testing/daemonproc.h"
#include "platform/process.h"
#include "platform/testing/require.h"

namespace zv::entry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using daemontest::Daemon;
using daemontest::Machine;
using nlohmann::json;

// Status 0 stands for no answer, and body is then a JSON null. A body that isn't valid JSON
// becomes a discarded value instead of throwing.
struct Reply {
  int status = 0;
  json body;
  std::string headers;
};

Reply curl(const std::string& method, const std::string& url, const std::string& body = "",
           const std::vector<std::string>& headers = {}) {
  daemontest::CurlAnswer c = daemontest::curlRequest(method, url, body, headers);
  Reply a;
  a.status = c.status;
  a.body = c.status ? json::parse(c.body, nullptr, false) : json();
  a.headers = c.headers;
  return a;
}

// Prepares the machine and one project but starts no daemon: the test owns the daemon itself
// because it has to restart it halfway.
class ProjectRequestsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::findExecutable("curl").empty()) ZV_SKIP_MISSING("curl") << "curl not installed";
    root_ = m_.addProject();
    base_ = "http://127.0.0.1:" + m_.port();
  }
  // The dashboard session of the one-time sign-in link.
  std::string signIn() { return daemontest::signInCookie(m_.stateDir(), base_); }
  // Files a request as the agent otter and without a session cookie, the way an agent would.
  Reply file(json b) {
    return curl("POST", base_ + "/api/project-requests", b.dump(), {"X-Zorvane-Agent: otter"});
  }
  // The Go file gives the indexer something to find: the test later queries for Widget to see that
  // the folder was indexed.
  std::string folder(const std::string& name) {
    std::string d = m_.dir() + "/" + name;
    fs::create_directories(d);
    std::ofstream(d + "/lib.go") << "package lib\n\nfunc Widget() {}\n";
    return d;
  }

  Machine m_;
  std::string root_, base_;
};

TEST_F(ProjectRequestsE2E, AgentsAskThePersonDecides) {
  auto d = std::make_unique<Daemon>(m_);
  ASSERT_TRUE(d->waitReady()) << d->out() << d->err();
  const std::string api = base_ + "/api/project-requests";
  // Compares the whole object, so a fresh state folder must list no requests and the answer must
  // carry no further fields.
  EXPECT_EQ(curl("GET", api).body, json::parse(R"({"ok":true,"count":0,"requests":[]})"));

  // Filing, duplicates, refusals.
  std::string web = folder("web");
  Reply add = file({{"op", "add"}, {"path", web}, {"name", "Web"}});
  ASSERT_EQ(add.status, 200) << add.body;
  std::string id = add.body["request"]["id"];
  EXPECT_EQ(add.body["request"]["status"], "pending");
  EXPECT_EQ(add.body["request"]["agent"], "otter");
  EXPECT_NE(add.body["message"].get<std::string>().find(id), std::string::npos);
  // A trailing slash and a symbolic link both lead to the folder already asked for. Each must
  // return the first request's id, although these repeats leave out the name.
  fs::create_directory_symlink(web, m_.dir() + "/weblink");
  for (std::string p : {web + "/", m_.dir() + "/weblink"}) {
    Reply again = file({{"op", "add"}, {"path", p}});
    EXPECT_EQ(again.body["existing"], true) << p;
    EXPECT_EQ(again.body["request"]["id"], id);
  }
  // Each row is a request that must be refused. The two "unchanged" rows ask for the name and
  // folder that p1 already has.
  struct Case {
    json body;
    int status;
    std::string code;
  } cases[] = {
      {{{"op", "rename"}, {"project", "p1"}, {"name", "proj"}}, 409, "unchanged"},
      {{{"op", "move"}, {"project", "p1"}, {"path", root_}}, 409, "unchanged"},
      {{{"op", "remove"}, {"project", "p1"}}, 403, "owner_only"},
      {{{"op", "delete"}}, 400, "bad_request"},
      {{{"op", "rename"}, {"project", "nope"}, {"name", "x"}}, 404, "not_found"},
      {{{"op", "rename"}, {"project", ""}, {"name", "x"}}, 400, "project_required"},
      {{{"op", "add"}, {"path", "/etc"}}, 400, "system_folder"},
  };
  for (const Case& c : cases) {
    Reply r = file(c.body);
    EXPECT_EQ(r.status, c.status) << c.body << r.body;
    // The system folder row is checked by its status alone; the other rows must match their code
    // too.
    if (c.code != "system_folder") {
      EXPECT_EQ(r.body["error"], c.code) << r.body;
    }
  }
  // Sent without the agent header, unlike the requests made through file().
  Reply noAgent = curl("POST", api, R"({"op":"add","path":")" + web + "\"}");
  EXPECT_EQ(noAgent.status, 400);
  EXPECT_EQ(noAgent.body["error"], "agent_required");
  EXPECT_EQ(noAgent.body["message"].get<std::string>().rfind("agent required: pass agent=", 0), 0u);

  // Without a session the person's routes are closed.
  EXPECT_EQ(curl("POST", api + "/" + id + "/approve").status, 401);
  // Both refused calls must leave the request pending, because the same id is approved further
  // down.
  EXPECT_EQ(curl("POST", api + "/" + id + "/reject").status, 401);
  // Adding a project directly needs the session as well, so an agent can't go round the approval
  // that way.
  EXPECT_EQ(curl("POST", base_ + "/api/project/add", R"({"path":")" + web + "\"}").status, 401);

  // Signing in comes after the 401 checks. From here on the cookie is passed as a header on the
  // calls made for the person.
  std::string cookie = signIn();
  ASSERT_FALSE(cookie.empty());
  // Approve the add: registered and indexed.
  Reply ok = curl("POST", api + "/" + id + "/approve", "", {cookie});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body["request"]["status"], "approved");
  EXPECT_EQ(ok.body["request"]["result_project"], "Web");
  // The request and the registered project must agree on the path after the approval.
  EXPECT_EQ(ok.body["request"]["path"], ok.body["project"]["path"]);
  Reply manage = curl("GET", base_ + "/api/projects/manage", "", {cookie});
  EXPECT_NE(manage.body.dump().find("\"Web\""), std::string::npos) << manage.body;
  // The approval answer does not wait for a finished index, so the query is repeated for up to 20
  // seconds until it finds something.
  EXPECT_TRUE(daemontest::pollUntil(
      [&] {
        Reply q = curl("GET", base_ + "/api/project/Web/query?q=Widget&agent=otter");
        return q.status == 200 && q.body.value("count", 0) > 0;
      },
      20s));

  // Rename approved; move rejected.
  std::string ren =
      file({{"op", "rename"}, {"project", "p1"}, {"name", "Renamed"}}).body["request"]["id"];
  EXPECT_EQ(curl("POST", api + "/" + ren + "/approve", "", {cookie}).status, 200);
  EXPECT_NE(curl("GET", base_ + "/api/projects/manage", "", {cookie}).body.dump().find("Renamed"),
            std::string::npos);
  // The move target has to exist as a folder. p1 still identifies the project here, although its
  // name has just changed to Renamed.
  std::string target = m_.dir() + "/moved";
  fs::create_directories(target);
  std::string mv =
      file({{"op", "move"}, {"project", "p1"}, {"path", target}}).body["request"]["id"];
  Reply rej = curl("POST", api + "/" + mv + "/reject", "", {cookie});
  EXPECT_EQ(rej.body["request"]["status"], "rejected");
  // An approved move changes the folder.
  std::string mv2 =
      file({{"op", "move"}, {"project", "p1"}, {"path", target}}).body["request"]["id"];
  // The same move was rejected just before. A rejected request must not stand in the way of filing
  // and approving it again.
  Reply moved = curl("POST", api + "/" + mv2 + "/approve", "", {cookie});
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.body["project"]["path"], target);

  // A folder removed before the approval: failed with the operation's code.
  std::string gone = folder("gone");
  std::string gid = file({{"op", "add"}, {"path", gone}}).body["request"]["id"];
  // The folder goes only after the filing was accepted, so the failure arises during the approval
  // itself.
  fs::remove_all(gone);
  Reply failed = curl("POST", api + "/" + gid + "/approve", "", {cookie});
  EXPECT_GE(failed.status, 400);
  EXPECT_EQ(failed.body["request"]["status"], "failed");
  // The error in the answer and the one kept with the request must be the same code.
  EXPECT_EQ(failed.body["error"], failed.body["request"]["error"]);

  // Two approvals at once: one runs, the other is told it is not pending.
  std::string other = folder("other");
  std::string oid = file({{"op", "add"}, {"path", other}}).body["request"]["id"];
  // Each thread writes only its own reply, and both are read only after the joins, so no lock is
  // needed.
  Reply r1, r2;
  std::thread t1([&] { r1 = curl("POST", api + "/" + oid + "/approve", "", {cookie}); });
  std::thread t2([&] { r2 = curl("POST", api + "/" + oid + "/approve", "", {cookie}); });
  t1.join();
  t2.join();
  // Either thread may win, so the sum is checked: one 200 and one 409 in whichever order.
  EXPECT_EQ(r1.status + r2.status, 200 + 409) << r1.body << r2.body;
  const Reply& refused = r1.status == 409 ? r1 : r2;
  EXPECT_EQ(refused.body["error"], "not_pending");
  std::string msg = refused.body["message"];
  // The wording depends on how far the winning approval has got when the other call is refused, so
  // both states are accepted.
  EXPECT_TRUE(msg == "this request is pending already" || msg == "this request is approved already")
      << msg;

  // A pending request survives a restart.
  std::string later = folder("later");
  std::string lid = file({{"op", "add"}, {"path", later}}).body["request"]["id"];
  // The old daemon must be gone before the new one starts on the same port and state folder.
  // Assigning directly would construct the second while the first was still running.
  d.reset();
  d = std::make_unique<Daemon>(m_);
  ASSERT_TRUE(d->waitReady()) << d->out() << d->err();
  Reply kept = curl("GET", api + "/" + lid);
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(kept.body["request"]["status"], "pending");
  // The four are the adds of web and other, the rename and the second move. The rejected move, the
  // failed add and the pending request don't count, and the total also shows that decided requests
  // survive the restart.
  EXPECT_EQ(curl("GET", api + "?status=approved").body["count"], 4);
  EXPECT_EQ(curl("DELETE", api + "/" + lid).status, 405);
  // The command line reaches the same routes.
  platform::ProcessResult one = m_.runSync({"project", "request", lid});
  EXPECT_EQ(one.exitCode, 0) << one.err;
  EXPECT_NE(one.out.find(lid + "  pending  otter asks to add the project"), std::string::npos)
      << one.out;
  // The daemon refuses a removal asked for by an agent, and the command reports that as exit code
  // 1.
  platform::ProcessResult rem = m_.runSync({"project", "remove", "p1", "--agent=otter"});
  EXPECT_EQ(rem.exitCode, 1);
  // The relative path has to resolve to the folder of the request still waiting. A different agent
  // asks this time, so the match does not depend on who filed first, and a repeat still exits with
  // 0.
  platform::ProcessResult ask = m_.runSync({"project", "add", "later", "--agent", "heron"});
  EXPECT_EQ(ask.exitCode, 0) << ask.err;
  EXPECT_NE(ask.out.find("the same request was already waiting"), std::string::npos) << ask.out;
}

}  // namespace
}  // namespace zv::entry
