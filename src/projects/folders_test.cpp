// Project folder checks, the body reader, the project list and the folder
// browser.
#include "projects/folders.h"

#include "platform/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/httprecorder.h"
#include "base/json.h"
#include "base/settings.h"
#include "base/statedir.h"
#include "platform/testing/require.h"
#include "projects/indexservices.h"
#include "projects/teamstub.h"
#include "projects/testing/helpers.h"

namespace zv::projects {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty project list, no active project and default services. These are shared
// by the process and outlive a fixture object, so SetUp puts them back even if an earlier test
// left them changed.
class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests count on this folder being the person's home: it is refused as a system folder and
    // comes first in the roots view.
    fs::create_directories(home());
    projectsUpdate([](const std::vector<AppProject>&) { return std::vector<AppProject>{}; });
    globalConfigUpdate([](GlobalConfig& c) { c.ActiveProject.clear(); });
    setTeamServices({});
    setIndexServices({});
  }
  // A test may install team services whose callbacks capture the fixture, so they are dropped
  // here, before the fixture is destroyed.
  void TearDown() override {
    projectsUpdate([](const std::vector<AppProject>&) { return std::vector<AppProject>{}; });
    setTeamServices({});
  }

  std::string home() const { return env_.tmp().sub("home"); }
  // Creates the folder with its parents and returns its absolute path. A bare env_.tmp().sub()
  // creates nothing, which is how the tests name folders that must be missing.
  std::string dir(const std::string& rel) const {
    std::string p = env_.tmp().sub(rel);
    fs::create_directories(p);
    return p;
  }
  // The updater ignores the current list, so the given one replaces it whole.
  static void setProjects(std::vector<AppProject> list) {
    projectsUpdate([&](const std::vector<AppProject>&) { return list; });
  }
  // Folds both outcomes into one text: the refusal code, or "ok:" and the resolved folder. A table
  // row can then check the verdict and the resolved path with one comparison.
  static std::string code(std::string_view folder, const std::string& leaveOut = "") {
    std::string resolved;
    std::optional<PMRefusal> r = pmValidateFolder(folder, leaveOut, &resolved);
    return r ? r->Code : "ok:" + resolved;
  }
  // The path goes into the query without percent-encoding, so callers must keep to characters that
  // mean nothing special there. An empty path sends no query at all, which asks for the roots
  // view.
  static Json fsDirs(const std::string& path, int* status = nullptr) {
    web::Request r = web::Request::make("GET", "/api/fs/dirs");
    if (!path.empty()) r.setRawQuery("path=" + path);
    web::TestResponse w;
    apiFSDirs(r, w);
    if (status) *status = w.status();
    return parseJSON(w.body).value();
  }
  static Json manageList() {
    web::Request r = web::Request::make("GET", "/api/projects/manage");
    web::TestResponse w;
    apiProjectsManage(r, w);
    EXPECT_EQ(w.status(), 200);
    return parseJSON(w.body).value();
  }

  testing::ProjectsEnv env_;
};

TEST_F(FoldersTest, CleanNameRules) {
  struct Case {
    std::string in;
    std::string out;  // "" with a code: refused
    std::string code;
  } cases[] = {
      {"  My App ", "My App", ""},
      {"   ", "", "name_required"},
      {"a\tb", "", "name_invalid"},
      {"a\nb", "", "name_invalid"},
      {"a\x7f", "", "name_invalid"},
      {"a\xc2\x85z", "a\xc2\x85z", ""},                // a C1 control is accepted
      {"abc\xe2\x80\xaegpj.exe", "", "name_invalid"},  // U+202E turns the text around
      {"a\xe2\x81\xa6"
       "b",
       "", "name_invalid"},  // U+2066
      {std::string(121, 'n'), std::string(120, 'n'), ""},
  };
  // A row with an empty code must pass and give exactly the cleaned text. A row with a code must
  // be refused with that code and status 400. The 121-character name is cut, not refused.
  for (const Case& c : cases) {
    std::string cleaned;
    std::optional<PMRefusal> r = pmCleanName(c.in, &cleaned);
    if (c.code.empty()) {
      EXPECT_FALSE(r) << c.in;
      EXPECT_EQ(cleaned, c.out);
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(r->Code, c.code);
      EXPECT_EQ(r->Status, 400);
    }
  }
  // 120 characters of several bytes each stay whole.
  std::string wide;
  // Each character takes three bytes, so the name is 360 bytes long. It passes whole because the
  // limit of 120 counts characters; a limit in bytes would keep 40 of them.
  for (int i = 0; i < 120; ++i)
    wide += "\xe6\x97\xa5";
  std::string cleaned;
  EXPECT_FALSE(pmCleanName(wide, &cleaned));
  EXPECT_EQ(cleaned, wide);
}

