// The manager's member export (zip) of one member over a synthetic team
// project whose timeline holds N events by that member: the package built
// (the count walk, the member's other records) and the archive written into
// a sink that drops the bytes, as a download over a fast link would take it.
// Prints the archive's MB/s (target: at least 40) and the peak memory of the
// export at 100,000 and at 1,000,000 events, each measured in a fresh process
// of its own; the peak must not grow with the timeline (target: the two
// differ by less than 16 MB). The peak is the anonymous memory (sampled as
// the archive goes out), since the resident size also counts the pages of
// the mapped database file the walk reads; that total is printed beside it.
//
// Usage: bench_memberexport_bench [--events=N]   (one size; default: both)
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "common/projectdb.h"
#include "common/timing.h"
#include "kv/kv.h"
#include "platform/process.h"
#include "projects/timeline.h"
#include "tasks/taskroutes.h"
#include "teamrt/memberexport.h"

namespace {

const char* kWords[] = {"parser",  "refactor", "cache",  "index", "fix",   "handler",
                        "timeout", "retry",    "schema", "login", "build", "flaky",
                        "test",    "router",   "export", "users", "queue", "merge"};
const char* kKinds[] = {"file", "file", "file", "note", "memory", "task", "lock"};
const char* kActions[] = {"edited", "created", "updated", "acquired"};

bool populate(const zv::projects::SessionsDBPtr& sdb, size_t n) {
  uint32_t rnd = 7;
  auto next = [&rnd] {
    rnd = rnd * 1103515245u + 12345u;
    return rnd >> 8;
  };
  constexpr size_t kBatch = 20000;
  for (size_t at = 0; at < n; at += kBatch) {
    zv::Status st = sdb->knowledge()->update([&](zv::kv::Tx& tx) -> zv::Status {
      for (size_t i = at; i < std::min(n, at + kBatch); ++i) {
        zv::projects::Event ev;
        ev.ID = "e" + std::to_string(i);
        ev.TS = zv::fromUnixNano(1735000000000000000 + static_cast<int64_t>(i) * 1733000017);
        ev.Author = "ann@example.com";
        ev.Agent = "claude-code-" + std::to_string(next() % 4);
        ev.Kind = kKinds[next() % std::size(kKinds)];
        ev.Action = kActions[next() % std::size(kActions)];
        ev.ObjectID = "src/area" + std::to_string(next() % 40) + "/file" +
                      std::to_string(next() % 500) + ".cpp";
        for (int w = 0; w < 8; ++w) {
          if (w) ev.Summary += ' ';
          ev.Summary += kWords[next() % std::size(kWords)];
        }
        auto r = zv::projects::putEventRawTx(tx, ev);
        if (!r) return r.status();
      }
      return zv::Status::ok();
    });
    if (!st.isOk()) {
      std::fprintf(stderr, "populate: %s\n", st.message().c_str());
      return false;
    }
  }
  return true;
}

uint32_t le32at(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
uint16_t le16at(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               static_cast<unsigned char>(b[at + 1]) << 8);
}

// The entries' uncompressed sizes summed from the central directory at the
// archive's tail (no ZIP64 at these sizes); 0 when it cannot be read.
uint64_t contentBytes(const std::string& tail) {
  if (tail.size() < 22 || le32at(tail, tail.size() - 22) != 0x06054b50) return 0;
  const uint32_t cdSize = le32at(tail, tail.size() - 22 + 12);
  if (cdSize + 22 > tail.size()) return 0;
  uint64_t sum = 0;
  for (size_t at = tail.size() - 22 - cdSize; at + 46 <= tail.size() - 22;) {
    if (le32at(tail, at) != 0x02014b50) return 0;
    sum += le32at(tail, at + 24);
    at += 46 + le16at(tail, at + 28) + le16at(tail, at + 30) + le16at(tail, at + 32);
  }
  return sum;
}

int runOne(size_t n) {
  auto p = zvbench::openBenchProject("zvbench-memberexport");
  if (!p || !populate(p->sdb, n)) return 1;
  zv::tasks::ManagerCtx c;
  c.root = p->root;
  c.projectKey = "p1";
  c.sdb = p->sdb;
  c.teamID = "t1";
  c.projectID = "tp1";
  c.role = "owner";
  c.me = "own@example.com";
  c.admin = true;

  zvbench::resetPeakRss();
  const long anonBefore = zvbench::statusKiB("RssAnon");
  const long hwmBefore = zvbench::statusKiB("VmHWM");
  long anonPeak = anonBefore;
  uint64_t archive = 0, calls = 0;
  std::string tail;  // the archive's last bytes, for its central directory
  const auto t0 = zvbench::SteadyClock::now();
  auto pkg = zv::teamrt::buildMemberPackage(c, "ann@example.com", "", zv::nowTime(), false);
  if (!pkg.isOk()) return 1;
  zv::Status st = zv::teamrt::writeMemberZip(
      [&](std::string_view piece) {
        archive += piece.size();
        tail.append(piece);
        if (tail.size() > (1u << 20)) tail.erase(0, tail.size() - (256u << 10));
        if (++calls % 8 == 0) anonPeak = std::max(anonPeak, zvbench::statusKiB("RssAnon"));
        return true;
      },
      nullptr, c, pkg.value());
  const double s = zvbench::ms(zvbench::SteadyClock::now() - t0) / 1000.0;
  anonPeak = std::max(anonPeak, zvbench::statusKiB("RssAnon"));
  if (!st.isOk()) {
    std::fprintf(stderr, "export: %s\n", st.message().c_str());
    return 1;
  }
  const double content = static_cast<double>(contentBytes(tail)) / 1e6;
  std::printf(
      "member export zip, %zu events: %.1f MB of content written in %.2f s = %.1f MB/s "
      "(target >= 40), archive %.1f MB (%.1f MB/s); peak anonymous memory +%.1f MB, peak RSS "
      "+%.1f MB (with the mapped database)\n",
      n, content, s, content / s, static_cast<double>(archive) / 1e6,
      static_cast<double>(archive) / 1e6 / s, static_cast<double>(anonPeak - anonBefore) / 1024.0,
      static_cast<double>(zvbench::statusKiB("VmHWM") - hwmBefore) / 1024.0);
  std::printf("RESULT %zu %.3f %.3f\n", n, content / s,
              static_cast<double>(anonPeak - anonBefore) / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  size_t events = 0;
  for (int i = 1; i < argc; ++i)
    events = zvbench::sizeArg(argv[i], "events", events);
  if (events) return runOne(events);

  // Each size in a process of its own, so that neither peak carries the other.
  double peaks[2] = {0, 0};
  const size_t sizes[2] = {100000, 1000000};
  for (int k = 0; k < 2; ++k) {
    zv::platform::ProcessSpec spec;
    spec.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                 "--events=" + std::to_string(sizes[k])};
    spec.mergeStderr = true;
    auto r = zv::platform::runProcess(spec);
    if (!r.isOk() || r.value().exitCode != 0) {
      std::fprintf(stderr, "run of %zu events failed: %s\n", sizes[k],
                   r.isOk() ? r.value().out.c_str() : r.message().c_str());
      return 1;
    }
    const std::string& out = r.value().out;
    const size_t at = out.find("RESULT ");
    std::fwrite(out.data(), 1, at == std::string::npos ? out.size() : at, stdout);
    size_t got = 0;
    double rate = 0, peak = 0;
    if (at != std::string::npos)
      std::sscanf(out.c_str() + at, "RESULT %zu %lf %lf", &got, &rate, &peak);
    peaks[k] = peak;
  }
  std::printf(
      "member export zip: peak memory difference 1,000,000 vs 100,000 events: %.1f MB "
      "(target < 16)\n",
      peaks[1] - peaks[0]);
  return 0;
}
