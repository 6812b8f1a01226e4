/*
 * Drives the request guards, the session functions and the request parser in process: a test
 * builds a Request by hand, hands it to one function with a TestResponse where an answer is
 * written, and reads the outcome back. The dashboard port outlives a test, so tests that set one
 * empty it again, through PortScope, the SessionTest fixture or by hand. Session tests also
 * install their own services object and so start with an empty session table. The readBody tests
 * draw on FakeBody, which counts the bytes taken from it; one of them shrinks the shared body
 * budget and has to raise it again at its end.
 */
#include "web/guards.h"
#include "base/testing/bodybudget.h"
#include "web/agentdoor.h"

#include "base/hash.h"

#include <gtest/gtest.h>

#include "projects/services.h"
#include "web/recorder.h"
#include "web/request.h"

namespace zv::web {
namespace {

// Empties the port when the block ends, also when a failed ASSERT returns early. The earlier value
// is not brought back, so after a nested scope the outer one would run with an empty port.
struct PortScope {
  explicit PortScope(std::string p) { setDashboardPort(std::move(p)); }
  ~PortScope() { setDashboardPort(""); }
};

// A port separator is required, a port is not: "localhost:" splits into "localhost" and an empty
// port, while "localhost" alone fails.
TEST(SplitHostPort, FollowsNetworkAddressRules) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"localhost:8766", true, "localhost", "8766"},
      {"[::1]:8766", true, "::1", "8766"},
      {"localhost:", true, "localhost", ""},
      {"localhost", false, "", ""},
      {"::1", false, "", ""},        // too many colons
      {"[::1]", false, "", ""},      // missing port
      {"[::1]x:80", false, "", ""},  // "]" not followed by the last ":"
      {"a[b:80", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    auto hp = splitHostPort(c.in);
    EXPECT_EQ(hp.has_value(), c.ok) << c.in;
    // The c.ok test keeps a wrongly accepted text from being compared with the empty placeholders
    // of a failing row; the EXPECT above has reported it by then.
    if (hp && c.ok) {
      EXPECT_EQ(hp->host, c.host) << c.in;
      EXPECT_EQ(hp->port, c.port) << c.in;
    }
  }
}

