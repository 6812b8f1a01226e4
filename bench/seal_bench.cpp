// The sealed envelope of a shared report, as a timed command:
//   bench_seal_bench [runs]   (default 300)
// Seals one standup-sized record (about 8 KB of JSON) for 20 readers' devices
// through sealReportFor (a fresh content key, the record encrypted once, the
// key wrapped for each reader) and opens it again as the last reader. Prints
// the median and 99th percentile in milliseconds of each (a figure for the
// record, not a target).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/text.h"
#include "common/timing.h"
#include "reports/seal.h"

using namespace zv;
using zvbench::SteadyClock;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 300;
  std::vector<reports::TeamReportKey> readers;
  std::string lastPriv, lastPub;
  for (int i = 0; i < 20; ++i) {
    std::string priv = randomBytes(32);
    reports::TeamReportKey k;
    k.userID = "u" + std::to_string(i);
    k.email = "member" + std::to_string(i) + "@example.com";
    k.role = i == 0 ? "owner" : "admin";
    k.hardwareID = "hw" + std::to_string(i);
    k.pubkey = base64Encode(*x25519Public(priv));
    lastPriv = priv;
    lastPub = k.pubkey;
    readers.push_back(std::move(k));
  }
  std::string record = "{\"id\":\"sr_1\",\"kind\":\"standup\",\"text\":\"";
  while (record.size() < 8000)
    record += "Yesterday the parser's error paths, today the watcher. ";
  record += "\"}";

  std::vector<double> seal, open;
  for (int r = 0; r < runs; ++r) {
    auto t0 = SteadyClock::now();
    auto env =
        reports::sealReportFor(reports::systemRandom, "team1", readers, "sr_1", "proj1", record);
    auto t1 = SteadyClock::now();
    if (!env) {
      std::fprintf(stderr, "seal: %s\n", env.status().message().c_str());
      return 1;
    }
    auto back = reports::openEnvelope(reports::reportSealTags(), "team1", *env, lastPriv, lastPub);
    auto t2 = SteadyClock::now();
    if (!back || *back != record) {
      std::fprintf(stderr, "open: the record did not come back\n");
      return 1;
    }
    seal.push_back(zvbench::ms(t1 - t0));
    open.push_back(zvbench::ms(t2 - t1));
  }
  std::printf("seal for 20 readers: median %.2f ms  p99 %.2f ms\n", zvbench::percentile(seal, 0.5),
              zvbench::percentile(seal, 0.99));
  std::printf("open as one reader:  median %.2f ms  p99 %.2f ms\n", zvbench::percentile(open, 0.5),
              zvbench::percentile(open, 0.99));
  return 0;
}
