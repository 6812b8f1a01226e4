#include "platformlink/serve.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/httprecorder.h"
#include "base/timefmt.h"
#include "platformlink/paircmd.h"
#include "platformlink/testing/cloud.h"
#include "platformlink/testing/exedir.h"
#include "platformlink/testing/opener.h"
#include "web/guards.h"

namespace zv::platformlink {
namespace {

using nlohmann::json;
namespace pt = zv::peerwire::testing;

struct Answer {
  int status = 0;
  std::string location, body, cookie, type;
};

class LinkPages : public testing::CloudPeers {
 protected:
  void SetUp() override {
    CloudPeers::SetUp();
    if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
    web::setDashboardPort("8766");
    pkgDir = env.tmp().sub("program");
    std::filesystem::create_directories(pkgDir);
    setPFExeDirForRun(pkgDir);
    setBrowserOpener([this](const std::string& url) {
      opened.push_back(url);
      return Status::ok();
    });
    link->openURL = [](const std::string& url) { return openBrowser(url); };
    setPFActiveLink(link);
  }
  void TearDown() override {
    setPFActiveLink(nullptr);
    setBrowserOpener(nullptr);
    setPFExeDirForRun("");
    CloudPeers::TearDown();
  }
  Answer call(const std::string& method, const std::string& target,
              const std::string& cookie = "") {
    web::Request r = web::Request::make(method, target);
    if (!cookie.empty()) r.setHeader("Cookie", cookie);
    web::TestResponse w;
    Answer a;
    if (!pfServe(w, r)) return a;
    a.status = w.status();
    a.location = w.header("Location");
    a.body = w.body;
    a.cookie = w.header("Set-Cookie");
    a.type = w.header("Content-Type");
    return a;
  }
  void goOnline() {
    pair();
    startCloud();
    startRun();
    ASSERT_TRUE(online()) << link->lastErr();
  }
  void signInAnswers(const std::string& url, const std::string& name) {
    answer("person_start",
           {{"ok", true}, {"error", ""}, {"request", "r-1"}, {"url", url}, {"expires_at", "soon"}});
    answer("person_finish", {{"ok", true},
                             {"error", ""},
                             {"account_id", 5},
                             {"name", name},
                             {"token", "tok-5"},
                             {"expires_at", "2030-01-01T00:00:00Z"}});
  }
  std::string pkgDir;
  std::vector<std::string> opened;
};

TEST(PageWriters, EscapeAndPages) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\"b&c<d>e'f", "a&quot;b&amp;c&lt;d&gt;e'f"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"x\xFFy", "x\xEF\xBF\xBDy"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(htmlEscapePF(c.in), c.out) << c.in;
  web::TestResponse w;
  pfGo(w, "Go <now>", "/a?b=1&c=2", 3);
  EXPECT_EQ(w.body,
            "<!doctype html><meta charset=utf-8><title>Zorvane</title><meta "
            "http-equiv=\"refresh\" content=\"3;url=/a?b=1&amp;c=2\"><p>Go &lt;now&gt;</p>");
  EXPECT_EQ(w.header("Content-Security-Policy"), "default-src 'none'; form-action 'self'");
  EXPECT_EQ(w.header("Cache-Control"), "no-store");
  EXPECT_EQ(w.header("Content-Type"), "text/html; charset=utf-8");
}

TEST(PageWriters, TheOpenerTakesOnlyWebAddresses) {
  std::vector<std::string> seen;
  setBrowserOpener([&](const std::string& u) {
    seen.push_back(u);
    return Status::ok();
  });
  for (const char* bad :
       {"file:///etc/passwd", "javascript:alert(1)", "ftp://h/x", "/local", "smb://h/share", ""})
    EXPECT_EQ(openBrowser(bad).message(), "open: only http and https addresses") << bad;
  EXPECT_TRUE(openBrowser("https://cloud.example/x?y=1").isOk());
  EXPECT_TRUE(openBrowser("http://127.0.0.1:9/x").isOk());
  EXPECT_EQ(seen.size(), 2u);
  setBrowserOpener(nullptr);
  zv::testing::ScopedEnv noX("DISPLAY", std::nullopt), noW("WAYLAND_DISPLAY", std::nullopt);
  EXPECT_EQ(openBrowser("https://cloud.example/").message(), "open: no desktop session");
}

TEST(PageWriters, SignInAddressesTheBrowserMayOpen) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://cloud.example/signin?r=1", true},
      {"http://127.0.0.1:8080/s?r=1", true},
      {"http://localhost/s", true},
      {"http://[::1]:9/s", true},
      {"http://cloud.example/s", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https://user:pw@cloud.example/", false},
      {"https://user@cloud.example/", false},
      {"//cloud.example/x", false},
      {"https://cloud.example/a b", false},
      {"HTTPS://cloud.example/", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(browserSafeURL(c.url), c.ok) << c.url;
}

TEST_F(LinkPages, WithoutALinkEverythingIsDeclined) {
  setPFActiveLink(nullptr);
  for (const char* p : {"/login", "/login/done", "/pair/start", "/pair/done", "/api/pf/status"})
    EXPECT_EQ(call("GET", p).status, 0) << p;
  setPFActiveLink(link);
  EXPECT_EQ(call("GET", "/other").status, 0);
}

TEST_F(LinkPages, NotPairedPagesAndBrowserPairing) {
  // The not-paired page reloads itself; the button only with a package.
  Answer a = call("GET", "/login");
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("<meta http-equiv=\"refresh\" content=\"5\">"), std::string::npos);
  EXPECT_NE(a.body.find("This PC is not paired with an organisation yet."), std::string::npos);
  EXPECT_NE(a.body.find("<code>zorvane pair &lt;code&gt;</code>.</p>"), std::string::npos);
  EXPECT_NE(a.body.find("zorvane.signin"), std::string::npos);
  EXPECT_EQ(a.body.find("Pair this PC"), std::string::npos);
  pt::writeText(pkgDir + "/zorvane.json", json({{"v", 1}, {"base_url", stub.base}}).dump());
  a = call("GET", "/login");
  EXPECT_NE(a.body.find(", or confirm this PC in the browser:</p><form method=\"post\" "
                        "action=\"/pair/start\"><button type=\"submit\">Pair this PC</button>"),
            std::string::npos)
      << a.body;
  // Wrong methods.
  struct Case {
    const char* method;
    const char* path;
    const char* allowed;
  } wrong[] = {
      {"POST", "/login", "GET"}, {"PUT", "/pair/start", "POST"}, {"GET", "/api/pf/login", "POST"}};
  for (const Case& c : wrong) {
    Answer w = call(c.method, c.path);
    EXPECT_EQ(w.status, 405) << c.path;
    EXPECT_EQ(w.body, std::string(c.allowed) + "\n") << c.path;
  }
  // While unpaired the sign-in cannot start.
  a = call("POST", "/api/pf/login");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(json::parse(a.body)["error"], "nats not connected");
  json st = json::parse(call("GET", "/api/pf/status").body);
  std::vector<std::string> keys;
  auto ordered = nlohmann::ordered_json::parse(call("GET", "/api/pf/status").body);
  for (auto& [k, v] : ordered.items())
    keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "error", "key", "persons", "package"}));
  EXPECT_EQ(st["package"], true);
  EXPECT_EQ(st["state"], "unpaired");
  // /pair/done without a pending pairing, with an expired one, and without a code.
  const std::string noPairing =
      "No pairing was started on this PC: run `zorvane pair --browser` again.";
  EXPECT_NE(call("GET", "/pair/done?code=x").body.find(noPairing), std::string::npos);
  pt::writeText(
      dir + "/pair.pending",
      json({{"base_url", stub.base},
            {"until", formatRFC3339(std::chrono::system_clock::now() - std::chrono::seconds(1))}})
          .dump());
  EXPECT_NE(call("GET", "/pair/done?code=x").body.find(noPairing), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir + "/pair.pending"));
  ASSERT_TRUE(writePFPairPending(dir, stub.base).isOk());
  EXPECT_NE(call("GET", "/pair/done").body.find("Pairing failed: the cloud sent no code."),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir + "/pair.pending"));
  EXPECT_FALSE(link->device().has_value());
  // Browser pairing: start, then the cloud's return.
  EXPECT_EQ(call("GET", "/pair/start").location, "/login");  // nothing pending
  a = call("POST", "/pair/start");
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(a.location, "/pair/start");
  json pending = json::parse(pt::readAll(dir + "/pair.pending"));
  EXPECT_EQ(pending["base_url"], stub.base);
  // The page it lands on sends the browser on to the cloud, the pairing kept.
  a = call("GET", "/pair/start");
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("<meta http-equiv=\"refresh\" content=\"0;url=" +
                        htmlEscapePF(link->PairURL(stub.base, "8766")) + "\">"),
            std::string::npos)
      << a.body;
  EXPECT_TRUE(std::filesystem::exists(dir + "/pair.pending"));
  a = call("GET", "/pair/done?code=BROWSER-1");
  EXPECT_NE(a.body.find("<meta http-equiv=\"refresh\" content=\"3;url=/login\"><p>This PC is "
                        "paired. Signing in\xE2\x80\xA6</p>"),
            std::string::npos)
      << a.body;
  EXPECT_TRUE(link->device().has_value());
  EXPECT_FALSE(std::filesystem::exists(dir + "/pair.pending"));
  json body = json::parse(json::parse(stub.requests().back())["body"].get<std::string>());
  EXPECT_EQ(body["code"], "BROWSER-1");
  EXPECT_NE(call("GET", "/pair/done?code=x").body.find("This PC is already paired."),
            std::string::npos);
  EXPECT_EQ(call("POST", "/pair/start").location, "/login");
  EXPECT_EQ(call("GET", "/pair/start").location, "/login");
  // Paired but not yet online.
  a = call("GET", "/login");
  EXPECT_NE(a.body.find("content=\"3;url=/login\"><p>Connecting to the cloud\xE2\x80\xA6</p>"),
            std::string::npos)
      << a.body;
  st = json::parse(call("GET", "/api/pf/status").body);
  EXPECT_EQ(st["device_id"], "d-123");
  EXPECT_EQ(st["org_id"], 42);
  EXPECT_EQ(st["base_url"], stub.base);
  EXPECT_EQ(st["key"].get<std::string>().size(), 4u + 3u + 6u);
}

