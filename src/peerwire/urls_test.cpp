#include "peerwire/urls.h"

#include <gtest/gtest.h>

namespace zv::peerwire {
namespace {

using L = std::vector<std::string>;

TEST(RealtimeAddresses, ValidURLsGivesEveryMessage) {
  struct Case {
    L urls;
    std::string want;  // "" when valid
  } cases[] = {
      {{}, "rt_urls is required (service-nats: [\"wss://rt.<domain>/nats\"])"},
      {{"wss://rt.example.com/nats"}, ""},
      {{"tls://rt.example.com:4222", "tls://rt2.example.com:4222"}, ""},
      {{"ws://127.0.0.1:8080"}, ""},
      {{"nats://localhost:4222", "nats://[::1]:4222"}, ""},
      {{"tls://h:4222", "tls://h:4223"}, ""},  // the same host on two ports
      {{""}, "rt_urls: an address is empty"},
      {{"wss:///nats"}, "rt_urls: each address must be wss://host/nats or tls://host:4222"},
      {{"ws://rt.example.com/nats"},
       "rt_urls: TLS is required (wss:// or tls://); ws:// and nats:// only for localhost"},
      {{"nats://LOCALHOST:4222"},
       "rt_urls: TLS is required (wss:// or tls://); ws:// and nats:// only for localhost"},
      {{"http://rt.example.com"}, "rt_urls: scheme must be wss, tls, ws or nats"},
      {{"tls://h:4222", "tls://h:4222"}, "rt_urls: tls://h:4222 is listed twice"},
      {{"wss://h/nats", "tls://h:4222"},
       "rt_urls: WebSocket (ws/wss) and TCP (tls/nats) addresses cannot be mixed"},
      {{"WSS://h/nats"}, ""},
  };
  for (const Case& c : cases) {
    Status st = ValidURLs(c.urls);
    std::string label = c.urls.empty() ? "(none)" : c.urls[0];
    if (c.want.empty())
      EXPECT_TRUE(st.isOk()) << label << ": " << st.message();
    else
      EXPECT_EQ(st.message(), c.want) << label;
  }
}

TEST(RealtimeAddresses, DialURLsAddsPortsAndTakesThePath) {
  struct Case {
    L urls;
    L want;
    std::string path, err;
  } cases[] = {
      {{"wss://rt.example.com/nats"}, {"wss://rt.example.com:443"}, "/nats", ""},
      {{"wss://a.example.com/nats", "wss://b.example.com:8443/nats/"},
       {"wss://a.example.com:443", "wss://b.example.com:8443"},
       "/nats",
       ""},
      {{"ws://127.0.0.1/"}, {"ws://127.0.0.1:80"}, "", ""},
      {{"ws://[::1]/x?q=1#f"}, {"ws://[::1]:80"}, "/x", ""},
      {{" tls://h:4222 "}, {"tls://h:4222"}, "", ""},
      {{"wss://a/nats", "wss://b/other"},
       {},
       "",
       "rt_urls with different WebSocket paths (\"/nats\", \"/other\")"},
      {{"wss:///nats"}, {}, "", "rt_url \"wss:///nats\": not a URL"},
  };
  for (const Case& c : cases) {
    Result<DialList> d = DialURLs(c.urls);
    if (!c.err.empty()) {
      EXPECT_EQ(d.message(), c.err) << c.urls[0];
      continue;
    }
    ASSERT_TRUE(d.isOk()) << c.urls[0] << ": " << d.message();
    EXPECT_EQ(d->urls, c.want) << c.urls[0];
    EXPECT_EQ(d->wsPath, c.path) << c.urls[0];
  }
}

TEST(Releases, VersionOrderAndAnnouncements) {
  struct Case {
    const char *a, *b;
    bool newer;
  } cases[] = {{"4.18.0", "4.17.9", true},
               {"v4.17.10", "4.17.9", true},
               {"4.17", "4.17.0", false},
               {"4.18.0+abc", "4.18.0", false},
               {"4.18.0-rc1", "4.18.0", false},
               {"4.17.0", "4.17.1", false},
               {"x.1", "0.0", true}};
  for (const Case& c : cases)
    EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " " << c.b;
  Result<Release> r =
      ParseRelease(R"({"t":"release","target":"daemon","channel":"public","version":"4.18.0"})");
  ASSERT_TRUE(r.isOk());
  EXPECT_TRUE(r->For("daemon", "public", "4.17.0"));
  EXPECT_FALSE(r->For("daemon", "beta", "4.17.0"));
  EXPECT_FALSE(r->For("daemon", "public", "4.18.0"));
  EXPECT_EQ(ReleaseSubject("zv"), "zv.release.ev");
}

}  // namespace
}  // namespace zv::peerwire
