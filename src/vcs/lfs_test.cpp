/*
 * Checks the pure helpers (patterns, attribute lines, endpoint addresses) by table, and the write
 * gate and the lock routes by running git-lfs against an HTTP server on the loopback address. The
 * fixture builds a new repository whose remote is that server; a test sets the server's replies,
 * calls the gate or a route handler directly, and compares both the answer and the number of
 * requests that arrived. Lock owners are cached per root on a clock that moves only by hand, so a
 * changed reply reaches the gate only after the clock is advanced, the entry is forgotten or a
 * listing has dropped it.
 */
#include "vcs/lfs.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/httprecorder.h"
#include "base/testing/poll.h"
#include "base/testing/state_env.h"
#include "platform/process.h"
#include "platform/testing/require.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "vcs/lfsroutes.h"
#include "vcs/testing/gitenv.h"
#include "vcs/testing/lfs.h"

namespace zv::vcs {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::git;
using testing::writeFile;

// The last two rows fix the clean-up of a pattern before it is compiled: white space around it is
// dropped, and a backslash counts as a slash, so "dir\*.psd" matches "dir/x.psd". The rows with
// brackets, plus and parentheses show that regular-expression signs stay literal.
TEST(LfsGlob, PatternTable) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"*.psd", "x.psd", true},
      {"*.psd", "art/sub/x.psd", true},
      {"*.psd", "x.psdx", false},
      {"*.psd", "X.PSD", false},  // case-sensitive
      {"/art/*.psd", "art/x.psd", true},
      {"/art/*.psd", "art/sub/x.psd", false},
      {"/art/*.psd", "other/art/x.psd", false},
      {"art/**/x.bin", "art/x.bin", true},
      {"art/**/x.bin", "art/a/b/x.bin", true},
      {"art/**/x.bin", "artx.bin", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"**", "any/path/at/all.txt", true},
      {"/x.bin", "x.bin", true},
      {"/x.bin", "deep/x.bin", true},  // the slash goes before the slash test
      {"x.bin", "deep/x.bin", true},
      {"[ab].bin", "[ab].bin", true},
      {"[ab].bin", "a.bin", false},
      {"a+b(c).bin", "a+b(c).bin", true},
      {"a+b(c).bin", "aab(c).bin", false},
      {"  *.psd  ", "x.psd", true},
      {"dir\\*.psd", "dir/x.psd", true},
  };
  for (const Case& c : cases) {
    // FullMatch needs the expression to cover the whole path, which is why "*.psd" does not match
    // "x.psdx".
    EXPECT_EQ(RE2::FullMatch(c.path, lfsGlob(c.pattern)), c.match) << c.pattern << " " << c.path;
    // The cached expression is the same one on every call.
    EXPECT_EQ(&lfsGlob(c.pattern), &lfsGlob(c.pattern));
  }
  // A list matches a path exactly when one of its patterns does.
  std::vector<std::string> all;
  for (const Case& c : cases)
    all.push_back(c.pattern);
  // The expected value comes from the single patterns, because a path may match the pattern of
  // another row. "**" is in the list and matches everything, so the rows with match false are told
  // apart only by the one-pattern lists below.
  for (const Case& c : cases) {
    bool any = false;
    for (const std::string& p : all)
      any = any || RE2::FullMatch(c.path, lfsGlob(p));
    EXPECT_EQ(lfsMatchAny(all, c.path), any) << c.path;
    EXPECT_EQ(lfsMatchAny({c.pattern}, c.path), c.match) << c.pattern << " " << c.path;
  }
  EXPECT_FALSE(lfsMatchAny({"/art/*.psd", "a?c"}, "other/art/x.psd"));
  // An empty pattern matches nothing and does not end the search: "*.psd", two places later, still
  // decides.
  EXPECT_TRUE(lfsMatchAny({"", "*.bin", "*.psd"}, "a/b.psd"));
  EXPECT_FALSE(lfsMatchAny({"", "  "}, "a/b.psd"));
}

// Seven lines give four patterns, in file order. "*.txt" has no second field, "-lockable" is not
// exactly "lockable", and "*.fbx" carries both attributes yet is listed once, with its carriage
// return trimmed away.
TEST(LfsAttributes, LinesTable) {
  std::string text =
      "*.psd filter=lfs diff=lfs merge=lfs -text\n"
      "*.blend lockable\n"
      "*.txt\n"
      "# *.png filter=lfs\n"
      "*.tga -lockable\n"
      "  *.fbx   text   lockable  filter=lfs  \r\n"
      "*.wav\tfilter=lfs\n";
  EXPECT_EQ(lfsParseAttributes(text),
            (std::vector<std::string>{"*.psd", "*.blend", "*.fbx", "*.wav"}));
}

