/*
 * Runs Link against real nats-server processes, over plain, TLS and WebSocket addresses, and
 * checks what the caller gets to see: results, hook calls and the moment a call returns. The
 * fixture starts both servers and builds a Dial whose hooks write into a Seen. Those hooks run on
 * library threads, so tests poll for what arrives later and check at once what must already have
 * happened when a call returns. The last tests cover a server limited to TLS 1.1 and the TLS flag
 * in the server's INFO line.
 */
#include "peerwire/link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/testing/poll.h"
#include "base/testing/state_env.h"
#include "peerwire/testing/peers.h"
#include "peerwire/wsbridge.h"
#include "platform/testing/require.h"

namespace zv::peerwire {
namespace {

using namespace std::chrono;

// What one connection's hooks saw.
struct Seen {
  // Guards the fields below, which library threads write while the test thread reads them. A
  // condition that reads a counter directly has to take it itself; up and count already do.
  std::mutex mu;
  std::vector<std::string> ups;
  int downs = 0, drops = 0, closed = 0;
  void up(const std::string& s) {
    std::lock_guard l(mu);
    ups.push_back(s);
  }
  size_t count(const std::string& s) {
    std::lock_guard l(mu);
    return static_cast<size_t>(std::count(ups.begin(), ups.end(), s));
  }
};

// Polls f about every 20 ms without holding a lock.
template <class F>
bool waitUntil(F f, milliseconds limit = milliseconds(15000)) {
  auto end = steady_clock::now() + zv::testing::waitBound(limit);
  while (steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  // One last look after the deadline, so that a condition met during the final sleep still counts.
  return f();
}

// Two nats-servers: one plain on 127.0.0.1 with a WebSocket port without TLS,
// one with TLS on both, each knowing the device key as an nkey user.
class NatsPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::haveProgram("nats-server")) ZV_SKIP_MISSING("nats-server") << "the NATS peer";
    if (!testing::haveProgram("openssl")) ZV_SKIP_MISSING("openssl") << "makes the test CA";
    ASSERT_TRUE(ca.make(tmp.path()));
    key = NewKey()->key;
    std::filesystem::create_directories(tmp.sub("plain"));
    std::filesystem::create_directories(tmp.sub("tls"));
    std::string auth = "authorization { users = [ {nkey: \"" + key.Public() +
                       "\"}, {user: \"responder\", password: \"responder-pw\"} ] }\n";
    std::string tlsFiles =
        "tls { cert_file: \"" + ca.cert + "\"\n key_file: \"" + ca.key + "\" }\n";
    // The port has to be known before the server starts, because it is written into the
    // configuration.
    wsPlain = testing::freePort();
    plain.dir = tmp.sub("plain");
    plain.extra = auth + "websocket { listen: \"127.0.0.1:" + std::to_string(wsPlain) +
                  "\"\n no_tls: true }\n";
    ASSERT_TRUE(plain.start()) << plain.log();
    wsTLS = testing::freePort();
    secure.dir = tmp.sub("tls");
    // The TLS block goes in twice: at the top level for the NATS port and inside the websocket
    // block for that port.
    secure.extra = auth + tlsFiles + "websocket { listen: \"127.0.0.1:" + std::to_string(wsTLS) +
                   "\"\n " + tlsFiles + " }\n";
    ASSERT_TRUE(secure.start()) << secure.log();
    // Being a member, the setting outlives every link made in a test body.
    trust.emplace("SSL_CERT_FILE", ca.caCert);
  }
  // The hooks keep the bare pointer, so seen must live until the connection has ended. Link's
  // closing calls wait for the last callback, which is why tests close before seen goes out of
  // scope.
  Dial dial(Seen* seen, std::vector<Sub> subs = {}) {
    Dial d;
    d.Program = "zorvane";
    d.Version = "4.17.0";
    d.ID = "d-1";
    d.key = key;
    // Goes in front of relative subjects: "cmd" is subscribed and published as "zv.42.d-1.cmd".
    d.Prefix = "zv.42.d-1";
    d.Subs = std::move(subs);
    // Sets the wait between libnats's own reconnection attempts; without it Link would use Delay.
    d.Retry = [](int) { return nanoseconds(milliseconds(100)); };
    d.OnUp = [seen](const std::string& s) { seen->up(s); };
    d.OnDown = [seen](const Status&) {
      std::lock_guard l(seen->mu);
      ++seen->downs;
    };
    return d;
  }
  std::string plainURL() const { return "nats://127.0.0.1:" + std::to_string(plain.port); }
  // The host matters here: Link gives it to libnats as the name expected in the server's
  // certificate.
  std::string tlsURL() const { return "tls://localhost:" + std::to_string(secure.port); }
  std::string wsURL() const { return "ws://127.0.0.1:" + std::to_string(wsPlain) + "/"; }
  std::string wssURL() const { return "wss://localhost:" + std::to_string(wsTLS) + "/nats"; }

