/*
 * Runs a Client against a python3 stub service and checks both ends: the result the client returns
 * and the request the stub recorded. The fixture starts a stub for each test, makes a fresh key
 * and hands out clients whose rate-limit wait notes its arguments and answers one millisecond. The
 * stub's request list grows during a test, so its last entry belongs to the latest call and its
 * size counts the sends. The TLS test works without the fixture and starts its own stub with a
 * certificate from a test CA.
 */
#include "peerwire/client.h"

#include <memory>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/testing/state_env.h"
#include "peerwire/keystore.h"
#include "peerwire/testing/peers.h"
#include "platform/testing/require.h"

namespace zv::peerwire {
namespace {

using namespace std::chrono;
using json = zv::Json;

class SignedClient : public ::testing::Test {
 protected:
  // A proxy named in the environment could take the requests meant for the stub, so both spellings
  // are cleared before a client is made.
  void SetUp() override {
    if (!testing::haveProgram("python3")) ZV_SKIP_MISSING("python3") << "the signed stub service";
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ASSERT_TRUE(stub.start(tmp.path())) << "the python3 stub did not start";
    key = NewKey()->key;
  }
  std::unique_ptr<Client> client(std::string id = "d-1") {
    // The base ends in a slash and the test paths begin with one. The signature check on /api/echo
    // below holds only if the client signs the path with a single slash.
    auto p = std::make_unique<Client>(stub.base + "/", id, key);
    Client& c = *p;
    c.VersionHeader = "X-Device-Version";
    c.Version = "4.17.0";
    c.UserAgent = "zorvane/4.17.0";
    // The callback captures the fixture, so a client must not be used after the test object is
    // gone. The short answer keeps a run of retries from taking the seconds the stub asks for.
    c.rateLimitWait = [this](int attempt, nanoseconds retryAfter) {
      waits.push_back({attempt, duration_cast<seconds>(retryAfter)});
      return nanoseconds(milliseconds(1));
    };
    return p;
  }
  // Needs at least one recorded request, as back() on an empty list is undefined. Read it before
  // the next call, which adds a newer entry.
  json lastRequest() { return json::parse(stub.requests().back()); }
  zv::testing::TempDir tmp;
  testing::CloudStub stub;
  Key key;
  std::vector<std::pair<int, seconds>> waits;
  CallContext ctx = CallContext::background().withTimeout(seconds(30));
};

TEST_F(SignedClient, SignsRequestsToItsOwnAddressOnly) {
  std::unique_ptr<Client> cp = client();
  Client& c = *cp;
  json target;
  json body = {{"a", 1}};
  // The method goes in as "post"; the recorded request and the signed message must both show POST.
  CallResult r = c.JSON(ctx, "post", "/api/echo?x=1", &body, &target);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.status, 200);
  // A number beyond 64 bits is kept whole, also inside a list.
  EXPECT_EQ(target["big"], "1180591620717411303424");
  EXPECT_EQ(target["list"][0], "12345678901234567890123");
  json q = lastRequest();
  EXPECT_EQ(q["method"], "POST");
  EXPECT_EQ(q["headers"]["x-device-id"], "d-1");
  EXPECT_EQ(q["headers"]["x-device-version"], "4.17.0");
  EXPECT_EQ(q["headers"]["user-agent"], "zorvane/4.17.0");
  EXPECT_EQ(q["headers"]["content-type"], "application/json");
  std::string auth = q["headers"]["authorization"];
  // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
  ASSERT_EQ(auth.rfind("PF-Sig key=" + key.Public() + ",ts=", 0), 0u) << auth;
  // The signature covers the path without the query.
  auto field = [&](const std::string& name) {
    // For "ts" this lands just past "ts=", and the value runs to the next comma or, for the last
    // field, to the end. Finding a name with its "=" is unambiguous because no value holds an
    // equals sign: base64URL strips the padding and base32 has none.
    auto p = auth.find(name + "=") + name.size() + 1;
    return auth.substr(
        p, auth.find(',', p) == std::string::npos ? std::string::npos : auth.find(',', p) - p);
  };
  // The expected message is rebuilt from what the stub received, with the timestamp and nonce
  // taken from the header. Ed25519 gives the same signature for the same key and message, so
  // comparing the texts is enough.
  std::string msg = SigMessage("POST", "/api/echo", std::stoll(field("ts")), field("nonce"),
                               q["body"].get<std::string>());
  EXPECT_EQ(field("sig"), base64URL(*key.Sign(msg)));

