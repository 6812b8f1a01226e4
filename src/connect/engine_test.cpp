#include "connect/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "connect/assets.h"
#include "connect/testing/connectenv.h"

namespace zv::connect {
namespace {

using testing::ConnectHome;
using testing::modeOf;
using testing::readAll;
using testing::snapshot;
using testing::writeAll;
namespace fs = std::filesystem;

const fs::path kGolden = fs::path(ZV_SOURCE_DIR) / "src/connect/testing/golden";

// The golden file with @HOME@ for the home folder; ZV_UPDATE_GOLDEN=1
// rewrites it from got (review the diff).
std::string golden(const std::string& name, const std::string& home, const std::string& got) {
  if (std::getenv("ZV_UPDATE_GOLDEN")) {
    std::string g = got;
    for (size_t at; (at = g.find(home)) != std::string::npos;)
      g.replace(at, home.size(), "@HOME@");
    writeAll((kGolden / name).string(), g);
  }
  std::string g = readAll((kGolden / name).string());
  for (size_t at; (at = g.find("@HOME@")) != std::string::npos;)
    g.replace(at, 6, home);
  return g;
}

std::vector<std::string> actions(const connectResult& r) {
  std::vector<std::string> out;
  for (const auto& s : r.Steps)
    out.push_back(s.Action);
  return out;
}

Json parsed(const std::string& path) {
  return Json::parse(readAll(path), nullptr, false);
}

TEST(ConnectEngine, ClaudeInAnEmptyHomeWritesEveryPieceAndTheManifest) {
  ConnectHome h;
  auto r = connectOne("claude-code", "", "", false, false, h.env);
  ASSERT_EQ(r.Error, "");
  EXPECT_TRUE(r.Changed);
  EXPECT_EQ(r.Scope, "user");
  EXPECT_TRUE(r.Backups.empty());  // nothing existed

  std::string mcp = readAll(h.path(".claude.json"));
  EXPECT_EQ(mcp, golden("engine-claude.json.want", h.home(), mcp));
  std::string hooks = readAll(h.path(".claude/settings.json"));
  EXPECT_EQ(hooks, golden("engine-claude-settings.json.want", h.home(), hooks));

  // Every script byte for byte, executable.
  auto scripts = connectAssetList("scripts");
  ASSERT_FALSE(scripts.empty());
  for (const auto& name : scripts) {
    std::string dst = h.path(".zorvane/hooks/" + name);
    EXPECT_EQ(readAll(dst), *connectAssetRead(name)) << name;
    EXPECT_EQ(modeOf(dst), 0755u) << name;
  }
  EXPECT_EQ(readAll(h.path(".zorvane/hooks/VERSION")),
            connectAssetsHash() +
                "\n1.2.3\nwritten by `zorvane connect`; refreshed at every "
                "Zorvane start. Do not edit: the next update overwrites it.\n");

  // Each skill is its asset with only the name line changed, and carries the marker.
  auto dirs = connectSkillDirs();
  EXPECT_EQ(dirs.size(), 5u);
  for (const auto& dir : dirs) {
    std::string name = connectSkillName(dir);
    std::string got = readAll(h.path(".claude/skills/" + name + "/SKILL.md"));
    std::string want = *connectAssetRead("skills/" + dir + "/SKILL.md");
    std::string wantLine = "name: " + name + "\n";
    auto at = want.find("\nname:");
    ASSERT_NE(at, std::string::npos) << dir;
    auto end = want.find('\n', at + 1);
    want.replace(at + 1, end - at, wantLine);
    EXPECT_EQ(got, want) << dir;
    EXPECT_EQ(readAll(h.path(".claude/skills/" + name + "/.zorvane-connect")),
              connectAssetsHash() + "\n");
  }

  // The manifest: private, indented, one entry with both files as created.
  std::string manPath = h.path(".zorvane/connect.json");
  EXPECT_EQ(modeOf(manPath), 0600u);
  std::string text = readAll(manPath);
  EXPECT_EQ(text.back(), '\n');
  Json m = Json::parse(text);
  EXPECT_EQ(m["format"], 1);
  const Json& e = m["entries"]["claude-code|user"];
  EXPECT_EQ(e["assets"], connectAssetsHash());
  EXPECT_EQ(e["port"], "8766");
  EXPECT_EQ(e["bash"], "bash");
  EXPECT_EQ(e["app_version"], "1.2.3");
  ASSERT_EQ(e["files"].size(), 2u);
  for (const auto& f : e["files"]) {
    EXPECT_FALSE(f["existed"].get<bool>());
    EXPECT_EQ(f["sha"], connectSHA(readAll(f["path"].get<std::string>())));
  }
  EXPECT_EQ(e["skills"].size(), 5u);
}

TEST(ConnectEngine, SecondRunOnlyRenewsTheManifestAndDryRunTouchesNothing) {
  ConnectHome h;
  writeAll(h.path(".claude.json"), "{\n  \"theme\": \"dark\"\n}\n");
  auto first = connectOne("claude-code", "user", "", false, false, h.env);
  ASSERT_EQ(first.Error, "");
  ASSERT_EQ(first.Backups.size(), 1u);  // the file that existed
  EXPECT_EQ(readAll(first.Backups[0]), "{\n  \"theme\": \"dark\"\n}\n");
  EXPECT_EQ(modeOf(first.Backups[0]), 0600u);
  EXPECT_EQ(modeOf(fs::path(first.Backups[0]).parent_path().string()), 0700u);
  std::string flat = h.path(".claude.json").substr(1);
  std::replace(flat.begin(), flat.end(), '/', '_');
  EXPECT_TRUE(first.Backups[0].ends_with("/claude-code/" + flat)) << first.Backups[0];

  auto before = snapshot(h.home());
  h.now += std::chrono::hours(1);
  auto again = connectOne("claude-code", "user", "", false, false, h.env);
  EXPECT_EQ(again.Error, "");
  EXPECT_FALSE(again.Changed);
  for (const auto& a : actions(again))
    EXPECT_EQ(a, "unchanged");
  auto after = snapshot(h.home());
  for (const char* renewed : {".zorvane/connect.json", ".zorvane"}) {
    after.erase(renewed);
    before.erase(renewed);
  }
  EXPECT_EQ(after, before);
  Json m = parsed(h.path(".zorvane/connect.json"));
  EXPECT_EQ(m["entries"]["claude-code|user"]["at"], formatRFC3339Nano(h.now));

  // A dry run of every tool and a dry removal leave the tree as it was.
  before = snapshot(h.home());
  for (const auto& p : connectProviders()) {
    auto d = connectOne(p, "", "", true, false, h.env);
    EXPECT_TRUE(d.DryRun);
    EXPECT_EQ(d.Error, "") << p;
  }
  auto dryRemove = connectOne("claude-code", "", "", true, true, h.env);
  EXPECT_TRUE(dryRemove.Changed);
  EXPECT_EQ(dryRemove.Steps.back().Action, "remove");  // the hooks folder would go
  EXPECT_EQ(snapshot(h.home()), before);
}

TEST(ConnectEngine, RemovalRestoresDeletesOrStripsAsTheFileWasLeft) {
  ConnectHome h;
  const std::string original = "{\"theme\":\"dark\",\"mcpServers\":{\"mine\":{\"command\":\"x\"}}}";
  writeAll(h.path(".claude.json"), original);
  ASSERT_EQ(connectOne("claude-code", "", "", false, false, h.env).Error, "");
  ASSERT_EQ(connectOne("codex", "", "", false, false, h.env).Error, "");

  // Removing one of two keeps the scripts and the manifest.
  auto rc = connectOne("codex", "", "", false, true, h.env);
  EXPECT_EQ(rc.Error, "");
  EXPECT_TRUE(fs::exists(h.path(".zorvane/hooks/VERSION")));
  EXPECT_TRUE(fs::exists(h.path(".zorvane/connect.json")));
  EXPECT_FALSE(fs::exists(h.path(".codex/config.toml")));  // created by us: deleted

  // The untouched pre-existing file comes back byte for byte; the created
  // hooks file and the marked skills go, then the hooks folder and manifest.
  auto r = connectOne("claude-code", "", "", false, true, h.env);
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(actions(r)[0], "restore");
  EXPECT_EQ(actions(r)[1], "remove");
  EXPECT_EQ(readAll(h.path(".claude.json")), original);
  EXPECT_FALSE(fs::exists(h.path(".claude/settings.json")));
  EXPECT_FALSE(fs::exists(h.path(".claude/skills/zorvane-memory")));
  EXPECT_FALSE(fs::exists(h.path(".zorvane/hooks")));
  EXPECT_FALSE(fs::exists(h.path(".zorvane/connect.json")));
  EXPECT_TRUE(fs::exists(h.path(".zorvane/backups")));  // never pruned
}

TEST(ConnectEngine, RemovalAfterAUserEditBacksItUpAndStripsOnlyOurEntries) {
  ConnectHome h;
  writeAll(h.path(".claude.json"), "{\"theme\":\"dark\"}");
  ASSERT_EQ(connectOne("claude-code", "", "", false, false, h.env).Error, "");
  Json doc = parsed(h.path(".claude.json"));
  doc["editor"] = "vim";
  std::string edited = doc.dump();
  writeAll(h.path(".claude.json"), edited);
  h.now += std::chrono::seconds(5);  // a new backup folder
  auto r = connectOne("claude-code", "", "", false, true, h.env);
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(actions(r)[0], "remove");
  ASSERT_EQ(r.Backups.size(), 1u);
  EXPECT_EQ(readAll(r.Backups[0]), edited);
  Json left = parsed(h.path(".claude.json"));
  EXPECT_EQ(left["editor"], "vim");
  EXPECT_EQ(left["theme"], "dark");
  EXPECT_FALSE(left.contains("mcpServers") && left["mcpServers"].contains("zorvane"));
}

TEST(ConnectEngine, GeminiSharedFileIsBackedUpAndRestoredOnce) {
  ConnectHome h;
  const std::string original = "{\"general\":{\"vimMode\":true}}\n";
  writeAll(h.path(".gemini/settings.json"), original);
  auto c = connectOne("gemini", "", "", false, false, h.env);
  ASSERT_EQ(c.Error, "");
  EXPECT_EQ(c.Backups.size(), 1u);
  Json m = parsed(h.path(".zorvane/connect.json"));
  const Json& files = m["entries"]["gemini|user"]["files"];
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]["path"], files[1]["path"]);
  EXPECT_EQ(files[0]["backup"], files[1]["backup"]);
  EXPECT_TRUE(files[1]["existed"].get<bool>());
  auto r = connectOne("gemini", "", "", false, true, h.env);
  EXPECT_EQ(r.Error, "");
  int restores = 0;
  for (const auto& s : r.Steps)
    restores += s.Action == "restore";
  EXPECT_EQ(restores, 1);
  EXPECT_EQ(r.Steps.size(), 2u);  // the restore and the hooks folder
  EXPECT_EQ(readAll(h.path(".gemini/settings.json")), original);
}

