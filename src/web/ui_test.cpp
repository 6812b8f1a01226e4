// The UI loader, its state and the serving of UI files, on fixture trees: the
// tree the build embeds into this test binary (testing/uitree) and trees held
// in memory.
#include "web/ui.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/brandops.h"
#include "base/clock.h"
#include "base/embed.h"
#include "base/gosafe.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/testing/poll.h"
#include "base/version.h"
#include "platform/testing/require.h"
#include "projects/services.h"
#include "web/guards.h"
#include "web/recorder.h"
#include "web/router.h"
#include "web/routes.h"
#include "web/uiprefs.h"

ZV_DECLARE_EMBEDDED_TREE(uitest);

namespace zv::web {
namespace {

using namespace std::chrono_literals;

// Background tasks other tests of this program left running for good (the
// server's own tasks): waiting stops once only those remain.
int& baseTasks() {
  // SetUp sets this again before each test, so the baseline follows whatever tasks are left
  // running by then.
  static int n = 0;
  return n;
}

// Waits for the background loads a request started (bounded; not a timing).
void drainTasks() {
  // The test is "at most", not "exactly": a baseline task that ends in the meantime brings the
  // count below the mark.
  zv::testing::pollUntil([] { return goSafeRunning() <= baseTasks(); }, 10s);
}

// Reads the file from the source tree at run time, in binary mode so that the bytes compare
// exactly. A file that can't be opened gives "", not an error.
std::string fixtureFile(const std::string& rel) {
  std::ifstream in(std::string(ZV_SOURCE_DIR) + "/src/web/testing/uitree/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test its own services object, a log capture and request helpers. The services are
// installed when the fixture is constructed, so SetUp already registers the UI routes in them.
// Sessions and the loaded UI go away with the Run, so after newRun() a test must set the file
// system, load and call addSession() again.
class UITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the test starts anything, so that its own loads count as extra tasks and
    // drainTasks waits for them.
    baseTasks() = goSafeRunning();
    setDashboardPort("8766");
    globalConfigUpdate([](GlobalConfig& c) { c.UILang.clear(); });
    ASSERT_TRUE(installUI().isOk());
    // The sink can be called from background loads as well as from the test thread, hence the
    // mutex around log.
    prevSink = setLogSink([this](std::string_view line) {
      std::lock_guard lk(logMu);
      log.append(line);
    });
  }
  void TearDown() override {
    // Must come first: a load still running could log through the sink, which writes to members of
    // this object.
    drainTasks();
    setLogSink(prevSink);
    setDashboardPort("");
  }
  std::string logText() {
    std::lock_guard lk(logMu);
    return log;
  }

  // The Host port matches the one given to setDashboardPort in SetUp, and the peer address is
  // loopback. The request carries no session until addSession adds one.
  static Request local(std::string_view method, std::string_view target) {
    Request r = Request::make(method, target);
    r.setHeader("Host", "127.0.0.1:8766");
    r.remoteAddr = "127.0.0.1:40000";
    return r;
  }
  // Lets setWebSession write its cookie to a throwaway response, then copies the part before the
  // first ";" (the name=value pair) into the request. A failed assertion here only leaves this
  // helper; the calling test goes on without a cookie.
  static void addSession(Request& r) {
    TestResponse w;
    ASSERT_TRUE(setWebSession(w));
    std::string c = w.header("Set-Cookie");
    r.headers.emplace("Cookie", c.substr(0, c.find(';')));
  }
  // Takes the request by value, so one request can be served several times, as the entry page test
  // does before and after the load.
  static TestResponse serve(Request r) {
    TestResponse w;
    serveHTTP(w, r);
    return w;
  }
  static Json status() {
    TestResponse w = serve(local("GET", "/api/ui-status"));
    EXPECT_EQ(w.header("Content-Type"), "application/json");
    auto j = parseJSON(w.body);
    return j.isOk() ? j.value() : Json();
  }
  void useFixture() { setUIFileSystem(embeddedUIFileSystem(zv_embed_uitest())); }
  // A new run of the test's own: nothing loaded, no file system, no session,
  // the UI routes installed.
  void newRun() {
    // The old Run must be gone before the new one is built. Assignment alone would construct the
    // new Run first and destroy the old one after it, so the old Install would end while the new
    // one was in place.
    run_.reset();
    run_ = std::make_unique<Run>();
    ASSERT_TRUE(installUI().isOk());
  }

  // The UI state, routes and sessions live in the run's services object.
  struct Run {
    // Declared before installed, which refers to it: the services are built first and destroyed
    // last.
    projects::Services services;
    projects::Services::Install installed{services};
  };
  std::unique_ptr<Run> run_ = std::make_unique<Run>();
  std::mutex logMu;
  std::string log;
  LogSink prevSink;
};

TEST_F(UITest, EmbeddedTreeLoadsByteForByteWithoutTheTopReadme) {
  useFixture();
  loadUIEmbedded();
  UIFilesPtr t = uiFilesSnapshot();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->files.count("README.md"), 0u);
  ASSERT_EQ(t->files.count("lang/README.md"), 1u);
  // Twelve files in the tree, the top README.md not counted.
  EXPECT_EQ(t->files.size(), 11u);
  // The space after \x94 also ends the escape; a hex digit there would be taken as part of it.
  EXPECT_NE(logText().find("[zorvane] ui inside the program loaded \xE2\x80\x94 11 files\n"),
            std::string::npos)
      << logText();
  for (const auto& [path, bytes] : t->files)
    EXPECT_EQ(bytes, fixtureFile(path)) << path;
  // A second load of a loaded UI does nothing.
  loadUIEmbedded();
  // Compares the pointers, not the contents: a second load that swapped in an identical table
  // would fail here.
  EXPECT_EQ(uiFilesSnapshot(), t);

