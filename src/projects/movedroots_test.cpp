// The moved-roots table and hook routing.
#include "projects/movedroots.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/settings.h"
#include "base/statedir.h"
#include "projects/registry.h"
#include "projects/testing/helpers.h"
#include "projects/timeline.h"

namespace zv::projects {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr auto kDay = 24h;

// Each test starts and ends with an empty project list and takes every time from one clock
// reading.
class MovedRootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Some tests write the table's file directly with writeFileAtomic, so its folder has to exist
    // before a test body runs.
    fs::create_directories(fs::path(stateFile(kMovedRootsFile)).parent_path());
    setProjects({});
  }
  void TearDown() override { setProjects({}); }
  // Replaces the whole list: the callback ignores the current projects it is given, so a second
  // call in a test does not add to the first.
  static void setProjects(std::vector<AppProject> list) {
    projectsUpdate([&](const std::vector<AppProject>&) { return list; });
  }
  std::string path(const std::string& rel) const { return env_.tmp().sub(rel); }

  testing::ProjectsEnv env_;
  // Read once per test object, so ages built from it stay exact: an alias dated now_ - 31 * kDay
  // is 31 days old in every call that gets now_, however slowly the test runs.
  SysTime now_ = nowTime();
};

// The optional result separates the root itself, an empty relative path, from a path outside the
// root, nullopt. A match has to end at a separator, so "/a/bc" is not in "/a/b". Backslashes count
// as separators and come back as slashes. An empty root or "." contains nothing here, while "/"
// contains "/x/y".
TEST_F(MovedRootsTest, PathUnder) {
  struct Case {
    std::string path, root;
    std::optional<std::string> rel;
  } cases[] = {
      {"/a/b/c/d.txt", "/a/b", "c/d.txt"},
      {"/a/b/", "/a/b", ""},
      {"/a/bc", "/a/b", std::nullopt},
      {"/A/b/c", "/a/b", std::nullopt},  // letter case counts
      {"/a/B/c", "/a/b", std::nullopt},
      {"\\a\\b\\c", "/a", "b/c"},
      {"/x/y", "/", "x/y"},
      {"/x", "", std::nullopt},
      {"/x", ".", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pathUnder(c.path, c.root), c.rel) << c.path << " in " << c.root;
}

// Two ages decide: 29 days since At is enough to live with no recorded use, 31 days is not, unless
// the alias was seen lately. A use 1 hour ago keeps the 31-day-old alias alive, one 3 hours ago
// does not. The cases bracket the two limits without fixing their exact values.
TEST_F(MovedRootsTest, AliasLife) {
  struct Case {
    SysTime at, seen;
    bool alive;
  } cases[] = {
      {now_ - 29 * kDay, SysTime{}, true},
      {now_ - 31 * kDay, SysTime{}, false},
      {now_ - 31 * kDay, now_ - 1h, true},
      {now_ - 31 * kDay, now_ - 3h, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(movedRootAlive(now_, MovedRoot{"p", "/a", "/b", c.at, c.seen}), c.alive);
}

TEST_F(MovedRootsTest, AddRules) {
  // Lists the aliases in table order, so the comparisons below check order as well as content.
  auto froms = [](const std::vector<MovedRoot>& t) {
    std::vector<std::string> out;
    for (const MovedRoot& a : t)
      out.push_back(a.From + ">" + a.To);
    return out;
  };
  // A to B, then back from B to A: only B to A is left.
  std::vector<MovedRoot> t;
  EXPECT_TRUE(movedroots_detail::addAlias(t, {"p", "/A", "/B", now_ - 2h, {}}));
  // The new alias leads to /A, so the older one that leads away from /A has to go. With both kept,
  // each folder would point to the other.
  EXPECT_TRUE(movedroots_detail::addAlias(t, {"p", "/B", "/A", now_ - 1h, {}}));
  EXPECT_EQ(froms(t), (std::vector<std::string>{"/B>/A"}));
  // A to B, then another project from A to C: only A to C.
  t.clear();
  EXPECT_TRUE(movedroots_detail::addAlias(t, {"p", "/A", "/B", now_ - 2h, {}}));
  // The old folder alone identifies an alias: /A>/C replaces /A>/B although the project ids
  // differ, because its time is one hour newer.
  EXPECT_TRUE(movedroots_detail::addAlias(t, {"q", "/A", "/C", now_ - 1h, {}}));
  EXPECT_EQ(froms(t), (std::vector<std::string>{"/A>/C"}));
  // An older alias (as recovered from a timeline) never replaces a newer one.
  EXPECT_FALSE(movedroots_detail::addAlias(t, {"p", "/A", "/B", now_ - 2h, {}}));
  // A tie keeps the existing entry: this alias has the same time, now_ - 1h, as the /A>/C already
  // in the table.
  EXPECT_FALSE(movedroots_detail::addAlias(t, {"p", "/A", "/B", now_ - 1h, {}}));
  EXPECT_EQ(froms(t), (std::vector<std::string>{"/A>/C"}));
  // Other folders are kept; "/a" is not "/A".
  EXPECT_TRUE(movedroots_detail::addAlias(t, {"r", "/a", "/D", now_, {}}));
  EXPECT_EQ(froms(t), (std::vector<std::string>{"/A>/C", "/a>/D"}));
}

TEST_F(MovedRootsTest, RecordedAliasRoutesTheOldFolder) {
  std::string a = path("a"), b = path("b");
  setProjects({{"p", "P", b, false}});
  // Recorded with a trailing slash on purpose; the table read back further down holds the folder
  // without it.
  movedRootRecord("p", a + "/", b, now_);
  movedRootRecord("p", b, b, now_);  // the same root: nothing
  movedRootRecord("p", " ", b, now_);
  // Three calls leave one alias: equal folders and a blank old folder add nothing.
  ASSERT_EQ(movedroots_detail::tableSnapshot().size(), 1u);

  EXPECT_EQ(movedRootTarget(a + "/src/main.c", now_), b + "/src/main.c");
  EXPECT_EQ(movedRootTarget(a, now_), b);
  // This path only shares its first letters with the old folder: "ax/y" is a sibling of "a", not
  // something inside it.
  EXPECT_EQ(movedRootTarget(a + "x/y", now_), std::nullopt);
  EXPECT_EQ(hookProjectOf(a + "/src", now_), b);
  EXPECT_EQ(hookProjectOf(b + "/src", now_), b);
  // A relative path names no folder by itself, so it gets the empty answer.
  EXPECT_EQ(hookProjectOf("src/rel", now_), "");
  // The lookups above stamped the alias with the time they were given. That stamp is what keeps an
  // old alias alive.
  EXPECT_EQ(movedroots_detail::tableSnapshot()[0].Seen, now_);
  EXPECT_EQ(movedRootsAliveTo(b, now_).size(), 1u);

  // The file holds the alias (saved with its last use).
  auto later = testing::laterRun(env_);
  std::vector<MovedRoot> back = movedroots_detail::tableSnapshot();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].From, a);
  EXPECT_EQ(back[0].To, b);
  EXPECT_EQ(back[0].At, now_);

  // An alias whose new folder is no project of that id is passed over.
  setProjects({{"other", "O", b, false}});
  // Folder b is still registered, but under the id "other", while the alias carries "p". Both the
  // folder and the id have to match.
  EXPECT_EQ(movedRootTarget(a + "/x", now_), std::nullopt);
  // A registered folder always wins over an alias.
  setProjects({{"p", "P", b, false}, {"q", "Q", a, false}});
  // The old folder now belongs to project q, so the alias gives no target and hookProjectOf
  // answers with the folder itself.
  EXPECT_EQ(movedRootTarget(a + "/x", now_), std::nullopt);
  EXPECT_EQ(hookProjectOf(a + "/x", now_), a);
}

TEST_F(MovedRootsTest, OldAliasesLiveOnlyWhileUsed) {
  std::string b = path("b"), c = path("c");
  setProjects({{"p", "P", b, false}, {"q", "Q", c, false}});
  // Both aliases are 31 days old, so only the last use tells them apart: 1 hour ago for "used", 3
  // hours ago for "idle".
  std::vector<MovedRoot> table{
      {"p", path("used"), b, now_ - 31 * kDay, now_ - 1h},
      {"q", path("idle"), c, now_ - 31 * kDay, now_ - 3h},
  };
  // Written before the first lookup of this test, so the lookups work on these two rows.
  ASSERT_TRUE(
      writeFileAtomic(stateFile(kMovedRootsFile), movedroots_detail::encodeTable(table), 0644)
          .isOk());
  EXPECT_EQ(movedRootTarget(path("used/x"), now_), b + "/x");
  EXPECT_EQ(movedRootTarget(path("idle/x"), now_), std::nullopt);
  // After the save, the next run's table has one row: the idle alias is removed, not merely passed
  // over by lookups.
  movedroots_detail::saveNow(now_);
  auto later = testing::laterRun(env_);
  std::vector<MovedRoot> kept = movedroots_detail::tableSnapshot();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].From, path("used"));
}