// The team project a test installs through the assigned-projects seam.
void installTeamProject(const std::string& root, std::optional<projects::LfsPolicy44> lfs,
                        const std::string& pathLocal) {
  projects::TeamServices ts;
  // The two hooks have to agree on the ids t1 and tp1: this one leads from a root to the ids, the
  // next from the ids to the folder and the policy. Both capture by value because they are called
  // after this function has returned.
  ts.teamProjectForRoot = [root](const std::string& r) -> std::optional<projects::TeamProjectRef> {
    if (r != root) return std::nullopt;
    return projects::TeamProjectRef{"t1", "tp1"};
  };
  ts.p43List = [lfs, pathLocal] {
    projects::AppProject43 p;
    p.team_id = "t1";
    p.project_id = "tp1";
    p.lfs = lfs;
    p.path_local = pathLocal;
    p.repository.provider = "github";
    return std::vector<projects::AppProject43>{p};
  };
  projects::setTeamServices(ts);
}

TEST(LfsLockable, GitFolderAndTeamPatterns) {
  projects::Services run;  // its team hooks and caches are its own
  // Declared after run, so it is destroyed before the object it refers to.
  projects::Services::Install installed(run);
  zv::testing::TempDir t;
  std::string root = t.sub("proj");
  ASSERT_TRUE(testing::initRepo(root + "/app"));
  writeFile(root + "/app/.gitattributes", "/art/*.psd filter=lfs\n");
  // Moves the git folder below the project root, so that paths relative to the one and to the
  // other differ and a mix-up shows.
  writeFile(root + "/.zorvane/settings.json", R"({"git_dir":"app"})");
  installTeamProject(root, projects::LfsPolicy44{true, {"/app/art/*.bin"}}, root);
  EXPECT_EQ(lfsAttrPatterns(root), std::vector<std::string>{"/art/*.psd"});
  // Repository patterns see the git-relative path, team patterns the project path.
  EXPECT_TRUE(lfsLockable(root, "app/art/x.psd"));
  EXPECT_TRUE(lfsLockable(root, "./app/art/x.psd"));
  EXPECT_FALSE(lfsLockable(root, "art/x.psd"));  // outside the git folder
  EXPECT_TRUE(lfsLockable(root, "app/art/x.bin"));
  // Relative to the git folder this path is "app/art/x.bin", which the team pattern would match.
  // The false result shows that team patterns are tried on the project path alone.
  EXPECT_FALSE(lfsLockable(root, "app/app/art/x.bin"));
  // A disabled team policy names nothing.
  installTeamProject(root, projects::LfsPolicy44{false, {"/app/art/*.bin"}}, root);
  // The .gitattributes still names only "*.psd", so switching the policy off is what changes the
  // answer for this path.
  EXPECT_FALSE(lfsLockable(root, "app/art/x.bin"));
  // A .gitattributes that is not a regular file is not read (a link neither).
  writeFile(t.sub("elsewhere"), "*.c lockable\n");
  fs::remove(root + "/app/.gitattributes");
  fs::create_symlink(t.sub("elsewhere"), root + "/app/.gitattributes");
  EXPECT_TRUE(lfsAttrPatterns(root).empty());
  fs::remove(root + "/app/.gitattributes");
  fs::create_directory(root + "/app/.gitattributes");
  EXPECT_TRUE(lfsAttrPatterns(root).empty());
  projects::setTeamServices({});
}

// A loopback stand-in of an LFS server's locking API.
struct LfsStub {
  httplib::Server srv;
  std::thread th;
  int port = 0;
  // Guards the status and body fields below, which the test thread writes while the server's
  // threads read them. The two counters are atomic instead, so tests read them without the lock.
  std::mutex mu;
  int verifyStatus = 200;
  std::string verifyBody = R"({"ours":[],"theirs":[]})";
  int lockStatus = 201;
  std::string lockBody;
  int unlockStatus = 200;
  std::string unlockBody;
  std::string locksBody = R"({"locks":[]})";
  std::atomic<int> requests{0};
  std::atomic<int> verifies{0};

