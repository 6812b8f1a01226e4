// Claim warning benchmark: claimEditWarning (every announced native edit) and
// claimWatchNotice (every file the watcher reindexes).
//   1. No claim anywhere, no team locking: both must return without a session
//      lookup (the lookups are counted); target under 2 us a call.
//   2. 500 live claims on the project, 10 of them overlapping the file as
//      folders and globs, team locking active with the team snapshot cached
//      (50 rows of other machines); target under 1 ms a call. The edit
//      warning is measured once throttled (the same editor again: the steady
//      state) and with a new editor each call (ten owners messaged); the
//      notice once throttled.
//
// Usage: bench_claims_bench [calls]   (default 20000 for 1, 2000 for 2)
// Everything is written under a temporary folder (state folder, project).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "common/timing.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "writes/agentmsg.h"
#include "writes/claimnotice.h"
#include "writes/claims.h"
#include "writes/claimteam.h"

namespace fs = std::filesystem;
using zvbench::SteadyClock;
using namespace std::chrono_literals;

namespace {

std::atomic<long> gFinds{0};

struct Figures {
  double median = 0, p99 = 0;
};

// Microseconds per call, in batches.
template <class F>
Figures timeCalls(int calls, int batch, F&& f) {
  std::vector<double> per;
  for (int i = 0; i < calls; i += batch) {
    auto t0 = SteadyClock::now();
    for (int j = 0; j < batch; ++j)
      f(i + j);
    per.push_back(zvbench::ms(SteadyClock::now() - t0) * 1000.0 / batch);
  }
  return {zvbench::percentile(per, 0.5), zvbench::percentile(per, 0.99)};
}

void installSessions() {
  zv::writes::ClaimSessionServices s;
  s.find = [](std::string_view code) -> std::optional<zv::writes::ClaimSessionInfo> {
    ++gFinds;
    zv::writes::ClaimSessionInfo i;
    i.id = std::string(code);
    i.status = "active";
    return i;
  };
  s.recent = [](const std::string&, zv::SysTime now, std::chrono::nanoseconds) {
    return std::vector<zv::writes::ClaimSessAct>{{"cc-0000beef", "watcher", now}};
  };
  zv::writes::setClaimSessionServices(std::move(s));
}

void installTeam(const std::string& root) {
  zv::projects::TeamServices t;
  t.teamProjectForRoot =
      [root](const std::string& r) -> std::optional<zv::projects::TeamProjectRef> {
    if (r != root) return std::nullopt;
    return zv::projects::TeamProjectRef{"team-1", "tp-1"};
  };
  t.teamLockingActive = [root](const std::string& r) { return r == root; };
  t.teamTryLock = [](const std::string&, const std::string&) {
    zv::projects::TeamLockTry out;
    out.held = true;
    return out;
  };
  zv::projects::setTeamServices(std::move(t));
  zv::writes::ClaimTeamServices c;
  c.lockSnapshot =
      [](const std::string&,
         const std::string&) -> zv::Result<std::vector<zv::writes::RtLockSnapshotRow>> {
    std::vector<zv::writes::RtLockSnapshotRow> rows;
    for (int i = 0; i < 50; ++i)
      rows.push_back({".zorvane-claims/ws" + std::to_string(i % 5) + "/c_9_" + std::to_string(i) +
                          "/other/m" + std::to_string(i) + "/",
                      "7", "ann@example.com", "2026-12-16T09:00:00Z", "2026-12-16T11:00:00Z"});
    return rows;
  };
  c.accountUserID = [] { return std::string("42"); };
  zv::writes::setClaimTeamServices(std::move(c));
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 20000;
  if (calls < 100) calls = 100;
  std::string tmp = zvbench::isolateState("zv-claims-bench").string();
  if (tmp.empty()) return 1;
  // The run's tables (claims, notices, messages) live and end with its services.
  zv::projects::Services run;
  zv::projects::Services::Install installed(run);
  zv::setLogSink([](std::string_view) {});
  const std::string root = tmp + "/proj";
  fs::create_directories(root + "/src/auth");
  installSessions();
  zv::writes::installClaimTeamHooks();
  const std::string file = "src/auth/login.go";

  // 1. Nothing claimed anywhere.
  Figures w = timeCalls(calls, 100, [&](int) {
    if (!zv::writes::claimEditWarning(root, file, "cc-0a1b2c3d").empty()) std::abort();
  });
  Figures n = timeCalls(calls, 100, [&](int) { zv::writes::claimWatchNotice(root, file); });
  std::printf("no claim anywhere, no team locking (%d calls each):\n", calls);
  std::printf("  claimEditWarning  median %.3f us, p99 %.3f us a call\n", w.median, w.p99);
  std::printf("  claimWatchNotice  median %.3f us, p99 %.3f us a call\n", n.median, n.p99);
  std::printf("  session lookups: %ld (must be 0); target < 2 us a call\n", gFinds.load());

  // 2. 500 live claims, 10 of them on the file's folders and globs.
  installTeam(root);
  const char* hits[] = {
      "src/", "src/auth/",      "src/auth/login.go", "src/**/*.go", "src/auth/*",
      "*.go", "src/*/login.go", "src/au*/",          "src/auth/l*", "src/auth/?ogin.go"};
  for (int i = 0; i < 500; ++i) {
    std::vector<std::string> paths;
    if (i % 50 == 0)
      paths = {hits[i / 50]};
    else
      paths = {"pkg/m" + std::to_string(i) + "/", "lib/f" + std::to_string(i) + ".c"};
    zv::writes::ClaimCreateResult r = zv::writes::claimCreate(
        root, paths, "owner_" + std::to_string(i), "", "", std::chrono::hours(2));
    if (!r.status.isOk()) {
      std::fprintf(stderr, "claim: %s\n", r.status.message().c_str());
      return 1;
    }
  }
  int calls2 = argc > 1 ? std::max(100, calls / 10) : 2000;
  std::string first = zv::writes::claimEditWarning(root, file, "bob");
  size_t conflicts = 0;
  for (size_t at = first.find("; "); at != std::string::npos; at = first.find("; ", at + 1))
    ++conflicts;
  gFinds = 0;
  Figures t = timeCalls(calls2, 20, [&](int) {
    if (!zv::writes::claimEditWarning(root, file, "bob").empty()) std::abort();
  });
  long findsThrottled = gFinds.load();
  Figures fresh = timeCalls(calls2, 20, [&](int i) {
    if (zv::writes::claimEditWarning(root, file, "editor_" + std::to_string(i)).empty())
      std::abort();
  });
  zv::writes::claimWatchNotice(root, file);
  Figures nt = timeCalls(calls2, 20, [&](int) { zv::writes::claimWatchNotice(root, file); });
  std::printf("500 live claims, 10 overlapping %s, team snapshot cached (%d calls each):\n",
              file.c_str(), calls2);
  std::printf("  first warning: %s\n", first.substr(0, 160).c_str());
  std::printf(
      "  claimEditWarning, same editor (throttled)  median %.1f us, p99 %.1f us a call "
      "(%.1f session lookups a call)\n",
      t.median, t.p99, double(findsThrottled) / calls2);
  std::printf("  claimEditWarning, a new editor each call   median %.1f us, p99 %.1f us a call\n",
              fresh.median, fresh.p99);
  std::printf("  claimWatchNotice (throttled)               median %.1f us, p99 %.1f us a call\n",
              nt.median, nt.p99);
  std::printf("  target < 1000 us a call (%zu items separated in the first warning)\n", conflicts);
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