  Json s = status();
  // Comparing the whole text also catches an extra or missing field. "version" is the build
  // number, so "0" holds while the third number of the program's version is 0.
  EXPECT_EQ(s.dump(), Json::parse(R"({"display":")" + appDisplayVersion() +
                                  R"(","error":"","loaded":true,"version":"0"})")
                          .dump());
  auto b = uiBuildInfo();
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)["rev"], 7);
  EXPECT_EQ(uiActive().id, appVersion());
  EXPECT_EQ(uiActive().lang, "");
}

// Each case gets a new Run, because a UI or an error left by the case before would hide what this
// load does. The mid-walk failure matters most: readUIFiles returns the files read so far with the
// error, and none of them may be served.
TEST_F(UITest, FailedLoadsLeaveNothingHalfLoaded) {
  struct Case {
    const char* what;
    std::shared_ptr<const UIFileSystem> fs;
    std::string_view error;
  };
  std::vector<MemUIFile> full = {{"index.html", "<head></head>"}, {"a.js", "1"}, {"b.js", "2"}};
  std::vector<Case> cases = {
      {"no file system", nullptr, kUINoTree},
      {"read failure in mid-walk", memUIFileSystem(full, 2), kUIBroken},
      {"no index.html", memUIFileSystem({{"a.js", "1"}, {"lang/en.js", "2"}}), kUIBroken},
      {"empty tree", memUIFileSystem({}), kUIBroken},
  };
  for (const Case& c : cases) {
    // Tasks of the previous case must end before newRun destroys the services they may use.
    drainTasks();
    newRun();
    setUIFileSystem(c.fs);
    loadUIEmbedded();
    EXPECT_FALSE(uiFilesSnapshot()) << c.what;
    Json s = status();
    EXPECT_EQ(s["loaded"], false) << c.what;
    EXPECT_EQ(s["error"], std::string(c.error)) << c.what;
    EXPECT_EQ(s["display"], appDisplayVersion()) << c.what;
  }
  drainTasks();
  // A later good load clears the error.
  setUIFileSystem(memUIFileSystem(full));
  // A failed load is not final: with no table in place, the next call reads the tree again.
  loadUIEmbedded();
  EXPECT_EQ(status()["error"], "");
  EXPECT_EQ(uiFilesSnapshot()->files.size(), 3u);
}

