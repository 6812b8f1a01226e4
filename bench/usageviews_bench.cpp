// The usage analysis views, timed over a generated usage store:
//   1. GET /api/usage/insights?days=30 with 5,000 session facts (and a raw
//      row per session in the period) of 4 registered projects: median and
//      p99 of 30 answers;
//   2. GET /api/usage/pattern?days=90 over 90 days of hour rows of 3 tools,
//      5 models and 4 places (129,600 rows) with a limit event per hour:
//      median and p99 of 30 answers.
//
// Usage: bench_usageviews_bench [FACTS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/httprecorder.h"
#include "base/settings.h"
#include "common/timing.h"
#include "usage/api.h"
#include "usage/insights.h"
#include "usage/pattern.h"
#include "usage/store.h"

using namespace zv;
using namespace zv::usage;
namespace fs = std::filesystem;

namespace {

// Calls the usage route handler directly, runs times, and prints the median, the p99 and the size
// of the last answer. The clock covers the handler call, not the building of the request and
// response. The first answer other than 200 is printed with its body and ends the runs with false,
// so no figures appear for a failing route.
bool timeRoute(const char* label, const std::string& target, int runs) {
  std::vector<double> lat;
  size_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    web::Request r = web::Request::make("GET", target);
    web::TestResponse w;
    const auto s = std::chrono::steady_clock::now();
    // Drops the 10 characters of "/api/usage" and the query: "/api/usage/insights?days=30" has its
    // question mark at 19, so 9 characters remain, "/insights".
    routeUsage(w, r, target.substr(10, target.find('?') - 10));
    lat.push_back(zvbench::ms(std::chrono::steady_clock::now() - s));
    if (w.status() != 200) {
      std::printf("%s answered %d: %s\n", target.c_str(), w.status(), w.body.c_str());
      return false;
    }
    bytes = w.body.size();
  }
  std::printf("%s  median %.2f ms  p99 %.2f ms  answer %zu bytes\n", label,
              zvbench::percentile(lat, 0.5), zvbench::percentile(lat, 0.99), bytes);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int facts = argc > 1 ? std::atoi(argv[1]) : 5000;
  const fs::path dir = zvbench::isolateState("zv-usageviews", {"home"});
  if (dir.empty()) return 1;
  ::setenv("TZ", "Europe/Rome", 1);
  ::tzset();

  std::vector<AppProject> projects;
  // The roots are real folders, and their paths serve below as the working folders of the records,
  // which ties the usage to these four projects.
  for (int i = 0; i < 4; ++i) {
    const fs::path root = dir / ("proj" + std::to_string(i));
    fs::create_directories(root);
    projects.push_back(
        {"p" + std::to_string(i), "Project " + std::to_string(i), root.string(), false});
  }
  // The callback ignores the list it is given and returns the four projects in its place.
  projectsUpdate([&](const std::vector<AppProject>&) { return projects; });
  Result<projects::DbRef> db = usageDB();
  if (!db) {
    std::printf("usage store: %s\n", db.status().message().c_str());
    return 1;
  }

  // One moment is the base for both the facts and the hour rows, however long filling the store
  // takes.
  const SysTime now = nowTime();
  const char* tools[] = {"claude_code", "codex", "gemini_cli"};
  const char* models[] = {"claude-sonnet-4-5", "claude-opus-4-1", "gpt-5-codex", "gpt-5",
                          "gemini-2.5-pro"};