TEST(IsLocalHostPort, ExactHostsAndTheDaemonPort) {
  PortScope port("8766");
  struct Case {
    const char* hostport;
    bool local;
  } cases[] = {
      {"localhost:8766", true},   {"127.0.0.1:8766", true},
      {"[::1]:8766", true},       {"localhost", false},
      {"LOCALHOST:8766", true},   {"127.1:8766", false},
      {"localhost:8767", false},  {"localhost:", false},
      {"[::1]", false},           {"::1", false},
      {"evil.com:8766", false},   {"localhost.:8766", true},
      {"LocalHost.:8766", true},  {"localhost..:8766", false},
      {".:8766", false},          {"localhost.evil:8766", false},
      {"127.0.0.2:8766", false},  {"", false},
      {"[localhost]:8766", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isLocalHostPort(c.hostport), c.local) << c.hostport;
}

// With no port set, the host alone decides. Texts without a port pass, even "::1", which
// splitHostPort rejects, and so does a port that matches nothing; a foreign host is still refused.
TEST(IsLocalHostPort, AnyPortBeforeTheWebSideStarted) {
  PortScope port("");
  EXPECT_TRUE(isLocalHostPort("localhost"));
  EXPECT_TRUE(isLocalHostPort("[::1]"));
  EXPECT_TRUE(isLocalHostPort("::1"));
  EXPECT_TRUE(isLocalHostPort("127.0.0.1:1"));
  EXPECT_FALSE(isLocalHostPort("example.com"));
}

// Scheme case, a path and user info do not matter, but the port must be there and match. The host
// is not percent-decoded before the comparison, so "%6cocalhost" fails, and a trailing line break
// spoils an otherwise good origin.
TEST(IsLocalOrigin, OnlyHttpOriginsOfLocalHostsOnThePort) {
  PortScope port("8766");
  struct Case {
    const char* origin;
    bool local;
  } cases[] = {
      {"http://localhost:8766", true},
      {"http://127.0.0.1:8766", true},
      {"http://[::1]:8766", true},
      {"HTTP://localhost:8766", true},
      {"http://localhost:8766/page", true},
      {"http://user@localhost:8766", true},
      {"https://localhost:8766", false},
      {"null", false},
      {"http://localhost:8767", false},
      {"http://localhost", false},
      {"http://%6cocalhost:8766", false},
      {"http://localhost:80a", false},
      {"http://evil.example:8766", false},
      {"", false},
      {"localhost:8766", false},
      {"http:localhost:8766", false},
      {"http://localhost:8766\n", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isLocalOrigin(c.origin), c.local) << c.origin;
}

TEST(EnforceLocalOrigin, RefusesForeignHostsAndOriginsAndEchoesLocalOnes) {
  PortScope port("8766");
  {
    Request r = Request::make("GET", "/x");
    // The host starts with an accepted name, so a prefix comparison would let it through; the
    // whole name has to match.
    r.setHeader("Host", "localhost.evil:8766");
    TestResponse w;
    EXPECT_FALSE(enforceLocalOrigin(w, r));
    EXPECT_EQ(w.status(), 403);
    EXPECT_EQ(w.body, "{\"error\":\"forbidden: unexpected Host header\"}\n");
  }
  {
    Request r = Request::make("GET", "/x");
    r.setHeader("Host", "localhost:8766");
    // "null" is what browsers send for an opaque origin, such as a sandboxed frame. The Host is
    // right here, so the refusal comes from the Origin alone.
    r.setHeader("Origin", "null");
    TestResponse w;
    EXPECT_FALSE(enforceLocalOrigin(w, r));
    EXPECT_EQ(w.status(), 403);
    EXPECT_EQ(w.body, "{\"error\":\"forbidden: cross-origin request\"}\n");
  }
  {
    Request r = Request::make("GET", "/x");
    r.setHeader("Host", "localhost:8766");
    // Host and Origin name different local hosts on purpose: each is checked by itself, they need
    // not agree. The echo below must be the Origin's text, not the Host's.
    r.setHeader("Origin", "http://127.0.0.1:8766");
    TestResponse w;
    EXPECT_TRUE(enforceLocalOrigin(w, r));
    // On success the guard only sets headers and leaves the answer open for the handler that runs
    // next. Vary is needed because the echoed header changes with the caller's Origin, which a
    // cache has to know.
    EXPECT_FALSE(w.committed());
    EXPECT_EQ(w.header("Access-Control-Allow-Origin"), "http://127.0.0.1:8766");
    EXPECT_EQ(w.header("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(w.header("Vary"), "Origin");
  }
}

TEST(IsLoopbackReq, CutsThePortAndComparesExactly) {
  struct Case {
    const char* remote;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:54321", true}, {"[::1]:54321", true},           {"", true},
      {"localhost:1", true},     {"127.0.0.2:54321", false},      {"10.0.0.5:80", false},
      {"[::2]:1", false},        {"[::ffff:127.0.0.1]:1", false},
  };
  for (const auto& c : cases) {
    Request r;
    r.remoteAddr = c.remote;
    EXPECT_EQ(isLoopbackReq(r), c.loopback) << c.remote;
  }
}

// GoogleTest builds a new fixture object for each test, so a session made in one test is unknown
// in the next.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { setDashboardPort("8766"); }
  void TearDown() override { setDashboardPort(""); }
  // The sessions and the hand-off of each test live in its own services object.
  projects::Services services_;
  // Has to stay below services_: it is built from that object, and members are destroyed in
  // reverse order, so the installation ends while the object still exists.
  projects::Services::Install installed_{services_};
  // The token of the session cookie set on w.
  static std::string tokenOf(const TestResponse& w) {
    std::string c = w.header("Set-Cookie");
    // Takes what lies between the first "=" and the first ";". For "_zvs_8766=ab; Path=/" eq is 9
    // and semi is 12, so substr(10, 2) gives "ab".
    size_t eq = c.find('='), semi = c.find(';');
    return c.substr(eq + 1, semi - eq - 1);
  }
  // The request comes from loopback without an Origin, so requireLocalAPIAuth would pass it even
  // with a bad cookie. A test that means to prove the cookie calls isWebAuthed or adds browser
  // headers.
  static Request withCookie(std::string cookie) {
    Request r = Request::make("GET", "/api/projects");
    r.remoteAddr = "127.0.0.1:5000";
    r.headers.emplace("Cookie", std::move(cookie));
    return r;
  }
};

TEST_F(SessionTest, SetWebSessionIssuesAStrictHttpOnlyCookieOfThePort) {
  TestResponse w;
  ASSERT_TRUE(setWebSession(w));
  std::string c = w.header("Set-Cookie");
  EXPECT_EQ(c.rfind("_zvs_8766=", 0), 0u) << c;
  std::string token = tokenOf(w);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(c.find("; Path=/; Expires="), std::string::npos) << c;
  EXPECT_NE(c.find(" GMT; HttpOnly; SameSite=Strict"), std::string::npos) << c;
  // The lifetime is carried by Expires alone. Secure is absent too, in line with the plain http
  // origins that isLocalOrigin accepts.
  EXPECT_EQ(c.find("Max-Age"), std::string::npos);
  EXPECT_EQ(c.find("Secure"), std::string::npos);
  EXPECT_TRUE(isWebAuthed(withCookie("_zvs_8766=" + token)));
  // Another port's daemon does not look at this cookie.
  setDashboardPort("8767");
  // The session is still in the table; the lookup fails because the expected cookie name is now
  // "_zvs_8767".
  EXPECT_FALSE(isWebAuthed(withCookie("_zvs_8766=" + token)));
}

TEST_F(SessionTest, OnlyTheFirstCookieOfTheNameCountsAndUnknownTokensFail) {
  TestResponse w;
  ASSERT_TRUE(setWebSession(w));
  std::string token = tokenOf(w);
  EXPECT_FALSE(isWebAuthed(withCookie("_zvs_8766=" + std::string(64, 'a'))));
  // The unknown token comes first and hides the valid one behind it: the guard does not go on to a
  // second cookie of the same name. The next check turns the order round.
  EXPECT_FALSE(
      isWebAuthed(withCookie("_zvs_8766=" + std::string(64, 'a') + "; _zvs_8766=" + token)));
  EXPECT_TRUE(isWebAuthed(withCookie("other=1; _zvs_8766=" + token + "; _zvs_8766=zz")));
  // Quotes around a cookie value are removed before the token is looked up.
  EXPECT_TRUE(isWebAuthed(withCookie("_zvs_8766=\"" + token + "\"")));
}

TEST_F(SessionTest, ClearWebSessionEndsTheSessionAndExpiresTheCookie) {
  TestResponse w;
  ASSERT_TRUE(setWebSession(w));
  std::string token = tokenOf(w);
  Request r = withCookie("_zvs_8766=" + token);
  TestResponse out;
  clearWebSession(out, r);
  // Path=/ repeats the path the cookie was issued with; browsers replace a cookie only when name
  // and path agree. The past date and Max-Age=0 then make them drop it.
  EXPECT_EQ(out.header("Set-Cookie"),
            "_zvs_8766=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0");
  // The request still carries the old cookie, so this shows that the session itself is gone and
  // not just the browser's copy.
  EXPECT_FALSE(isWebAuthed(r));
  TestResponse none;
  // Logging out without a session is no error, and the expiring cookie is sent all the same.
  clearWebSession(none, Request::make("POST", "/logout"));
  EXPECT_EQ(none.headerValues("Set-Cookie").size(), 1u);
}

TEST_F(SessionTest, HandedOverTokensAreAdoptedOnceWithTheirExpiry) {
  int calls = 0;
  auto future = std::chrono::system_clock::now() + std::chrono::hours(1);
  // Three outcomes are offered: "b" tokens expire in an hour, "c" tokens expired an hour ago, and
  // others are unknown. The lambda refers to locals of this test, so it must not be called after
  // the body ends.
  setSessionHandoff(
      [&](std::string_view token) -> std::optional<std::chrono::system_clock::time_point> {
        ++calls;
        if (token == std::string(64, 'b')) return future;
        if (token == std::string(64, 'c'))
          return std::chrono::system_clock::now() - std::chrono::hours(1);
        return std::nullopt;
      });
  Request r = withCookie("_zvs_8766=" + std::string(64, 'b'));
  EXPECT_TRUE(isWebAuthed(r));
  // Answered from the session table, where the first call put the adopted token. The hand-off
  // gives a token out once, so asking it again would lose the session; calls staying at 1 proves
  // it is not asked.
  EXPECT_TRUE(isWebAuthed(r));
  EXPECT_EQ(calls, 1);
  // A token the hand-off knows is still refused when its expiry has passed.
  EXPECT_FALSE(isWebAuthed(withCookie("_zvs_8766=" + std::string(64, 'c'))));
  EXPECT_FALSE(isWebAuthed(withCookie("_zvs_8766=" + std::string(64, 'd'))));
}

TEST_F(SessionTest, SessionHashesGiveOnlyLiveSessionsAsTokenHashes) {
  TestResponse a, b;
  ASSERT_TRUE(setWebSession(a));
  ASSERT_TRUE(setWebSession(b));
  auto now = std::chrono::system_clock::now();
  auto live = webSessionHashes(now);
  ASSERT_EQ(live.size(), 2u);
  ASSERT_EQ(live.count(sha256Hex(tokenOf(a))), 1u);
  EXPECT_EQ(live.count(tokenOf(a)), 0u) << "no raw token";
  // Sessions last 30 days. The bound of 29 leaves slack for the time between creating the session
  // and reading the clock, and 31 days below is surely past the end; passing the time in spares
  // the test any waiting.
  EXPECT_GT(live[sha256Hex(tokenOf(a))], now + std::chrono::hours(24 * 29));
  // Past their expiry, sessions are left out.
  EXPECT_TRUE(webSessionHashes(now + std::chrono::hours(24 * 31)).empty());
}

// Each refused row differs from the first in one respect, so it names the cause. Even the
// dashboard's own origin is refused without a session, because an Origin marks the caller as a
// page; an empty Origin counts as none.
TEST_F(SessionTest, ApiGuardLetsLocalNonBrowserCallersThrough) {
  struct Case {
    const char* remote;
    const char* header;
    const char* value;
    bool pass;
  } cases[] = {
      {"127.0.0.1:1", nullptr, nullptr, true},
      {"[::1]:1", nullptr, nullptr, true},
      {"", nullptr, nullptr, true},
      {"127.0.0.1:1", "Origin", "http://localhost:8766", false},
      {"127.0.0.1:1", "Sec-Fetch-Mode", "navigate", false},
      {"127.0.0.1:1", "Sec-Fetch-Site", "same-origin", false},
      {"127.0.0.1:1", "Origin", "", true},
      {"127.0.0.2:1", nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    Request r = Request::make("GET", "/api/projects");
    r.remoteAddr = c.remote;
    if (c.header) r.setHeader(c.header, c.value);
    TestResponse w;
    EXPECT_EQ(requireLocalAPIAuth(w, r), c.pass) << c.remote << " " << (c.header ? c.header : "");
    if (!c.pass) {
      EXPECT_EQ(w.status(), 401);
      EXPECT_EQ(w.body, "{\"error\":\"unauthorized\"}\n");
      EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");
    }
  }
  // A browser with a session passes.
  TestResponse s;
  ASSERT_TRUE(setWebSession(s));
  Request r = withCookie("_zvs_8766=" + tokenOf(s));
  // These two headers shut the way open to local tools, so only the cookie can let this request
  // pass.
  r.setHeader("Sec-Fetch-Mode", "cors");
  r.setHeader("Origin", "http://localhost:8766");
  TestResponse w;
  EXPECT_TRUE(requireLocalAPIAuth(w, r));
}

// Here Sec-Fetch-Site decides, not the mere presence of fetch-metadata headers: absent,
// "same-origin" and "none" pass, and case does not matter. "same-site" is refused because a site
// ignores the port, so a page served from another local port would send it.
TEST_F(SessionTest, AgentDoorsRefuseCrossSiteBrowserRequests) {
  struct Case {
    const char* site;
    bool pass;
  } cases[] = {
      {nullptr, true},       {"same-origin", true}, {"none", true},
      {"cross-site", false}, {"Cross-Site", false}, {"same-site", false},
  };
  for (const auto& c : cases) {
    Request r = Request::make("POST", "/mcp");
    r.remoteAddr = "127.0.0.1:1";
    r.setHeader("Sec-Fetch-Mode", "cors");  // what fetch in Node sends: passes
    if (c.site) r.setHeader("Sec-Fetch-Site", c.site);
    TestResponse w;
    EXPECT_EQ(requireAgentDoorCaller(w, r), c.pass) << (c.site ? c.site : "none sent");
    if (!c.pass) {
      EXPECT_EQ(w.status(), 401);
      EXPECT_EQ(w.body, "{\"error\":\"unauthorized\"}\n");
    }
  }
  TestResponse s;
  ASSERT_TRUE(setWebSession(s));
  Request r = withCookie("_zvs_8766=" + tokenOf(s));
  r.setHeader("Sec-Fetch-Site", "cross-site");
  TestResponse w;
  // A valid session outweighs the cross-site header that was refused above.
  EXPECT_TRUE(requireAgentDoorCaller(w, r));
}

// Neither request has a cookie, and the path picks the form of the refusal: a script calling
// "/api" gets a status it can test, while a page load is led to the login form.
TEST_F(SessionTest, CookieOnlyGuardAnswers401ForApiAndRedirectsPages) {
  Request api = Request::make("POST", "/api/project/add");
  TestResponse w1;
  EXPECT_FALSE(requireWebAuth(w1, api));
  EXPECT_EQ(w1.status(), 401);
  Request page = Request::make("GET", "/");
  TestResponse w2;
  EXPECT_FALSE(requireWebAuth(w2, page));
  EXPECT_EQ(w2.status(), 302);
  EXPECT_EQ(w2.header("Location"), "/login");
  EXPECT_EQ(w2.body, "<a href=\"/login\">Found</a>.\n\n");
}

TEST(SessionCookieName, ShortNameWithoutAPort) {
  setDashboardPort("");
  EXPECT_EQ(sessionCookieName(), "_zvs");
  setDashboardPort("9000");
  EXPECT_EQ(sessionCookieName(), "_zvs_9000");
  // There is no PortScope in this test, so the port is emptied by hand for the tests that follow.
  setDashboardPort("");
}

// --- request parsing ---

TEST(ParseQuery, UrlQueryRules) {
  // The empty piece in "e&&f" yields no pair, while "d" without "=" and "=e" without a key both
  // do; that makes six.
  auto q = parseQuery("a=1&b=x+y&c=%41%42&d&=e&&f=");
  ASSERT_TRUE(q.ok);
  ASSERT_EQ(q.pairs.size(), 6u);
  EXPECT_EQ(q.pairs[0].key, "a");
  EXPECT_EQ(q.pairs[1].value, "x y");
  EXPECT_EQ(q.pairs[2].value, "AB");
  EXPECT_EQ(q.pairs[3].key, "d");
  EXPECT_EQ(q.pairs[3].value, "");
  EXPECT_EQ(q.pairs[4].key, "");
  EXPECT_EQ(q.pairs[4].value, "e");
  EXPECT_EQ(q.pairs[5].key, "f");
  // A bad escape and a piece containing ";" are dropped and clear ok, but parsing goes on: "b=2"
  // between them survives. Callers that need a clean query must look at ok, not at the pairs.
  auto bad = parseQuery("a=%zz&b=2&c;d=3");
  EXPECT_FALSE(bad.ok);
  ASSERT_EQ(bad.pairs.size(), 1u);
  EXPECT_EQ(bad.pairs[0].key, "b");
  EXPECT_FALSE(parseQuery("a=%4").ok);
}

TEST(RequestMake, SplitsPathAndRawQuery) {
  Request r = Request::make("GET", "/api/x%20y?q=a%7Cb&q=2");
  // The path is decoded once, while rawQuery stays as sent and is decoded on lookup; queryValue
  // gives the first of several values.
  EXPECT_EQ(r.path, "/api/x y");
  EXPECT_EQ(r.rawQuery, "q=a%7Cb&q=2");
  EXPECT_EQ(r.queryValue("q"), "a|b");
  EXPECT_EQ(r.queryValues("q").size(), 2u);
  EXPECT_FALSE(r.hasQuery("z"));
  r.setHeader("x-zorvane-agent", "otter");
  EXPECT_EQ(r.header("X-Zorvane-Agent"), "otter");
}

// A body source that hands out a fixed body in pieces, the way the server
// does: with a declared length (refused at once when it passes the room) or
// chunked (read up to the room). Counts the bytes taken from the "wire".
struct FakeBody : BodySource {
  std::string data;
  bool declared = false;
  // Largest amount handed over in one step; a body of 5000 bytes asks reserve five times.
  size_t piece = 1000;
  // Kept between calls to read, which is what lets a second read go on where the first stopped.
  size_t taken = 0;
  // Ends the body with Failed instead of End, after all of data was delivered.
  bool fail = false;
  BodyStep read(std::string& out, size_t room,
                const std::function<bool(size_t)>& reserve) override {
    // Compares what is left, not the full length, so a resumed read is judged by its own room.
    if (declared && data.size() - taken > room) return BodyStep::Over;
    while (taken < data.size()) {
      // Without a declared length the excess shows only once the room is used up. With 5001 bytes
      // and room for 5000, five pieces are taken, then one byte remains and Over is returned;
      // exactly 5000 bytes leave the loop and give End.
      if (room == 0) return BodyStep::Over;
      size_t n = std::min({piece, room, data.size() - taken});
      // Asked before the bytes are appended, so nothing is held that was not granted. Pieces
      // granted earlier stay in out and in taken.
      if (!reserve(n)) return BodyStep::Busy;
      out.append(data, taken, n);
      taken += n;
      room -= n;
    }
    return fail ? BodyStep::Failed : BodyStep::End;
  }
};

TEST(ReadBody, NeverTakesMoreThanTheLimitAndGoesOnForALargerOne) {
  for (bool declared : {false, true})
    for (size_t extra : {0, 1}) {
      Request r;
      auto src = std::make_shared<FakeBody>();
      src->declared = declared;
      src->data = std::string(5000 + extra, 'x');
      r.setBodySource(src, true);
      BodyRead b = r.readBody(5000);
      EXPECT_EQ(b.tooLarge, extra == 1);
      EXPECT_LE(src->taken, 5000u);
      // A declared length over the limit is refused before any byte is read.
      if (declared && extra == 1) EXPECT_EQ(src->taken, 0u);
      // A second reader with more room goes on where the first stopped.
      BodyRead again = r.readBody(5000 + extra);
      EXPECT_TRUE(again.ok());
      // The result includes the bytes taken by the first, refused read, so the request has to keep
      // them between calls.
      EXPECT_EQ(again.bytes, src->data);
      EXPECT_FALSE(r.bodyLeftUnread());
    }

  // An identity peek of 2 MiB leaves a 3 MiB body to a 64 MiB handler.
  Request r;
  auto src = std::make_shared<FakeBody>();
  src->data = std::string(3 << 20, 'y');
  r.setBodySource(src, true);
  BodyRead peek = r.readBody(2 << 20);
  EXPECT_TRUE(peek.tooLarge);
  // A read that is too large still returns what fitted. The source declares no length, so 2 MiB
  // are taken here and the next call fetches the last 1 MiB.
  EXPECT_EQ(peek.bytes.size(), size_t(2 << 20));
  BodyRead all = r.readBody(64 << 20);
  EXPECT_TRUE(all.ok());
  EXPECT_EQ(all.bytes.size(), size_t(3 << 20));
}

TEST(ReadBody, BodiesHeldAtOnceShareOneBudget) {
  // Two bodies of 6000 bytes need 12000, so either fits alone but not both together.
  setBodyBudget(10000);
  const size_t before = bodyBytesHeld();
  auto make = [](size_t n) {
    auto src = std::make_shared<FakeBody>();
    src->data = std::string(n, 'z');
    src->declared = true;
    return src;
  };
  {
    Request a;
    a.setBodySource(make(6000), true);
    EXPECT_TRUE(a.readBody(1 << 20).ok());
    EXPECT_EQ(bodyBytesHeld(), before + 6000);
    Request b;
    b.setBodySource(make(6000), true);
    BodyRead busy = b.readBody(1 << 20);
    EXPECT_TRUE(busy.busy);
    EXPECT_FALSE(busy.ok());
    // Read anew rather than assumed to be 6000, because the refused read may still hold the pieces
    // that were granted before the budget ran out.
    const size_t held = bodyBytesHeld();
    Request moved = std::move(a);  // the charge moves with the request
    EXPECT_EQ(bodyBytesHeld(), held);
  }
  EXPECT_EQ(bodyBytesHeld(), before);  // given back when the requests end
  Request c;
  c.setBodySource(make(6000), true);
  // The same size that was refused as a second body is accepted now, which shows that the charges
  // of a and b were really returned.
  EXPECT_TRUE(c.readBody(1 << 20).ok());
  // The budget is shared by the whole process; left at 10000 it would make larger bodies in other
  // tests fail as busy.
  setBodyBudget(256u << 20);
}

TEST(ReadBody, FailuresAndMissingBodies) {
  Request r;
  auto src = std::make_shared<FakeBody>();
  src->data = "abc";
  src->fail = true;  // the connection ends before the body
  r.setBodySource(src, true);
  BodyRead b = r.readBody(100);
  EXPECT_TRUE(b.failed);
  // All three bytes arrived, yet the body counts as unread because its end was never seen.
  EXPECT_TRUE(r.bodyLeftUnread());

  Request none;
  // No body at all reads as an empty one, not as a failure.
  EXPECT_TRUE(none.readBody(10).ok());
  EXPECT_TRUE(none.readBody(10).bytes.empty());
  EXPECT_FALSE(none.hasBody());

  Request unread;
  unread.setBodySource(nullptr, true);  // announced on a method that carries none
  EXPECT_TRUE(unread.bodyLeftUnread());

  Request set;
  set.setBody("{\"agent\":\"x\"}");
  EXPECT_EQ(set.readBody(100).bytes, "{\"agent\":\"x\"}");
  // The limit applies to each call, not to the first one only: the 13 bytes just returned under a
  // limit of 100 are too large for 3.
  EXPECT_TRUE(set.readBody(3).tooLarge);
}

TEST(Cookies, ParsedTheWayBrowsersSendThem) {
  Request r;
  // Covers blanks around a pair, a quoted value, a name with a blank in it, a backslash in a value
  // and an empty value.
  r.headers.emplace("Cookie", " a=1; b=\"two\" ;bad name=3; c=x\\y; d=");
  r.headers.emplace("Cookie", "a=second; e=5");
  // The first match wins across header lines as well: "a" stays "1" although the second line
  // repeats it.
  EXPECT_EQ(r.cookie("a").value_or("-"), "1");
  EXPECT_EQ(r.cookie("b").value_or("-"), "two");
  EXPECT_FALSE(r.cookie("c").has_value());  // invalid value byte
  // An empty value is present, unlike the missing "z" below; value_or("-") keeps the two apart.
  EXPECT_EQ(r.cookie("d").value_or("-"), "");
  EXPECT_EQ(r.cookie("e").value_or("-"), "5");
  EXPECT_FALSE(r.cookie("z").has_value());
}

}  // namespace
}  // namespace zv::web