TEST_F(MovedRootsTest, FileFormat) {
  // The time has a fraction down to single nanoseconds, so the equality after decoding fails if
  // the text keeps fewer digits.
  SysTime at = fromUnixNano(1700000000123456789);
  std::string text = movedroots_detail::encodeTable({{"p", "/a", "/b", at, SysTime{}}});
  Json j = parseJSON(text).value();
  ASSERT_TRUE(j.is_array());
  // An alias that was not used yet has the zero SysTime. It is written as this year 1 text and has
  // to come back as the zero value, or the alias would seem to have been used.
  EXPECT_EQ(j[0]["seen"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j[0]["at"], formatRFC3339Nano(at));
  EXPECT_NE(text.find("\n  {\n    \"id\": \"p\""), std::string::npos);  // two blanks
  std::optional<std::vector<MovedRoot>> back = movedroots_detail::decodeTable(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at(0).At, at);
  EXPECT_EQ(back->at(0).Seen, SysTime{});
  // Valid JSON is not enough: an object in place of the array, or a row with an unreadable time,
  // makes the whole decode fail.
  EXPECT_FALSE(movedroots_detail::decodeTable("{}"));
  EXPECT_FALSE(movedroots_detail::decodeTable("[{\"at\":\"yesterday\"}]"));

  // A damaged file gives an empty table.
  ASSERT_TRUE(writeFileAtomic(stateFile(kMovedRootsFile), "[{", 0644).isOk());
  EXPECT_TRUE(movedroots_detail::tableSnapshot().empty());
}

TEST_F(MovedRootsTest, LostFileIsRebuiltFromTheTimeline) {
  std::string a = path("old"), b = path("new");
  fs::create_directories(b);
  setProjects({{"p", "P", b, false}});
  ASSERT_TRUE(sdbGet(b).isOk());
  Event ev;
  ev.Kind = "project";
  ev.Action = "moved";
  ev.ObjectID = "p";
  ev.Summary = "Project moved";
  // The two folders stand only in this diff, and ObjectID is the only field with the project id,
  // so rebuilding the alias needs both.
  ev.DiffJSON = encodeJSON(Json{{"From", a}, {"to", b}});
  emitEvent(b, ev);

  testing::LogCapture log;
  // No alias was recorded in this test, so the answer can only come from the event stored with the
  // new folder.
  EXPECT_EQ(movedRootTarget(a + "/x.py", now_), b + "/x.py");
  EXPECT_EQ(movedRootTarget(a + "/y.py", now_), b + "/y.py");
  int recovered = 0;
  for (const std::string& l : log.lines())
    recovered += l.find("moved-folder aliases recovered from the timeline: 1") != std::string::npos;
  // Two lookups but one log line: the second uses the recovered table and does not read the
  // timeline again.
  EXPECT_EQ(recovered, 1);
}

TEST_F(MovedRootsTest, FromDataDir) {
  // A data folder inside the project gives the project away as its parent, with no note needed.
  EXPECT_EQ(movedRootFromDataDir("/p/app/.zorvane", now_), "/p/app");
  EXPECT_EQ(movedRootFromDataDir("", now_), "");
  EXPECT_EQ(movedRootFromDataDir("/state/projects/abc", now_), "");
  movedRootNoteAbandoned("/p/first", now_ - 90s);
  movedRootNoteAbandoned("/p/second", now_ - 10s);
  movedRootNoteAbandoned("/p/third", now_ - 5s);
  // This data folder lies outside the project and does not name it, so the newest abandoned folder
  // is taken: /p/third, noted 5 seconds before.
  EXPECT_EQ(movedRootFromDataDir("/state/projects/abc", now_), "/p/third");
  // 58 seconds later the newest note is 63 seconds old and no longer counts; the other two are
  // older still.
  EXPECT_EQ(movedRootFromDataDir("/state/projects/abc", now_ + 58s), "");
}

TEST_F(MovedRootsTest, ToolPaths) {
  std::string input = R"({"file_path":"/x/a.py","path":"  ","notebook_path":"/n.ipynb",)"
                      R"("command":"cat /p/one.txt && grep -r foo '/p/two' x=/p/three (/p/four) )"
                      R"(a/b/rel http://host/x"})";
  // The path fields come first, then the command's words. The blank "path" is dropped, as are the
  // relative a/b/rel and the URL. Quotes, parentheses and the "x=" prefix are stripped from the
  // absolute paths.
  EXPECT_EQ(hookToolPaths(input), (std::vector<std::string>{"/x/a.py", "/n.ipynb", "/p/one.txt",
                                                            "/p/two", "/p/three", "/p/four"}));
  std::string many = "{\"command\":\"";
  for (int i = 0; i < 10; ++i)
    many += " /d/" + std::to_string(i);
  many += "\"}";
  // Ten paths go in, /d/0 to /d/9, and eight come out: the list is capped.
  EXPECT_EQ(hookToolPaths(many).size(), 8u);
  EXPECT_TRUE(hookToolPaths("[1]").empty());
  EXPECT_TRUE(hookToolPaths("").empty());
}