TEST_F(LinkPages, PersonsSignInThroughTheCloud) {
  goOnline();
  signInAnswers("https://cloud.example/signin?r=1", "<b>Ann</b>");
  link->onPerson = [&] { ++personChanges; };
  // A session goes straight to the dashboard.
  web::TestResponse sw;
  ASSERT_TRUE(web::setWebSession(sw));
  std::string cookie = sw.header("Set-Cookie");
  cookie = cookie.substr(0, cookie.find(';'));
  EXPECT_EQ(call("GET", "/login", cookie).location, "/");
  // Online: to the cloud's sign-in with this port.
  Answer a = call("GET", "/login");
  EXPECT_EQ(a.status, 302);
  EXPECT_EQ(a.location, "https://cloud.example/signin?r=1&port=8766");
  // Two starts: only the second verifier counts (the stand-in checks S256).
  a = call("GET", "/login");
  a = call("GET", "/login/done?code=c-1");
  EXPECT_NE(a.body.find("<p>Signed in as &lt;b&gt;Ann&lt;/b&gt;.</p>"), std::string::npos)
      << a.body;
  EXPECT_NE(a.body.find("content=\"0;url=/\""), std::string::npos);
  EXPECT_EQ(a.cookie.rfind(web::sessionCookieName() + "=", 0), 0u) << a.cookie;
  EXPECT_TRUE(eventually([&] { return personChanges == 1; }));
  std::vector<json> finishes;
  for (const json& g : got())
    if (g["subject"] == prefix() + ".req.person_finish")
      finishes.push_back(json::parse(g["data"].get<std::string>()));
  ASSERT_EQ(finishes.size(), 1u);
  EXPECT_EQ(finishes[0]["code"], "c-1");
  EXPECT_EQ(finishes[0]["verifier"].get<std::string>().size(), 43u);
  // The file is sealed and read again by a new start.
  std::string file = pt::readAll(dir + "/persons.json");
  EXPECT_EQ(file.rfind("dpapi1:", 0), 0u);
  EXPECT_TRUE(json::parse(file, nullptr, false).is_discarded());
  Result<pfPersons> again = loadPFPersons(dir);
  ASSERT_TRUE(again.isOk()) << again.message();
  ASSERT_EQ(again->list().size(), 1u);
  EXPECT_EQ(again->list()[0].Name, "<b>Ann</b>");
  EXPECT_EQ(again->list()[0].Token, "tok-5");
  json st = json::parse(call("GET", "/api/pf/status").body);
  EXPECT_EQ(st["state"], "online");
  EXPECT_EQ(st["persons"], json::parse(R"([{"account_id":5,"name":"<b>Ann</b>"}])"));
  EXPECT_EQ(call("GET", "/api/pf/status").body.find("<b>"), std::string::npos);
  // A used sign-in is gone.
  EXPECT_NE(call("GET", "/login/done?code=c-2").body.find("Login failed: no login in progress"),
            std::string::npos);
  // The dashboard's sign-in opens the browser with the address it answers.
  a = call("POST", "/api/pf/login");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(json::parse(a.body), json::parse(R"({"ok":true,
            "url":"https://cloud.example/signin?r=1&port=8766"})"));
  EXPECT_EQ(a.type, "application/json");
  EXPECT_EQ(opened, std::vector<std::string>{"https://cloud.example/signin?r=1&port=8766"});
  // Addresses the browser must not open are refused before anyone opens them.
  for (const char* bad : {"file:///etc/passwd?x=1", "javascript:alert(1)//"}) {
    answer("person_start", {{"ok", true}, {"error", ""}, {"url", bad}});
    a = call("POST", "/api/pf/login");
    EXPECT_EQ(a.status, 502) << bad;
    EXPECT_EQ(json::parse(a.body)["error"], "person_start: the sign-in address is not https");
    EXPECT_NE(call("GET", "/login")
                  .body.find("Sign-in failed: person_start: the sign-in address is not https"),
              std::string::npos);
  }
  EXPECT_EQ(opened.size(), 1u);
  answer("person_start", {{"ok", true}, {"error", ""}, {"url", ""}});
  EXPECT_EQ(json::parse(call("POST", "/api/pf/login").body)["error"], "person_start: no url");
}

