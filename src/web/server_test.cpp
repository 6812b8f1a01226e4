// The real server on a free port, spoken to over raw sockets.
#include "web/server.h"
#include "base/testing/bodybudget.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "base/http_iface.h"
#include "base/testing/poll.h"
#include "platform/testing/require.h"
#include "projects/services.h"
#include "web/guards.h"
#include "web/router.h"
#include "web/routes.h"
#include "web/server_conn.h"
#include "web/services.h"
#include "web/signin.h"
#include "web/testing/client.h"

namespace zv::web {
namespace {

using testing::RawAnswer;
using testing::RawClient;
using testing::request;
using testing::requestText;
using namespace std::chrono_literals;

constexpr size_t kMiB = 1u << 20;
constexpr size_t kBodyLimit = 64 * kMiB;

// Requests held by the test until it releases them.
struct Holds {
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  int onConnection = 0;  // requests of /api/agents/wait inside their handler
  bool released = false;
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  bool waitWaiting(int n, std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return waiting >= n; });
  }
  bool waitOnConnection(int n, std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return onConnection >= n; });
  }
};

// When a header block is ready for the parser, fed whole and one byte at a
// time: at its bare CRLF line, or early where the parser refuses it before
// the end, never at a line it skips.
TEST(HeadScan, ReadyWhereTheParserWouldAnswer) {
  using State = server_detail::HeadProgress::State;
  const std::string line9k = "X-Big: " + std::string(9000, 'a') + "\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    State state;
    size_t end;  // Complete: the block's length
  } cases[] = {
      {"whole", "GET / HTTP/1.1\r\nHost: h\r\n\r\nbody", State::Complete, 27},
      {"no headers", "GET / HTTP/1.0\r\n\r\n", State::Complete, 18},
      {"unfinished", "GET / HTTP/1.1\r\nHost: h\r\nX-Slow: ", State::Partial, 0},
      {"a bare LF line is skipped", "GET / HTTP/1.1\r\nHost: h\r\n\n", State::Partial, 0},
      {"LF-only request line", "GET / HTTP/1.1\nHost: h\r\n", State::Refused, 0},
      {"unknown method", "BREW / HTTP/1.1\r\n", State::Refused, 0},
      {"two words", "GET /\r\n", State::Refused, 0},
      {"version", "GET / HTTP/2.0\r\n", State::Refused, 0},
      {"NUL in the request line", std::string("GET /\0 HTTP/1.1\r\n", 17), State::Refused, 0},
      {"empty request line", "\r\nGET / HTTP/1.1\r\n", State::Refused, 0},
      {"blanks around the words", "GET  /a\t HTTP/1.1\r\nHost: h\r\n", State::Partial, 0},
      {"long header line", "GET / HTTP/1.1\r\n" + line9k, State::Refused, 0},
      {"long request line waits for the block",
       "GET /" + std::string(9000, 'p') + " HTTP/1.1\r\nHost: h\r\n", State::Partial, 0},
  };
  for (const Case& c : cases) {
    server_detail::HeadProgress whole;
    EXPECT_EQ(server_detail::scanHead(c.bytes, whole), c.state) << c.name;
    if (c.state == State::Complete) EXPECT_EQ(whole.end, c.end) << c.name;
    server_detail::HeadProgress bytewise;
    for (size_t i = 1; i <= c.bytes.size(); ++i)
      server_detail::scanHead(std::string_view(c.bytes).substr(0, i), bytewise);
    EXPECT_EQ(bytewise.state, c.state) << c.name << " (byte by byte)";
    EXPECT_EQ(bytewise.end, whole.end) << c.name << " (byte by byte)";
  }
}

class LiveServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The body route under the /mcp rule: 64 MiB, 413 "request body too large".
    ASSERT_TRUE(
        setRouteHandler("handleStreamableHTTP", [](Response& w, Request& r, const RouteArgs&) {
          BodyRead b = r.readBody(kBodyLimit);
          if (b.busy) {
            plainError(w, "busy", 503);
            return;
          }
          if (b.failed) {
            plainError(w, b.bad ? "bad body framing" : "body cut short", 400);
            return;
          }
          if (!b.ok()) {
            plainError(w, "request body too large", 413);
            return;
          }
          Json j = Json::object();
          j["size"] = b.bytes.size();
          j["head"] = std::string(b.bytes.substr(0, 16));
          j["tail"] = std::string(b.bytes.substr(b.bytes.size() > 16 ? b.bytes.size() - 16 : 0));
          j["ctype"] = r.header("Content-Type");
          j["accept_encoding"] = r.header("Accept-Encoding");
          j["remote"] = r.remoteAddr;
          writeJSON(w, j);
        }).isOk());
    // /api/agents/hold waits until released (or the connection ends);
    // /api/agents/stream streams slowly past the write limit.
    ASSERT_TRUE(setRouteHandler("routeAgents", [this](Response& w, Request& r, const RouteArgs& a) {
                  if (a.rest == "/hold") {
                    {
                      std::unique_lock lk(holds.mu);
                      ++holds.waiting;
                      holds.cv.notify_all();
                    }
                    for (;;) {
                      {
                        std::unique_lock lk(holds.mu);
                        if (holds.cv.wait_for(lk, 20ms, [&] { return holds.released; })) break;
                      }
                      if (r.conn && r.conn->closed()) break;
                    }
                    writeJSON(w, Json::object({{"held", true}}));
                    return;
                  }
                  if (a.rest == "/wait") {  // waits on the connection only
                    {
                      std::lock_guard lk(holds.mu);
                      ++holds.onConnection;
                      holds.cv.notify_all();
                    }
                    bool closed = r.conn && r.conn->waitClosed(std::chrono::hours(1));
                    writeJSON(w, Json::object({{"closed", closed}}));
                    return;
                  }
                  if (a.rest == "/stream") {
                    if (r.queryValue("lift") == "1") r.conn->clearDeadlines();
                    w.setHeader("Content-Type", "text/event-stream");
                    // On a test's manual clock the stream takes its time on that clock.
                    w.stream([clock = streamClock](StreamSink& s) {
                      for (int i = 0; i < 6 && s.alive(); ++i) {
                        if (!s.write("data: " + std::to_string(i) + "\n\n")) return;
                        if (clock) clock->advance(100ms);
                      }
                    });
                    return;
                  }
                  if (a.rest == "/aborted") {  // a stream that fails part-way
                    w.setHeader("Content-Type", "text/plain");
                    w.stream([](StreamSink& s) {
                      (void)s.write("part");
                      s.abort();
                    });
                    return;
                  }
                  if (a.rest == "/big") {  // a large answer
                    w.write(std::string(32 * kMiB, 'z'));
                    return;
                  }
                  writeJSON(w, Json::object({{"rest", a.rest}}));
                }).isOk());
  }
  void TearDown() override {
    holds.release();
    if (server) server->stop();
    server.reset();
  }

  void start(WebLimits limits = {}, size_t maxThreads = 1024) {
    WebConfig cfg;
    cfg.port = "0";
    cfg.limits = limits;
    cfg.maxThreads = maxThreads;
    cfg.asService = true;
    cfg.signinFile = signinFile;
    server = std::make_unique<WebServer>(cfg);
    WebStart s = server->start();
    ASSERT_EQ(s.outcome, WebStartOutcome::Bound) << s.error;
    port = std::stoi(s.port);
    ipv6 = s.ipv6;
  }
  std::string hostHeader(const std::string& host) const { return "Host: " + host; }
  std::string localHost() const { return "localhost:" + std::to_string(port); }

  // The routes and sessions of each test live in its own services object.
  projects::Services services;
  projects::Services::Install installed{services};
  Holds holds;
  std::shared_ptr<ManualClock> streamClock;
  std::unique_ptr<WebServer> server;
  int port = 0;
  bool ipv6 = false;
  std::string signinFile;
};

// Host names compare ignoring case and one trailing dot; nothing else is
// loosened (no other spelling of the address, no missing or other port).
TEST_F(LiveServer, HostHeadersAreComparedAsNames) {
  start();
  const std::string p = std::to_string(port);
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"localhost:" + p, 200},  {"127.0.0.1:" + p, 200},
      {"[::1]:" + p, 200},      {"LOCALHOST:" + p, 200},
      {"localhost.:" + p, 200}, {"localhost..:" + p, 403},
      {"127.1:" + p, 403},      {"localhost", 403},
      {"localhost:1", 403},     {"", 403},
  };
  for (const auto& c : cases) {
    RawAnswer a = request(port, "GET", "/api/health", {"Host: " + c.host});
    ASSERT_TRUE(a.ok) << c.host;
    EXPECT_EQ(a.status, c.status) << c.host << " " << a.body;
    if (c.status == 403) {
      EXPECT_EQ(a.body, "{\"error\":\"forbidden: unexpected Host header\"}\n");
    }
  }
}

