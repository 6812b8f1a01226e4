// The team keys' hot paths: sealing and opening a 4 KiB team event (every
// shared change and every received one), and teamKeyFor with the machine key
// already derived (the apply path asks it once per received event: a read of
// the sealed key store and one GCM open). Prints the median and p90 of each
// in microseconds, and how many machine key derivations ran (one per salt).
//
// Usage: bench_teamkeys_bench [iterations]   (default 2000)
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/log.h"
#include "common/timing.h"
#include "projects/services.h"
#include "projects/testing/teamstate.h"
#include "team/events.h"
#include "team/keystore.h"
#include "team/lookup.h"
#include "team/runtime.h"

namespace {

template <class F>
void measure(const char* name, int n, F&& f) {
  std::vector<double> us;
  us.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto t0 = zvbench::SteadyClock::now();
    f();
    us.push_back(zvbench::ms(zvbench::SteadyClock::now() - t0) * 1000.0);
  }
  std::printf("%-34s median %8.1f us  p90 %8.1f us  (%d runs)\n", name,
              zvbench::percentile(us, 0.5), zvbench::percentile(us, 0.9), n);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const std::filesystem::path tmp = zvbench::isolateState("zv-teamkeys-bench");
  if (tmp.empty()) return 1;
  struct Cleanup {
    std::filesystem::path p;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  } cleanup{tmp};
  zv::setLogSink([](std::string_view) {});
  zv::projects::Services svc;
  zv::projects::Services::Install in(svc);
  zv::projects::testing::FakeTeamState team;
  team.install();
  zv::team::TeamTransport t;
  t.keyStoreUser = [] { return std::string("42"); };
  t.sealAuthor = [](const std::string&) { return std::string("42"); };
  zv::team::setTeamTransport(std::move(t));

  const std::string key = zv::randomBytes(32);
  zv::team::TeamEvent ev{"6f1c0d8e-0000-4000-8000-000000000001",
                         "note",
                         "p1",
                         "ann@x.io",
                         "2026-01-02T03:04:05.123Z",
                         "{\"text\":\"" + std::string(4096 - 120, 'x') + "\"}"};
  std::string blob = *zv::team::sealTeamEvent("t1", "p1", key, 3, ev);
  std::printf("team event: %zu-byte plaintext, %zu-byte blob\n",
              zv::team::encodeTeamEvent(ev)->size(), blob.size());
  measure("seal 4 KiB team event", n,
          [&] { blob = *zv::team::sealTeamEvent("t1", "p1", key, 3, ev); });
  measure("open 4 KiB team event", n, [&] {
    auto o = zv::team::openTeamEvent("t1", "p1", key, 3, "42", blob);
    if (!o.error.isOk()) std::abort();
  });

  zv::Status st = zv::team::updateTeamKeys([&](zv::team::KeyStore& s) {
    zv::team::KeyStoreTeam e{"t1", "Team", 3, {}};
    for (int v = 1; v <= 3; ++v)
      e.keys.push_back({v, zv::randomBytes(32), 0});
    s.teams.push_back(std::move(e));
    for (int i = 0; i < 20; ++i)
      s.teams.push_back({"other" + std::to_string(i), "", 1, {{1, zv::randomBytes(32), 0}}});
    return zv::Status::ok();
  });
  if (!st.isOk()) {
    std::fprintf(stderr, "key store: %s\n", st.message().c_str());
    return 1;
  }
  measure("teamKeyFor, warm machine key", n, [&] {
    if (!zv::team::teamKeyFor("t1", 2)) std::abort();
  });
  std::printf("machine key derivations: %d\n", zv::team::machineSealDerivations());
  return 0;
}