  // Declared first and so destroyed last, after the servers whose files lie in it.
  zv::testing::TempDir tmp;
  testing::TestCA ca;
  testing::NatsServer plain, secure;
  int wsPlain = 0, wsTLS = 0;
  Key key;
  std::optional<zv::testing::ScopedEnv> trust;
};

TEST_F(NatsPeers, ConnectsOverEveryAddressKindAndSendsRequests) {
  if (!testing::haveProgram("node")) ZV_SKIP_MISSING("node") << "runs the npm nats responder";
  std::string modules = std::string(ZV_SOURCE_DIR) + "/tests/npm/node_modules";
  if (!std::filesystem::exists(modules + "/nats"))
    ZV_SKIP_MISSING("npm nats") << "scripts/setup installs tests/npm";
  ::setenv("NODE_PATH", modules.c_str(), 1);
  testing::Child responder(
      {"node", std::string(ZV_SOURCE_DIR) + "/src/peerwire/testing/nats_responder.js",
       "zv.42.d-1.echo", ca.caCert, plainURL(), tlsURL()},
      tmp.sub("responder.log"));
  // A request sent before the responder has subscribed would fail for want of a responder. It
  // serves both servers, and the WebSocket addresses lead to the same two, so one process answers
  // all four rounds.
  ASSERT_FALSE(responder.waitFor("ready", seconds(30)).empty()) << responder.log();
  for (const std::string& url : {plainURL(), tlsURL(), wsURL(), wssURL()}) {
    SCOPED_TRACE(url);
    Link link({url});
    Seen seen;
    std::atomic<int> got{0};
    Status st = link.Connect(nullptr, dial(&seen, {{"cmd", false, [&](const Msg&) { ++got; }}}));
    ASSERT_TRUE(st.isOk()) << st.message();
    // No polling needed: Connect calls OnUp("connected") on the calling thread before it returns.
    EXPECT_EQ(seen.count("connected"), 1u);
    EXPECT_EQ(*link.Conn(), "zv.42.d-1");
    Result<std::string> r = link.RequestRaw(CallContext::background(), "echo", "hi");
    ASSERT_TRUE(r.isOk()) << r.message();
    EXPECT_EQ(*r, "echo:hi");
    // A message to a relative subscription arrives under the prefix.
    ASSERT_TRUE(link.Publish("cmd", "x").isOk());
    EXPECT_TRUE(waitUntil([&] { return got.load() == 1; }));
    // got and seen are destroyed before link, so the connection must end here, while its callbacks
    // can still reach them.
    link.Close();
  }
}

// libnats cannot send a signature that begins with a zero byte, one nonce in
// 256; many connections in a row all get through.
TEST_F(NatsPeers, EveryConnectionGetsThroughWhateverItsSignature) {
  int failed = 0;
  // At one in 256, about six of 1500 signatures begin with a zero byte, and the chance of meeting
  // none is about 0.3 percent. Connect has to hide those cases by signing a new nonce.
  for (int i = 0; i < 1500; ++i) {
    Link link({plainURL()});
    Seen seen;
    Status st = link.Connect(nullptr, dial(&seen));
    if (!st.isOk()) ++failed;
    EXPECT_TRUE(st.isOk()) << "connection " << i << ": " << st.message();
    // Ends the loop at the third failure; a broken server would otherwise fail every round.
    if (failed > 2) break;
    link.Close();
  }
}

