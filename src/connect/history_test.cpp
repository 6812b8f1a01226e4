#include "connect/history.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "connect/assets.h"
#include "connect/status.h"
#include "connect/testing/connectenv.h"
#include "projects/registry.h"

namespace zv::connect {
namespace {

using testing::ConnectHome;
using testing::readAll;
using testing::writeAll;
namespace fs = std::filesystem;

std::vector<std::string> words(const std::vector<connectAction>& list) {
  std::vector<std::string> out;
  for (const auto& a : list)
    out.push_back(a.Action);
  return out;
}

TEST(ConnectHistory, RecordsWhatChangedOrFailed) {
  ConnectHome h;
  std::vector<std::string> logged;
  h.env.logf = [&](const std::string& l) { logged.push_back(l); };
  connectOneRec("codex", "", "", true, false, false, h.env, "");  // dry run
  EXPECT_TRUE(connectHistoryGet(h.env).empty());
  connectOneRec("codex", "", "", false, false, false, h.env, "");  // connected
  connectOneRec("codex", "", "", false, false, false, h.env, "");  // unchanged: nothing
  h.env.port = "9000";
  connectOneRec("codex", "", "", false, false, true, h.env, "");  // updated
  connectOneRec("codex", "", "", false, true, false, h.env, "");  // disconnected
  connectOneRec("codex", "", "", false, true, false, h.env, "");  // nothing left: nothing
  fs::remove_all(h.path(".codex"));
  writeAll(h.path(".codex"), "a file where the folder should be");
  connectOneRec("codex", "", "", false, false, false, h.env, "");  // failed
  auto list = connectHistoryGet(h.env);
  EXPECT_EQ(words(list),
            (std::vector<std::string>{"failed", "disconnected", "updated", "connected"}));
  EXPECT_TRUE(list[2].Auto);
  EXPECT_EQ(list[3].Pieces, "hooks, MCP");
  EXPECT_EQ(list[3].Version, "1.2.3");
  EXPECT_FALSE(list[3].Files.empty());
  EXPECT_NE(list[0].Error.find(h.path(".codex/config.toml")), std::string::npos) << list[0].Error;
  EXPECT_EQ(list[0].Fix, connectFixFor("codex", list[0].Error));
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[0].rfind("connect: Codex connected (hooks, MCP) v1.2.3 [by hand]; ", 0), 0u)
      << logged[0];
  EXPECT_EQ(logged[1].rfind("connect: Codex updated to v1.2.3 [automatic]; ", 0), 0u) << logged[1];
  EXPECT_EQ(logged[3].rfind("connect: connection of Codex failed: ", 0), 0u) << logged[3];

  // The file: private, indented, escaped, oldest first, at most 50 records.
  std::string text = readAll(connectHistoryPath(h.env));
  EXPECT_EQ(testing::modeOf(connectHistoryPath(h.env)), 0600u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('<'), std::string::npos);
  for (int i = 0; i < 51; ++i) {
    connectAction a;
    a.Action = "connected";
    a.Label = "n" + std::to_string(i);
    ASSERT_TRUE(connectHistoryAdd(h.env, a).isOk());
  }
  auto all = connectHistoryLoad(h.env);
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all.front().Label, "n1");
  EXPECT_EQ(all.back().Label, "n50");
}

