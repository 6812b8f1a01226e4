/*
 * Runs the real connect engine in a temporary ConnectHome and checks the status words, the picking
 * of tools, the refresh and the cached hooks summary. The tests spoil an installation by editing
 * its manifest or files, or by changing the environment, and then watch the status move and
 * recover. The last test works on state outside its ConnectHome, the hooks cache and the callback
 * of the hooks status, and has to put both back at its end.
 */
#include "connect/status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/hookstatus.h"
#include "connect/assets.h"
#include "connect/history.h"
#include "connect/testing/connectenv.h"

namespace zv::connect {
namespace {

using testing::ConnectHome;
using testing::readAll;
using testing::writeAll;
namespace fs = std::filesystem;

const connectProvStatus& of(const connectStatusAll& st, const std::string& id) {
  for (const auto& p : st.Providers)
    if (p.Provider == id) return p;
  // Static because the function returns a reference: a missing id records a failure and the test
  // goes on with an empty record instead of a dangling one.
  static connectProvStatus none;
  ADD_FAILURE() << "no " << id;
  return none;
}

std::string statusOf(const std::string& id, const std::string& root, const connectEnv& env) {
  return of(connectStatus(root, env), id).Status;
}

// Changes the manifest behind the engine's back, which is how the tests fake an entry recorded
// under other conditions.
void editManifest(const ConnectHome& h, const std::function<void(Json&)>& f) {
  std::string p = h.path(".zorvane/connect.json");
  Json m = Json::parse(readAll(p));
  f(m);
  writeAll(p, m.dump());
}

TEST(ConnectStatus, WhatMakesAToolOutOfDateAndTheRefreshMendsIt) {
  struct Case {
    const char* name;
    std::function<void(ConnectHome&)> spoil;
    bool rewrites;  // the refresh changes files (else only the manifest entry)
  };
  const Case cases[] = {
      {"another port", [](ConnectHome& h) { h.env.port = "9911"; }, true},
      {"another assets hash",
       [](ConnectHome& h) { writeAll(h.path(".zorvane/hooks/VERSION"), "0000\n"); }, true},
      {"another bash",
       [](ConnectHome& h) {
         // Only the recorded bash changes; the commands in the files still fit. The refresh
         // therefore corrects the manifest and reports no result, hence rewrites is false.
         editManifest(h, [](Json& m) { m["entries"]["codex|user"]["bash"] = "/opt/bash"; });
       },
       false},
  };
  for (const auto& c : cases) {
    ConnectHome h;
    ASSERT_EQ(connectOne("codex", "", "", false, false, h.env).Error, "") << c.name;
    EXPECT_EQ(statusOf("codex", "", h.env), "connected") << c.name;
    // The check before this line matters: without a proven "connected" the "to_update" after it
    // could have some other cause.
    c.spoil(h);
    EXPECT_EQ(statusOf("codex", "", h.env), "to_update") << c.name;
    auto refreshed = connectSelfUpdateEnv(nullptr, h.env);
    // An empty list is not a failed refresh here; the status check below shows that the entry was
    // corrected all the same.
    ASSERT_EQ(refreshed.size(), c.rewrites ? 1u : 0u) << c.name;
    if (c.rewrites) EXPECT_EQ(refreshed[0].Error, "") << c.name;
    EXPECT_EQ(statusOf("codex", "", h.env), "connected") << c.name;
    EXPECT_TRUE(connectSelfUpdateEnv(nullptr, h.env).empty()) << c.name;  // nothing more to do
  }
}

TEST(ConnectStatus, ScopesPiecesAndOverrides) {
  ConnectHome h;
  ASSERT_EQ(connectOne("claude-code", "", "", false, false, h.env).Error, "");
  // Codex has nothing of its own: the shared scripts never make it "to_update".
  auto st = connectStatus("", h.env);
  EXPECT_EQ(of(st, "codex").Status, "not_installed");
  // Pieces are copied into the record only for a chosen scope, so even the current scripts do not
  // show up here.
  EXPECT_TRUE(of(st, "codex").Pieces.empty());
  EXPECT_EQ(of(st, "claude-code").Scope, "user");
  EXPECT_EQ((of(st, "claude-code").Pieces),
            (std::map<std::string, bool>{
                {"hooks", true}, {"mcp", true}, {"scripts", true}, {"skills", true}}));

  // An out-of-date user scope and a current project scope: the project's.
  std::string root = h.makeRoot("proj");
  ASSERT_EQ(connectOne("codex", "user", "", false, false, h.env).Error, "");
  ASSERT_EQ(connectOne("codex", "project", root, false, false, h.env).Error, "");
  // Makes the user entry stale without touching its files, so the choice between the scopes rests
  // on the manifest comparison alone.
  editManifest(h, [](Json& m) { m["entries"]["codex|user"]["port"] = "1"; });
  // auto copies the record out of the temporary status; a reference would dangle after this
  // statement.
  auto p = of(connectStatus(root, h.env), "codex");
  EXPECT_EQ(p.Status, "connected");
  EXPECT_EQ(p.Scope, "project");
  // Without a root only the stale user scope is visible, so the same tool reads differently.
  EXPECT_EQ(of(connectStatus("", h.env), "codex").Status, "to_update");

  // Excluded by the project's override, whatever its files hold; "all" skips it.
  writeAll(root + "/.zorvane/settings.json", R"({"providers":{"remove":["codex"]}})");
  EXPECT_EQ(statusOf("codex", root, h.env), "excluded");
  auto picked = connectPick("all", root, false, h.env);
  ASSERT_TRUE(picked.isOk());
  EXPECT_EQ(std::count(picked->begin(), picked->end(), "codex"), 0);

  // Removal picks only connected or out-of-date tools; a connection also
  // those installed, used or seen.
  h.onPath.insert("gemini");
  // Lifts the exclusion again; otherwise codex would be missing from both lists below.
  writeAll(root + "/.zorvane/settings.json", "{}");
  EXPECT_EQ(*connectPick("", root, true, h.env),
            (std::vector<std::string>{"claude-code", "codex"}));
  // The spaces around the word are trimmed before it is compared with "all".
  EXPECT_EQ(*connectPick(" all ", root, false, h.env),
            (std::vector<std::string>{"claude-code", "codex", "gemini"}));
  EXPECT_EQ(*connectPick("OpenAI", root, false, h.env), (std::vector<std::string>{"codex"}));
  auto bad = connectPick("vim", root, false, h.env);
  ASSERT_FALSE(bad.isOk());
  EXPECT_EQ(bad.status().message(),
            "unknown provider \"vim\" (claude, codex, gemini, cursor, all)");
  EXPECT_FALSE(connectRun("vim", "", root, false, false, h.env).isOk());

  // A project entry whose folder is gone is passed over by the refresh and kept.
  writeAll(h.path(".zorvane/hooks/VERSION"), "0000\n");
  fs::remove_all(root);
  auto refreshed = connectSelfUpdateEnv(nullptr, h.env);
  for (const auto& r : refreshed)
    EXPECT_NE(r.Scope, "project");
  Json m = Json::parse(readAll(h.path(".zorvane/connect.json")));
  EXPECT_TRUE(m["entries"].contains("codex|project|" + root));
}

TEST(ConnectStatus, HooksInfoIsCachedListsPluginsAndReachesTheHooksStatus) {
  ConnectHome h;
  ASSERT_EQ(connectOne("codex", "", "", false, false, h.env).Error, "");
  connectHooksInfoUseEnv(h.env);
  // Builds are counted from here, because the counter may already have moved in the same process.
  int base = connectHooksInfoBuilds();
  std::map<std::string, agents::HookSeen> last;
  // Neither tool is connected in this home: "claude-code" is a known name and must appear as
  // "plugin", while "my-tool" is unknown and must be dropped. With codex that makes two entries.
  last["claude-code"] = {h.now, "pre", "s1", 3};
  last["my-tool"] = {h.now, "pre", "s2", 1};
  auto info = connectHooksInfo(last);
  EXPECT_EQ(info.size(), 2u);
  EXPECT_EQ(info["codex"].Status, "connected");
  EXPECT_TRUE(info["codex"].Connected);
  EXPECT_FALSE(info["codex"].LastHook);
  EXPECT_EQ(info["claude-code"].Status, "plugin");
  EXPECT_EQ(info["claude-code"].LastHook, h.now);
  // Falls within the 30 s of the first call, so the build count must not move.
  connectHooksInfo({});
  EXPECT_EQ(connectHooksInfoBuilds(), base + 1);
  connectHooksInfoReset();
  connectHooksInfo({});
  EXPECT_EQ(connectHooksInfoBuilds(), base + 2);

  // Clearing the callback first proves that the member checked below comes from
  // installConnectHooksInfo.
  agents::setHooksConnectInfo(nullptr);
  EXPECT_TRUE(agents::hooksStatusSnapshot(h.now).connect.is_null());
  installConnectHooksInfo();
  Json j = agents::hooksStatusJson(agents::hooksStatusSnapshot(h.now));
  ASSERT_TRUE(j.contains("connect")) << j.dump();
  EXPECT_EQ(j["connect"]["codex"]["status"], "connected");
  agents::setHooksConnectInfo(nullptr);
  // The environment names this test's home, so leaving it set would carry it into later users of
  // the cache.
  connectHooksInfoUseEnv(std::nullopt);
}

}  // namespace
}  // namespace zv::connect