  // Session facts and their raw rows, spread over the last 30 days.
  Status st = (*db)->update([&](kv::Tx& tx) -> Status {
    kv::Bucket* f = tx.bucket(kUsageSessFactsBucket);
    kv::Bucket* s = tx.bucket(kUsageSessionsBucket);
    for (int i = 0; i < facts; ++i) {
      // Sessions start 8 minutes apart, going back from 5 minutes ago. The last of 5,000 starts
      // 39,997 minutes back, about 27.8 days; above 5,400 facts, starts begin to fall outside the
      // 30 days asked for.
      const SysTime first = now - std::chrono::minutes(i * 8 + 5);
      // A new accumulator per session, so that facts() holds just this session's fact when it is
      // read below.
      UsageSessFacts acc(nullptr);
      const std::string session = "sess-" + std::to_string(100000 + i);
      const std::string cwd = projects[i % 4].Path + "/src";
      for (int k = 0; k < 12; ++k) {
        UsageRecord r;
        r.Tool = "claude_code";
        r.Session = session;
        r.Model = models[k % 2];
        r.Cwd = cwd;
        r.TS = first + std::chrono::seconds(50 * k);
        r.Tokens.Input = 100 + k;
        r.Tokens.CacheRead = 5000;
        r.Messages = 1;
        // Even-numbered sessions get one memory_get entry, on their second record, so half of the
        // default 5,000 have it.
        if (k == 1 && i % 2 == 0) r.Zorvane = {"memory_get"};
        acc.note(r);
        UsageSessionRow row;
        row.Day = usageDay(r.TS);
        row.Tool = r.Tool;
        row.Session = session;
        row.Model = r.Model;
        row.Cwd = cwd;
        // The row takes the counts of this one record, not a sum over the session, which is why
        // First and Last are the same time.
        row.Tokens = r.Tokens;
        row.Messages = 1;
        row.First = row.Last = r.TS;
        if (Status e = s->put(usageSessionKey(row), usageSessionRowToJson(row).dump()); !e)
          return e;
      }
      // Taking the first entry relies on the twelve records above sharing one tool and one
      // session.
      const UsageSessFact& fact = acc.facts().begin()->second;
      if (Status e = f->put("claude_code|" + session, usageSessFactToJson(fact).dump()); !e)
        return e;
    }
    return Status::ok();
  });
  if (!st) {
    std::printf("facts: %s\n", st.message().c_str());
    return 1;
  }

  // 90 days of hour rows: every hour, tool, model and place.
  int64_t hourRows = 0;
  // Each day is gathered and saved in an update of its own, so the accumulator never holds more
  // than 24 hours of records: 24 x 3 x 5 x 4 = 1,440 combinations of hour, tool, model and place.
  for (int day = 0; day < 90; ++day) {
    UsagePatternAcc acc;
    for (int h = 0; h < 24; ++h) {
      // Days are blocks of 24 hours counted back from now, not calendar days: day 0 covers 0 to 23
      // hours ago, day 1 covers 24 to 47, so no hour is written twice.
      const SysTime ts = now - std::chrono::hours(24 * day + h);
      for (const char* tool : tools)
        for (const char* model : models)
          for (int p = 0; p < 4; ++p) {
            UsageRecord r;
            r.Tool = tool;
            r.Session = "s";
            r.Model = model;
            r.Cwd = projects[p].Path;
            r.TS = ts;
            r.Tokens.Input = 1000;
            r.Tokens.Output = 100;
            r.Messages = 1;
            acc.note(r);
          }
      // The limit event is a record without model, tokens or messages; its place moves through the
      // four projects with the hour.
      UsageRecord l;
      l.Tool = "codex";
      l.Session = "s" + std::to_string(h);
      l.TS = ts;
      l.LimitKind = "five_hour";
      l.Cwd = projects[h % 4].Path;
      acc.note(l);
    }
    hourRows += static_cast<int64_t>(acc.hours().size());
    if (Status e = (*db)->update([&](kv::Tx& tx) { return acc.saveTx(tx); }); !e) {
      std::printf("hour rows: %s\n", e.message().c_str());
      return 1;
    }
  }
  std::printf("usage views store: %d facts, %lld hour rows\n", facts,
              static_cast<long long>(hourRows));

  const std::string insights = "GET /api/usage/insights days=30, " + std::to_string(facts) + " facts";
  bool ok = timeRoute(insights.c_str(), "/api/usage/insights?days=30", 30);
  // The call stands left of &&, so this route is timed even when the first one failed, and either
  // failure still gives exit code 1.
  ok = timeRoute("GET /api/usage/pattern days=90, 3 tools x 5 models x 4 places",
                 "/api/usage/pattern?days=90", 30) &&
       ok;
  // With an error code the removal does not throw, so a failed cleanup leaves the exit code as the
  // timings set it.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ok ? 0 : 1;
}