TEST_F(LiveServer, OriginsAndPreflights) {
  start();
  const std::string p = std::to_string(port);
  for (const std::string& origin : std::vector<std::string>{
           "null", "https://localhost:" + p, "http://localhost:1", "http://evil.example"}) {
    RawAnswer a = request(port, "GET", "/help", {"Origin: " + origin});
    EXPECT_EQ(a.status, 403) << origin;
    EXPECT_EQ(a.body, "{\"error\":\"forbidden: cross-origin request\"}\n") << origin;
  }
  RawAnswer ok = request(port, "GET", "/help", {"Origin: http://127.0.0.1:" + p});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("Access-Control-Allow-Origin"), "http://127.0.0.1:" + p);

  RawAnswer pre = request(port, "OPTIONS", "/no/such/path");
  EXPECT_EQ(pre.status, 204);
  EXPECT_TRUE(pre.body.empty());
  EXPECT_EQ(pre.header("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
  RawAnswer foreign = request(port, "OPTIONS", "/no/such/path", {"Origin: http://evil.example"});
  EXPECT_EQ(foreign.status, 403);
}

TEST_F(LiveServer, ApiGuardAndCookieOnlyRefusals) {
  start();
  RawAnswer browser = request(port, "GET", "/api/projects", {"Sec-Fetch-Mode: navigate"});
  EXPECT_EQ(browser.status, 401);
  EXPECT_EQ(browser.body, "{\"error\":\"unauthorized\"}\n");
  EXPECT_EQ(browser.header("Content-Type"), "text/plain; charset=utf-8");
  RawAnswer page = request(port, "GET", "/", {"Sec-Fetch-Mode: navigate", "Accept: text/html"});
  EXPECT_EQ(page.status, 302);
  EXPECT_EQ(page.header("Location"), "/login");
  // A local command-line call passes the API guard (and reaches the empty slot).
  RawAnswer cli = request(port, "GET", "/api/projects");
  EXPECT_EQ(cli.status, 501);
}

TEST_F(LiveServer, SignInLinkWorksOnceAndSetsThePortCookie) {
  char tmpl[] = "/tmp/zvweb.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  signinFile = std::string(tmpl) + "/zorvane.signin";
  start();
  const std::string p = std::to_string(port);
  std::string link = currentSignInLink();
  ASSERT_EQ(link.rfind("http://localhost:" + p + "/signin?token=", 0), 0u) << link;
  std::string token = link.substr(link.find("token=") + 6);
  EXPECT_GE(token.size(), 32u);
  {
    std::ifstream f(signinFile);
    std::string content((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(content, link + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(signinFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  std::string target = "/signin?token=" + token;
  RawAnswer first = request(port, "GET", target, {"Host: localhost:" + p});
  EXPECT_EQ(first.status, 200);
  EXPECT_NE(first.body.find("http-equiv=\"refresh\" content=\"0;url=/\""), std::string::npos);
  std::string cookie = first.header("Set-Cookie");
  ASSERT_EQ(cookie.rfind("_zvs_" + p + "=", 0), 0u) << cookie;
  EXPECT_EQ(first.header("Cache-Control"), "no-store");

  RawAnswer second = request(port, "GET", target, {"Host: localhost:" + p});
  EXPECT_EQ(second.status, 403);
  EXPECT_TRUE(second.header("Set-Cookie").empty());
  EXPECT_NE(second.body.find(signinFile), std::string::npos);  // says where the link is

  // The file now holds a fresh link; the session cookie opens the API to a browser.
  std::string fresh = currentSignInLink();
  EXPECT_NE(fresh, link);
  {
    std::ifstream f(signinFile);
    std::string content((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(content, fresh + "\n");
  }
  std::string pair = cookie.substr(0, cookie.find(';'));
  RawAnswer authed =
      request(port, "GET", "/api/health",
              {"Cookie: " + pair, "Sec-Fetch-Mode: cors", "Origin: http://localhost:" + p});
  EXPECT_EQ(authed.status, 200);
  // The cookie of another port is not looked at.
  std::string other = "_zvs_1" + pair.substr(pair.find('='));
  RawAnswer wrong =
      request(port, "GET", "/api/health", {"Cookie: " + other, "Sec-Fetch-Mode: cors"});
  EXPECT_EQ(wrong.status, 401);

  server->stop();
  EXPECT_NE(::access(signinFile.c_str(), F_OK), 0);  // removed at stop
  ::rmdir(tmpl);
}

TEST_F(LiveServer, ExpiredSignInTokensAreReplaced) {
  WebConfig cfg;
  cfg.port = "0";
  cfg.asService = true;
  cfg.signinFile = "";
  cfg.signinLife = 150ms;
  auto clock = std::make_shared<ManualClock>();
  cfg.signinClock = clock;
  server = std::make_unique<WebServer>(cfg);
  WebStart s = server->start();
  ASSERT_EQ(s.outcome, WebStartOutcome::Bound);
  std::string link = currentSignInLink();
  ASSERT_TRUE(clock->waitIdle());
  clock->advance(149ms);
  ASSERT_TRUE(clock->waitIdle());
  EXPECT_EQ(currentSignInLink(), link);  // still within its life
  clock->advance(1ms);
  ASSERT_TRUE(clock->waitIdle());
  std::string later = currentSignInLink();
  EXPECT_NE(link, later);
  std::string old = link.substr(link.find("token=") + 6);
  EXPECT_FALSE(consumeSignInToken(old));
  EXPECT_TRUE(consumeSignInToken(later.substr(later.find("token=") + 6)));
}

TEST_F(LiveServer, CallersFromOtherLoopbackAddressesAreNotLoopback) {
  start();
  RawAnswer local = request(port, "POST", "/mcp", {}, "{}");
  EXPECT_EQ(local.status, 200) << local.body;
  auto j = nlohmann::json::parse(local.body);
  std::string remote = j["remote"];
  EXPECT_EQ(remote.rfind("127.0.0.1:", 0), 0u) << remote;

  RawClient probe("127.0.0.1", port, "127.0.0.2");
  if (!probe.connected())
    ZV_SKIP_MISSING("a second loopback address") << "cannot bind a client to 127.0.0.2";
  for (const char* path : {"/mcp", "/sse", "/messages", "/hook"}) {
    RawAnswer a = request(port, "POST", path, {}, "{}", "127.0.0.1", "127.0.0.2");
    EXPECT_EQ(a.status, 403) << path;
    EXPECT_EQ(a.body, "{\"error\":\"forbidden\"}\n") << path;
  }
  // Not loopback for the API guard either, while the public pages answer.
  EXPECT_EQ(request(port, "GET", "/api/health", {}, {}, "127.0.0.1", "127.0.0.2").status, 401);
  EXPECT_EQ(request(port, "GET", "/help", {}, {}, "127.0.0.1", "127.0.0.2").status, 200);
}

TEST_F(LiveServer, IPv6LoopbackServesTheSameHandler) {
  start();
  if (!ipv6) ZV_SKIP_MISSING("an IPv6 loopback") << "no IPv6 loopback";
  RawAnswer a = request(port, "POST", "/mcp", {"Host: [::1]:" + std::to_string(port)}, "{}", "::1");
  ASSERT_EQ(a.status, 200);
  std::string remote = nlohmann::json::parse(a.body)["remote"];
  EXPECT_EQ(remote.rfind("[::1]:", 0), 0u) << remote;
}

TEST_F(LiveServer, RouteHintsOverTheWire) {
  start();
  RawAnswer a = request(port, "GET", "/api/stats?project=abc");
  EXPECT_EQ(a.status, 404);
  auto j = nlohmann::json::parse(a.body);
  EXPECT_EQ(
      std::string(j["route"])
          .rfind("/api/stats is a per-project route: call /api/project/abc/stats?project=abc", 0),
      0u);
  EXPECT_NE(
      std::string(j["error"]).find("visit: http://localhost:" + std::to_string(port) + "/help"),
      std::string::npos);
}

TEST_F(LiveServer, BodiesAtTheLimitAndBeyond) {
  start();
  std::string body(kBodyLimit, 'a');
  body.front() = '<';
  body.back() = '>';
  RawAnswer exact = request(port, "POST", "/mcp", {"Content-Type: application/json"}, body);
  ASSERT_TRUE(exact.ok);
  EXPECT_EQ(exact.status, 200);
  auto j = nlohmann::json::parse(exact.body);
  EXPECT_EQ(j["size"], kBodyLimit);
  EXPECT_EQ(std::string(j["tail"]).back(), '>');

  for (size_t extra : {size_t(1), kMiB}) {
    RawClient c("127.0.0.1", port);
    ASSERT_TRUE(c.connected());
    std::string over(kBodyLimit + extra, 'b');
    ASSERT_TRUE(c.send(requestText(port, "POST", "/mcp", {}, over)));
    RawAnswer a = c.read();
    ASSERT_TRUE(a.ok) << extra;
    EXPECT_EQ(a.status, 413) << extra;
    EXPECT_EQ(a.body, "request body too large\n");
    EXPECT_EQ(a.header("Connection"), "close");
    EXPECT_TRUE(c.waitClosed(5s));
  }
}

TEST_F(LiveServer, ChunkedBodiesAndBodiesAsSent) {
  start();
  {
    std::string text = requestText(port, "POST", "/mcp", {"Transfer-Encoding: chunked"}, "");
    text += "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
    RawClient c("127.0.0.1", port);
    ASSERT_TRUE(c.send(text));
    RawAnswer a = c.read();
    ASSERT_EQ(a.status, 200);
    auto j = nlohmann::json::parse(a.body);
    EXPECT_EQ(j["size"], 11);
    EXPECT_EQ(j["head"], "hello world");
    // The connection stays usable.
    ASSERT_TRUE(c.send(requestText(port, "GET", "/api/health", {}, "")));
    EXPECT_EQ(c.read().status, 200);
  }
  {
    // A chunked body over the limit.
    RawClient c("127.0.0.1", port);
    ASSERT_TRUE(c.send(requestText(port, "POST", "/mcp", {"Transfer-Encoding: chunked"}, "")));
    std::string chunk(4 * kMiB, 'c');
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    bool sent = true;
    for (int i = 0; i < 17 && sent; ++i)
      sent = c.send(std::string(size) + chunk + "\r\n");
    if (sent) c.send("0\r\n\r\n");
    RawAnswer a = c.read();
    EXPECT_EQ(a.status, 413);
  }
  // Multipart and compressed bodies reach the handler as sent.
  RawAnswer mp = request(port, "POST", "/mcp", {"Content-Type: multipart/form-data; boundary=xyz"},
                         "--xyz\r\nraw\r\n--xyz--\r\n");
  ASSERT_EQ(mp.status, 200);
  auto mj = nlohmann::json::parse(mp.body);
  EXPECT_EQ(mj["head"], "--xyz\r\nraw\r\n--xy");
  EXPECT_EQ(mj["ctype"], "multipart/form-data; boundary=xyz");
  RawAnswer gz = request(port, "POST", "/mcp", {"Content-Encoding: gzip"}, "not really gzip");
  ASSERT_EQ(gz.status, 200);
  EXPECT_EQ(nlohmann::json::parse(gz.body)["head"], "not really gzip");
  // No length and no chunking: an empty body, answered at once.
  RawAnswer empty = request(port, "POST", "/mcp");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(nlohmann::json::parse(empty.body)["size"], 0);
  // Malformed framing.
  EXPECT_EQ(request(port, "POST", "/mcp", {"Content-Length: 12x"}, "").status, 400);
  EXPECT_EQ(request(port, "POST", "/mcp", {"Transfer-Encoding: gzip"}, "").status, 501);
}

// Malformed framing is answered at once (nothing more is sent, so a server
// waiting for more would only answer at its read limit, past the client's
// wait) and the connection closes; what follows a bad request is never run.
TEST_F(LiveServer, MalformedFramingIsAnsweredAtOnceAndCloses) {
  start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  struct Case {
    std::string name, bytes;
    int status;
    std::string text;  // a part of the answer's text
  } cases[] = {
      {"request line", "GARBAGE\r\nGET /api/health HTTP/1.1\r\n" + host + "\r\n", 400, "malformed"},
      {"no colon", "GET /api/health HTTP/1.1\r\n" + host + "NoColonHere\r\n\r\n", 400,
       "without a colon"},
      {"folding", "GET /api/health HTTP/1.1\r\n" + host + "X-A: 1\r\n  folded\r\n\r\n", 400,
       "folding"},
      {"nul", "GET /api/health HTTP/1.1\r\n" + host + std::string("X-A: a\0b\r\n\r\n", 12), 400,
       "NUL"},
      {"two hosts", "GET /api/health HTTP/1.1\r\n" + host + host + "\r\n", 400, "Host"},
      {"blank before colon", "GET /api/health HTTP/1.1\r\n" + host + "X-A : 1\r\n\r\n", 400,
       "colon"},
      {"two lengths",
       "POST /mcp HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400,
       "Content-Length"},
      {"length and chunked",
       "POST /mcp HTTP/1.1\r\n" + host +
           "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400, "Content-Length"},
      {"negative chunk",
       "POST /mcp HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n-5\r\n", 400,
       "framing"},
      {"junk chunk", "POST /mcp HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
       400, "framing"},
      {"huge chunk",
       "POST /mcp HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\nab",
       413, "too large"},
      {"huge length", "POST /mcp HTTP/1.1\r\n" + host + "Content-Length: 999999999999\r\n\r\nab",
       413, "too large"},
      {"header line over 8 KiB",
       "GET /api/health HTTP/1.1\r\n" + host + "X-Big: " + std::string(9000, 'a') + "\r\n\r\n", 431,
       "too long"},
      {"header block over 1 MiB",
       "GET /api/health HTTP/1.1\r\n" + host +
           [] {
             std::string h;
             for (int i = 0; h.size() < 2 * kMiB; ++i)
               h += "X-H" + std::to_string(i) + ": " + std::string(4000, 'b') + "\r\n";
             return h;
           }() +
           "\r\n",
       431, "too large"},
      // Unfinished blocks the parser refuses before their end.
      {"unfinished after a bad request line", "GARBAGE\r\nX-A: 1\r\n", 400, "malformed"},
      {"unfinished after a long header line",
       "GET /api/health HTTP/1.1\r\n" + host + "X-Big: " + std::string(9000, 'a') + "\r\nX-A: ",
       431, "too long"},
      {"unfinished past 1 MiB",
       "GET /api/health HTTP/1.1\r\n" + host +
           [] {
             std::string h;
             for (int i = 0; h.size() < 2 * kMiB; ++i)
               h += "X-H" + std::to_string(i) + ": " + std::string(4000, 'b') + "\r\n";
             return h;
           }(),
       431, "too large"},
  };
  for (const Case& c : cases) {
    RawClient cl("127.0.0.1", port);
    ASSERT_TRUE(cl.connected());
    cl.send(c.bytes);
    RawAnswer a = cl.read(10s);
    ASSERT_TRUE(a.ok) << c.name;
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_NE(a.body.find(c.text), std::string::npos) << c.name << ": " << a.body;
    // Nothing else is answered (the hidden request is not run) and the connection ends.
    RawAnswer more = cl.read(3s);
    EXPECT_FALSE(more.ok) << c.name << " answered twice: " << more.status;
    EXPECT_TRUE(cl.waitClosed(5s)) << c.name;
  }

  // "Connection: close", in any case and among other tokens, ends the connection.
  for (const char* v : {"close", "Close", "keep-alive, close"}) {
    RawClient cl("127.0.0.1", port);
    cl.send(requestText(port, "GET", "/api/health", {std::string("Connection: ") + v}, "") +
            requestText(port, "GET", "/api/health", {}, ""));
    RawAnswer a = cl.read();
    EXPECT_EQ(a.status, 200) << v;
    EXPECT_EQ(a.header("Connection"), "close") << v;
    EXPECT_FALSE(cl.read(2s).ok) << v;
  }
}

// Connections waiting between requests hold no worker: with four workers,
// forty idle keep-alive connections and forty that never sent a byte leave
// new callers served.
TEST_F(LiveServer, IdleConnectionsDoNotHoldWorkers) {
  WebLimits lim;
  lim.parkAfter = std::chrono::milliseconds(0);  // parked as soon as a worker gets to them
  start(lim, 4);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 40; ++i) {
    auto c = std::make_unique<RawClient>("127.0.0.1", port);
    ASSERT_TRUE(c->send(requestText(port, "GET", "/api/health", {}, "")));
    ASSERT_EQ(c->read().status, 200);
    idle.push_back(std::move(c));
    idle.push_back(std::make_unique<RawClient>("127.0.0.1", port));
    // Both pass through a worker before they are parked; on a busy machine
    // the next ones would otherwise meet the account's limit of connections
    // held in workers (3 of 4), which is not what is tested here.
    const size_t want = idle.size();
    zv::testing::pollUntil([&] { return server->parkedConnections() >= want; },
                           std::chrono::seconds(10), std::chrono::milliseconds(1));
    ASSERT_GE(server->parkedConnections(), want);
  }
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(request(port, "GET", "/api/health").status, 200);
  // A parked connection is served again when its next request arrives.
  ASSERT_TRUE(idle[0]->send(requestText(port, "GET", "/api/health", {}, "")));
  EXPECT_EQ(idle[0]->read().status, 200);
  EXPECT_LE(server->peakWorkerThreads(), 4u);
}

// Unfinished header blocks hold no worker either: 2,000 connections of this
// account that stop inside their headers leave a new caller served at once
// (their bytes are kept with the parked connections), and each is answered
// and closed when its header time runs out on the clock.
TEST_F(LiveServer, UnfinishedHeaderBlocksDoNotHoldWorkers) {
  constexpr size_t kSlow = 2000;
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < 2 * kSlow + 256) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 2 * kSlow + 256);
    ::setrlimit(RLIMIT_NOFILE, &rl);
    ::getrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < 2 * kSlow + 256)
    ZV_SKIP_MISSING("enough file descriptors") << "only " << rl.rlim_cur << " descriptors";
  auto clock = std::make_shared<ManualClock>();
  WebLimits lim;
  lim.clock = clock;
  start(lim);
  const std::string partial =
      "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Slow: ";
  std::vector<std::unique_ptr<RawClient>> slow;
  for (size_t i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawClient>("127.0.0.1", port));
    ASSERT_TRUE(slow.back()->send(partial)) << i;
  }
  zv::testing::pollUntil([&] { return server->parkedHeaderBytes() >= kSlow * partial.size(); }, 30s,
                         1ms);
  ASSERT_EQ(server->parkedHeaderBytes(), kSlow * partial.size());
  EXPECT_EQ(server->parkedConnections(), kSlow);

  for (int i = 0; i < 3; ++i) {
    RawAnswer a = request(port, "GET", "/api/health", {}, {}, "127.0.0.1");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.status, 200) << a.body;
  }

  std::vector<pollfd> fds;
  for (auto& c : slow)
    fds.push_back({c->fd(), POLLIN, 0});
  ASSERT_TRUE(clock->waitIdle());
  clock->advance(lim.readHeader - 10ms);
  ASSERT_TRUE(clock->waitIdle());
  EXPECT_EQ(::poll(fds.data(), fds.size(), 0), 0) << "answered before the header time ran out";
  clock->advance(10ms);
  for (size_t i = 0; i < kSlow; ++i) {
    RawAnswer a = slow[i]->read(20s);
    ASSERT_TRUE(a.ok) << i;
    EXPECT_EQ(a.status, 400) << i << ": " << a.body;
    EXPECT_EQ(a.body, "bad request: malformed request line or header\n") << i;
    EXPECT_TRUE(slow[i]->waitClosed(5s)) << i;
    slow[i]->close();
  }
  EXPECT_EQ(server->parkedHeaderBytes(), 0u);
}

// A header block that arrives one byte at a time is kept by the parked
// connection byte by byte (no worker reads it) and parses into the same
// request as one sent whole, on a new connection and on a kept-alive one.
TEST_F(LiveServer, HeaderBlockByteByByteParsesTheSameRequest) {
  start();
  const std::string body = R"({"jsonrpc":"2.0","id":1})";
  const std::string text = requestText(port, "POST", "/mcp?x=1",
                                       {"Content-Type: application/json", "X-Trace: a b  c"}, body);
  const size_t headLen = text.find("\r\n\r\n") + 4;
  auto fields = [](const RawAnswer& a) {
    auto j = nlohmann::json::parse(a.body);
    j.erase("remote");
    return j;
  };
  RawAnswer whole = request(port, "POST", "/mcp?x=1",
                            {"Content-Type: application/json", "X-Trace: a b  c"}, body);
  ASSERT_EQ(whole.status, 200) << whole.body;

  RawClient c("127.0.0.1", port);
  ASSERT_TRUE(c.connected());
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i + 1 < headLen; ++i) {
      ASSERT_TRUE(c.send(text.substr(i, 1)));
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (server->parkedHeaderBytes() != i + 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
      ASSERT_EQ(server->parkedHeaderBytes(), i + 1) << "round " << round << ", byte " << i;
    }
    ASSERT_TRUE(c.send(text.substr(headLen - 1)));
    RawAnswer a = c.read();
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(fields(a), fields(whole)) << "round " << round;
    EXPECT_EQ(server->parkedHeaderBytes(), 0u);
  }
}

TEST_F(LiveServer, BufferedBodiesShareOneBudget) {
  setBodyBudget(1000);
  start();
  // The first body is held by a request that waits; the second finds the budget used.
  RawAnswer over = request(port, "POST", "/mcp", {}, std::string(1500, 'q'));
  EXPECT_EQ(over.status, 503);
  EXPECT_EQ(request(port, "POST", "/mcp", {}, std::string(800, 'q')).status, 200);
  EXPECT_EQ(bodyBytesHeld(), 0u);
  setBodyBudget(256u << 20);
}

TEST_F(LiveServer, RefusedBodiesAreNotAskedFor) {
  start();
  // With "Expect: 100-continue" a refused request is answered without a 100.
  RawClient c("127.0.0.1", port);
  ASSERT_TRUE(c.send(requestText(
      port, "POST", "/mcp",
      {"Origin: http://evil.example", "Expect: 100-continue", "Content-Length: 1000000"}, "")));
  RawAnswer a = c.read();
  EXPECT_EQ(a.status, 403);
  // An accepted one gets its 100 and then the answer.
  RawClient d("127.0.0.1", port);
  ASSERT_TRUE(
      d.send(requestText(port, "POST", "/mcp", {"Expect: 100-continue", "Content-Length: 4"}, "")));
  RawAnswer cont = d.read();
  EXPECT_EQ(cont.status, 100);
  ASSERT_TRUE(d.send("abcd"));
  EXPECT_EQ(d.read().status, 200);
}

TEST_F(LiveServer, KeepAliveAndPipelining) {
  start();
  RawClient c("127.0.0.1", port);
  std::string two =
      requestText(port, "GET", "/api/health", {}, "") + requestText(port, "GET", "/help", {}, "");
  ASSERT_TRUE(c.send(two));
  EXPECT_EQ(c.read().status, 200);
  RawAnswer second = c.read();
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.header("Content-Type"), "text/plain; charset=utf-8");
  // A browser asking for gzip still gets the answer as written.
  RawAnswer plain = request(port, "GET", "/help", {"Accept-Encoding: gzip, br"});
  EXPECT_TRUE(plain.header("Content-Encoding").empty());
  RawAnswer ranged = request(port, "GET", "/help", {"Range: bytes=0-3"});
  EXPECT_EQ(ranged.status, 200);
  EXPECT_GT(ranged.body.size(), 4u);
  // A body on a method that carries none is not read: the connection closes after the answer.
  RawAnswer getBody = request(port, "GET", "/api/health", {}, "abc");
  EXPECT_EQ(getBody.status, 200);
  EXPECT_EQ(getBody.header("Connection"), "close");
  // Methods without a handler of their own still reach the router.
  EXPECT_EQ(request(port, "TRACE", "/nowhere").status, 404);
  // Handlers still see what the client sent.
  RawAnswer seen = request(port, "POST", "/mcp", {"Accept-Encoding: gzip"}, "x");
  EXPECT_EQ(nlohmann::json::parse(seen.body)["accept_encoding"], "gzip");
  // A long path still routes.
  RawAnswer longPath = request(port, "GET", "/api/agents/" + std::string(7000, 'x'));
  EXPECT_EQ(longPath.status, 200);
}

TEST_F(LiveServer, DeadlinesArePerRequest) {
  auto clock = std::make_shared<ManualClock>();
  streamClock = clock;
  WebLimits lim;
  lim.readHeader = 300ms;
  lim.read = 600ms;
  lim.write = 400ms;
  lim.idle = 300ms;
  lim.clock = clock;
  start(lim);
  auto t0 = std::chrono::steady_clock::now();
  {
    // Headers never finished: open until the header limit, closed after it.
    RawClient c("127.0.0.1", port);
    ASSERT_TRUE(c.send("GET /help HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n"));
    ASSERT_TRUE(clock->waitIdle());
    clock->advance(290ms);
    ASSERT_TRUE(clock->waitIdle());
    EXPECT_FALSE(c.waitClosed(0ms));
    clock->advance(20ms);
    EXPECT_TRUE(c.waitClosed(3s));
  }
  {
    // A body trickling in: each byte on time, the whole too late.
    RawClient c("127.0.0.1", port);
    ASSERT_TRUE(c.send(requestText(port, "POST", "/mcp", {"Content-Length: 16"}, "")));
    bool closedEarly = false;
    for (int i = 0; i < 16; ++i) {
      if (!c.send("x")) {
        closedEarly = true;
        break;
      }
      // Past the read limit after the twelfth byte; the rest goes unwatched.
      if (i < 12) {
        ASSERT_TRUE(clock->waitIdle());
        clock->advance(i < 11 ? 50ms : 60ms);
      }
    }
    RawAnswer a = c.read(2s);
    EXPECT_TRUE(closedEarly || !a.ok || a.status == 413) << a.status;
  }
  {
    // An idle kept-alive connection is open until the idle limit, closed after it.
    RawClient c("127.0.0.1", port);
    ASSERT_TRUE(c.send(requestText(port, "GET", "/help", {}, "")));
    EXPECT_EQ(c.read().status, 200);
    ASSERT_TRUE(clock->waitIdle());
    clock->advance(290ms);
    ASSERT_TRUE(clock->waitIdle());
    EXPECT_FALSE(c.waitClosed(0ms));
    clock->advance(20ms);
    EXPECT_TRUE(c.waitClosed(3s));
  }
  {
    // An answer the client does not take within the write limit is cut off.
    RawClient c("127.0.0.1", port);
    ASSERT_TRUE(c.send(requestText(port, "GET", "/api/agents/big", {}, "")));
    ASSERT_TRUE(clock->waitIdle());
    clock->advance(700ms);
    RawAnswer a = c.read(3s);
    EXPECT_FALSE(a.ok && a.body.size() == 32 * kMiB);
  }
  {
    // A stream that lifted its limits outlives them; one that did not is cut.
    RawAnswer lifted = request(port, "GET", "/api/agents/stream?lift=1");
    ASSERT_TRUE(lifted.ok);
    EXPECT_EQ(lifted.body, "data: 0\n\ndata: 1\n\ndata: 2\n\ndata: 3\n\ndata: 4\n\ndata: 5\n\n");
    EXPECT_EQ(lifted.header("Content-Type"), "text/event-stream");
    RawAnswer cut = request(port, "GET", "/api/agents/stream");
    EXPECT_FALSE(cut.ok && cut.body.size() == lifted.body.size());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 12s);
}

TEST_F(LiveServer, AbortedStreamEndsWithoutTheClosingChunk) {
  start();
  RawAnswer a = request(port, "GET", "/api/agents/aborted");
  EXPECT_FALSE(a.ok) << a.body;
  RawAnswer whole = request(port, "GET", "/api/agents/stream?lift=1");
  EXPECT_TRUE(whole.ok);
}

TEST_F(LiveServer, LongHeldRequestsDoNotStarveCheapOnes) {
  start();
  const int held = 3 * static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  std::vector<std::future<RawAnswer>> holders;
  for (int i = 0; i < held; ++i)
    holders.push_back(std::async(std::launch::async,
                                 [this] { return request(port, "GET", "/api/agents/hold"); }));
  ASSERT_TRUE(holds.waitWaiting(held, 10s)) << holds.waiting;
  EXPECT_GE(server->workerThreads(), static_cast<size_t>(held));
  for (int i = 0; i < 50; ++i) {
    auto t = std::chrono::steady_clock::now();
    RawAnswer a = request(port, "GET", "/api/health");
    ASSERT_EQ(a.status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - t, 2s);
  }
  holds.release();
  for (auto& f : holders)
    EXPECT_EQ(f.get().status, 200);
}

TEST_F(LiveServer, StopEndsHeldRequestsAndJoinsWorkersWithinASecond) {
  start();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 16; ++i) {
    auto c = std::make_unique<RawClient>("127.0.0.1", port);
    ASSERT_TRUE(c->send(requestText(port, "GET", "/api/agents/wait", {}, "")));
    clients.push_back(std::move(c));
  }
  // An idle kept-alive connection too.
  RawClient idle("127.0.0.1", port);
  ASSERT_TRUE(idle.send(requestText(port, "GET", "/help", {}, "")));
  EXPECT_EQ(idle.read().status, 200);
  ASSERT_TRUE(holds.waitOnConnection(16, 10s)) << holds.onConnection;
  auto t0 = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(server->workerThreads(), 0u);
  EXPECT_TRUE(idle.waitClosed(1s));
  // The port is free again.
  RawClient after("127.0.0.1", port);
  EXPECT_FALSE(after.connected());
}