TEST(ConnectEngine, ForeignSkillFolderAndUnreadableFilesAreLeftAlone) {
  ConnectHome h;
  writeAll(h.path(".claude/skills/zorvane-memory/SKILL.md"), "mine");
  writeAll(h.path(".cursor/mcp.json"), "{ not json");
  auto r = connectOne("claude-code", "", "", false, false, h.env);
  EXPECT_EQ(r.Error, "");
  bool skipped = false;
  for (const auto& s : r.Steps)
    if (s.File == h.path(".claude/skills/zorvane-memory")) skipped = s.Action == "skip";
  EXPECT_TRUE(skipped);
  EXPECT_NE(std::find(r.Notes.begin(), r.Notes.end(),
                      "skill folder " + h.path(".claude/skills/zorvane-memory") +
                          " exists and is not Zorvane's: left as it is"),
            r.Notes.end());
  EXPECT_EQ(readAll(h.path(".claude/skills/zorvane-memory/SKILL.md")), "mine");
  connectOne("claude-code", "", "", false, true, h.env);
  EXPECT_EQ(readAll(h.path(".claude/skills/zorvane-memory/SKILL.md")), "mine");

  // A file that does not parse is never overwritten; Cursor gets no scripts.
  auto cur = connectOne("cursor", "", "", false, false, h.env);
  EXPECT_EQ(cur.Error, "");
  ASSERT_EQ(cur.Steps.size(), 1u);
  EXPECT_EQ(cur.Steps[0].Action, "skip");
  EXPECT_FALSE(cur.Notes.empty());
  EXPECT_EQ(readAll(h.path(".cursor/mcp.json")), "{ not json");
}