TEST_F(FoldersTest, SystemFoldersAreRefused) {
  std::string sub = dir("home/code/app");
  std::string state = stateDir();
  dir("programdata/other");
  // The link itself lies in the temporary folder, which is allowed; its target is inside a
  // protected tree. The check must therefore resolve the link before it judges.
  std::string linkToUsr = env_.tmp().sub("usr-link");
  fs::create_directory_symlink("/usr/share", linkToUsr);
  struct Case {
    std::string path;
    std::string code;
  } cases[] = {
      {"/", "path_system"},
      {"/etc", "path_system"},
      {"/usr/share", "path_system"},
      {"/var/tmp", "path_system"},
      {"/proc/self", "path_system"},
      {"/home", "path_system"},
      {home(), "path_system"},
      {home() + "/", "path_system"},
      {state, "path_system"},
      {env_.tmp().sub("programdata") + "/other", "path_system"},
      {linkToUsr, "path_system"},  // judged where the link leads
      {sub, "ok:" + sub},          // a sub-folder of the home folder
      {env_.tmp().sub("home/code/../code/app/"), "ok:" + sub},
  };
  for (const Case& c : cases)
    EXPECT_EQ(code(c.path), c.code) << c.path;
  EXPECT_TRUE(pmIsSystemDir("/lib"));
  EXPECT_FALSE(pmIsSystemDir(sub));
  // When the home is /root its sub-folders are allowed too.
  TeamServices ts;
  // The home folder is an exact entry, refused as itself but not with its contents. Were it a
  // protected tree, no project could live in /root/src for this person.
  ts.userHomeDir = [] { return std::string("/root"); };
  setTeamServices(ts);
  EXPECT_TRUE(pmIsSystemDir("/root"));
  EXPECT_FALSE(pmIsSystemDir("/root/src"));
  // The account's own home from the password database is refused whatever
  // $HOME and the person's home say.
  const std::string own = platform::homeDirOfUid(static_cast<unsigned>(::geteuid()));
  // The person's home goes back to the temporary folder first. When the test runs as root, the
  // stub above would otherwise refuse /root by itself and hide a missing password database check.
  ts.userHomeDir = [this] { return home(); };
  setTeamServices(ts);
  // An account without a home entry has nothing to check, and "/" is refused on its own account,
  // so it would prove nothing here.
  if (!own.empty() && own != "/") {
    EXPECT_TRUE(pmIsSystemDir(own)) << own;
    EXPECT_EQ(code(own), "path_system") << own;
  }
}

// Each path fails at a different step. The relative "p/a" is invalid although such a folder exists
// under the temporary root, and the path through "NUL" does not exist yet gives path_invalid, so
// the name check comes before the look on disk.
TEST_F(FoldersTest, FolderChecksInOrder) {
  std::string a = dir("p/a");
  std::string empty = dir("p/empty");
  std::string file = env_.tmp().sub("p/file");
  std::ofstream(file) << "x";
  struct Case {
    std::string path;
    std::string code;
  } cases[] = {
      {"", "path_required"},
      {"p/a", "path_invalid"},
      {a + "/NUL/x", "path_invalid"},
      {a + "/missing", "path_not_found"},
      {file, "path_not_dir"},
      {empty, "ok:" + empty},  // an empty but readable folder passes
      {"  " + a + "  ", "ok:" + a},
  };
  for (const Case& c : cases)
    EXPECT_EQ(code(c.path), c.code) << c.path;
  // The message names the folder that was not found, so the person can see which text was looked
  // up.
  std::string resolved;
  std::optional<PMRefusal> r = pmValidateFolder(a + "/missing", "", &resolved);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Message, "folder not found on this machine: " + a + "/missing");
  EXPECT_EQ(r->Status, 400);
}

