// Change recording and the received-history batch, as a timed command:
//   1. recording one changed line of a 1 MiB file of 5,000 lines (read,
//      inflate the snapshot, diff, deflate, store the snapshot and the
//      history entry): median and p95 of 20 (target: under 300 ms), and the
//      whole watcher step (reindex and record) beside it;
//   2. PutIfAbsent of 10,000 received entries in one batch transaction into a
//      history of 10,000 (target: under 3 s).
//
// Usage: bench_history_bench_changes [rounds]   (default 20)
// Everything is written under a temporary folder.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/timing.h"
#include "index/store.h"
#include "index/watcher.h"
#include "projects/registry.h"
#include "writes/history.h"
#include "writes/snapshots.h"

namespace fs = std::filesystem;
using zvbench::SteadyClock;
using namespace zv;

namespace {

std::string fileText(int changed) {
  std::string s;
  s.reserve(1 << 20);
  for (int i = 0; i < 5000; ++i) {
    std::string line =
        i % 50 == 0 ? "def f" + std::to_string(i) + "():" : "    x = " + std::to_string(i);
    if (i == 2500) line += " # " + std::to_string(changed);
    line.resize(208, ' ');
    line += "#\n";
    s += line;
  }
  return s;
}

// Entry i: id "h_<n>" with n = i, at the time base + i seconds.
writes::HistoryEntry entry(int i, SysTime base) {
  writes::HistoryEntry e;
  e.ID = "h_" + std::to_string(i);
  e.Timestamp = localOffsetTime(base + std::chrono::seconds(i));
  writes::FileDiff d;
  d.File = "src/pkg" + std::to_string(i % 50) + "/file" + std::to_string(i) + ".go";
  d.AddedSyms = {"Handler", "Serve"};
  d.LinesAdded = 3;
  d.LinesRemoved = 1;
  e.Files = {d.File};
  e.Diffs = {d};
  e.SymsAdded = 2;
  e.LinesAdded = 3;
  e.LinesRemoved = 1;
  e.Agent = "otter";
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const fs::path dir = zvbench::isolateState("zvbench-changes", {"proj"});
  if (dir.empty()) return 1;
  const std::string root = (dir / "proj").string();
  auto sdb = projects::sdbRegistryGet(root);
  auto store = index::openStore(root);
  if (!sdb || !store) {
    std::fprintf(stderr, "open failed\n");
    return 1;
  }
  const std::string rel = "big.py";
  const std::string abs = root + "/" + rel;
  std::ofstream(abs, std::ios::binary) << fileText(0);
  index::reindexOneFile(root, rel, *store);
  writes::seedSnapshots(root, *store);
  std::printf("file: %zu bytes, 5000 lines\n", fileText(0).size());

  std::vector<double> rec, whole;
  for (int k = 1; k <= rounds; ++k) {
    std::ofstream(abs, std::ios::binary | std::ios::trunc) << fileText(k);
    auto prev = (*store)->getFile(rel);
    auto t0 = SteadyClock::now();
    {
      auto held = writes::lockShadow(root, rel);
      writes::recordFileChangeBy(root, rel, prev ? &*prev : nullptr,
                                 prev ? prev->Symbols : std::vector<Symbol>{}, "otter");
    }
    rec.push_back(zvbench::ms(SteadyClock::now() - t0));
    std::ofstream(abs, std::ios::binary | std::ios::trunc) << fileText(rounds + k);
    t0 = SteadyClock::now();
    writes::reindexAndRecord(root, rel, *store, "");
    whole.push_back(zvbench::ms(SteadyClock::now() - t0));
  }
  const auto entries = writes::HistoryStore(*sdb).List(0);
  std::printf(
      "record one changed line: median %.1f ms, p95 %.1f ms of %d (target: under 300 ms); "
      "reindex and record: median %.1f ms; %zu entries, first patch %zu bytes\n",
      zvbench::percentile(rec, 0.5), zvbench::percentile(rec, 0.95), rounds,
      zvbench::percentile(whole, 0.5), entries.size(),
      entries.empty() ? size_t{0} : entries.front().Diffs.at(0).Patch.size());

  // A history of 10,000, then 10,000 received entries in one batch.
  const SysTime t0 = nowTime() - std::chrono::hours(24 * 30);
  const int n = 10000;
  Status st = (*sdb)->knowledge()->update([&](kv::Tx& tx) -> Status {
    writes::HistoryTxIds ids;
    for (int i = 0; i < n; ++i) {
      writes::HistoryEntry e = entry(i, t0);
      if (Status s = writes::historyPutIfAbsentTx(tx, e, &ids); !s) return s;
    }
    return Status::ok();
  });
  if (!st) {
    std::fprintf(stderr, "fill: %s\n", st.message().c_str());
    return 1;
  }
  auto b0 = SteadyClock::now();
  int stored = 0;
  st = (*sdb)->knowledge()->update([&](kv::Tx& tx) -> Status {
    writes::HistoryTxIds ids;
    for (int i = 0; i < n; ++i) {
      // Every other one is already stored (same id, another time): refused
      // by the id set; the rest are new.
      writes::HistoryEntry e = entry(i % 2 == 0 ? i : n + i, t0 + std::chrono::hours(1));
      if (Status s = writes::historyPutIfAbsentTx(tx, e, &ids); !s) return s;
    }
    return Status::ok();
  });
  const double batchMs = zvbench::ms(SteadyClock::now() - b0);
  if (!st) {
    std::fprintf(stderr, "batch: %s\n", st.message().c_str());
    return 1;
  }
  stored = static_cast<int>(writes::HistoryStore(*sdb).List(0).size()) - n -
           static_cast<int>(entries.size());
  std::printf(
      "PutIfAbsent batch: %d received into %d in one transaction: %.0f ms, %d stored "
      "(target: under 3 s)\n",
      n, n, batchMs, stored);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