TEST_F(NatsPeers, ReconnectsByItselfAndRunRedials) {
  Link link({plainURL()});
  Seen seen;
  ASSERT_TRUE(link.Connect(nullptr, dial(&seen)).isOk());
  plain.stop();
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard l(seen.mu);
    return seen.downs >= 1;
  }));
  // The connection is still stored at this point, but Conn also asks for its present state, so a
  // loss shows before any reconnection.
  EXPECT_FALSE(link.Conn().isOk());
  // The link still holds the address it was made with, so the server has to come back on the same
  // port.
  ASSERT_TRUE(plain.start()) << plain.log();
  EXPECT_TRUE(waitUntil([&] { return seen.count("reconnected") >= 1; })) << plain.log();
  EXPECT_TRUE(link.Conn().isOk());
  link.Close();

  // Run: after Close it calls onDrop and dials again; want false closes the
  // link and dials nothing; the context's end closes without onDrop.
  Link kept({plainURL()});
  Seen runSeen;
  std::atomic<bool> want{true};
  std::atomic<int> drops{0};
  std::stop_source stop;
  CallContext ctx = CallContext::background().withStop(stop.get_token());
  std::thread runner([&] {
    // With no backoff function, failed dials wait by the retry function too, so each pause between
    // connections is 50 ms.
    kept.Run(
        ctx, [&] { return want.load(); }, [&]() -> Result<Dial> { return dial(&runSeen); }, nullptr,
        [&] { ++drops; }, [](int) { return nanoseconds(milliseconds(50)); });
  });
  ASSERT_TRUE(waitUntil([&] { return runSeen.count("connected") == 1; }));
  // Fires the closed hook, which wakes Run at once; it then forgets the connection, calls onDrop,
  // pauses and dials again.
  kept.Close();
  EXPECT_TRUE(waitUntil([&] { return drops.load() == 1 && runSeen.count("connected") == 2; }));
  want = false;
  // While connected, Run looks at want about once a second, so 2.5 s leaves room for one full
  // period and the close.
  EXPECT_TRUE(waitUntil([&] { return !kept.Conn().isOk(); }, milliseconds(2500)));
  // Run closes the connection before it calls onDrop, so the drop may follow a moment after Conn
  // has begun to fail.
  EXPECT_TRUE(waitUntil([&] { return drops.load() == 2; }));
  // An unwanted Run asks again every second; 1.5 s covers at least one such question.
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(runSeen.count("connected"), 2u) << "dialled while not wanted";
  want = true;
  ASSERT_TRUE(waitUntil([&] { return runSeen.count("connected") == 3; }));
  stop.request_stop();
  runner.join();
  // Run checks the context between closing and onDrop, so the third connection ends without a
  // third drop.
  EXPECT_EQ(drops.load(), 2);
  EXPECT_FALSE(kept.Conn().isOk());
  // Run has returned: each of its three connections told of its end.
  std::lock_guard l(runSeen.mu);
  EXPECT_EQ(runSeen.downs, 3);
}

// Whatever ends a connection returns only after the library's last callback
// for it: what the hooks point at may end right after.
TEST_F(NatsPeers, EndingAConnectionWaitsForItsLastCallback) {
  struct Ending {
    const char* name;
    // Takes the owning pointer by reference, because one of the endings destroys the link itself.
    std::function<void(std::unique_ptr<Link>&, Seen&, const Dial&)> run;
    int closedHooks;
  };
  auto connect = [](std::unique_ptr<Link>& link, Seen& seen, const Dial& d) {
    ASSERT_TRUE(link->Connect(
                        [&seen] {
                          std::lock_guard l(seen.mu);
                          ++seen.closed;
                        },
                        d)
                    .isOk());
  };
  const Ending endings[] = {
      {"Close",
       [&](std::unique_ptr<Link>& link, Seen& seen, const Dial& d) {
         connect(link, seen, d);
         link->Close();
       },
       1},
      {"the link's end",
       [&](std::unique_ptr<Link>& link, Seen& seen, const Dial& d) {
         connect(link, seen, d);
         link.reset();
       },
       1},
      {"a subscription refused after the connection came about",
       [&](std::unique_ptr<Link>& link, Seen&, Dial d) {
         // The space makes the subject invalid, and the absolute form keeps the prefix off. The
         // connection exists by then, so OnDown is still due; closedHooks is 0 only because no
         // closed hook is passed.
         d.Subs.push_back({"bad subject", true, nullptr});
         EXPECT_FALSE(link->Connect(nullptr, d).isOk());
       },
       0},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.name);
    // A callback that comes too late is a matter of timing, so one round would prove little.
    for (int i = 0; i < 20; ++i) {
      // Made before the link and therefore destroyed after it.
      Seen seen;
      auto link = std::make_unique<Link>(std::vector<std::string>{plainURL()});
      e.run(link, seen, dial(&seen));
      std::lock_guard l(seen.mu);
      // Checked without polling: the count must be complete the moment the ending returns.
      ASSERT_EQ(seen.downs, 1) << "round " << i;
      ASSERT_EQ(seen.closed, e.closedHooks) << "round " << i;
    }
  }
}

