// The project list, its seen marks and the project administration routes
// against the running daemon, with curl; and the command words that reach
// them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "entry/testing/daemonproc.h"
#include "platform/paths.h"
#include "platform/testing/require.h"

namespace zv::entry {
namespace {

namespace fs = std::filesystem;
using daemontest::curlGet;
using daemontest::curlRequest;
using daemontest::Daemon;
using daemontest::Machine;
using nlohmann::json;
using namespace std::chrono_literals;

json bodyJson(const daemontest::CurlAnswer& a) {
  return json::parse(a.body, nullptr, false);
}

TEST(ProjectViewsDaemon, SeenMarksSettingsAndIndexRoutes) {
  if (platform::findExecutable("curl").empty()) ZV_SKIP_MISSING("curl") << "no curl";
  Machine m;
  std::string root = m.addProject();
  std::string marks = m.stateDir() + "/zorvane.projectseen";
  std::string base = "http://127.0.0.1:" + m.port();
  std::string api = base + "/api/project/p1/";
  std::string first;
  {
    Daemon d(m);
    ASSERT_TRUE(d.waitReady()) << d.out() << d.err();
    auto list = curlGet(base + "/api/projects");
    ASSERT_EQ(list.status, 200) << list.body;
    json rows = bodyJson(list);
    ASSERT_EQ(rows.size(), 1u) << list.body;
    EXPECT_EQ(rows[0]["id"], "p1");
    EXPECT_EQ(rows[0]["path"], root);
    EXPECT_EQ(rows[0]["app_role"], "");
    EXPECT_EQ(rows[0]["unread"], (json{{"total", 0},
                                       {"chat", 0},
                                       {"tasks", 0},
                                       {"standups", 0},
                                       {"locks", 0},
                                       {"connectors", 0}}));
    struct stat sb {};
    ASSERT_EQ(::stat(marks.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    std::ifstream f(marks);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    json j = json::parse(text, nullptr, false);
    ASSERT_TRUE(j.is_object()) << text;
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j.begin().key().substr(j.begin().key().find('|')), "|p1");
    first = j.begin().value();
    EXPECT_EQ(text.find("\n  \""), text.find('\n')) << "two-space indent: " << text;

    EXPECT_EQ(curlRequest("POST", api + "seen").status, 200);
    auto missing = curlRequest("POST", base + "/api/project/nope/seen");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(bodyJson(missing)["error"], "project not found");

    // Settings: an exclude entry added and removed.
    auto add = curlRequest("POST", api + "exclude-add", R"({"path":"\\build_out/"})");
    EXPECT_EQ(bodyJson(add), (json{{"ok", "true"}, {"excluded", "build_out"}})) << add.body;
    auto cfg = bodyJson(curlGet(api + "config"));
    EXPECT_EQ(cfg["root"], root);
    EXPECT_NE(std::find(cfg["exclude"].begin(), cfg["exclude"].end(), "build_out"),
              cfg["exclude"].end());
    auto rm = curlRequest("POST", api + "exclude-remove", R"({"path":"build_out"})");
    EXPECT_EQ(bodyJson(rm), (json{{"ok", "true"}, {"removed", "build_out"}}));

    // Index and log routes.
    auto pause = curlRequest("POST", api + "index-control", R"({"action":"pause"})");
    EXPECT_EQ(pause.status, 200);
    auto bad = curlRequest("POST", api + "index-control", R"({"action":"Start"})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bodyJson(curlGet(api + "savings?date=2001-01-01")), json(nullptr));
    auto del = curlRequest("DELETE", api + "syslog");
    EXPECT_EQ(bodyJson(del), (json{{"error", "missing date"}}));
    EXPECT_TRUE(bodyJson(curlGet(api + "syslog-dates")).is_array());
    auto cancel = curlRequest("POST", api + "db-archive", R"({"name":"sessions","cancel":true})");
    EXPECT_EQ(bodyJson(cancel), (json{{"ok", true}, {"pending", false}}));

    // The command words reach the routes.
    auto reindex = m.runSync({"reindex", "p1"});
    EXPECT_EQ(reindex.exitCode, 0) << reindex.out << reindex.err;
    ASSERT_TRUE(daemontest::pollUntil(
        [&] { return bodyJson(curlGet(api + "stats")).value("files", 0) >= 2; }, 30s));
    auto stats = m.runSync({"stats", "p1"});
    EXPECT_EQ(stats.exitCode, 0) << stats.err;
    EXPECT_NE(stats.out.find("\"symbols\""), std::string::npos) << stats.out;
    // Edit: a rename from curl passes; a move needs the dashboard session.
    auto rename = curlRequest("POST", api + "edit", R"({"name":"renamed"})");
    EXPECT_EQ(rename.status, 200) << rename.body;
    EXPECT_EQ(bodyJson(rename)["moved"], false);
    std::string other = m.dir() + "/other";
    fs::create_directories(other);
    auto anon = curlRequest("POST", api + "edit", json{{"path", other}}.dump());
    EXPECT_EQ(anon.status, 401) << anon.body;
    std::string cookie = daemontest::signInCookie(m.stateDir(), base);
    ASSERT_FALSE(cookie.empty());
    auto sys = curlRequest("POST", api + "edit", R"({"path":"/etc"})", {cookie});
    EXPECT_EQ(sys.status, 400) << sys.body;
    auto moved = curlRequest("POST", api + "edit", json{{"path", other}}.dump(), {cookie});
    EXPECT_EQ(moved.status, 200) << moved.body;
    EXPECT_EQ(bodyJson(moved)["moved"], true);
    EXPECT_TRUE(fs::exists(other + "/.zorvane/settings.json"));
  }
  // The marks outlive the daemon.
  {
    std::ifstream f(marks);
    json j = json::parse(f, nullptr, false);
    ASSERT_TRUE(j.is_object());
    EXPECT_GT(std::string(j.begin().value()), "");
  }
  Daemon again(m);
  ASSERT_TRUE(again.waitReady()) << again.out() << again.err();
  std::ifstream before(marks);
  json kept = json::parse(before, nullptr, false);
  auto list = curlGet(base + "/api/projects");
  EXPECT_EQ(bodyJson(list)[0]["unread"]["total"], 0);
  std::ifstream after(marks);
  EXPECT_EQ(json::parse(after, nullptr, false), kept) << "a restart keeps the marks as they were";
  EXPECT_NE(std::string(kept.begin().value()), first) << "seen moved the mark forward";
}

}  // namespace
}  // namespace zv::entry