// Overlong texts are cut, not refused: a commit of 64 characters keeps 40 and the mode keeps its
// first 16. The record as a whole is refused when it is over 4096 bytes.
TEST_F(UITest, BuildRecordAndBuildNumber) {
  std::string commit64(64, 'a');
  auto ok = parseUIBuild(R"({"version":"4.17.0","rev":3,"built_at":1700000000,"commit":")" +
                         commit64 + R"(","mode":"release-with-a-long-name"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["commit"], std::string(40, 'a'));
  EXPECT_EQ((*ok)["mode"], "release-with-a-l");
  EXPECT_EQ((*ok)["built_at"], 1700000000);
  EXPECT_EQ((*ok)["version"], "4.17.0");

  std::string padded = R"({"built_at":5,"version":")" + std::string(4096, 'v') + R"("})";
  std::string exact = R"({"built_at":5,"mode":")";
  // Fills the record to the limit: the opening text has 22 bytes and the closing quote and brace
  // 2, so 4096 - 22 - 2 = 4072 letters are added.
  exact += std::string(4096 - exact.size() - 2, 'm') + "\"}";
  ASSERT_EQ(exact.size(), 4096u);
  EXPECT_TRUE(parseUIBuild(exact));
  std::string over = exact;
  // Inserted before the closing quote and brace, so the text stays valid JSON and only its length,
  // 4097, can be the reason for refusal.
  over.insert(over.size() - 2, "m");
  ASSERT_EQ(over.size(), 4097u);
  // built_at must be there and be a number above zero. A rev of the wrong type spoils the record
  // even when built_at is good.
  for (const std::string& bad :
       {std::string(), over, padded, std::string(R"({"built_at":0})"),
        std::string(R"({"built_at":-1})"), std::string(R"({"rev":1})"),
        std::string(R"({"built_at":"5"})"), std::string(R"({"built_at":5,"rev":"x"})"),
        std::string("[1]"), std::string("{")})
    EXPECT_FALSE(parseUIBuild(bad)) << bad.substr(0, 40);

  EXPECT_EQ(uiBuildNumOf("4.17.0"), "0");
  // Only the digits of the third part count, so "12-r5" gives "12".
  EXPECT_EQ(uiBuildNumOf("4.17.12-r5"), "12");
  EXPECT_EQ(uiBuildNumOf("4.17"), "");
  EXPECT_EQ(uiBuildNumOf("v4.17.1"), "");
}