// Close waits for a message handler that is running.
TEST_F(NatsPeers, CloseWaitsForARunningMessageHandler) {
  Link link({plainURL()});
  Seen seen;
  std::atomic<bool> entered{false}, returned{false};
  Sub sub{"cmd", false, [&](const Msg&) {
            // Lets the test close only once the handler is running. The loop that follows calls
            // Conn, which takes the link's mutex, so Close would hang here if it held that mutex
            // while waiting.
            entered = true;
            // Until the close has begun, and a little longer for it to end.
            while (link.Conn().isOk())
              std::this_thread::yield();
            std::this_thread::sleep_for(milliseconds(50));
            returned = true;
          }};
  ASSERT_TRUE(link.Connect(nullptr, dial(&seen, {sub})).isOk());
  ASSERT_TRUE(link.Publish("cmd", "x").isOk());
  ASSERT_TRUE(waitUntil([&] { return entered.load(); }));
  link.Close();
  // Read at once on purpose. A Close that did not wait would return during the handler's 50 ms
  // sleep and find this false.
  EXPECT_TRUE(returned.load());
}

TEST_F(NatsPeers, RefusalsLeaveNoConnection) {
  // A second subscription with an invalid subject.
  Link link({plainURL()});
  Seen seen;
  // The first subject is valid, so the refusal comes with a live connection and one subscription
  // already made. Link stores a connection only after every subscription and a flush have
  // succeeded, hence no "connected" and nothing for Conn to find.
  Status st =
      link.Connect(nullptr, dial(&seen, {{"ok", false, nullptr}, {"bad subject", true, nullptr}}));
  EXPECT_FALSE(st.isOk());
  EXPECT_EQ(seen.count("connected"), 0u);
  EXPECT_EQ(link.Conn().status().message(), "nats not connected");
  // A key the server does not know.
  Dial other = dial(&seen);
  other.key = NewKey()->key;
  st = link.Connect(nullptr, other);
  EXPECT_TRUE(IsAuthError(st)) << st.message();
  EXPECT_FALSE(IsAuthError(Status::ok()));
  // Only the permission code counts as a refusal; other failures do not.
  EXPECT_FALSE(IsAuthError(Status::timeout("nats: timeout")));
  // No key, no prefix.
  Dial none = dial(&seen);
  // The key stays valid, so the empty prefix alone causes the refusal, before anything is dialled.
  none.Prefix.clear();
  EXPECT_EQ(link.Connect(nullptr, none).message(),
            "peerwire: a connection needs a key and a prefix");
}

