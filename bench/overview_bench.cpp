// The super-overview over an eight-day window, as a timed command:
//   bench_overview_bench [runs]   (default 7 runs a case)
// Eight local days ending today, each with 50 sessions (40 main sessions and
// 10 sub-agents under them) of 200 tool calls each, written as trace rows into
// an isolated project's sessions database (80,000 rows: the live planner's
// minute records and hours lanes run over them), plus 30 tasks. Cases, each
// printing the median and 90th percentile in milliseconds and the peak
// resident growth:
//   day cold      the day node with the session trees built afresh for each
//                 day and the planner's day records read again from the store
//   day warm      the day node with the trees and day records cached (the
//                 tree service's cache answers; target under 200 ms)
//   stretch warm  one stretch of the busiest session with its steps (the
//                 session's trees asked with the filter; target under 50 ms)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "agents/trace.h"
#include "base/civildate.h"
#include "common/projectdb.h"
#include "common/timing.h"
#include "overview/overview.h"
#include "planner/dayrec.h"
#include "sessiontree/sessiontree.h"

using namespace zv;
using namespace zv::overview;
using namespace zv::sessiontree;

namespace {

constexpr int kDays = 8, kMain = 40, kSubs = 10, kCalls = 200;

struct Timing {
  std::vector<double> wall;
  long peakKiB = 0;
};

template <class Fn>
Timing timed(int runs, const Fn& fn) {
  Timing r;
  for (int i = 0; i < runs; ++i) {
    zvbench::resetPeakRss();
    const long before = zvbench::statusKiB("VmRSS");
    auto start = zvbench::SteadyClock::now();
    fn();
    r.wall.push_back(zvbench::ms(zvbench::SteadyClock::now() - start));
    r.peakKiB = std::max(r.peakKiB, zvbench::statusKiB("VmHWM") - before);
  }
  return r;
}

void report(const char* name, const Timing& r, size_t children, const char* target) {
  std::printf(
      "overview %-13s median %.1f ms  p90 %.1f ms  peak rss growth %.1f MiB  (%zu children, "
      "target %s)\n",
      name, zvbench::percentile(r.wall, 0.5), zvbench::percentile(r.wall, 0.9),
      static_cast<double>(r.peakKiB) / 1024.0, children, target);
}

std::string codeOf(int day, int i) {
  return fmt::format("cc-{:02x}{:06x}", day, i);
}

stInputs dayInputs(const std::string& root, const CivilDate& d, int dayIx, SysTime now) {
  stInputs in;
  in.project = "proj";
  in.root = root;
  in.day = formatCivilDate(d);
  in.now = now;
  const SysTime start = localMidnight(d) + std::chrono::hours(8);
  for (int i = 0; i < kMain + kSubs; ++i) {
    agents::AgentSession s;
    s.ID = codeOf(dayIx, i);
    s.Name = fmt::format("Claude Code {}", i + 1);
    s.AgentType = "claude-code";
    s.Provider = "anthropic";
    s.Source = "hook";
    s.Started = start + std::chrono::minutes(7 * (i % kMain));
    s.LastSeen = s.Started + std::chrono::hours(3);
    s.Status = "ended";
    s.Ended = s.LastSeen;
    if (i >= kMain) {
      s.Parent = codeOf(dayIx, i - kMain);
      s.SubagentID = fmt::format("a{}", i);
      s.SubagentType = "Explore";
    }
    in.sessions.push_back(s);
  }
  static const char* kinds[] = {"read", "read", "edit", "search", "shell", "read"};
  for (int i = 0; i < kMain + kSubs; ++i) {
    const agents::AgentSession& s = in.sessions[static_cast<size_t>(i)];
    for (int k = 0; k < kCalls; ++k) {
      agents::TraceRec r;
      if (!s.Parent.empty()) {
        r.Session = s.Parent;
        r.Sub = s.ID;
        r.SubType = "Explore";
      } else {
        r.Session = s.ID;
      }
      // Bursts of work with pauses, so that the lanes have idle stretches.
      r.TS = s.Started + std::chrono::seconds(k * 40 + (k / 20) * 900);
      r.Provider = "claude-code";
      r.Kind = kinds[k % 6];
      r.Tool = r.Kind == "read"     ? "Read"
               : r.Kind == "edit"   ? "Edit"
               : r.Kind == "search" ? "Grep"
                                    : "Bash";
      r.File = fmt::format("src/mod{}/file{}.go", k % 20, k % 7);
      r.Outcome = k % 61 == 0 ? "error" : "ok";
      r.DurMS = 50;
      in.trace.push_back(std::move(r));
    }
  }
  return in;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  std::optional<zvbench::BenchProject> p = zvbench::openBenchProject("zv-overview-bench");
  if (!p) return 1;
  const SysTime now = nowTime();
  const CivilDate today = localCivil(now).date;
  const CivilDate first = civilFromDays(daysFromCivil(today) - (kDays - 1));

  std::map<std::string, stInputs> inputs;
  size_t rows = 0;
  for (int i = 0; i < kDays; ++i) {
    const CivilDate d = civilFromDays(daysFromCivil(first) + i);
    stInputs in = dayInputs(p->root, d, i, now);
    for (const agents::TraceRec& r : in.trace)
      agents::traceAppend(p->sdb, r, now);
    agents::traceFlush(p->sdb, now);
    rows += in.trace.size();
    inputs.emplace(in.day, std::move(in));
  }
  std::printf("overview input: %d days x %d sessions, %zu trace rows\n", kDays, kMain + kSubs,
              rows);

  // The built trees, as the tree service's cache holds them.
  std::map<std::string, std::shared_ptr<const STView>> warm;
  for (const auto& [day, in] : inputs)
    warm[day] = std::make_shared<const STView>(buildSessionTree(in));

  ovIn base;
  base.id = "proj";
  base.root = p->root;
  base.sdb = p->sdb;
  base.now = now;
  base.from = localMidnight(first);
  base.to = localMidnight(civilFromDays(daysFromCivil(today) + 1));
  base.bucket = 60;
  for (int i = 0; i < 30; ++i) {
    Task t;
    t.ID = fmt::format("t{}", i);
    t.Key = fmt::format("T-{}", i);
    t.Title = fmt::format("Task {}", i);
    t.Status = i % 3 == 0 ? "in_progress" : "todo";
    t.StartDate = formatCivilDate(civilFromDays(daysFromCivil(first) + i % kDays));
    t.DueDate = formatCivilDate(civilFromDays(daysFromCivil(first) + i % kDays + 3));
    base.tasks.push_back(t);
  }
  base.all = base.tasks;

  auto coldTree = [&inputs](const std::string& day, const std::string& session, int64_t limit) {
    auto it = inputs.find(day);
    if (it == inputs.end()) return std::shared_ptr<const STView>();
    stInputs in = it->second;
    in.session = session;
    in.limit = limit;
    return std::make_shared<const STView>(buildSessionTree(in));
  };
  std::map<std::string, std::shared_ptr<const STView>> filtered;
  auto warmTree = [&](const std::string& day, const std::string& session, int64_t limit) {
    if (session.empty()) {
      auto it = warm.find(day);
      return it == warm.end() ? std::shared_ptr<const STView>() : it->second;
    }
    const std::string key = day + "|" + session;
    auto it = filtered.find(key);
    if (it == filtered.end()) it = filtered.emplace(key, coldTree(day, session, limit)).first;
    return it->second;
  };

  size_t children = 0;
  auto dayCold = timed(runs, [&] {
    planner::plDayRecCacheClear();
    ovIn in = base;
    in.tree = coldTree;
    ovModel m = buildOVModel(std::move(in));
    OVView v;
    m.answer("", v);
    children = v.Children.size();
  });
  report("day cold", dayCold, children, "none");

  std::string stretch;
  auto dayWarm = timed(runs, [&] {
    ovIn in = base;
    in.tree = warmTree;
    ovModel m = buildOVModel(std::move(in));
    OVView v;
    m.answer("", v);
    children = v.Children.size();
    if (stretch.empty()) {
      OVView s;
      m.answer("s:" + codeOf(kDays - 1, 0), s);
      for (const OVNode& c : s.Children)
        if (c.Kind == "tratto" && c.HasChildren) {
          stretch = c.ID;
          break;
        }
    }
  });
  report("day warm", dayWarm, children, "200 ms");

  auto stretchWarm = timed(runs, [&] {
    ovIn in = base;
    in.tree = warmTree;
    ovModel m = buildOVModel(std::move(in));
    OVView v;
    m.answer(stretch, v);
    children = v.Children.size();
  });
  report("stretch warm", stretchWarm, children, "50 ms");
  return 0;
}