TEST(ConnectEngine, FailuresStopTheRunAndNameTheFile) {
  ConnectHome h;
  struct Case {
    const char* name;
    std::string scope, root;
    std::function<void()> prepare;
    std::string wantError;  // prefix
  };
  std::string gone = h.home() + "/no-such-folder";
  const Case cases[] = {
      {"project scope without a folder", "project", gone, [] {},
       "project scope needs an existing project folder (--project <root>)"},
      // A file where the hooks file's folder should be: its write fails.
      {"write failure", "user", "", [&] { writeAll(h.path(".claude"), "x"); },
       h.path(".claude/settings.json") + ": "},
  };
  for (const auto& c : cases) {
    c.prepare();
    auto r = connectOne("claude-code", c.scope, c.root, false, false, h.env);
    EXPECT_EQ(r.Error.rfind(c.wantError, 0), 0u) << c.name << ": " << r.Error;
    EXPECT_FALSE(fs::exists(h.path(".zorvane/connect.json"))) << c.name;
  }
  // The MCP file written before the failure stays: nothing is rolled back.
  EXPECT_TRUE(fs::exists(h.path(".claude.json")));
  connectEnv noHome = h.env;
  noHome.home.clear();
  EXPECT_EQ(connectOne("codex", "", "", false, false, noHome).Error, "no home folder");
}

