// The team audit export of a team with two projects: first with 50,000
// timeline events in each, then, the timelines grown, with 500,000 in each.
// The archive goes to a sink that counts and drops the bytes. Prints for each
// size the rate of entry bytes written in MB/s (the archive's own rate
// beside it; the entries are their uncompressed sizes) and the peak of anonymous
// resident memory during the export, which must stay flat as the timelines
// grow (mapped database pages are the page cache's, shown apart in the peak
// VmHWM).
//
// Usage: bench_auditexport_bench [--small=N] [--large=N]   (events per project)
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "base/account.h"
#include "base/hash.h"
#include "common/projectdb.h"
#include "common/timing.h"
#include "kv/kv.h"
#include "projects/services.h"
#include "projects/timeline.h"
#include "teamrt/auditexport.h"
#include "teamrt/install.h"
#include "teamrt/state.h"

namespace {

using namespace zv;

// An answer that streams into a counter.
class CountingResponse : public web::Response {
 public:
  void setHeader(std::string_view, std::string_view) override {}
  void setStatus(int s) override { status_ = s; }
  void write(std::string_view b) override { bytes += b.size(); }
  void addHeader(std::string_view, std::string_view) override {}
  void delHeader(std::string_view) override {}
  std::string header(std::string_view) const override { return ""; }
  int status() const override { return status_; }
  bool committed() const override { return true; }
  void stream(web::StreamFn fn) override {
    struct Sink : web::StreamSink {
      uint64_t* n;
      std::string* tail;
      bool write(std::string_view p) override {
        *n += p.size();
        // The last 256 KiB: the central directory is in it.
        tail->append(p);
        if (tail->size() > (512u << 10)) tail->erase(0, tail->size() - (256u << 10));
        return true;
      }
      bool alive() override { return true; }
      void abort() override { aborted = true; }
      bool aborted = false;
    } sink;
    sink.n = &bytes;
    sink.tail = &tail;
    fn(sink);
    ok = !sink.aborted;
  }
  void abortConnection() override {}
  uint64_t bytes = 0;
  std::string tail;
  bool ok = false;

 private:
  int status_ = 200;
};

// Adds events [from, to) of distinct, partly random text.
bool addEvents(const projects::SessionsDBPtr& sdb, int from, int to) {
  static const char* kKinds[] = {"note", "file", "memory", "task", "codemap"};
  for (int at = from; at < to;) {
    const int end = std::min(to, at + 5000);
    Status st = sdb->knowledge()->update([&](kv::Tx& tx) -> Status {
      for (int i = at; i < end; ++i) {
        projects::Event ev;
        ev.ID = "ev-" + std::to_string(i);
        ev.TS = fromUnixNano(1740000000000000000 + int64_t{i} * 1733000017);
        ev.Kind = kKinds[i % 5];
        ev.Action = i % 3 ? "updated" : "created";
        ev.Author = "ann@example.com";
        ev.Agent = "claude-code-" + std::to_string(i % 4);
        ev.ObjectID = "src/area" + std::to_string(i % 40) + "/file" + std::to_string(i % 500);
        ev.Summary = "refactor the parser cache " + sha256Hex(std::to_string(i)).substr(0, 16);
        if (Result<bool> r = projects::putEventRawTx(tx, ev); !r) return r.status();
      }
      return Status::ok();
    });
    if (!st.isOk()) {
      std::fprintf(stderr, "insert: %s\n", st.message().c_str());
      return false;
    }
    at = end;
  }
  return true;
}

uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
  return v;
}
uint16_t le16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) |
                               (static_cast<unsigned char>(s[at + 1]) << 8));
}

