// The agent-change audit route on a running daemon, asked with curl and a
// dashboard session: JSON, the CSV download read back by python3's csv
// module, the unknown project and the missing session.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "entry/testing/daemonproc.h"
#include "platform/process.h"
#include "platform/testing/require.h"

namespace zv::entry {
namespace {

using daemontest::curlGet;
using daemontest::Daemon;
using daemontest::Machine;

// Follows the same two audit records through the JSON and the CSV form of the route, so
// differences between the forms show up field by field.
TEST(AuditRoute, JSONAndCSVWithADashboardSession) {
  if (platform::findExecutable("curl").empty()) ZV_SKIP_MISSING("curl") << "curl not installed";
  if (platform::findExecutable("python3").empty())
    ZV_SKIP_MISSING("python3") << "python3 not installed";
  Machine m;
  const std::string root = m.addProject();
  std::filesystem::create_directories(root + "/.zorvane");
  {
    // The inner block closes the stream, so both lines are on disk before the daemon starts.
    std::ofstream log(root + "/.zorvane/agent-audit.jsonl");
    // The first record holds the awkward values: a comma in the path, an agent that starts with an
    // equals sign and a detail that is a lone dash. The second is plain, apart from its later
    // time, which the since query relies on.
    log << R"J({"id":"ac_00000000000000a1","at":"2026-03-01T10:00:00Z","team_id":"","project_id":"",)J"
           R"J("registry_project_id":"","path":"src/a,b.go","action":"edit","agent":"=SUM(A1)",)J"
           R"J("actor":"","machine":"0123456789ab","approved_by":"","approval":"none","detail":"-"})J"
        << "\n"
        << R"J({"id":"ac_00000000000000a2","at":"2026-03-02T10:00:00Z","team_id":"","project_id":"",)J"
           R"J("registry_project_id":"","path":"src/c.go","action":"move","agent":"codex",)J"
           R"J("actor":"","machine":"0123456789ab","approved_by":"","approval":"none",)J"
           R"J("detail":"to src/d.go"})J"
        << "\n";
  }
  Daemon d(m);
  ASSERT_TRUE(d.waitReady()) << d.out() << d.err();
  const std::string base = "http://127.0.0.1:" + m.port();
  const std::string route = base + "/api/teams/audit/agent-changes";
  // Asked before signing in: without the cookie the route must answer 401.
  EXPECT_EQ(curlGet(route + "?project=p1").status, 401);
  const std::string cookie = daemontest::signInCookie(m.stateDir(), base);
  ASSERT_FALSE(cookie.empty());

  auto js = curlGet(route + "?project=p1", {cookie});
  ASSERT_EQ(js.status, 200) << js.body;
  Json j = parseJSON(js.body).value();
  EXPECT_EQ(j["ok"], true);
  ASSERT_EQ(j["records"].size(), 2u);
  // JSON gives the agent exactly as logged; the CSV form below puts an apostrophe in front of the
  // same value.
  EXPECT_EQ(j["records"][0]["agent"], "=SUM(A1)");
  EXPECT_EQ(j["records"][1]["detail"], "to src/d.go");
  // The bound equals the time of the second record, so a count of 1 shows that since is inclusive;
  // an exclusive bound would give 0.
  auto since = curlGet(route + "?project=p1&since=2026-03-02T10:00:00Z", {cookie});
  EXPECT_EQ(parseJSON(since.body).value()["records"].size(), 1u) << since.body;

  auto csv = curlGet(route + "?project=p1&format=csv", {cookie});
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_NE(csv.headers.find("Content-Type: text/csv; charset=utf-8"), std::string::npos)
      << csv.headers;
  EXPECT_NE(csv.headers.find("Content-Disposition: attachment; filename=\"agent-changes.csv\""),
            std::string::npos)
      << csv.headers;
  const std::string file = m.dir() + "/changes.csv";
  // Binary mode keeps the line endings as served, and the temporary stream closes at the end of
  // the statement, before python3 opens the file.
  std::ofstream(file, std::ios::binary) << csv.body;
  platform::ProcessSpec py;
  // Reading back with a real CSV parser checks the quoting: the comma in src/a,b.go must not split
  // the field. The rows return as a JSON array of arrays.
  py.argv = {"python3", "-c",
             "import csv, json, sys\n"
             "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
             "    print(json.dumps(list(csv.reader(f))))\n",
             file};
  auto pr = platform::runProcess(py);
  ASSERT_TRUE(pr.isOk()) << pr.message();
  ASSERT_EQ(pr->exitCode, 0) << pr->err;
  Json rows = parseJSON(pr->out).value();
  // One header row and two records.
  ASSERT_EQ(rows.size(), 3u) << pr->out;
  EXPECT_EQ(encodeJSON(rows[0]),
            R"J(["id","at","team_id","project_id","registry_project_id","path","action","agent",)J"
            R"J("actor","machine","approved_by","approval","detail"])J");
  // Thirteen fields, one for each header name, so column 5 is path, 7 is agent and 12 is detail.
  EXPECT_EQ(rows[1].size(), 13u);
  EXPECT_EQ(rows[1][5], "src/a,b.go");
  // Values that start with = or - come back with a leading apostrophe, which makes spreadsheets
  // take them as text and not as a formula.
  EXPECT_EQ(rows[1][7], "'=SUM(A1)");
  EXPECT_EQ(rows[1][12], "'-");
  EXPECT_EQ(rows[1][2], "");
  EXPECT_EQ(rows[2][12], "to src/d.go");

  auto missing = curlGet(route + "?project=nope", {cookie});
  EXPECT_EQ(missing.status, 404);
  // Trailing newlines are cut before the comparison, so only the JSON text has to match.
  EXPECT_EQ(missing.body.substr(0, missing.body.find_last_not_of("\n") + 1),
            R"J({"ok":false,"error":"not_found","code":"not_found",)J"
            R"J("message":"no such project on this machine"})J");
}

}  // namespace
}  // namespace zv::entry