TEST_F(LinkPages, ASignInWithoutExpiryLastsTenMinutes) {
  goOnline();
  signInAnswers("https://cloud.example/signin?r=1", "Ann");
  auto start = std::chrono::system_clock::now();
  auto at = std::make_shared<std::atomic<long long>>(0);
  link->now = [start, at] { return start + std::chrono::minutes(*at); };
  CallContext ctx = CallContext::background().withTimeout(std::chrono::seconds(20));
  ASSERT_TRUE(link->LoginStart(ctx, "8766").isOk());
  *at = 9;
  EXPECT_TRUE(link->LoginFinish(ctx, "c").isOk());
  ASSERT_TRUE(link->LoginStart(ctx, "8766").isOk());
  *at = 20;
  EXPECT_EQ(link->LoginFinish(ctx, "c").message(), "no login in progress");
  EXPECT_EQ(link->LoginFinish(ctx, "c").message(), "no login in progress");
  // The cloud answers no person.
  answer("person_finish", {{"ok", true}, {"error", ""}, {"account_id", 0}, {"token", "t"}});
  ASSERT_TRUE(link->LoginStart(ctx, "8766").isOk());
  EXPECT_EQ(link->LoginFinish(ctx, "c").message(), "person_finish: no person");
}

}  // namespace
}  // namespace zv::platformlink