TEST(ConnectHistory, FixesVersionsAndFilter) {
  struct Fix {
    const char* error;
    const char* want;
  } fixes[] = {
      {"open x: Access is DENIED",
       "Close the AI tool, make the file named in the reason writable, then run `zorvane connect "
       "codex`."},
      {"backup of /x: no space",
       "Free some space under ~/.zorvane/backups (or fix its permissions), "
       "then run `zorvane connect codex`."},
      {"/x/settings.json: JSON parse error at 3",
       "Fix the syntax of the file named in the reason (Zorvane never overwrites a file it cannot "
       "read), then run `zorvane connect codex`."},
      {"no home folder", "Start Zorvane as your own user, then run `zorvane connect codex`."},
      {"something else",
       "Run `zorvane connect codex --dry-run` to see the step that fails, fix the "
       "file named in the reason, then run `zorvane connect codex`."},
  };
  for (const auto& f : fixes)
    EXPECT_EQ(connectFixFor("codex", f.error), f.want) << f.error;

  ConnectHome h;
  struct Version {
    const char* in;
    std::string want;
  } versions[] = {{" v2.0.1 ", "2.0.1"}, {"vv1", "v1"}, {"", connectAssetsHash()}};
  for (const auto& v : versions) {
    h.env.version = v.in;
    EXPECT_EQ(connectVersionOf(h.env), v.want) << v.in;
  }

  std::string a = h.makeRoot("a"), b = h.makeRoot("b");
  for (const auto& [root, label] :
       std::vector<std::pair<std::string, std::string>>{{"", "user"}, {a, "in a"}, {b, "in b"}}) {
    connectAction x;
    x.Action = "connected";
    x.Label = label;
    x.Root = root;
    ASSERT_TRUE(connectHistoryAdd(h.env, x).isOk());
  }
  std::vector<std::string> labels;
  for (const auto& x : connectHistoryFor(a + "/", h.env))
    labels.push_back(x.Label);
  EXPECT_EQ(labels, (std::vector<std::string>{"in a", "user"}));
  EXPECT_EQ(connectHistoryFor("", h.env).size(), 3u);
}

TEST(ConnectHistory, TimelineEventsGoToTheProjectsConcerned) {
  ConnectHome h;
  std::string p1 = h.makeRoot("p1"), p2 = h.makeRoot("p2"), p3 = h.makeRoot("p3");
  std::vector<AppProject> projects = {{"1", "one", p1}, {"2", "two", p2}, {"3", "three", p3}};
  h.env.projects = [&] { return projects; };
  h.env.emit = connectEmitDaemon;
  auto events = [](const std::string& root) {
    auto sdb = projects::sdbRegistryGet(root);
    EXPECT_TRUE(sdb.isOk());
    projects::EventFilter f;
    f.Kind = "connect";
    return projects::listEvents(*sdb, f);
  };

  // Used in two of three projects: one event in each of the two.
  writeAll(p1 + "/AGENTS.md", "x");
  writeAll(p3 + "/AGENTS.md", "x");
  connectOneRec("codex", "", "", false, false, false, h.env, "");
  EXPECT_EQ(events(p1).size(), 1u);
  EXPECT_EQ(events(p2).size(), 0u);
  ASSERT_EQ(events(p3).size(), 1u);
  auto ev = events(p3)[0];
  EXPECT_EQ(ev.Agent, "zorvane");
  EXPECT_EQ(ev.Action, "connected");
  EXPECT_EQ(ev.ObjectID, "codex");
  EXPECT_EQ(ev.Summary, "Provider Codex connected (hooks, MCP) \xC2\xB7 v1.2.3");
  Json d = Json::parse(ev.DiffJSON);
  EXPECT_EQ(d["by"], "manual");
  EXPECT_EQ(d["provider"], "Codex");
  EXPECT_FALSE(d.contains("where"));
  EXPECT_EQ(connectHistoryGet(h.env)[0].Projects, (std::vector<std::string>{"one", "three"}));

  // Used nowhere: one event "this computer", in the here root's project.
  connectOneRec("cursor", "", "", false, false, false, h.env, p2);
  ASSERT_EQ(events(p2).size(), 1u);
  EXPECT_EQ(Json::parse(events(p2)[0].DiffJSON)["where"], "this computer");
  // ... else in the first project.
  connectOneRec("gemini", "", "", false, false, false, h.env, "");
  EXPECT_EQ(events(p1).size(), 2u);

  // A project-scope action only in its own project; an excluded project gets nothing.
  connectOneRec("codex", "project", p2, false, false, false, h.env, p2);
  EXPECT_EQ(events(p2).size(), 2u);
  EXPECT_EQ(events(p1).size(), 2u);
  writeAll(p3 + "/.zorvane/settings.json", R"({"providers":{"remove":["codex"]}})");
  h.now += std::chrono::minutes(1);  // the newest event
  connectOneRec("codex", "", "", false, true, false, h.env, "");
  EXPECT_EQ(events(p1).size(), 3u);
  EXPECT_EQ(events(p3).size(), 1u);
  EXPECT_EQ(events(p1)[0].Summary, "Provider Codex disconnected");
}

}  // namespace
}  // namespace zv::connect