  LfsStub() {
    const std::string base = "/repo.git/info/lfs/locks";
    auto answer = [this](httplib::Response& res, int status, const std::string& body) {
      res.status = status;
      // An LFS server names the login scheme it wants in this header; the 401 case needs it to
      // look like a real demand for credentials.
      if (status == 401) res.set_header("Lfs-Authenticate", "Basic realm=\"stub\"");
      res.set_content(body, "application/vnd.git-lfs+json");
    };
    srv.Post(base + "/verify", [this, answer](const httplib::Request&, httplib::Response& res) {
      ++requests;
      ++verifies;
      std::lock_guard lk(mu);
      answer(res, verifyStatus, verifyBody);
    });
    srv.Post(base, [this, answer](const httplib::Request&, httplib::Response& res) {
      ++requests;
      std::lock_guard lk(mu);
      answer(res, lockStatus, lockBody);
    });
    srv.Get(base, [this, answer](const httplib::Request&, httplib::Response& res) {
      ++requests;
      std::lock_guard lk(mu);
      answer(res, 200, locksBody);
    });
    srv.Post(base + R"(/([^/]+)/unlock)",
             [this, answer](const httplib::Request&, httplib::Response& res) {
               ++requests;
               std::lock_guard lk(mu);
               answer(res, unlockStatus, unlockBody);
             });
    // Counts requests for addresses without a route too, so a count of zero means that nothing at
    // all arrived. httplib also calls this handler for replies of status 400 and above, which then
    // count twice; the tests therefore compare requests with zero only and use verifies for exact
    // numbers.
    srv.set_error_handler([this](const httplib::Request&, httplib::Response&) { ++requests; });
    // The port is bound before the thread starts, so remote() is valid as soon as the constructor
    // returns.
    port = srv.bind_to_any_port("127.0.0.1");
    th = std::thread([this] { srv.listen_after_bind(); });
    // Without this wait a short test could reach stop() before the server is running; stop() would
    // then have no effect and join() would wait without end.
    zv::testing::pollUntil([this] { return srv.is_running(); }, std::chrono::seconds(10),
                           std::chrono::milliseconds(1));
  }
  ~LfsStub() {
    // stop() makes the listening call return so that the thread can be joined; destroying a thread
    // that is still joinable ends the program.
    srv.stop();
    th.join();
  }
  std::string remote() const { return "http://127.0.0.1:" + std::to_string(port) + "/repo.git"; }
};

// Gives JSON text, not a JSON value, because the callers paste it into larger bodies, separated by
// commas.
std::string wire(const std::string& id, const std::string& path, const std::string& owner) {
  return json{{"id", id},
              {"path", path},
              {"locked_at", "2024-01-02T03:04:05Z"},
              {"owner", {{"name", owner}}}}
      .dump();
}

// Each test gets its own services, server, clock and folder, so no cached owner or pattern list
// passes from one to the next. The members are destroyed in reverse order: the server stops before
// the services are uninstalled, and services_ goes last.
class LfsReal : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = t_.sub("proj");
    ASSERT_TRUE(testing::initRepo(root_, "readme.txt"));
    writeFile(root_ + "/.gitattributes", "*.psd filter=lfs diff=lfs merge=lfs -text lockable\n");
    ASSERT_TRUE(git(root_, {"remote", "add", "origin", stub_.remote()}).ok());
    // The replaceable operations are shared by the whole process, so they are put back to the
    // built-in forms both here and in TearDown.
    setLfsOps({});
    services_.clock = clock_;
    // Without a policy the team names no patterns; in these tests only the .gitattributes makes a
    // file lockable.
    installTeamProject(root_, std::nullopt, root_);
  }
  void TearDown() override { setLfsOps({}); }
  // Replaces the whole reply: leaving out the second argument also empties the list of our own
  // locks.
  void theirs(const std::string& theirsJSON, const std::string& oursJSON = "") {
    std::lock_guard lk(stub_.mu);
    stub_.verifyBody = "{\"ours\":[" + oursJSON + "],\"theirs\":[" + theirsJSON + "]}";
  }
  // Calls the handler without a web server. Each call asks git-lfs anew and drops the cached
  // owners, which tests that count queries have to include. A body that is not JSON becomes a
  // discarded value instead of an exception, so the test fails at its own comparison.
  json locks() {
    web::Request r = web::Request::make("GET", "/api/teams/lfs/locks?team_id=t1&project_id=tp1");
    web::TestResponse w;
    apiTeamsLFSLocks(w, r);
    EXPECT_EQ(w.status(), 200) << w.body;
    return json::parse(w.body, nullptr, false);
  }
  // Hands back the status unchecked, since many callers expect a refusal. The address is only for
  // show here: the handler learns from its unlock argument which of the two actions to take.
  std::pair<int, json> lock(const std::string& path, bool unlock, bool force = false) {
    web::Request r =
        web::Request::make("POST", unlock ? "/api/teams/lfs/unlock" : "/api/teams/lfs/lock");
    r.setBody(
        json{{"team_id", "t1"}, {"project_id", "tp1"}, {"path", path}, {"force", force}}.dump());
    web::TestResponse w;
    apiTeamsLFSLock(w, r, unlock);
    return {w.status(), json::parse(w.body, nullptr, false)};
  }

  // The caches, the team hooks and the clock of each test are its own.
  projects::Services services_;
  projects::Services::Install installed_{services_};
  LfsStub stub_;
  ManualClockPtr clock_ = std::make_shared<ManualClock>();
  zv::testing::TempDir t_;
  std::string root_;
};