TEST_F(UITest, EntryPageBeforeAndAfterTheLoad) {
  useFixture();
  Request r = local("GET", "/");
  addSession(r);
  // Before any load: the waiting page, and a load starts.
  TestResponse wait = serve(r);
  EXPECT_EQ(wait.status(), 200);
  EXPECT_EQ(wait.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(wait.body.find("Retry now"), std::string::npos);
  EXPECT_NE(wait.body.find("<title>" + std::string(currentBrand().name) + "</title>"),
            std::string::npos);
  EXPECT_EQ(wait.body.find("{{BRAND"), std::string::npos);
  // The request above only started the load in the background; the table is there once that task
  // has ended.
  drainTasks();
  ASSERT_TRUE(uiFilesSnapshot());

  TestResponse page = serve(r);
  EXPECT_EQ(page.status(), 200);
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  const std::string prefs = "<head><script>window.ZVX_PREFS={};</script>";
  // The scripts go right behind "<head>", so the combined text must begin where "<head>" stands in
  // the file on disk.
  ASSERT_EQ(page.body.find(prefs), fixtureFile("index.html").find("<head>"));
  EXPECT_EQ(page.body.substr(page.body.find(prefs) + prefs.size(), brandScriptTag().size()),
            brandScriptTag());
  // The stored page is untouched.
  EXPECT_EQ(uiFilesSnapshot()->files.at("index.html"), fixtureFile("index.html"));

  // A page without "<head>": both scripts are its first bytes, preferences first.
  newRun();
  setUIFileSystem(memUIFileSystem({{"index.html", "<p>bare</p>"}}));
  loadUIEmbedded();
  Request again = local("GET", "/");
  addSession(again);
  TestResponse bare = serve(again);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(bare.body.rfind("<script>window.ZVX_PREFS={};</script><script>window.BRAND=", 0), 0u)
      << bare.body;
  EXPECT_EQ(bare.body.substr(bare.body.size() - 11), "<p>bare</p>");
}

TEST_F(UITest, FilesByPathTypesAndTheSessionRule) {
  useFixture();
  loadUIEmbedded();
  struct Case {
    const char* path;
    int status;
    const char* type;
  };
  // These requests carry no session, since only the entry page asks for one. Paths are cleaned
  // before the lookup: "//monaco//vs/./loader.js" becomes "monaco/vs/loader.js", and leading ".."
  // steps stop at the root. Names are case-sensitive, so "/Lang/de.js" is not found.
  for (const Case& c : std::vector<Case>{
           {"/lang/de.js", 200, "text/javascript; charset=utf-8"},
           {"/lang/README.md", 200, "application/octet-stream"},
           {"/style.css", 200, "text/css; charset=utf-8"},
           {"/build.json", 200, "application/json"},
           {"/logo.svg", 200, "image/svg+xml"},
           {"/monaco/vs/blob.bin", 200, "application/octet-stream"},
           {"//monaco//vs/./loader.js", 200, "text/javascript; charset=utf-8"},
           {"/../../monaco/vs/loader.js", 200, "text/javascript; charset=utf-8"},
           {"/README.md", 404, nullptr},
           {"/lang/xx.js", 404, nullptr},
           {"/Lang/de.js", 404, nullptr},
       }) {
    TestResponse w = serve(local("GET", c.path));
    EXPECT_EQ(w.status(), c.status) << c.path;
    if (c.status != 200) continue;
    EXPECT_EQ(w.header("Content-Type"), c.type) << c.path;
    EXPECT_EQ(w.header("Cache-Control"), "") << c.path;
    EXPECT_EQ(w.body, fixtureFile(uiNameOf(c.path))) << c.path;
  }
  // Every spelling of the entry page needs the session, like "/".
  for (const char* p : {"/", "/index.html", "//index.html", "/x/../index.html", "/./", "//"}) {
    // All six clean to "index.html": "/x/../index.html" directly, "/./" and "//" through the empty
    // name. A session check on the raw path would miss some of them.
    TestResponse refused = serve(local("GET", p));
    EXPECT_EQ(refused.status(), 302) << p;
    EXPECT_EQ(refused.header("Location"), "/login") << p;
    EXPECT_EQ(refused.body.find("fixture page"), std::string::npos) << p;
    Request r = local("GET", p);
    addSession(r);
    TestResponse ok = serve(r);
    EXPECT_EQ(ok.status(), 200) << p;
    EXPECT_NE(ok.body.find("window.ZVX_PREFS="), std::string::npos) << p;
  }
  EXPECT_EQ(uiMediaType("a/b.WOFF2"), "font/woff2");
  // The dot belongs to the directory, so "c" has no extension and gets the fallback type.
  EXPECT_EQ(uiMediaType("a.b/c"), "application/octet-stream");
  EXPECT_EQ(uiMediaType("x.txt"), "application/octet-stream");
}

TEST_F(UITest, LanguagePacksInOrder) {
  EXPECT_TRUE(uiLangPacks().empty());
  useFixture();
  loadUIEmbedded();
  // "en" comes ahead of "de", so the list is not in plain alphabetical order.
  EXPECT_EQ(uiLangPacks(), (std::vector<std::string>{"en", "de", "de-ch", "pt"}));
  TestResponse w = serve(local("GET", "/api/ui-langs"));
  EXPECT_EQ(w.body, "{\"langs\":[\"en\",\"de\",\"de-ch\",\"pt\"]}\n");
  EXPECT_EQ(serve(local("POST", "/api/ui-langs")).status(), 405);
}

// Installs a second services object inside the fixture's, to give the fetch mark a clock the test
// moves by hand. Ending a fetch frees the mark but does not lift the 20 s wait: at 19 s a plain
// start is refused and a forced one taken. At 39 s, 20 s after the forced start, a plain start is
// taken again.
TEST_F(UITest, FetchMarkWithAnInjectedClock) {
  projects::Services services;
  auto clock = std::make_shared<ManualClock>();
  services.clock = clock;
  projects::Services::Install installed(services);
  EXPECT_TRUE(uiFetchStart(false));
  EXPECT_FALSE(uiFetchStart(false));  // running
  EXPECT_FALSE(uiFetchStart(true));   // running, even with force
  uiFetchEnd();
  clock->advance(19s);
  EXPECT_FALSE(uiFetchStart(false));  // within 20 s of the first
  EXPECT_TRUE(uiFetchStart(true));
  uiFetchEnd();
  clock->advance(20s);
  EXPECT_TRUE(uiFetchStart(false));
  uiFetchEnd();
}

TEST_F(UITest, ReloadThenStatus) {
  useFixture();
  loadUIEmbedded();
  std::string version = status()["version"].get<std::string>();
  TestResponse get = serve(local("GET", "/api/ui-reload"));
  // routeUIAPI matches this path with POST only; for GET it returns false.
  EXPECT_EQ(get.status(), 404);  // not handled
  TestResponse w = serve(local("POST", "/api/ui-reload"));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body, "{\"ok\":true}\n");
  drainTasks();
  Json s = status();
  EXPECT_EQ(s["loaded"], true);
  EXPECT_EQ(s["version"], version);
  EXPECT_EQ(uiActive().id, appVersion());
}

// An answer whose write blocks until released: a client that reads slowly.
class SlowResponse : public TestResponse {
 public:
  // Sets entered before it blocks, so a test that sees it knows that the serving thread has
  // reached its write. The wait gives up mu, which lets the test take it to set released, and the
  // predicate covers a release that comes first.
  void write(std::string_view body) override {
    {
      std::unique_lock lk(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lk, [&] { return released; });
    }
    TestResponse::write(body);
  }
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
};