// A folder we may not read (root reads every folder: run as an ordinary account).
TEST_F(FoldersTest, UnreadableFolderIsRefused) {
  ZV_RUN_UNPRIVILEGED();
  // With mode 0 the folder can still be found but not opened, so the answer must differ from
  // path_not_found.
  std::string closed = dir("p/closed");
  ::chmod(closed.c_str(), 0);
  // An EXPECT, not an ASSERT: the test has to go on to the chmod that gives the folder back its
  // rights for the clean-up.
  EXPECT_EQ(code(closed), "path_unreadable");
  ::chmod(closed.c_str(), 0755);
}

TEST_F(FoldersTest, OneFolderOneProject) {
  std::string a = dir("q/a");
  std::string b = dir("q/b/inner");
  // The second project is q/b, the parent of the folder b above, so b tests nesting while a tests
  // equality.
  setProjects({{"first", "First", a, false}, {"second", "Second", env_.tmp().sub("q/b"), false}});
  EXPECT_EQ(code(a), "duplicate");
  // The path is resolved before it is compared, so another spelling of the same folder does not
  // slip past as new.
  EXPECT_EQ(code(a + "/../a"), "duplicate");
  EXPECT_EQ(code(b), "inside_project");
  EXPECT_EQ(code(env_.tmp().sub("q")), "contains_project");  // the first in list order decides
  std::string resolved;
  std::optional<PMRefusal> r = pmValidateFolder(env_.tmp().sub("q"), "", &resolved);
  ASSERT_TRUE(r);
  // Clashes with another project answer 409, while faults of the folder itself answer 400.
  EXPECT_EQ(r->Status, 409);
  EXPECT_EQ(r->Message,
            "this folder contains the project \"First\" (" + a + ") — one folder, one project");
  EXPECT_EQ(code(a, "first"), "ok:" + a);  // the moving project is left out
  // With its own project left out, the nesting rule no longer applies and the missing folder is
  // what remains. Once it is created, a project may move into a sub-folder of its present place.
  EXPECT_EQ(code(a + "/sub", "first"), "path_not_found");
  dir("q/a/sub");
  EXPECT_EQ(code(a + "/sub", "first"), "ok:" + a + "/sub");
}

TEST_F(FoldersTest, DecodeReadsTheFirstValue) {
  struct Case {
    std::string body;
    bool ok;
    std::string name;
    bool flag;
  } cases[] = {
      {R"({"name":"a","flag":true})", true, "a", true},
      {R"({"NAME":"b"})", true, "b", false},  // keys ignore case
      {R"({"name":"c"} trailing {)", true, "c", false},
      {R"({"name":null,"other":[1]})", true, "", false},
      {"null", true, "", false},
      {"", false, "", false},
      {"[1]", false, "", false},
      {R"({"name":1})", false, "", false},
      {R"({"flag":"yes"})", false, "", false},
      {"{\"name\":\"" + std::string(70000, 'x') + "\"}", false, "", false},  // cut at the limit
      {R"({"name":"d"})" + std::string(70000, ' '), true, "d", false},
  };
  for (const Case& c : cases) {
    web::Request r = web::Request::make("POST", "/x");
    r.setBody(c.body);
    std::string name;
    bool flag = false;
    // PMField lists the text pointer before the flag pointer, so the bool field passes nullptr for
    // the text.
    std::optional<PMRefusal> bad = pmDecode(r, {{"name", &name}, {"flag", nullptr, &flag}});
    EXPECT_EQ(!bad, c.ok) << c.body.substr(0, 40);
    // Size alone does not decide: the last row is longer than the limit too, but its first value
    // ends before the cut and only spaces are lost, so it must decode.
    if (bad && c.body.size() > kPMBodyLimit) {
      // A first value cut by the limit is a body too large, not a malformed one.
      EXPECT_EQ(bad->Status, 413);
      EXPECT_EQ(bad->Message, "request body too large");
    } else if (bad) {
      EXPECT_EQ(bad->Code, "bad_request");
      EXPECT_EQ(bad->Message, "invalid JSON body");
    } else {
      EXPECT_EQ(name, c.name);
      EXPECT_EQ(flag, c.flag);
    }
  }
}