TEST_F(LfsReal, GateRefusesOthersLocksOnceAQuery) {
  theirs(wire("1", "art/x.psd", "Ann") + "," + wire("2", "Art/Y.psd", "Bob") + "," +
             wire("3", "blank.psd", " "),
         wire("4", "art/mine.psd", "Test Person"));
  EXPECT_EQ(lfsWriteRefusal(root_, "art/x.psd"),
            "\u26d4 [lfs_locked] art/x.psd is locked in git by Ann (Git LFS lock) \u2014 ask them "
            "to unlock it (git lfs unlock), or pick another file. Nothing was written.");
  // rfind with position 0 tests for a prefix: the message names the path without its "./".
  EXPECT_EQ(lfsWriteRefusal(root_, "./art/x.psd").rfind("\u26d4 [lfs_locked] art/x.psd ", 0), 0u);
  EXPECT_EQ(lfsWriteRefusal(root_, "art/mine.psd"), "");
  EXPECT_EQ(lfsWriteRefusal(root_, "art/y.psd"), "");  // the lock's path differs in case
  // The holder's name is a single space, so the refusal has to fall back to general words.
  EXPECT_NE(lfsWriteRefusal(root_, "blank.psd").find("locked in git by someone else"),
            std::string::npos);
  // One query within the cache's life, none for a file that is not lockable.
  EXPECT_EQ(lfsWriteRefusal(root_, "readme.txt"), "");
  // Five of the six calls so far concern lockable files, and together they cost one query.
  EXPECT_EQ(stub_.verifies.load(), 1);
  // One second past the 15 s life of a cache entry, so the next gate has to ask again.
  clock_->advance(std::chrono::seconds(16));
  EXPECT_NE(lfsWriteRefusal(root_, "art/x.psd"), "");
  EXPECT_EQ(stub_.verifies.load(), 2);

  json j = locks();
  EXPECT_EQ(j["available"], true);
  EXPECT_EQ(j["reason"], "");
  EXPECT_FALSE(j.contains("message"));
  // The listing keeps the lock with the blank owner; only the gate's message replaces the name.
  ASSERT_EQ(j["theirs"].size(), 3u);
  EXPECT_EQ(j["theirs"][0], (json{{"id", "1"},
                                  {"path", "art/x.psd"},
                                  {"owner", "Ann"},
                                  {"locked_at", "2024-01-02T03:04:05Z"}}));
  EXPECT_EQ(j["ours"][0]["path"], "art/mine.psd");
  EXPECT_EQ(j["lockable"], json::array({"*.psd"}));
  // The listing drops the owner entry: the next gate asks again.
  lfsWriteRefusal(root_, "art/x.psd");
  // The third query was the listing's own, the fourth is this gate's.
  EXPECT_EQ(stub_.verifies.load(), 4);
}