TEST_F(LiveServer, ProbeAndBindOutcomes) {
  start();
  ProbeResult pr = probeZorvaneDashboard(std::to_string(port));
  EXPECT_TRUE(pr.ours);
  EXPECT_EQ(pr.pid, ::getpid());
  EXPECT_TRUE(dashboardBound());

  // A second daemon on the same port finds the first.
  WebConfig cfg;
  cfg.port = std::to_string(port);
  cfg.signinFile = "";
  cfg.asService = true;
  WebServer second(cfg);
  WebStart s = second.start();
  EXPECT_EQ(s.outcome, WebStartOutcome::AlreadyRunning);
  EXPECT_EQ(s.otherPid, ::getpid());
  server->stop();

  // A port held by something that is not ours: the daemon runs without HTTP.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::atomic<bool> done{false};
  std::thread closer([&] {
    while (!done) {
      int c = ::accept(fd, nullptr, nullptr);  // answers nothing
      if (c >= 0) ::close(c);
    }
  });
  const std::string held = std::to_string(ntohs(a.sin_port));
  EXPECT_FALSE(probeZorvaneDashboard(held).ours);
  cfg.port = held;
  WebServer third(cfg);
  WebStart t = third.start();
  EXPECT_EQ(t.outcome, WebStartOutcome::BindFailed);
  EXPECT_NE(t.error.find("bind: Address already in use"), std::string::npos) << t.error;
  done = true;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  closer.join();
}

TEST_F(LiveServer, MissingIPv6LoopbackIsNotFatal) {
  // Hold [::1] on a port, then serve that port: IPv4 only. Another program
  // may hold the same port on IPv4; then a new port is tried.
  WebStart s;
  for (int attempt = 0; attempt < 20 && s.outcome != WebStartOutcome::Bound; ++attempt) {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      ZV_SKIP_MISSING("an IPv6 loopback") << "no IPv6";
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    WebConfig cfg;
    cfg.port = std::to_string(ntohs(a.sin6_port));
    cfg.signinFile = "";
    cfg.asService = true;
    server = std::make_unique<WebServer>(cfg);
    s = server->start();
    ::close(fd);
  }
  ASSERT_EQ(s.outcome, WebStartOutcome::Bound) << s.error;
  EXPECT_FALSE(s.ipv6);
  EXPECT_EQ(request(std::stoi(s.port), "GET", "/api/health").status, 200);
}

}  // namespace
}  // namespace zv::web
