/*
 * Calls the save handler twice against a temporary project, once with a session cookie and once
 * without, and checks the answers, the log output and the bytes on disk. The services, the project
 * list and the log sink have to be in place before the first call. The second request must leave
 * both the file and the captured log untouched, so the checks run after both calls.
 */
#include "writes/filesrest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/httprecorder.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/testing/state_env.h"
#include "projects/services.h"
#include "web/guards.h"

namespace zv::writes {
namespace {

// The editor's save called directly: the console line behind the log prefix
// and the answer, under a dashboard session.
TEST(FileSave, LogsTheSaveBehindThePrefix) {
  projects::Services run;  // its sessions are its own
  projects::Services::Install installed(run);
  zv::testing::TempDir t;
  const std::string root = t.path();
  std::ofstream(root + "/a.txt") << "old\n";
  projectsUpdate([&](const std::vector<AppProject>&) {
    return std::vector<AppProject>{{"p1", "p1", root, false}};
  });
  web::TestResponse login;
  ASSERT_TRUE(web::setWebSession(login));
  const std::string setCookie = login.header("Set-Cookie");
  // A request sends back only the name=value part, so the attributes after the first ';' are cut
  // off.
  const std::string cookie = setCookie.substr(0, setCookie.find(';'));

  std::mutex mu;
  std::vector<std::string> lines;
  LogSink prev = setLogSink([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  web::Request r = web::Request::make("POST", "/api/project/p1/file-save");
  r.remoteAddr = "127.0.0.1:5000";
  r.headers.emplace("Cookie", cookie);
  // The leading blank is trimmed for the path but kept in the log line, hence the two blanks
  // expected there.
  r.setBody(R"({"file":" a.txt","content":"new text\n"})");
  web::TestResponse w;
  apiFileSave(w, r, "p1");
  web::Request anon = web::Request::make("POST", "/api/project/p1/file-save");
  anon.setBody(R"({"file":"a.txt","content":"x"})");
  web::TestResponse refused;
  apiFileSave(refused, anon, "p1");
  // The sink refers to the local mu and lines, so it is put back before they go away.
  setLogSink(prev);

  EXPECT_EQ(w.status(), 200) << w.body;
  EXPECT_EQ(w.body, "{\"ok\":true,\"bytes\":9}\n");
  EXPECT_EQ(lines, std::vector<std::string>{"[zorvane] editor save:  a.txt (9 bytes)\n"});
  EXPECT_EQ(refused.status(), 401);
  std::ifstream f(root + "/a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "new text\n");
  projectsUpdate([](const std::vector<AppProject>&) { return std::vector<AppProject>{}; });
}

}  // namespace
}  // namespace zv::writes