TEST_F(LfsReal, LockAndUnlockAnswers) {
  {
    std::lock_guard lk(stub_.mu);
    stub_.lockStatus = 201;
    stub_.lockBody = "{\"lock\":" + wire("9", "art/new.psd", "Test Person") + "}";
  }
  writeFile(root_ + "/art/new.psd", "psd");
  writeFile(root_ + "/art/x.psd", "psd");
  ASSERT_TRUE(testing::commitAll(root_, "art"));
  auto [st, j] = lock("art/new.psd", false);
  EXPECT_EQ(st, 200) << j.dump();
  // The whole object is compared, which also shows that the nested owner of the server's reply
  // arrives as a plain string.
  EXPECT_EQ(j, (json{{"ok", true},
                     {"lock",
                      {{"id", "9"},
                       {"path", "art/new.psd"},
                       {"owner", "Test Person"},
                       {"locked_at", "2024-01-02T03:04:05Z"}}}}));

  {
    std::lock_guard lk(stub_.mu);
    stub_.lockStatus = 409;
    stub_.lockBody =
        "{\"lock\":" + wire("1", "art/x.psd", "Ann") + ",\"message\":\"already created lock\"}";
  }
  // The route takes the holder's name from a second query, not from the 409 reply. Without this
  // line the owner would be empty and the message would end in "someone else".
  theirs(wire("1", "art/x.psd", "Ann"));
  std::tie(st, j) = lock("art/x.psd", false);
  EXPECT_EQ(st, 409) << j.dump();
  EXPECT_EQ(j["code"], "lfs_locked");
  EXPECT_EQ(j["error"], "lfs_locked");
  EXPECT_EQ(j["owner"], "Ann");
  EXPECT_EQ(j["message"], "locked in git by Ann");

  {
    std::lock_guard lk(stub_.mu);
    // The client unlocks by path while the server's address needs an id, so git-lfs looks the lock
    // up in this list first.
    stub_.locksBody = "{\"locks\":[" + wire("1", "art/x.psd", "Ann") + "]}";
    stub_.unlockStatus = 403;
    stub_.unlockBody = R"({"message":"lock is owned by Ann"})";
  }
  std::tie(st, j) = lock("art/x.psd", true);
  EXPECT_EQ(st, 403) << j.dump();
  // The server's words "owned by" are what the route recognises and turns into this code.
  EXPECT_EQ(j["code"], "lfs_not_owner");

  {
    std::lock_guard lk(stub_.mu);
    stub_.unlockStatus = 200;
    stub_.unlockBody = "{\"lock\":" + wire("1", "art/x.psd", "Ann") + "}";
  }
  std::tie(st, j) = lock("art/x.psd", true, true);
  EXPECT_EQ(st, 200) << j.dump();
  // The answer is ok alone, although the server's reply carries the released lock.
  EXPECT_EQ(j, (json{{"ok", true}}));
}