TEST(ConnectEngine, WriterKeepsModesAndReplacesLinksNotTargets) {
  ConnectHome h;
  std::string target = h.path("real.json");
  writeAll(target, "old");
  ::chmod(target.c_str(), 0640);
  ASSERT_TRUE(connectWriteFile(target, "new", 0644).isOk());
  EXPECT_EQ(readAll(target), "new");
  EXPECT_EQ(modeOf(target), 0640u);
  std::string link = h.path("link.json");
  fs::create_symlink(target, link);
  ASSERT_TRUE(connectWriteFile(link, "through", 0644).isOk());
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(readAll(target), "new");
  EXPECT_EQ(readAll(link), "through");
  // No temporary file is left beside it.
  for (const auto& e : fs::directory_iterator(h.home()))
    EXPECT_EQ(e.path().filename().string().find(".zorvane-"), std::string::npos);

  struct Body {
    const char* in;
    const char* want;
  } bodies[] = {
      {"---\nname: memory\nx: y\n---\nname: body\n",
       "---\nname: zorvane-memory\nx: y\n---\nname: body\n"},
      {"no front matter\nname: x", "no front matter\nname: x"},
      {"---\nx: y\n---\nname: late\n", "---\nx: y\n---\nname: late\n"},
  };
  for (const auto& b : bodies)
    EXPECT_EQ(connectSkillBody(b.in, "zorvane-memory"), b.want) << b.in;
  EXPECT_EQ(connectSkillName("zorvane-setup"), "zorvane-setup");
  EXPECT_EQ(connectSkillName("memory"), "zorvane-memory");
  EXPECT_EQ(connectBackupPath("20261015-143005", "claude-code", "/home/me/.claude.json", h.env),
            h.path(".zorvane/backups/20261015-143005/claude-code/home_me_.claude.json"));
}

}  // namespace
}  // namespace zv::connect
