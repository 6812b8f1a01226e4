/*
 * Exercises the folder map, the lookup by folder, moves and registration, and also the slugs,
 * back-off and refusals of automatic mapping and the share modes. Apart from the slug table, the
 * tests build a TeamEnv; most then feed it teams through setTeamsFromMine and read the outcome
 * from the lookups, the project list, the files on disk and the captured log. Where registration
 * or mapping is checked, env.idle() is expected to hold first. The back-off test moves the
 * environment's clock instead of waiting.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "base/settings.h"
#include "base/statedir.h"
#include "base/text.h"
#include "platform/process.h"
#include "platform/testing/require.h"
#include "projects/closestores.h"
#include "projects/datadir.h"
#include "projects/testing/helpers.h"
#include "teamrt/state.h"
#include "teamrt/testing/env.h"

namespace zv::teamrt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::project;
using testing::TeamEnv;
using testing::teamOf;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string readFileText(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Appends to the list in memory without saving it. The id doubles as the name, so a slug made from
// either comes out the same.
void registerLocal(const std::string& id, const std::string& path, bool disabled = false) {
  projectsUpdate([&](const std::vector<AppProject>& cur) {
    std::vector<AppProject> next = cur;
    next.push_back({id, id, path, disabled});
    return next;
  });
}

TEST(TeamFolders, ProjectForRoot) {
  TeamEnv env;
  const std::string a = env.makeRoot("a");
  const std::string b = env.makeRoot("b");
  // The subfolder really exists, so its empty result below comes from the matching rule: a
  // parent's project does not cover it.
  fs::create_directories(a + "/sub");
  const std::string link = env.projects().tmp().path() + "/link";
  fs::create_directory_symlink(a, link);
  // Two teams with one folder: the first by name wins.
  setTeamsFromMine({teamOf("t2", "Zed", "member", {project("pz", a)}),
                    teamOf("t1", "Ann", "member", {project("pa", a), project("pm")})},
                   {});
  // A project known only by the folder map.
  {
    // The map is written directly, so the test takes the exclusive lock itself. The block ends
    // before the lookups, which lock the same mutex and would otherwise block on this thread.
    std::unique_lock lk(projects::teamStateLock().mu);
    teamStateLocked().paths["pm"] = b;
  }
  struct Case {
    std::string folder;
    std::string project;  // "" → none
  } cases[] = {
      {a, "pa"},        {a + "/", "pa"}, {link, "pa"},  // through a link
      {a + "/sub", ""}, {b, ""},                        // the map alone is not consulted
      {"", ""},
  };
  for (const Case& c : cases) {
    std::optional<TeamProjectRef> ref = teamProjectForRoot(c.folder);
    EXPECT_EQ(ref ? ref->teamProjectID : "", c.project) << c.folder;
  }
  // Letter case counts on this path rule.
  std::string upper = a;
  upper.back() = 'A';
  EXPECT_FALSE(teamProjectForRoot(upper));
  // pm has no folder of its own, so this answer comes from the map, although the lookup by folder
  // found nothing for b.
  EXPECT_EQ(teamProjectRootsFor("t1").at("pm"), b);
  EXPECT_EQ(teamProjectPath("pm"), b);
}

TEST(TeamFolders, MapSurvivesARestart) {
  TeamEnv env;
  const std::string a = env.makeRoot("a");
  // The IDs go in as zz, then aa, so the sorted keys checked below cannot be left over from the
  // input order. The folder of aa is not created; its entry is saved all the same.
  setTeamsFromMine({teamOf("t1", "One", "member", {project("zz", a), project("aa", a + "2")})}, {});
  const std::string file = stateFile(teamPathsFileName());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = readFileText(file);
  EXPECT_LT(text.find("\"aa\""), text.find("\"zz\""));  // keys sorted
  // python3's json reads it back.
  platform::ProcessSpec ps;
  ps.argv = {"python3", "-c", "import json,sys; d=json.load(open(sys.argv[1])); print(d['zz'])",
             file};
  ps.timeout = 60s;
  auto r = platform::runProcess(ps);
  ASSERT_TRUE(r.isOk()) << r.message();
  EXPECT_EQ(std::string(trimSpace(r->out)), a);
  {
    projects::testing::OwnServices later;  // a restart: empty state
    // Empty before the load, which proves that the next answer comes from the file and not from
    // memory left over.
    EXPECT_EQ(teamProjectPath("zz"), "");
    loadTeamPaths();
    EXPECT_EQ(teamProjectPath("zz"), a);
    // A team list without folders gets them from the map.
    setTeamsFromMine({teamOf("t1", "One", "member", {project("zz")})}, {});
    EXPECT_EQ(teamByID("t1")->projects[0].pathLocal, a);
    EXPECT_TRUE(env.idle());
  }
}

TEST(TeamFolders, MalformedMapIsSetAside) {
  // Each text fails in loadTeamPaths at its own point: null and the array parse but are no
  // objects, {"p": 3} is an object with a value that is no string, and {nope does not parse.
  for (const char* content : {"null", "[\"a\"]", "{\"p\": 3}", "{nope"}) {
    TeamEnv env;
    projects::testing::LogCapture log;
    const std::string file = stateFile(teamPathsFileName());
    ASSERT_TRUE(writeFileAtomic(file, content, 0600).isOk());
    loadTeamPaths();
    EXPECT_TRUE(knownTeams().empty());
    // The set-aside copy keeps the content unchanged, and the original name is free again for the
    // next save.
    EXPECT_EQ(readFileText(file + ".corrupt"), content) << content;
    EXPECT_FALSE(fileExists(file));
    EXPECT_TRUE(
        log.contains("team folders: zorvane.teampaths is not a JSON object of folders — "
                     "set aside as zorvane.teampaths.corrupt"))
        << content;
  }
  // A missing file is silent.
  TeamEnv env;
  projects::testing::LogCapture log;
  loadTeamPaths();
  EXPECT_FALSE(log.contains("team folders"));
}

TEST(TeamFolders, SharedProjectsRegistered) {
  TeamEnv env;
  projects::testing::LogCapture log;
  const std::string a = env.makeRoot("a");
  const std::string b = env.makeRoot("b");
  // b has a settings file before it is registered, so the defaults must be written for a only.
  ASSERT_TRUE(updateSettingsFields(b, Json{{"verify_command", "make"}}).isOk());
  const std::string missing = env.projects().tmp().path() + "/missing";
  setTeamsFromMine(
      {teamOf("t1", "One", "member", {project("pa", a), project("pb", b), project("px", missing)})},
      {});
  EXPECT_TRUE(env.idle());
  std::vector<AppProject> list = projectsSnapshot();
  // Three projects go in and two are registered: px points at a folder that was never created.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "pa");
  EXPECT_EQ(list[0].Path, a);
  EXPECT_FALSE(list[0].Disabled);
  EXPECT_TRUE(log.contains("2 shared team project(s) registered on this machine"));
  // Default settings only where none were.
  Json sa = Json::parse(readFileText(settingsPath(a)));
  EXPECT_EQ(sa["include"], Json::array({"*"}));
  EXPECT_EQ(sa["exclude"].size(), defaultExcludes().size());
  Json sb = Json::parse(readFileText(settingsPath(b)));
  EXPECT_EQ(sb["verify_command"], "make");
  // The file of b was neither replaced by the defaults nor merged with them.
  EXPECT_FALSE(sb.contains("include"));
  EXPECT_TRUE(isTeamSharedProjectID("pa"));
  EXPECT_FALSE(isTeamSharedProjectID("nope"));
  EXPECT_FALSE(isTeamSharedProjectID(""));
  // Registering again adds nothing.
  ensureSharedProjectsRegistered();
  EXPECT_EQ(projectsSnapshot().size(), 2u);
  std::vector<SharedProjectRow> rows = sharedProjectRows();
  // px still gets a row, so there are three rows against two registered projects.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0].registered);
  EXPECT_FALSE(rows[2].registered);  // the missing folder
}

TEST(TeamFolders, MoveAProject) {
  TeamEnv env;
  env.projects().services().lateReleaseDelay = std::chrono::milliseconds(10);
  projects::testing::LogCapture log;
  const std::string o = env.makeRoot("old");
  const std::string f = env.makeRoot("new");
  setTeamsFromMine({teamOf("t1", "One", "member", {project("P", o)})}, {});
  EXPECT_TRUE(env.idle());
  ASSERT_EQ(projectsSnapshot().size(), 1u);
  // The same folder by another spelling closes and moves nothing.
  setTeamProjectPath("P", o + "/");
  EXPECT_FALSE(log.contains("team project P moved"));
  setTeamProjectPath("P", f);
  EXPECT_TRUE(env.idle());
  EXPECT_TRUE(log.contains("team project P moved: " + o + "/ → " + f));
  std::vector<AppProject> list = projectsSnapshot();
  // Still one entry: the move removed P at the old folder, and the registration at its end
  // appended P at the new one.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, "P");
  EXPECT_EQ(list[0].Path, f);
  EXPECT_EQ(teamProjectForRoot(f)->teamProjectID, "P");
  EXPECT_FALSE(teamProjectForRoot(o));
}

// The table fixes these rules: letters become lower case, underscores stay, a run of other
// characters becomes one dash, nothing left gives "team", and the length ends at 48. In the é case
// two bytes and a space shrink to a single dash.
TEST(TeamMapping, Slug) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"My Project.v2", "my-project-v2"},
      {"__A__", "__a__"},
      {"...", "team"},
      {"web app", "web-app"},
      {"Web-App", "web-app"},
      {"a -- b", "a-b"},
      {"caf\xC3\xA9 bar", "caf-bar"},
      {std::string(60, 'x'), std::string(48, 'x')},
  };
  for (const Case& c : cases)
    EXPECT_EQ(teamProjectSlug(c.in), c.out) << c.in;
}

TEST(TeamMapping, BackOff) {
  TeamEnv env;
  EXPECT_FALSE(teamAutoMapBlocked("p"));
  // Each failure doubles the wait from 30 seconds up to a cap: after 480 comes 900, not 960, and
  // it stays there. The block holds one second before the end and is gone at the end.
  for (int wait : {30, 60, 120, 240, 480, 900, 900}) {
    noteTeamAutoMapResult("p", false);
    env.advance(std::chrono::seconds(wait - 1));
    EXPECT_TRUE(teamAutoMapBlocked("p")) << wait;
    env.advance(1s);
    EXPECT_FALSE(teamAutoMapBlocked("p")) << wait;
  }
  noteTeamAutoMapResult("p", true);
  // Far past the 900 second cap, so a success blocks further attempts without running out like a
  // failure.
  env.advance(10000s);
  EXPECT_TRUE(teamAutoMapBlocked("p"));
}

TEST(TeamMapping, RefusalsAndPending) {
  TeamEnv env;
  projects::testing::LogCapture log;
  const std::string w1 = env.makeRoot("w1");
  const std::string w2 = env.makeRoot("w2");
  const std::string m = env.makeRoot("m");
  const std::string d = env.makeRoot("d");
  // Both names give the slug "web-app", so neither folder can be chosen for that team project.
  registerLocal("web app", w1);
  registerLocal("Web-App", w2);
  registerLocal("mapped", m);
  // Disabled, and therefore no candidate: the team project "off" stays without a folder although
  // the names match.
  registerLocal("off", d, true);
  setTeamsFromMine(
      {teamOf("t1", "One", "member",
              {project("web-app"), project("mapped"), project("other", m), project("off")})},
      {});
  EXPECT_TRUE(env.idle());
  EXPECT_TRUE(log.contains("team t1: 2 local projects map to the slug \"web-app\" (" + w1 + ", " +
                           w2 + ") - refusing to guess; set the folder for this project by hand"));
  EXPECT_TRUE(log.contains("team t1: local project mapped (" + m +
                           ") is already mapped to team project other - not auto-mapping it to "
                           "mapped"));
  EXPECT_EQ(teamProjectPath("web-app"), "");
  EXPECT_EQ(teamProjectPath("off"), "");
  EXPECT_FALSE(teamPendingMapForRoot(w1));
  EXPECT_TRUE(teamHasUnmappedProject());
}

TEST(TeamShareModes, SaveToPush) {
  TeamEnv env;
  projects::testing::LogCapture log;
  const std::string a = env.makeRoot("a");
  ASSERT_TRUE(
      updateSettingsFields(a, Json{{"share_mode", "save"}, {"verify_command", "make"}}).isOk());
  TeamInfo t = teamOf("t1", "One", "member", {project("pa", a)});
  t.shareMode = "push";
  // A team with no share mode touches nothing.
  TeamInfo none = t;
  // The project keeps its own "push" while the team's mode is empty. The setting still reads
  // "save" afterwards, so the team's mode decides whether anything is applied.
  none.shareMode.clear();
  none.projects[0].shareMode = "push";
  setTeamsFromMine({none}, {});
  EXPECT_EQ(Json::parse(readFileText(settingsPath(a)))["share_mode"], "save");
  setTeamsFromMine({t}, {});
  EXPECT_TRUE(env.idle());
  Json s = Json::parse(readFileText(settingsPath(a)));
  EXPECT_EQ(s["share_mode"], "push");
  EXPECT_EQ(s["verify_command"], "make");
  EXPECT_TRUE(fileExists(projects::projectOutOfTreeDir(a) + "/push-period"));
  EXPECT_TRUE(log.contains("team t1: project pa now in share mode \"push\""));
  // Counting lines before and after shows that applying the same modes again logs nothing.
  const size_t lines = log.lines().size();
  applyTeamShareModes();
  EXPECT_EQ(log.lines().size(), lines);
}

}  // namespace
}  // namespace zv::teamrt
