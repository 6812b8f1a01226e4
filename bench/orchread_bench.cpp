// The poll of an open conversation on the Agents page: orchRead of the last
// 100 events of a conversation's stream, as the page asks every 1.5 s. Streams
// of 1 MiB and 64 MiB (the cap) are written through orchAppend; each read is
// timed and the bytes it read are taken from /proc/self/io ("rchar"). Prints
// the median and p90 per call and the bytes read per call for each size,
// against the target of 5 ms, with bytes read independent of the length.
//
// Usage: bench_orchread_bench [runs]   (default 200)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "common/timing.h"
#include "orch/store.h"
#include "projects/registry.h"

namespace fs = std::filesystem;

namespace {

long long ioField(const std::string& key) {
  std::ifstream in("/proc/self/io");
  std::string k;
  long long v = 0;
  while (in >> k >> v)
    if (k == key + ":") return v;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  std::string tmp = zvbench::isolateState("zv-orchread-bench").string();
  if (tmp.empty()) return 1;
  zv::setLogSink([](std::string_view) {});
  const std::string root = tmp + "/work/p";
  fs::create_directories(root);
  auto sdb = zv::projects::sdbRegistryGet(root);
  if (!sdb.isOk()) {
    std::fprintf(stderr, "orchread: %s\n", sdb.message().c_str());
    return 1;
  }
  bool ok = true;
  for (int64_t mib : {1, 64}) {
    zv::orch::Orch o;
    o.ID = zv::orch::orchNewID();
    o.Root = root;
    o.Provider = "claude-code";
    o.Perm = "ask";
    o.Status = "idle";
    o.Started = o.LastAt = zv::nowTime();
    if (!zv::orch::orchSave(*sdb, o).isOk()) return 1;
    const std::string path = zv::orch::orchStreamPath(root, o.ID);
    const int64_t target = mib << 20;
    while (!fs::exists(path) || static_cast<int64_t>(fs::file_size(path)) < target - (1 << 16)) {
      std::vector<zv::orch::OrchEvent> batch(500);
      for (size_t i = 0; i < batch.size(); ++i) {
        batch[i].K = i % 3 == 0 ? "tool" : "text";
        batch[i].Text = std::string(400 + i % 200, static_cast<char>('a' + i % 26));
        batch[i].Name = i % 3 == 0 ? "Read" : "";
        batch[i].Turn = 1;
      }
      zv::orch::orchAppend(*sdb, root, o.ID, batch);
    }
    const int64_t seq = zv::orch::orchGet(*sdb, o.ID)->Seq;
    std::vector<double> times;
    long long bytes = 0;
    size_t got = 0;
    for (int r = 0; r < runs; ++r) {
      long long before = ioField("rchar");
      auto t0 = zvbench::SteadyClock::now();
      std::vector<zv::orch::OrchEvent> ev = zv::orch::orchRead(root, o.ID, seq - 100, 2000);
      times.push_back(zvbench::ms(zvbench::SteadyClock::now() - t0));
      bytes += ioField("rchar") - before;
      got = ev.size();
    }
    double med = zvbench::percentile(times, 0.5);
    std::printf(
        "orch read last 100 of %lld MiB (%lld events): median %.3f ms p90 %.3f ms, %lld bytes read "
        "per call, "
        "%zu events (target 5 ms)\n",
        static_cast<long long>(fs::file_size(path) >> 20), static_cast<long long>(seq), med,
        zvbench::percentile(times, 0.9), bytes / runs, got);
    ok = ok && got == 100 && med < 5;
  }
  fs::remove_all(tmp);
  return ok ? 0 : 2;
}
