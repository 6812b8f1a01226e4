// One team file lock acquired and released over the platform link on
// loopback: the transport's lock call against nats-server (TLS, the device's
// nkey) and the node stand-in of the cloud with its team log, as the write
// pipeline takes and gives back a lock around one write. Prints p50 and p99
// of the pair in milliseconds (target: p99 under 20 ms).
//
// Usage: bench_pflock_bench [--gtest_filter=...]   (needs nats-server, node
// and tests/npm installed by scripts/setup; ZV_BENCH_N runs, default 500)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "pfteam/pfteam.h"
#include "platformlink/testing/cloud.h"
#include "projects/testing/ownservices.h"
#include "teamrt/install.h"

namespace {

using nlohmann::json;

class LockOverTheLink : public zv::platformlink::testing::CloudPeers {};

TEST_F(LockOverTheLink, AcquireAndRelease) {
  zv::projects::testing::OwnServices own;
  ASSERT_TRUE(zv::teamrt::installTeamRuntime(zv::projects::services()).isOk());
  json team = {
      {"team_id", "t"}, {"name", "T"}, {"project_id", "p"}, {"role", "member"}, {"key_version", 1}};
  answers({{"hb", {{"ok", true}, {"error", ""}, {"persons", json::array()}}},
           {"team_list", {{"ok", true}, {"error", ""}, {"teams", json::array({team})}}}});
  pair();
  startCloud();
  auto rt = std::make_shared<zv::pfteam::pfTeamRT>(link);
  rt->install();
  link->persons().put({5, "P", "tok", ""});
  startRun();
  ASSERT_TRUE(online());
  ASSERT_TRUE(rt->refresh().isOk());
  const char* env = std::getenv("ZV_BENCH_N");
  const int n = env != nullptr ? std::max(10, std::atoi(env)) : 500;
  std::vector<double> ms;
  for (int i = 0; i < n + 20; ++i) {
    const std::string path = "src/file" + std::to_string(i % 50) + ".go";
    auto t0 = std::chrono::steady_clock::now();
    auto a = rt->lock("t", path, "acquire");
    auto r = rt->lock("t", path, "release");
    auto t1 = std::chrono::steady_clock::now();
    ASSERT_TRUE(a.isOk() && a->held) << a.message();
    ASSERT_TRUE(r.isOk()) << r.message();
    if (i >= 20) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))];
  };
  std::printf("team lock acquire+release over the link  p50 %6.2f ms  p99 %6.2f ms  (%d pairs)\n",
              at(0.5), at(0.99), n);
  stopRun();
  rt.reset();
}

}  // namespace