TEST_F(FoldersTest, RefusalShape) {
  web::TestResponse w;
  writePMRefusal(w, PMRefusal{409, "duplicate", "taken"});
  EXPECT_EQ(w.status(), 409);
  // Json keeps the order of its members, so the comparison checks the order ok, error, message as
  // well.
  EXPECT_EQ(parseJSON(w.body).value(),
            (Json{{"ok", false}, {"error", "duplicate"}, {"message", "taken"}}));
}

TEST_F(FoldersTest, BrowserRootsAndListing) {
  Json roots = fsDirs("");
  EXPECT_EQ(roots["path"], "");
  EXPECT_EQ(roots["parent"], "");
  EXPECT_EQ(roots["sep"], "/");
  EXPECT_FALSE(roots.contains("truncated"));
  EXPECT_EQ(roots["dirs"], (Json{{{"name", home()}, {"path", home()}, {"home", true}},
                                 {{"name", "/"}, {"path", "/"}}}));

  std::string base = dir("b");
  // The two recycle bin spellings are separate folders here. The exact "$Recycle.Bin" counts as
  // hidden; the lower-cased one does not.
  for (const char* d : {"beta", "Alpha", ".git", "$Recycle.Bin", "$recycle.bin", "gamma"})
    dir(std::string("b/") + d);
  std::ofstream(base + "/file.txt") << "x";
  // Links are judged by their target: the one to a folder is listed under its own name, while the
  // broken one and the one to a file are left out.
  fs::create_directory_symlink(base + "/gamma", base + "/link-to-gamma");
  fs::create_directory_symlink(base + "/missing", base + "/broken");
  fs::create_symlink(base + "/file.txt", base + "/link-to-file");
  // The trailing slash is dropped from the answer, so the child paths are joined with a single
  // slash.
  Json list = fsDirs(base + "/");
  EXPECT_EQ(list["path"], base);
  EXPECT_EQ(list["parent"], env_.tmp().path());
  EXPECT_EQ(list["truncated"], false);
  std::vector<std::string> names;
  for (const Json& e : list["dirs"]) {
    names.push_back(e["name"]);
    EXPECT_EQ(e["path"], base + "/" + e["name"].get<std::string>());
    bool hidden = e["name"] == ".git" || e["name"] == "$Recycle.Bin";
    EXPECT_EQ(e["hidden"], hidden) << e.dump();
  }
  // In lower case "$" sorts before "." and "." before letters, so "Alpha" stands before "beta".
  // The recycle bins are equal in lower case, and the capital spelling comes first.
  EXPECT_EQ(names, (std::vector<std::string>{"$Recycle.Bin", "$recycle.bin", ".git", "Alpha",
                                             "beta", "gamma", "link-to-gamma"}));
  // The empty parent leads from "/" back to the roots view.
  EXPECT_EQ(fsDirs("/")["parent"], "");

  int status = 0;
  Json bad = fsDirs("relative", &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(bad["error"], "path_invalid");
  // The browser answers 404 for a missing folder, where the folder check gives the same code with
  // 400.
  EXPECT_EQ(fsDirs(base + "/nope", &status)["error"], "path_not_found");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(fsDirs(base + "/file.txt", &status)["error"], "path_not_dir");
  EXPECT_EQ(status, 400);
}

TEST_F(FoldersTest, BrowserStopsAt2000Folders) {
  // Thousands of folders: made in memory when the machine has a tmpfs, since
  // creating and deleting them on a busy disk takes long.
  std::string tmpl =
      fs::is_directory("/dev/shm") ? "/dev/shm/zvdirs-XXXXXX" : env_.tmp().sub("zvdirs-XXXXXX");
  // mkdtemp replaces the X characters inside tmpl and returns a pointer into it, so tmpl must be
  // writable and outlive the use of made.
  char* made = ::mkdtemp(tmpl.data());
  ASSERT_NE(made, nullptr);
  std::string top = made;
  struct Case {
    int made;
    size_t listed;
    bool truncated;
  } cases[] = {{2000, 2000, false}, {2500, 2000, true}};
  for (const Case& c : cases) {
    std::string base = top + "/many" + std::to_string(c.made);
    ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
    for (int i = 0; i < c.made; ++i)
      ::mkdir((base + "/d" + std::to_string(i)).c_str(), 0755);
    Json list = fsDirs(base);
    EXPECT_EQ(list["dirs"].size(), c.listed) << c.made;
    EXPECT_EQ(list["truncated"], c.truncated) << c.made;
  }
  // The folder may lie in /dev/shm, outside the fixture's temporary folder, so it is removed by
  // hand.
  fs::remove_all(top);
}

// Covers a plain project, a disabled one whose folder is missing, one of an unknown team and one
// of a team the person owns.
TEST_F(FoldersTest, ManageListEntries) {
  std::string a = dir("l/a");
  std::string t = dir("l/team");
  std::string o = dir("l/owned");
  setProjects({{"a", "A", a, false},
               {"gone", "Gone", env_.tmp().sub("l/gone"), true},
               {"team", "Team", t, false},
               {"owned", "Owned", o, false}});
  TeamServices ts;
  ts.teamProjectForRoot = [t, o](const std::string& root) -> std::optional<TeamProjectRef> {
    if (root == t) return TeamProjectRef{"unknown-team", "tp1"};
    if (root == o) return TeamProjectRef{"mine", "tp2"};
    return std::nullopt;
  };
  // The unknown team yields no entry, so its project still shows as shared with its team id, but
  // without a name and without the right to manage it.
  ts.teamByID = [](const std::string& id) -> std::optional<TeamInfo> {
    if (id == "mine") return TeamInfo{"mine", "My Team", "OWNER", ""};
    return std::nullopt;
  };
  setTeamServices(ts);
  Json list = manageList();
  EXPECT_EQ(list["ok"], true);
  ASSERT_EQ(list["projects"].size(), 4u);
  const Json& first = list["projects"][0];
  EXPECT_EQ(first, (Json{{"id", "a"},
                         {"name", "A"},
                         {"path", a},
                         {"enabled", true},
                         {"active", true},  // no active project set: the first one
                         {"exists", true},
                         {"indexing", false},
                         {"can_manage", true}}));  // never opened: no files or symbols
  EXPECT_EQ(list["projects"][1]["enabled"], false);
  EXPECT_EQ(list["projects"][1]["exists"], false);
  const Json& team = list["projects"][2];
  EXPECT_EQ(team["shared"], true);
  EXPECT_EQ(team["team_id"], "unknown-team");
  EXPECT_FALSE(team.contains("team_name"));
  EXPECT_EQ(team["can_manage"], false);
  const Json& owned = list["projects"][3];
  EXPECT_EQ(owned["team_name"], "My Team");
  EXPECT_EQ(owned["team_role"], "OWNER");
  EXPECT_EQ(owned["can_manage"], true);

  globalConfigUpdate([](GlobalConfig& c) { c.ActiveProject = "team"; });
  list = manageList();
  EXPECT_EQ(list["projects"][0]["active"], false);
  EXPECT_EQ(list["projects"][2]["active"], true);
  globalConfigUpdate([](GlobalConfig& c) { c.ActiveProject.clear(); });

  setProjects({});
  // An empty list must come out as [], not null.
  EXPECT_EQ(manageList(), (Json{{"ok", true}, {"projects", Json::array()}}));
}

}  // namespace
}  // namespace zv::projects