TEST_F(UITest, ReloadsNeverTearAnswersNorWaitForSlowClients) {
  useFixture();
  loadUIEmbedded();
  const std::vector<std::string> paths = {"/monaco/vs/blob.bin", "/lang/de.js", "/style.css",
                                          "/build.json"};
  // A slow client is in the middle of its answer while the UI is reloaded.
  SlowResponse slow;
  std::thread reader([&] {
    Request r = local("GET", "/monaco/vs/blob.bin");
    serveHTTP(slow, r);
  });
  {
    // Reloading before the reader is inside write() would prove nothing: it might not have taken
    // its table yet.
    std::unique_lock lk(slow.mu);
    slow.cv.wait(lk, [&] { return slow.entered; });
  }
  // Were a reload to wait for the slow client, this loop would hang, as the client is released
  // only after it. The direct load puts a table back without waiting for the background one.
  for (int i = 0; i < 5; ++i) {
    TestResponse w;
    reloadUI(w);
    loadUIEmbedded();
  }
  ASSERT_TRUE(uiFilesSnapshot());
  {
    std::lock_guard lk(slow.mu);
    slow.released = true;
  }
  slow.cv.notify_all();
  reader.join();
  // The body comes from a table that has been replaced since, so the answer's own share must have
  // kept the bytes alive.
  EXPECT_EQ(slow.body, fixtureFile("monaco/vs/blob.bin"));

  // 16 clients fetch while reloads run in a loop.
  std::map<std::string, std::string> want;
  // Filled before the threads start and then read only through at(), so the clients need no lock.
  // substr(1) drops the leading "/".
  for (const std::string& p : paths)
    want[p] = fixtureFile(p.substr(1));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, served{0}, missing{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c) {
    // c is captured by value because the loop changes it while the threads run.
    clients.emplace_back([&, c] {
      for (int i = 0; i < 300; ++i) {
        const std::string& p = paths[(c + i) % paths.size()];
        TestResponse w = serve(local("GET", p));
        if (w.status() == 200 && w.body == want.at(p)) {
          ++served;
        } else if (w.status() == 404) {
          // A 404 is allowed: the request came between the emptying of the table and the end of
          // the next load. A 200 with other bytes counts as bad.
          ++missing;
        } else {
          ++bad;
        }
      }
    });
  }
  std::thread reloader([&] {
    while (!stop) {
      TestResponse w;
      reloadUI(w);
      loadUIEmbedded();
    }
  });
  for (auto& t : clients)
    t.join();
  // Set only after the clients are joined, so that reloads go on during all their requests.
  stop = true;
  reloader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(served + missing, 16 * 300);
  // Without this, a run in which all 4800 requests got 404 would pass.
  EXPECT_GT(served.load(), 0);
}

// The waiting page in headless Chromium against a stub (tests/ui_e2e/waitpage.mjs):
// an error text holding markup shows as text; "loaded" reloads the page.
TEST(UIWaitingPage, InChromium) {
  // The headless shell first: the same engine for less processor time.
  const char* browsers[] = {"/usr/bin/chromium-headless-shell", "/usr/bin/chromium",
                            "/usr/bin/chromium-browser"};
  std::string chromium;
  for (const char* b : browsers)
    if (chromium.empty() && std::filesystem::exists(b)) chromium = b;
  // The node check runs only when a browser was found, as || stops at the first true side.
  if (chromium.empty() || std::system("node --version >/dev/null 2>&1") != 0)
    ZV_SKIP_MISSING("chromium and node") << "needs chromium and node";
  std::string page = (std::filesystem::temp_directory_path() / "zv-waitpage.html").string();
  // The process id keeps parallel runs of this test apart.
  page += std::to_string(::getpid());
  // The temporary stream closes at the end of this statement, so the page is complete on disk
  // before node starts.
  std::ofstream(page, std::ios::binary) << uiBootstrapPage();
  std::string cmd = "node " + std::string(ZV_SOURCE_DIR) + "/tests/ui_e2e/waitpage.mjs " +
                    chromium + " " + page + " 2>&1";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    // Reads to the end of the output before pclose, so the script can't block on a full pipe.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
      out.append(buf, n);
    int rc = ::pclose(f);
    EXPECT_EQ(rc, 0) << out;
  } else {
    ADD_FAILURE() << "could not run " << cmd;
  }
  std::filesystem::remove(page);
  // Checked besides the exit code, so that a script that ends with 0 without reaching this step
  // still fails.
  EXPECT_NE(out.find("ok   loaded reloads the page once"), std::string::npos) << out;
}

}  // namespace
}  // namespace zv::web
