/*
 * Drives the compare route through the per-project router against one small indexed project. The
 * project is built once for the suite and the tests only read it, so they can run in any order.
 * Each test sends a query with get() and unpacks the answer with result() for a 200 or error() for
 * a refusal.
 */
#include "web/compareroute.h"
#include "web/testing/projectfixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/pathguard.h"
#include "base/settings.h"
#include "base/testing/state_env.h"
#include "index/indexer.h"
#include "index/install.h"
#include "projects/datadir.h"
#include "projects/registry.h"
#include "projects/testing/ownservices.h"
#include "web/projectrouter.h"
#include "web/recorder.h"

namespace zv::web {
namespace {

using nlohmann::json;

using testing::writeFile;

// One indexed project "p1".
class CompareRoute : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    run = new projects::testing::OwnServices();
    env = new zv::testing::StateEnv();
    root = env->tmp().sub("proj");
    writeFile(root + "/api/routes.go",
              "package api\n\nfunc Routes() {\n\tget(\"/users\")\n\tget(\"/orders\")\n}\n");
    writeFile(root + "/web/client.go",
              "package web\n\nvar paths = []string{\n\t\"/users\",\n\t\"/orders\",\n}\n");
    writeFile(root + "/.git/config", "[core]\n");
    Status indexed = testing::listAndIndexP1(root);
    ASSERT_TRUE(indexed.isOk()) << indexed.message();
  }
  // The project is forgotten first, while the services and the state folder still exist.
  static void TearDownTestSuite() {
    testing::forgetProject(root);
    delete run;
    run = nullptr;
    delete env;
    env = nullptr;
  }
  // Runs before each test, so installing the handler again has to succeed too.
  void SetUp() override { ASSERT_TRUE(installCompareRoute().isOk()); }

  // GET /api/project/<project>/compare?<query> through the per-project router.
  static TestResponse get(const std::string& query, const std::string& project = "p1") {
    // The query is put in as it stands, so a caller escapes it: a plus sign is written %2B.
    Request r = Request::make("GET", "/api/project/" + project + "/compare?" + query);
    r.remoteAddr = "127.0.0.1:40000";
    r.setHeader("X-Zorvane-Agent", "me");
    TestResponse w;
    routeProject(w, r, project, "compare");
    return w;
  }
  static std::string result(const TestResponse& w) {
    EXPECT_EQ(w.status(), 200) << w.body;
    // With exceptions off, a body that is not JSON gives a discarded value; the check below then
    // fails with the body shown, where a throw would hide it.
    json j = json::parse(w.body, nullptr, false);
    EXPECT_TRUE(j.is_object()) << w.body;
    return j.is_object() ? j.value("result", std::string("<none>")) : std::string();
  }
  static std::string error(const TestResponse& w) {
    json j = json::parse(w.body, nullptr, false);
    return j.is_object() ? j.value("error", std::string("<none>")) : w.body;
  }

  // The suite's own services: its routes, registries and data-folder state.
  static projects::testing::OwnServices* run;
  static zv::testing::StateEnv* env;
  static std::string root;
};
projects::testing::OwnServices* CompareRoute::run = nullptr;
zv::testing::StateEnv* CompareRoute::env = nullptr;
std::string CompareRoute::root;

TEST_F(CompareRoute, ComparesSymbolAndFileSides) {
  // No pattern is given, so the default one finds "/users" and "/orders" on each side, which makes
  // two items and a matching verdict.
  EXPECT_EQ(result(get("a_symbol=Routes&b_file=web/client.go&b_from=3&b_to=6")),
            "=== code_compare ===\nA: Routes (api/routes.go:3-6)  (2 items)\n"
            "B: web/client.go:3-6  (2 items)\n\n"
            "VERDICT: IN SYNC \xE2\x80\x94 the two sides hold the same 2 item(s).\n");
  // Lines that do not read as whole numbers count as 0.
  EXPECT_EQ(result(get("a_file=api/routes.go&a_from=4x&b_file=api/routes.go&b_from=%2B4")),
            "ERROR (side a): each side needs either a symbol, or file + from_line");
  EXPECT_EQ(result(get("a_file=api/routes.go&b_symbol=Routes")),
            "ERROR (side a): each side needs either a symbol, or file + from_line");
  // The unclosed group makes the pattern invalid. Only the start of the report is compared, which
  // leaves the wording of the reason free.
  std::string bad = result(get("a_symbol=Routes&b_symbol=Routes&pattern=(a"));
  EXPECT_EQ(bad.rfind("ERROR: invalid pattern: ", 0), 0u) << bad;
  EXPECT_EQ(result(get("a_symbol=Routes&b_symbol=Nope")),
            "ERROR (side b): symbol not found in the index: \"Nope\"");
}

TEST_F(CompareRoute, Refusals) {
  // Side a is complete, so the refusal can only come from the absent side b.
  TestResponse w = get("a_file=api/routes.go&a_from=1");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(error(w),
            "both sides are required: a_symbol or a_file+a_from+a_to, and the b_* equivalents");
  // Side a names a symbol and has no file to check, which shows that the read check goes on to
  // side b.
  w = get("a_symbol=Routes&b_file=.git/config&b_from=1");
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(error(w), "refused: .git/config is " + readDeniedReason(root, ".git/config"));
  // Makes sure the reason compared above is a real text and not empty on both sides.
  EXPECT_NE(readDeniedReason(root, ".git/config"), "");
  w = get("a_symbol=Routes&b_symbol=Routes", "nope");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(error(w), "project not found");
}

}  // namespace
}  // namespace zv::web
