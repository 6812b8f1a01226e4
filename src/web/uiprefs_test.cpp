// Preferences, the UI language and the UI REST paths, through the router.
#include "web/uiprefs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "base/brandops.h"
#include "base/config.h"
#include "base/gosafe.h"
#include "base/settings.h"
#include "base/statedir.h"
#include "base/testing/files.h"
#include "base/testing/poll.h"
#include "base/version.h"
#include "projects/services.h"
#include "web/guards.h"
#include "web/recorder.h"
#include "web/router.h"
#include "web/routes.h"
#include "web/ui.h"

namespace zv::web {
namespace {

using namespace std::chrono_literals;

using zv::testing::slurp;
// The temporary stream is closed at the end of the statement, so the text is in the file before
// the caller goes on.
void spit(const std::string& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

class UIPrefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tasks other tests of this program left running for good.
    baseTasks = goSafeRunning();
    // The same port as in the Host header that local() sends.
    setDashboardPort("8766");
    ASSERT_TRUE(installUI().isOk());
    prefsPath = stateFile(kUIPrefsFile);
    // Both files go before the configuration is loaded, so nothing an earlier test saved can come
    // back.
    std::filesystem::remove(prefsPath);
    std::filesystem::remove(localConfigPath());
    loadLocalConfig();  // no file: the unreadable flag clears
    // A language left in the record would win over the saved preference in each snapshot.
    globalConfigUpdate([](GlobalConfig& c) { c.UILang.clear(); });
  }
  void TearDown() override {
    // Waits for background tasks to fall back to the count taken in SetUp before the files go; the
    // result is not asserted, so a timeout alone does not fail the test.
    zv::testing::pollUntil([this] { return goSafeRunning() <= baseTasks; }, 10s);
    std::filesystem::remove(prefsPath);
    std::filesystem::remove(localConfigPath());
    loadLocalConfig();
    globalConfigUpdate([](GlobalConfig& c) { c.UILang.clear(); });
    setDashboardPort("");
  }

  // A request from the loopback address without cookie or fetch headers; tests add those where
  // they matter.
  static Request local(std::string_view method, std::string_view target, std::string body = {}) {
    Request r = Request::make(method, target);
    r.setHeader("Host", "127.0.0.1:8766");
    r.remoteAddr = "127.0.0.1:40000";
    if (!body.empty()) r.setBody(std::move(body));
    return r;
  }
  // A new run of the test's own (as after a restart): the preferences are
  // read from the file again, the UI routes installed.
  void newRun() {
    // The old run is destroyed first. Assigning alone would build the new one while the old was
    // still installed.
    run_.reset();
    run_ = std::make_unique<Run>();
    ASSERT_TRUE(installUI().isOk());
  }
  // The preferences, UI state, routes and sessions live in the run's
  // services object.
  struct Run {
    // Declared before the installation that refers to it, so it is built first and destroyed last.
    projects::Services services;
    projects::Services::Install installed{services};
  };
  // Made with the fixture, so the services are in place before SetUp installs the UI and stay
  // until after TearDown.
  std::unique_ptr<Run> run_ = std::make_unique<Run>();

