// The team event log's hot paths: a replay of 10,000 received events (runs
// of notes and journal entries broken every 100 events by a kind applied
// outside the batch transaction) through applyTeamEvents on a fresh folder,
// in pages of 200 as a transport hands them over: events per second and the
// write transactions the runs need (target: at least 2,000 events per
// second); and one archive put with the bucket at its cap against one with
// a small bucket (the cost must not grow with the bucket): median and p90 in
// microseconds.
//
// Usage: bench_teamlog_bench [events]   (default 10000)
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/log.h"
#include "common/projectdb.h"
#include "common/timing.h"
#include "kv/kv.h"
#include "projects/services.h"
#include "projects/testing/teamstate.h"
#include "team/apply.h"
#include "team/archive.h"
#include "team/events.h"
#include "team/lookup.h"
#include "team/runtime.h"

namespace {

template <class F>
void measure(const char* name, int n, F&& f) {
  std::vector<double> us;
  us.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto t0 = zvbench::SteadyClock::now();
    f(i);
    us.push_back(zvbench::ms(zvbench::SteadyClock::now() - t0) * 1000.0);
  }
  std::printf("%-34s median %8.1f us  p90 %8.1f us  (%d runs)\n", name,
              zvbench::percentile(us, 0.5), zvbench::percentile(us, 0.9), n);
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  zv::projects::Services svc;
  zv::projects::Services::Install in(svc);
  std::optional<zvbench::BenchProject> proj = zvbench::openBenchProject("zv-teamlog-bench");
  if (!proj) return 1;
  struct Cleanup {
    std::string p;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  } cleanup{proj->dir};
  zv::setLogSink([](std::string_view) {});
  zv::projects::testing::FakeTeamState team;
  team.install();
  zv::projects::TeamInfo t;
  t.teamID = "t1";
  t.role = "member";
  t.keyVersion = 1;
  team.addKnown(t);
  zv::team::TeamTransport tr;
  tr.keyStoreUser = [] { return std::string("42"); };
  tr.sealAuthor = [](const std::string&) { return std::string("42"); };
  zv::team::setTeamTransport(std::move(tr));
  const std::string key = zv::randomBytes(32);
  if (!zv::team::storeTeamKeyPolicy("t1", 1, key, "bench", false).isOk()) return 1;

  // The received log: notes and journal entries, an outside kind every 100.
  std::vector<zv::team::TeamEventIn> log;
  int outside = 0;
  for (int i = 0; i < total; ++i) {
    zv::team::TeamEvent ev;
    ev.eventID = "ev-" + std::to_string(i);
    ev.projectID = "p1";
    ev.author = "ann@x.io";
    ev.tsClient = "2026-01-02T03:04:05.123Z";
    if (i % 100 == 99) {
      ev.kind = "connector_status";
      ev.payload = R"({"by":"ann"})";
      ++outside;
    } else if (i % 2 == 0) {
      ev.kind = "note";
      ev.payload = R"({"id":"n_)" + std::to_string(i) +
                   R"(","title":"a shared note","content":"some text of the note",)"
                   R"("created_at":"2026-01-02T03:04:05Z"})";
    } else {
      ev.kind = "journal";
      ev.payload = R"({"id":"ev_)" + std::to_string(i) +
                   R"(","ts":"2026-01-02T03:04:05Z","topic":"bench.replay","type":"fact",)"
                   R"("payload":{"summary":"a fact"}})";
    }
    zv::team::TeamEventIn e;
    e.seq = i + 1;
    e.eventID = ev.eventID;
    e.authorUserID = "42";
    e.keyVersion = 1;
    e.blobB64 = zv::base64Encode(*zv::team::sealTeamEvent("t1", "p1", key, 1, ev));
    log.push_back(std::move(e));
  }
  // Pages of 200; every page ends one run and every outside kind another.
  int pages = 0, applied = 0;
  auto t0 = zvbench::SteadyClock::now();
  for (size_t at = 0; at < log.size(); at += 200) {
    std::vector<zv::team::TeamEventIn> page(log.begin() + at,
                                            log.begin() + std::min(log.size(), at + 200));
    applied += zv::team::applyTeamEvents(proj->root, "t1", "p1", page).count;
    ++pages;
  }
  const double secs = zvbench::ms(zvbench::SteadyClock::now() - t0) / 1000.0;
  std::printf("replay of %d events: %d applied, %.0f events per second (%.2f s)\n", total, applied,
              total / secs, secs);
  std::printf(
      "write transactions: %d (runs of transaction kinds: one per page and one after each "
      "of %d outside kinds)\n",
      pages + outside, outside);

  // One archive put at the cap and with a small bucket.
  auto fill = [&](const std::string& team, uint64_t n) {
    (void)proj->sdb->update("team_archive", [&](zv::kv::Tx& tx) -> zv::Status {
      auto b = tx.createBucketIfNotExists("team_archive");
      if (!b) return b.status();
      for (uint64_t i = 0; i < n; ++i) {
        char k[32];
        std::snprintf(k, sizeof k, "%s-%08llu", team.c_str(), static_cast<unsigned long long>(i));
        if (zv::Status st = (*b)->putLast(k, R"({"team_id":"x"})"); !st) return st;
      }
      return zv::Status::ok();
    });
  };
  zv::team::TeamEvent ev{
      "", "note", "p1", "ann@x.io", "2026-01-02T03:04:05.123Z", R"({"id":"n_1","title":"t"})"};
  (void)proj->sdb->update("team_archive",
                          [](zv::kv::Tx& tx) { return tx.deleteBucket("team_archive"); });
  fill("a", 1000);
  measure("archive put, 1,000 entries", 2000, [&](int i) {
    ev.eventID = "small-" + std::to_string(i);
    zv::team::teamArchivePut(proj->sdb, "t1", "p1", ev);
  });
  (void)proj->sdb->update("team_archive",
                          [](zv::kv::Tx& tx) { return tx.deleteBucket("team_archive"); });
  fill("a", zv::team::kTeamArchiveCap + 1);
  measure("archive put, at the 50,000 cap", 2000, [&](int i) {
    ev.eventID = "full-" + std::to_string(i);
    zv::team::teamArchivePut(proj->sdb, "t1", "p1", ev);
  });
  return 0;
}