// A NATS server stand-in that speaks only TLS 1.1 is refused.
TEST_F(NatsPeers, ServersOfferingOnlyOldTLSAreRefused) {
  if (!testing::haveProgram("python3")) ZV_SKIP_MISSING("python3") << "runs the TLS 1.1 fake";
  // The port is written to a temporary name and then renamed, so the test never reads half a
  // number. Security level 0 lets the server side offer TLS 1.1 at all, which leaves the refusal
  // to the client. The .handshake file appears only when a handshake has completed.
  std::string fake = R"PY(
import socket, ssl, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(4)
open(sys.argv[3] + ".tmp", "w").write(str(s.getsockname()[1]))
__import__("os").rename(sys.argv[3] + ".tmp", sys.argv[3])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.set_ciphers("ALL:@SECLEVEL=0")
ctx.minimum_version = ssl.TLSVersion.TLSv1_1
ctx.maximum_version = ssl.TLSVersion.TLSv1_1
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
while True:
    c, _ = s.accept()
    c.sendall(b'INFO {"server_id":"fake","tls_required":true,"max_payload":1048576}\r\n')
    try:
        t = ctx.wrap_socket(c, server_side=True)
        open(sys.argv[3] + ".handshake", "w").write(t.version())
        t.close()
    except Exception as e:
        c.close()
)PY";
  testing::writeText(tmp.sub("fake.py"), fake);
  testing::Child child({"python3", tmp.sub("fake.py"), ca.cert, ca.key, tmp.sub("fake.port")},
                       tmp.sub("fake.log"));
  ASSERT_TRUE(waitUntil([&] { return !testing::readAll(tmp.sub("fake.port")).empty(); }));
  Link link({"tls://localhost:" + testing::readAll(tmp.sub("fake.port"))});
  Seen seen;
  Status st = link.Connect(nullptr, dial(&seen));
  EXPECT_FALSE(st.isOk());
  EXPECT_EQ(seen.count("connected"), 0u);
  // The failed Connect alone would not be enough, since the fake hangs up after a completed
  // handshake as well. The missing file shows that it never got that far.
  EXPECT_FALSE(std::filesystem::exists(tmp.sub("fake.port.handshake")))
      << "a TLS 1.1 handshake was completed";
}

// What nats-server sends first over its WebSocket ports: no TLS
// requirement over a no_tls port; over a TLS port the line is recorded (the
// bridge clears a requirement there, the WebSocket being the TLS).
TEST_F(NatsPeers, RecordsTheFirstInfoOverEachWebSocketPort) {
  if (!testing::haveProgram("python3")) ZV_SKIP_MISSING("python3") << "reads the raw frames";
  std::string script = std::string(ZV_SOURCE_DIR) + "/src/peerwire/testing/ws_info.py";
  // Both calls write to the same info.txt, so the text is returned before the next call replaces
  // it. Error output goes there too and is shown when the script fails.
  auto first = [&](const std::string& host, int port, bool tls) {
    std::string out = tmp.sub("info.txt");
    std::string cmd = "python3 " + script + " " + host + " " + std::to_string(port) + " " +
                      (tls ? "1 " : "0 ") + ca.caCert + " >" + out + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << testing::readAll(out);
    return testing::readAll(out);
  };
  std::string plainInfo = first("127.0.0.1", wsPlain, false);
  EXPECT_EQ(plainInfo.rfind("INFO {", 0), 0u) << plainInfo;
  EXPECT_EQ(plainInfo.find("\"tls_required\":true"), std::string::npos) << plainInfo;
  std::string tlsInfo = first("localhost", wsTLS, true);
  EXPECT_EQ(tlsInfo.rfind("INFO {", 0), 0u) << tlsInfo;
  // Either answer is accepted and only recorded; what must hold is that clearTLSRequired leaves no
  // requirement in the line.
  bool required = tlsInfo.find("\"tls_required\":true") != std::string::npos;
  RecordProperty("tls_websocket_info_tls_required", required ? "true" : "false");
  std::printf("nats-server over a TLS WebSocket: tls_required %s\n", required ? "true" : "false");
  EXPECT_EQ(clearTLSRequired(tlsInfo).find("\"tls_required\":true"), std::string::npos);
}

TEST(WsBridgeInfo, OnlyTheFirstInfoLineLosesItsTLSRequirement) {
  EXPECT_EQ(clearTLSRequired(R"(INFO {"a":1,"tls_required":true,"b":2})"),
            R"(INFO {"a":1,"tls_required":false,"b":2})");
  // The same text inside a message is payload and has to pass through unchanged.
  EXPECT_EQ(clearTLSRequired(R"(MSG x 1 "tls_required":true)"), R"(MSG x 1 "tls_required":true)");
  EXPECT_EQ(clearTLSRequired(R"(INFO {"a":1})"), R"(INFO {"a":1})");
}

}  // namespace
}  // namespace zv::peerwire