  static void addSession(Request& r) {
    TestResponse w;
    ASSERT_TRUE(setWebSession(w));
    // A browser sends back only the name=value part, so the attributes from the first semicolon on
    // are cut off.
    std::string c = w.header("Set-Cookie");
    r.headers.emplace("Cookie", c.substr(0, c.find(';')));
  }
  static TestResponse serve(Request r) {
    TestResponse w;
    serveHTTP(w, r);
    return w;
  }
  static TestResponse post(std::string_view path, const std::string& body) {
    return serve(local("POST", path, body));
  }
  // Gives "" when the body is no JSON object or has no "error", which lets successful cases be
  // compared with an empty text.
  static std::string errorOf(const TestResponse& w) {
    auto j = parseJSON(w.body);
    return j.isOk() && j.value().is_object() ? j.value().value("error", "") : "";
  }
  int baseTasks = 0;
  std::string prefsPath;
};

// The file starts with a byte order mark. "purple" is no theme, "x" is no known key and "Docs" has
// a capital letter, so three of the seven entries are dropped.
TEST_F(UIPrefsTest, LoadDropsWhatIsNotKnownOrValid) {
  spit(prefsPath,
       "\xEF\xBB\xBF{\"theme\":\"purple\",\"side\":\"right\",\"x\":\"1\",\"pins:p1\":\"Docs\","
       "\"pins:p2\":\"journal,docs\",\"lang\":\"de\",\"projects\":\"split\"}");
  UIPrefs p = uiPrefsSnapshot();
  EXPECT_EQ(
      p,
      (UIPrefs{
          {"side", "right"}, {"pins:p2", "journal,docs"}, {"lang", "de"}, {"projects", "split"}}));
  // The saved "lang" fills the empty UI language (in memory only).
  EXPECT_EQ(globalConfigSnapshot().UILang, "de");

  // A file that is not an object of texts loads as empty.
  for (const char* bad : {"{\"side\":\"left\",\"n\":1}", "[\"side\"]", "{", ""}) {
    // Otherwise the "de" taken over above would be put into the snapshot, and it would not be
    // empty.
    globalConfigUpdate([](GlobalConfig& c) { c.UILang.clear(); });
    spit(prefsPath, bad);
    // The table is loaded once per run, so the new file is seen only by a new run.
    newRun();
    EXPECT_TRUE(uiPrefsSnapshot().empty()) << bad;
  }
}

TEST_F(UIPrefsTest, ChangesThroughTheRoute) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  std::string big = "{\"theme\":\"dark\",\"pins:a\":\"" + std::string(4096, 'a') + "\"}";
  // One byte over the 4096-byte body limit; the cut also takes the closing quote and brace.
  big.resize(4097);
  // The cases share one table and run in order: the last one removes the theme the first one set.
  // Where two entries are wrong, the error names the smaller key, "a" before "b" and "pins:p"
  // before "theme", whatever their order in the body.
  for (const Case& c : std::vector<Case>{
           {R"({"theme":"dark","side":"right"})", 200, ""},
           {R"({"x":"1"})", 400, "unknown preference: x"},
           {R"({"theme":"purple"})", 400, "invalid value for theme"},
           {R"({"theme":"Dark"})", 400, "invalid value for theme"},
           {R"({"b":"1","a":"2"})", 400, "unknown preference: a"},
           {R"({"theme":"bad","pins:p":"Bad"})", 400, "invalid value for pins:p"},
           {R"({})", 400, "a JSON object of preferences is required"},
           {R"(["theme"])", 400, "a JSON object of preferences is required"},
           {R"({"theme":1})", 400, "a JSON object of preferences is required"},
           {big, 400, "a JSON object of preferences is required"},
           {R"({"pins:p1":"-"})", 200, ""},
           {R"({"pins:p2":"journal,docs"})", 200, ""},
           {R"({"pins:p3":"Journal"})", 400, "invalid value for pins:p3"},
           {R"({"pins:p3":"j"})", 400, "invalid value for pins:p3"},
           {R"({"pins:bad key":"docs"})", 400, "unknown preference: pins:bad key"},
           {R"({"theme":""})", 200, ""},
       }) {
    TestResponse w = post("/api/ui-prefs", c.body);
    EXPECT_EQ(w.status(), c.status) << c.body.substr(0, 60);
    EXPECT_EQ(errorOf(w), c.error) << c.body.substr(0, 60);
  }
  std::string forty, fortyOne;
  // The names are p10 to p50: the first list stops at p49 with the 40 names allowed, the second
  // has one more.
  for (int i = 0; i < 41; ++i) {
    std::string name = "p" + std::to_string(10 + i);
    if (i < 40) forty += (i ? "," : "") + name;
    fortyOne += (i ? "," : "") + name;
  }
  EXPECT_EQ(post("/api/ui-prefs", R"({"pins:p4":")" + forty + "\"}").status(), 200);
  EXPECT_EQ(errorOf(post("/api/ui-prefs", R"({"pins:p5":")" + fortyOne + "\"}")),
            "invalid value for pins:p5");

  // The answer and GET are the snapshot; the empty theme removed the key.
  TestResponse got = serve(local("GET", "/api/ui-prefs"));
  // Keys come in ascending order, and the refused pins:p3 and pins:p5 have left no trace.
  EXPECT_EQ(got.body, "{\"pins:p1\":\"-\",\"pins:p2\":\"journal,docs\",\"pins:p4\":\"" + forty +
                          "\",\"side\":\"right\"}\n");
  // The file: indented, mode 0600, and read again after a restart.
  EXPECT_EQ(slurp(prefsPath).rfind("{\n  \"pins:p1\": \"-\",\n", 0), 0u) << slurp(prefsPath);
  struct stat st {};
  ASSERT_EQ(::stat(prefsPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The table in memory is gone, so an equal answer must come from the file.
  newRun();
  EXPECT_EQ(serve(local("GET", "/api/ui-prefs")).body, got.body);
  EXPECT_EQ(serve(local("DELETE", "/api/ui-prefs")).status(), 405);
}

TEST_F(UIPrefsTest, AtMostThreeHundredPinnedPageLists) {
  UIPrefs many;
  for (int i = 0; i < 300; ++i)
    many["pins:p" + std::to_string(i)] = "docs";
  // Applied directly because the route could not carry it: 300 entries of at least 16 bytes make
  // 4800, over the body limit of 4096.
  ASSERT_EQ(uiPrefsApply(many).error, "");
  EXPECT_EQ(uiPrefsApply({{"pins:new", "docs"}}).error, "too many pinned-page lists");
  EXPECT_EQ(uiPrefsSnapshot().count("pins:new"), 0u);
  // The key is stored already, so the count stays at 300.
  EXPECT_EQ(uiPrefsApply({{"pins:p7", "journal"}}).error, "");
  EXPECT_EQ(uiPrefsApply({{"pins:p8", ""}, {"pins:new", "docs"}}).error,
            "too many pinned-page lists");  // counted before the removal
  // Sent as two patches the same exchange works: the count falls to 299, then returns to 300.
  EXPECT_EQ(uiPrefsApply({{"pins:p8", ""}}).error, "");
  EXPECT_EQ(uiPrefsApply({{"pins:new", "docs"}}).error, "");
}

TEST_F(UIPrefsTest, LanguageOfThePreferencesAndOfTheConfiguration) {
  // Setting "lang" reaches the table, the configuration in memory and the machine-local file; the
  // next three checks look at each.
  ASSERT_EQ(uiPrefsApply({{"lang", "de"}}).error, "");
  EXPECT_EQ(globalConfigSnapshot().UILang, "de");
  EXPECT_EQ(uiPrefsSnapshot().at("lang"), "de");
  EXPECT_NE(slurp(localConfigPath()).find("\"ui_lang\": \"de\""), std::string::npos);

  // The machine-local configuration's language beats the saved preference.
  spit(localConfigPath(), "{\"ui_lang\":\"fr\"}");
  // Puts "fr" into the record while the preferences file still says "de", so the two sources
  // disagree.
  loadLocalConfig();
  newRun();
  EXPECT_EQ(uiPrefsSnapshot().at("lang"), "fr");
  EXPECT_EQ(injectPrefs("<head></head>"),
            "<head><script>window.ZVX_PREFS={\"lang\":\"fr\"};</script></head>");
  // The snapshot answered "fr" without rewriting the saved preference.
  EXPECT_NE(slurp(prefsPath).find("\"lang\": \"de\""), std::string::npos);
}

TEST_F(UIPrefsTest, SetTheUILanguage) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // "x" is shorter than the two letters a tag needs, and "de_DE" has an underscore where only a
  // hyphen may join the parts. A missing, empty or non-text language counts as not given.
  for (const Case& c : std::vector<Case>{
           {R"({"lang":"pt-BR"})", 200, "{\"lang\":\"pt-BR\",\"ok\":true}"},
           {R"({"lang":"x"})", 400, "{\"error\":\"invalid language tag\"}"},
           {R"({"lang":"de_DE"})", 400, "{\"error\":\"invalid language tag\"}"},
           {R"({})", 400, "{\"error\":\"lang required\"}"},
           {R"({"lang":""})", 400, "{\"error\":\"lang required\"}"},
           {R"({"lang":5})", 400, "{\"error\":\"lang required\"}"},
           {"not json", 400, "{\"error\":\"lang required\"}"},
       }) {
    TestResponse w = post("/api/ui-lang", c.body);
    EXPECT_EQ(w.status(), c.status) << c.body;
    // Both sides are sorted, so the order of the keys in the answer does not matter.
    EXPECT_EQ(sortedObject(parseJSON(w.body).value()), sortedObject(parseJSON(c.answer).value()))
        << c.body;
  }
  EXPECT_EQ(serve(local("GET", "/api/ui-lang")).body, "{\"lang\":\"pt-BR\"}\n");

  // 17 bytes: the UI language, refused by the preferences, put back by the snapshot.
  const std::string tag = "abcdefgh-ijklmnop";
  ASSERT_EQ(tag.size(), 17u);
  EXPECT_EQ(post("/api/ui-lang", "{\"lang\":\"" + tag + "\"}").status(), 200);
  EXPECT_EQ(serve(local("GET", "/api/ui-lang")).body, "{\"lang\":\"" + tag + "\"}\n");
  EXPECT_EQ(slurp(prefsPath).find(tag), std::string::npos);
  // The saved language is still the one from the first case above.
  EXPECT_NE(slurp(prefsPath).find("pt-BR"), std::string::npos);
  EXPECT_EQ(serve(local("GET", "/api/ui-prefs")).body, "{\"lang\":\"" + tag + "\"}\n");
  EXPECT_NE(slurp(localConfigPath()).find(tag), std::string::npos);
}