TEST_F(MovedRootsTest, HookRouting) {
  std::string app = path("app");
  setProjects({{"app", "App", app, false},
               {"inner", "Inner", app + "/inner", false},
               {"off", "Off", path("off"), true},
               {"git-bash", "G", "/c/src/tool", false}});
  // The longest containing root wins; disabled projects never.
  EXPECT_EQ(registeredProjectRoot(app + "/inner/x"), app + "/inner");
  EXPECT_EQ(registeredProjectRoot(app + "/x"), app);
  EXPECT_EQ(registeredProjectRoot(path("off/x")), "");

  SysTime n = now_;
  EXPECT_EQ(hookRouteRoot(app, "{}", n), app);
  // The first argument is in no project, so the file named in the tool input decides.
  EXPECT_EQ(hookRouteRoot("/elsewhere", "{\"tool_input\":{\"file_path\":\"" + app + "/m.c\"}}", n),
            app);
  EXPECT_EQ(hookRouteRoot("/elsewhere", "{\"cwd\":\"" + app + "/inner/src\"}", n), app + "/inner");
  // A Git Bash spelling is a real path on this platform.
  EXPECT_EQ(hookRouteRoot("", R"({"tool_input":{"command":"python /c/src/tool/x.py"}})", n),
            "/c/src/tool");
  EXPECT_EQ(msysToWindows("/c/src"), "/c/src");
  EXPECT_EQ(hookRouteRoot("/elsewhere", "not json", n), "");

  // The last resort: the MCP root resolution, for a registered folder only.
  setHookRootResolver([app](const std::string& root) {
    // A non-empty second member is a refusal: "refused" gives no route although its folder is
    // registered. The last answer carries no refusal but names an unregistered folder, and gives
    // no route either.
    if (root == "by-name") return ResolvedRoot{app, ""};
    if (root == "refused") return ResolvedRoot{app, "no"};
    return ResolvedRoot{"/not/registered", ""};
  });
  EXPECT_EQ(hookRouteRoot("by-name", "{}", n), app);
  EXPECT_EQ(hookRouteRoot("refused", "{}", n), "");
  EXPECT_EQ(hookRouteRoot("other", "{}", n), "");
}