  // No device id yet: no id header. A full address elsewhere: unsigned.
  std::unique_ptr<Client> pairing = client("");
  ASSERT_TRUE(pairing->JSON(ctx, "GET", "/echo", nullptr, &target).ok());
  EXPECT_FALSE(lastRequest()["headers"].contains("x-device-id"));
  std::string other = "http://localhost:" + stub.base.substr(stub.base.rfind(':') + 1) + "/echo";
  ASSERT_TRUE(c.JSON(ctx, "GET", other, nullptr, &target).ok());
  json o = lastRequest();
  EXPECT_FALSE(o["headers"].contains("authorization"));
  EXPECT_FALSE(o["headers"].contains("x-device-id"));
  EXPECT_EQ(o["headers"]["x-device-version"], "4.17.0");
  // Without a key nothing is sent.
  size_t before = stub.requests().size();
  // A default Key is not valid(), so the call must end before a request reaches the stub; the
  // unchanged count shows it.
  Client none(stub.base, "d-1", Key());
  CallResult nk = none.JSON(ctx, "GET", "/echo", nullptr, &target);
  EXPECT_EQ(nk.kind, CallError::noKey);
  EXPECT_EQ(nk.err.message(), "no device key");
  EXPECT_EQ(stub.requests().size(), before);
}

TEST_F(SignedClient, RefusalsBecomeTheirKinds) {
  // The kind depends on status and code together: 401 with "revoked" has its own kind,
  // "invalid_token" stays an api error with its text, and another code or none becomes
  // unauthorized. An api text is status, code and message parted by spaces, so an empty code and
  // message leave "http 500" with two trailing spaces.
  struct Case {
    std::string path;
    CallError kind;
    std::string text;
  } cases[] = {
      {"/status/401/revoked", CallError::revoked, "revoked"},
      {"/status/401/invalid_token", CallError::api, "http 401 invalid_token m"},
      {"/status/401/other", CallError::unauthorized, "unauthorized"},
      {"/status/401/-", CallError::unauthorized, "unauthorized"},
      {"/status/403/pending", CallError::pending, "pending"},
      {"/status/403/denied", CallError::api, "http 403 denied m"},
      {"/status/500/-", CallError::api, "http 500  "},
      {"/moved", CallError::api, "http 302  "},  // never followed
  };
  std::unique_ptr<Client> cp = client();
  Client& c = *cp;
  for (const Case& k : cases) {
    json target;
    CallResult r = c.JSON(ctx, "GET", k.path, nullptr, &target);
    EXPECT_EQ(r.kind, k.kind) << k.path;
    EXPECT_EQ(r.err.message(), k.text) << k.path;
    // A refusal leaves status at 0; the HTTP code is found only in the message of an api error.
    EXPECT_EQ(r.status, 0) << k.path;
  }
  // This reads the last request, so "/moved" has to stay the last row of the table.
  EXPECT_EQ(stub.requests().back().find("/echo"), std::string::npos) << "the redirect was followed";
  // 204 leaves the target as it was.
  json target = {{"kept", true}};
  CallResult r = c.JSON(ctx, "GET", "/empty", nullptr, &target);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(target, json({{"kept", true}}));
}

TEST_F(SignedClient, RateLimitsAreWaitedOutUpToSixSends) {
  std::unique_ptr<Client> cp = client();
  Client& c = *cp;
  json target;
  CallResult r = c.JSON(ctx, "GET", "/limit/99", nullptr, &target);
  EXPECT_TRUE(r.IsRateLimited());
  EXPECT_EQ(r.err.message(), "http 429 slow_down later");
  EXPECT_EQ(stub.requests().size(), 6u);
  // Six sends have five waits between them, numbered 0 to 4; the sixth refusal is returned without
  // another wait.
  ASSERT_EQ(waits.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(waits[i].first, i);
    EXPECT_EQ(waits[i].second, seconds(1));
  }
  waits.clear();
  r = c.JSON(ctx, "GET", "/limit/1", nullptr, &target);
  EXPECT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(target["ok"], true);
  EXPECT_EQ(waits.size(), 1u);
  // Retry-After: whole seconds only.
  struct Case {
    // The value travels in the query string, hence the percent escapes: "%2090%20" is " 90 " and
    // counts as 90 seconds, while a negative number or a date counts as 0.
    std::string header;
    seconds want;
  } cases[] = {{"0", seconds(0)},
               {"-5", seconds(0)},
               {"Wed,%2021%20Oct%202015%2007:28:00%20GMT", seconds(0)},
               {"%2090%20", seconds(90)}};
  for (const Case& k : cases) {
    std::unique_ptr<Client> one = client();
    one->rateLimitWait = [&](int, nanoseconds ra) {
      EXPECT_EQ(duration_cast<seconds>(ra), k.want) << k.header;
      return nanoseconds(0);
    };
    json t;
    one->JSON(ctx, "GET", "/status/429/slow?ra=" + k.header, nullptr, &t);
  }
  // The wait has a random part, so the bounds are tried over many draws. A Retry-After of 90
  // seconds is a floor with up to 30 seconds added; without one, the first wait lies between 1 and
  // 1.5 seconds.
  for (int i = 0; i < 50; ++i) {
    nanoseconds w = defaultRateLimitWait(0, seconds(90));
    EXPECT_GE(w, seconds(90));
    EXPECT_LE(w, seconds(120));
    nanoseconds first = defaultRateLimitWait(0, seconds(0));
    EXPECT_GE(first, seconds(1));
    EXPECT_LE(first, milliseconds(1500));
  }
}

// The same exchange over HTTPS, the stub's certificate made by a test CA
// that SSL_CERT_FILE names; without it the peer check refuses the stub.
TEST(SignedClientTLS, TrustsTheConfiguredAuthorityOnly) {
  if (!testing::haveProgram("python3")) ZV_SKIP_MISSING("python3") << "runs the cloud stub";
  if (!testing::haveProgram("openssl")) ZV_SKIP_MISSING("openssl") << "makes the test CA";
  zv::testing::TempDir tmp;
  testing::TestCA ca;
  ASSERT_TRUE(ca.make(tmp.path()));
  testing::CloudStub stub;
  ASSERT_TRUE(stub.start(tmp.path(), ca.cert, ca.key));
  Client c(stub.base, "d-1", NewKey()->key);
  json target;
  CallContext ctx = CallContext::background().withTimeout(seconds(30));
  {
    // The inner block ends this setting's lifetime before the same variable is set again below.
    zv::testing::ScopedEnv trust("SSL_CERT_FILE", ca.caCert);
    CallResult r = c.JSON(ctx, "GET", "/echo", nullptr, &target);
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(target["ok"], true);
  }
  // Another authority (curl trusts a listed certificate itself too, so the
  // stub's own certificate would pass).
  std::filesystem::create_directories(tmp.path() + "/other");
  testing::TestCA other;
  ASSERT_TRUE(other.make(tmp.path() + "/other"));
  zv::testing::ScopedEnv trust("SSL_CERT_FILE", other.caCert);
  // The same client has just succeeded, so a transport error here shows that the authority is
  // looked up anew and that no earlier trust or connection is carried over.
  CallResult r = c.JSON(ctx, "GET", "/echo", nullptr, &target);
  EXPECT_EQ(r.kind, CallError::transport);
}

}  // namespace
}  // namespace zv::peerwire