// While the local configuration cannot be parsed, language changes are answered with 200 and hold
// in memory, but the file is left as it was.
TEST_F(UIPrefsTest, UnreadableConfigurationKeepsItsBytes) {
  const std::string bad = "{\"port\": \"9123\", oops";
  spit(localConfigPath(), bad);
  loadLocalConfig();
  ASSERT_TRUE(localConfigUnreadable());
  EXPECT_EQ(post("/api/ui-lang", R"({"lang":"de"})").status(), 200);
  EXPECT_EQ(post("/api/ui-prefs", R"({"lang":"it"})").status(), 200);
  EXPECT_EQ(slurp(localConfigPath()), bad);
  EXPECT_EQ(globalConfigSnapshot().UILang, "it");  // in memory
}

TEST_F(UIPrefsTest, SharingAgentsNeedsThePersonsBrowser) {
  struct Case {
    bool cookie;
    bool fetchSite;
    int status;  // for "on"
  };
  // The full request needs both the session cookie and the fetch header. Without the fetch header
  // the consent check gives 403, with or without the cookie; the header without a session gives
  // 401.
  for (const Case& c : std::vector<Case>{
           {true, true, 200}, {true, false, 403}, {false, false, 403}, {false, true, 401}}) {
    for (const char* value : {"on", "off"}) {
      Request r =
          local("POST", "/api/ui-prefs", std::string("{\"share_agents\":\"") + value + "\"}");
      if (c.cookie) addSession(r);
      if (c.fetchSite) r.setHeader("Sec-Fetch-Site", "same-origin");
      TestResponse w = serve(r);
      // Turning sharing off needs no consent, so a 403 becomes 200; the 401 does not depend on the
      // value and stays.
      int want = std::string(value) == "off" && c.status == 403 ? 200 : c.status;
      EXPECT_EQ(w.status(), want) << c.cookie << c.fetchSite << value;
      if (want == 403) {
        EXPECT_EQ(errorOf(w), kShareAgentsRefusal);
      }
    }
  }
  // Each accepted "on" was followed by an accepted "off", and the refused ones changed nothing.
  EXPECT_EQ(uiPrefsSnapshot().at("share_agents"), "off");
}