// The sum of the entries' uncompressed sizes, read from the central
// directory at the archive's end (entries below 4 GiB); 0 when not found.
uint64_t contentBytes(const std::string& tail) {
  size_t end = tail.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos || end + 22 > tail.size()) return 0;
  const uint32_t cdSize = le32(tail, end + 12);
  if (cdSize > end) return 0;
  uint64_t sum = 0;
  for (size_t at = end - cdSize; at + 46 <= end;) {
    if (le32(tail, at) != 0x02014b50) return 0;
    sum += le32(tail, at + 24);
    at += 46 + le16(tail, at + 28) + le16(tail, at + 30) + le16(tail, at + 32);
  }
  return sum;
}

struct Run {
  double seconds = 0;
  uint64_t archive = 0, content = 0;
  long anonPeakKiB = 0, hwmKiB = 0;
  bool ok = false;
};

Run exportOnce() {
  zvbench::resetPeakRss();
  std::atomic<bool> done{false};
  std::atomic<long> anonPeak{zvbench::statusKiB("RssAnon")};
  std::thread sampler([&] {
    while (!done) {
      long a = zvbench::statusKiB("RssAnon");
      if (a > anonPeak) anonPeak = a;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  web::Request r = web::Request::make("GET", "/api/teams/t1/audit/export");
  CountingResponse w;
  const auto t0 = zvbench::SteadyClock::now();
  teamrt::apiTeamAuditExport(w, r, "t1");
  Run run;
  run.seconds = zvbench::ms(zvbench::SteadyClock::now() - t0) / 1000.0;
  done = true;
  sampler.join();
  run.archive = w.bytes;
  run.content = contentBytes(w.tail);
  run.ok = w.ok;
  run.anonPeakKiB = anonPeak;
  run.hwmKiB = zvbench::statusKiB("VmHWM");
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  size_t small = 50000, large = 500000;
  for (int i = 1; i < argc; ++i) {
    small = zvbench::sizeArg(argv[i], "small", small);
    large = zvbench::sizeArg(argv[i], "large", large);
  }
  const std::string dir = zvbench::isolateState("zv-auditexport-bench-", {"a", "b"}).string();
  if (dir.empty()) return 1;
  if (!teamrt::installTeamRuntime(projects::services()).isOk()) return 1;
  setAccountUserID("42");
  projects::SessionsDBPtr sdb[2];
  teamrt::TeamInfo t;
  t.teamID = "t1";
  t.name = "Bench";
  t.role = "owner";
  t.keyVersion = 1;
  for (int i = 0; i < 2; ++i) {
    const std::string root = dir + (i ? "/b" : "/a");
    auto h = projects::sdbRegistryGet(root);
    if (!h) return 1;
    sdb[i] = *h;
    teamrt::TeamProject p;
    p.projectID = i ? "tp-b" : "tp-a";
    p.name = p.projectID;
    p.pathLocal = root;
    t.projects.push_back(p);
  }
  teamrt::setTeamsFromMine({t}, {});

  long flat[2] = {0, 0};
  size_t have = 0;
  int step = 0;
  for (size_t n : {small, large}) {
    for (auto& s : sdb)
      if (!addEvents(s, static_cast<int>(have), static_cast<int>(n))) return 1;
    have = n;
    Run run = exportOnce();
    if (!run.ok) {
      std::fprintf(stderr, "export failed\n");
      return 1;
    }
    std::printf(
        "audit export, 2 x %zu events: %.1f MB of entries as a %.1f MB archive in %.2f s: "
        "%.1f MB/s of entries written (%.1f MB/s of archive); peak anonymous RSS %ld KiB, "
        "peak VmHWM %ld KiB\n",
        n, static_cast<double>(run.content) / 1e6, static_cast<double>(run.archive) / 1e6,
        run.seconds, static_cast<double>(run.content) / 1e6 / run.seconds,
        static_cast<double>(run.archive) / 1e6 / run.seconds, run.anonPeakKiB, run.hwmKiB);
    flat[step++] = run.anonPeakKiB;
  }
  std::printf("audit export: anonymous RSS peak difference %+ld KiB (%zu -> %zu events)\n",
              flat[1] - flat[0], small, large);
  zvbench::removeIsolatedDirs();
  return 0;
}
