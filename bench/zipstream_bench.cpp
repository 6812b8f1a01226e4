// Throughput of the streaming zip writer on what the exports feed it:
// timeline-like JSON lines (ids, times, kinds, authors, summaries), handed over
// in 64 KiB pieces as the timeline export writer does, deflated into a sink
// that drops the bytes. Prints the content and archive rates in MB/s and the
// peak resident size, which must not grow with the amount written.
//
// Usage: bench_zipstream_bench [--mb=N]   (content size, default 512)
#include <cstdio>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "common/timing.h"
#include "teamrt/zipstream.h"

namespace {

// About 64 KiB of distinct event lines per call.
std::string eventLines(uint64_t& seq, uint32_t& rnd) {
  static const char* kKinds[] = {"note", "file", "memory", "lock", "task", "codemap"};
  static const char* kActions[] = {"created", "updated", "deleted", "failed", "acquired"};
  static const char* kWords[] = {"parser",  "refactor", "cache",  "index", "fix",   "handler",
                                 "timeout", "retry",    "schema", "login", "build", "flaky",
                                 "test",    "router",   "export", "users", "queue", "merge"};
  auto next = [&rnd] {
    rnd = rnd * 1103515245u + 12345u;
    return rnd >> 8;
  };
  std::string out;
  out.reserve(70000);
  char line[512];
  while (out.size() < 65536) {
    const uint64_t ns = 1741000000000000000ull + seq * 1733000017ull;
    std::string summary;
    for (int w = 0; w < 6; ++w) {
      if (w) summary += ' ';
      summary += kWords[next() % std::size(kWords)];
    }
    int n = std::snprintf(
        line, sizeof line,
        "{\"id\":\"ev-%012llx%08x\",\"ts\":\"%s\",\"kind\":\"%s\",\"action\":\"%s\","
        "\"agent\":\"claude-code-%u\",\"author\":\"ann@example.com\",\"summary\":\"%s\","
        "\"object_id\":\"src/area%u/file%u.cpp\",\"object\":null}\n",
        static_cast<unsigned long long>(seq), next(),
        zv::formatRFC3339NanoUTC(zv::fromUnixNano(static_cast<int64_t>(ns))).c_str(),
        kKinds[next() % std::size(kKinds)], kActions[next() % std::size(kActions)], next() % 4,
        summary.c_str(), next() % 40, next() % 500);
    out.append(line, static_cast<size_t>(n));
    ++seq;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = 512;
  for (int i = 1; i < argc; ++i)
    mb = zvbench::sizeArg(argv[i], "mb", mb);
  // The content is made ahead (and reused round-robin), so only the writer is timed.
  std::vector<std::string> pieces;
  uint64_t seq = 0;
  uint32_t rnd = 7;
  for (int i = 0; i < 256; ++i)
    pieces.push_back(eventLines(seq, rnd));
  const uint64_t want = static_cast<uint64_t>(mb) << 20;

  zvbench::resetPeakRss();
  const long rssBefore = zvbench::statusKiB("VmHWM");
  uint64_t archive = 0, content = 0;
  const auto t0 = zvbench::SteadyClock::now();
  zv::teamrt::ZipStream zip(
      [&](std::string_view p) {
        archive += p.size();
        return true;
      },
      zv::nowTime());
  auto e = zip.add("events.json");
  if (!e) return 1;
  for (size_t i = 0; content < want; ++i) {
    const std::string& p = pieces[i % pieces.size()];
    if (!e->write(p).isOk()) return 1;
    content += p.size();
  }
  if (!zip.close().isOk()) return 1;
  const double s = zvbench::ms(zvbench::SteadyClock::now() - t0) / 1000.0;
  const long rssPeak = zvbench::statusKiB("VmHWM");
  std::printf("zip writer: %.0f MB content -> %.1f MB archive (%.1fx) in %.2f s\n",
              static_cast<double>(content) / 1e6, static_cast<double>(archive) / 1e6,
              static_cast<double>(content) / static_cast<double>(archive), s);
  std::printf("zip writer: %.1f MB/s content, %.1f MB/s archive; peak RSS +%ld KiB\n",
              static_cast<double>(content) / 1e6 / s, static_cast<double>(archive) / 1e6 / s,
              rssPeak - rssBefore);
  return 0;
}