// The third row shows a final slash being dropped before the ending is looked at, and the fourth
// that scheme and ".git" are recognised in any letter case while the address keeps its spelling.
TEST(LfsEndpoint, DerivedFromTheRemoteAddress) {
  struct Case {
    const char* remote;
    const char* endpoint;
  } cases[] = {
      {"https://host/org/repo.git", "https://host/org/repo.git/info/lfs"},
      {"https://host/org/repo", "https://host/org/repo.git/info/lfs"},
      {"http://127.0.0.1:9/repo.git/", "http://127.0.0.1:9/repo.git/info/lfs"},
      {"HTTPS://host/x.GIT", "HTTPS://host/x.GIT/info/lfs"},
      {"git@host:org/repo.git", "git@host:org/repo.git"},
      {"ssh://git@host/org/repo.git", "ssh://git@host/org/repo.git"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lfsEndpointOf(c.remote), c.endpoint) << c.remote;
}

TEST_F(LfsReal, OnlyTheRemoteThePersonConfiguredIsAsked) {
  theirs(wire("1", "art/x.psd", "Ann"));
  // A server named by a .lfsconfig of the working tree is never asked, with
  // or without a remote of the person's own.
  LfsStub elsewhere;
  writeFile(root_ + "/.lfsconfig", "[lfs]\n\turl = http://127.0.0.1:" +
                                       std::to_string(elsewhere.port) + "/repo.git/info/lfs\n");
  // The remote ends in "/repo.git", so the derived endpoint only gains "/info/lfs"; the port tells
  // it apart from the one in .lfsconfig.
  EXPECT_EQ(lfsEndpoint(root_), stub_.remote() + "/info/lfs");
  EXPECT_NE(lfsWriteRefusal(root_, "art/x.psd"), "");
  EXPECT_EQ(stub_.verifies.load(), 1);
  ASSERT_TRUE(git(root_, {"remote", "remove", "origin"}).ok());
  // The clock has not moved, so without this the cached answer would still name Ann and the write
  // below would be refused.
  lfsForget(root_);
  EXPECT_EQ(lfsEndpoint(root_), "");
  EXPECT_EQ(lfsWriteRefusal(root_, "art/x.psd"), "");
  EXPECT_EQ(elsewhere.requests.load(), 0);
  // The person's own lfs.url wins over the remote.
  ASSERT_TRUE(git(root_, {"remote", "add", "upstream", "https://example.invalid/x"}).ok());
  // With no "origin" the first remote counts, and its address without ".git" gets the longer
  // ending.
  EXPECT_EQ(lfsEndpoint(root_), "https://example.invalid/x.git/info/lfs");
  ASSERT_TRUE(git(root_, {"config", "lfs.url", stub_.remote() + "/info/lfs"}).ok());
  EXPECT_EQ(lfsEndpoint(root_), stub_.remote() + "/info/lfs");
}

TEST_F(LfsReal, FailuresHaveReasonsAndTheGateFailsClosed) {
  theirs(wire("1", "art/x.psd", "Ann"));
  // Output that is not JSON (the run itself replaced).
  LfsOps ops;
  // Only run is set; the availability check and the owner lookup keep their built-in forms, so the
  // real parsing of the output is under test.
  ops.run = [](const std::string&, const std::vector<std::string>&) {
    return LfsRunOut{"Git LFS: (1 of 1 files)", "", Status::ok()};
  };
  setLfsOps(ops);
  json j = locks();
  EXPECT_EQ(j["available"], false);
  EXPECT_EQ(j["reason"], "server") << j.dump();
  EXPECT_EQ(j["message"], "git-lfs answered something that is not JSON");
  // The gate asks again here because locks() has dropped the cached owners; its text carries the
  // same message as the listing.
  EXPECT_EQ(lfsWriteRefusal(root_, "art/x.psd"),
            "\u26d4 [lfs_unverified] art/x.psd is lockable in Git LFS and its lock server could "
            "not be asked (git-lfs answered something that is not JSON) \u2014 nobody can tell "
            "whether someone else holds its lock. Retry once the server answers, or ask the "
            "person to check the LFS remote and its login. Nothing was written.");
  EXPECT_EQ(lfsWriteRefusal(root_, "readme.txt"), "");  // not lockable
  ops.run = [](const std::string&, const std::vector<std::string>&) {
    return LfsRunOut{"", "batch response: boom", Status::error("exit status 2")};
  };
  setLfsOps(ops);
  j = locks();
  EXPECT_EQ(j["reason"], "server") << j.dump();
  // The cleaned error output is preferred to the bare "exit status 2".
  EXPECT_EQ(j["message"], "batch response: boom");
  setLfsOps({});

  // No remote to ask.
  ASSERT_TRUE(git(root_, {"remote", "remove", "origin"}).ok());
  j = locks();
  EXPECT_EQ(j["reason"], "no_remote") << j.dump();
  EXPECT_EQ(j["message"], "no remote to ask");
  lfsForget(root_);
  // With no remote there is no server that could hold a lock, so the write goes on; a server that
  // exists but cannot be asked blocks it, as the two cases around this one show.
  EXPECT_EQ(lfsWriteRefusal(root_, "art/x.psd"), "");
  ASSERT_TRUE(git(root_, {"remote", "add", "origin", stub_.remote()}).ok());

  // The server wants a login git cannot ask for (git-lfs then remembers that
  // the address needs one, so this case comes last).
  {
    std::lock_guard lk(stub_.mu);
    stub_.verifyStatus = 401;
    stub_.verifyBody = R"({"message":"credentials needed"})";
  }
  lfsForget(root_);
  j = locks();
  EXPECT_EQ(j["available"], false);
  EXPECT_EQ(j["reason"], "credentials") << j.dump();
  EXPECT_EQ(j["message"], kLfsCredentialsMessage);
  EXPECT_EQ(j["theirs"], json::array());
  EXPECT_NE(lfsWriteRefusal(root_, "art/x.psd").find("[lfs_unverified]"), std::string::npos);
  // Earlier in this test the run was replaced or there was no remote, so this count comes from the
  // 401 case. Only a lower bound is checked, since git-lfs decides how often it tries.
  EXPECT_GE(stub_.verifies.load(), 1);
}

TEST_F(LfsReal, WithoutGitLfsWritesGoOn) {
  theirs(wire("1", "art/x.psd", "Ann"));
  // A search path that holds git but not git-lfs.
  std::string bin = t_.sub("bin");
  fs::create_directories(bin);
  // git has to be looked up before the next line narrows the search path to this folder.
  fs::create_symlink(platform::findExecutable("git"), bin + "/git");
  zv::testing::ScopedEnv path("PATH", bin);
  EXPECT_FALSE(lfsAvailable());
  EXPECT_EQ(lfsWriteRefusal(root_, "art/x.psd"), "");
  json j = locks();
  EXPECT_EQ(j["available"], false);
  EXPECT_EQ(j["reason"], "lfs_missing");
  EXPECT_EQ(j["message"], "git-lfs is not installed on this machine");
  // The listing reports a missing git-lfs inside a normal answer of status 200, whereas a lock
  // request, which cannot be carried out, gets an error status.
  auto [st, lj] = lock("art/x.psd", false);
  EXPECT_EQ(st, 503);
  EXPECT_EQ(lj["code"], "lfs_missing");
  EXPECT_EQ(stub_.requests.load(), 0);
}

// git-lfs keeps git's ownership protection: in a repository of another
// account it runs none of that account's configuration.
TEST_F(LfsReal, RepositoryOfAnotherAccountIsRefused) {
  // Only root may give files to another account.
  if (::geteuid() != 0)
    ZV_SKIP_MISSING("root") << "needs root to give the repository to another account";
  std::string marker = t_.sub("marker");
  std::string script = t_.sub("ssh.sh");
  // Stands in for ssh: notes that it ran and hands git-lfs the stub's address.
  writeFile(script, "#!/bin/sh\ntouch '" + marker +
                        "'\ncase \"$*\" in *git-lfs-authenticate*) echo '{\"href\":\"" +
                        stub_.remote() + "/info/lfs\"}'; exit 0;; esac\nexit 1\n");
  ::chmod(script.c_str(), 0755);
  // Both settings have to be made before the change of owner, after which git refuses the folder.
  // An ssh address is kept as it is by the endpoint rule, so git-lfs would have to run the
  // configured command to learn where the server is.
  ASSERT_TRUE(git(root_, {"config", "core.sshCommand", script}).ok());
  ASSERT_TRUE(git(root_, {"remote", "set-url", "origin", "ssh://git@127.0.0.1/repo.git"}).ok());
  // lchown changes a link itself and not its target. The walk does not yield root_ itself, which
  // is why it gets a call of its own below.
  for (const auto& e : fs::recursive_directory_iterator(root_))
    ASSERT_EQ(::lchown(e.path().c_str(), 12345, 12345), 0);
  ASSERT_EQ(::lchown(root_.c_str(), 12345, 12345), 0);
  // The marker works: git told to trust the folder runs that account's command.
  {
    platform::ProcessSpec spec;
    spec.argv = {"git", "-c", "safe.directory=*", "lfs", "locks", "--verify", "--json"};
    spec.workDir = root_;
    spec.env = {{"GIT_TERMINAL_PROMPT", "0"}};
    // The counter-check: unless the command is seen to run once, its absence at the end would
    // prove nothing. Marker and counter are then reset so that they speak for the refused runs
    // alone.
    ASSERT_TRUE(platform::runProcess(spec).isOk());
    ASSERT_TRUE(fs::exists(marker)) << "the ssh command marker is not reached";
    fs::remove(marker);
    stub_.requests = 0;
  }
  json j = locks();
  EXPECT_EQ(j["available"], false);
  EXPECT_EQ(j["reason"], "server") << j.dump();
  EXPECT_NE(j.value("message", "").find("git config --global --add safe.directory"),
            std::string::npos)
      << j.dump();
  // Nobody could be asked about the lock: the write of a lockable file waits.
  const std::string refusal = lfsWriteRefusal(root_, "art/x.psd");
  // The refusal opens with a sign of three UTF-8 bytes and a space, so the code starts at byte 4.
  EXPECT_EQ(refusal.find("[lfs_unverified] art/x.psd"), 4u) << refusal;
  EXPECT_NE(refusal.find("dubious ownership"), std::string::npos) << refusal;
  // Neither the configured command ran nor did a request reach the server: git refused before
  // using that account's settings.
  EXPECT_EQ(stub_.requests.load(), 0);
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace zv::vcs