TEST_F(UIPrefsTest, ManifestAndBrand) {
  TestResponse m = serve(local("GET", "/api/ui/manifest"));
  Json j = parseJSON(m.body).value();
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["version"], 1);
  ASSERT_EQ(j["panels"].size(), 6u);
  std::vector<std::string> ids;
  for (const Json& p : j["panels"])
    ids.push_back(p["id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"assigned", "reviews", "agent-audit", "lfs-locks",
                                           "p4-opened", "registry"}));
  EXPECT_EQ(j["panels"][0]["roles"].dump(), "[]");
  EXPECT_EQ(j["panels"][0]["needs"].dump(), "[\"team\"]");
  EXPECT_EQ(j["panels"][1]["needs"].dump(), "[]");
  EXPECT_EQ(j["panels"][5]["roles"].dump(), "[\"manager\"]");
  // Panels without roles or needs must carry empty lists, never null.
  EXPECT_EQ(m.body.find("null"), std::string::npos);

  Json b = parseJSON(serve(local("GET", "/api/brand")).body).value();
  EXPECT_EQ(b.size(), 8u);
  EXPECT_EQ(b["version"], appVersion());
  EXPECT_EQ(b["name"], currentBrand().name);
  std::string tag = brandScriptTag();
  std::string prefix = "<script>window.BRAND=";
  // The 10 bytes cut from the end are ";</script>", which leaves the bare JSON object.
  Json page = parseJSON(tag.substr(prefix.size(), tag.size() - prefix.size() - 10)).value();
  // The page's record has no version; the other seven fields must agree.
  b.erase("version");
  EXPECT_EQ(sortedObject(page), sortedObject(b));
  // Other methods are not handled here.
  EXPECT_EQ(serve(local("POST", "/api/brand")).status(), 404);
  // Declined by the route and so 404, unlike /api/ui-prefs, which answers 405 itself.
  EXPECT_EQ(serve(local("PUT", "/api/ui-lang")).status(), 404);
}

}  // namespace
}  // namespace zv::web