TEST_F(MovedRootsTest, SessionHookRoute) {
  std::string a = path("was"), b = path("is");
  setProjects({{"p", "P", b, false}});
  movedRootRecord("p", a, b, now_);
  struct Case {
    std::string args;
    std::string skip;
    std::string root;  // the root of the answer's arguments ("" : unchanged text)
  } cases[] = {
      {"not json", "", ""},
      {R"({"root":5})", "", ""},
      {R"({"root":"  "})", "", ""},
      {R"({"root":"/nowhere","hook":{"cwd":"/nowhere"}})", "skip: not a registered project", ""},
      {"{\"root\":\"" + a + "\",\"hook\":{}}", "", b},
      {"{\"root\":\"/nowhere\",\"hook\":{\"cwd\":\"" + b + "/src\"}}", "", b},
      {"{\"root\":\"" + b + "\"}", "", ""},
  };
  // Arguments that cannot be read, or whose root is no text or blank, pass through without a skip.
  // An old folder is rewritten through its alias, and an unregistered root gives way to the hook's
  // cwd. A root that is already right leaves the text exactly as it came, with no new encoding.
  for (const Case& c : cases) {
    SessionHookRouting r = sessionHookRoute(c.args, now_);
    EXPECT_EQ(r.skip, c.skip) << c.args;
    if (c.root.empty()) {
      EXPECT_EQ(r.args, c.args);
    } else {
      EXPECT_EQ(parseJSON(r.args).value()["root"], c.root) << c.args;
    }
  }
}

}  // namespace
}  // namespace zv::projects
