// The heavy synthetic project day of the session tree benchmarks: 200
// sessions and 100 sub-agents, 50,000 trace rows (one session holds 6,000 of
// them), 20,000 timeline events, 80 commits, model turns for every session
// and a few daemon starts (see bench/sessiontree_bench.cpp).
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/civildate.h"
#include "sessiontree/sessiontree.h"

namespace zvbench {

using namespace zv;
using namespace zv::sessiontree;

// The id depends on i alone, so a sub-agent can name its parent without a lookup: code(0) is
// cc-00001000 and code(200) is cc-000010c8.
inline std::string code(int i) {
  return fmt::format("cc-{:08x}", 0x1000 + i);
}

// Values come from loop counters and fixed offsets from local midnight, with no randomness and no
// clock read, so repeated calls in one time zone build the same rows. Sessions must be filled
// first, because the trace and event loops pick them by index.
inline stInputs heavyDay() {
  stInputs in;
  in.project = "proj";
  in.root = "/work/proj";
  const CivilDate d{2026, 5, 2};
  in.day = formatCivilDate(d);
  const SysTime start = localMidnight(d);
  // Later than every session, trace, event and commit time below; the last event falls about 17 h
  // 10 min after start.
  in.now = start + std::chrono::hours(23);
  in.me = "ann@example.com";
  constexpr int kTop = 200, kSubs = 100;
  // Indexes 0 to 199 are top-level sessions and 200 to 299 sub-agents; a session's position in
  // in.sessions equals its i.
  for (int i = 0; i < kTop + kSubs; ++i) {
    agents::AgentSession s;
    s.ID = code(i);
    s.Name = i < kTop ? fmt::format("Claude Code {}", i + 1)
                      : fmt::format("Claude Code {} \xC2\xB7 Explore", i - kTop + 1);
    if (i % 3 == 0 && i < kTop) s.Declared = fmt::format("agent{}", i);
    s.AgentType = "claude-code";
    s.Provider = "anthropic";
    s.Source = "hook";
    s.Transcript = "/t/" + s.ID + ".jsonl";
    s.TaskID = i < kTop ? "t-" + s.ID : "";
    // The modulo gives a sub-agent its parent's start: i = 5 and i = 205 both begin 40 minutes
    // after midnight. As kTop is a multiple of 8, the pair also shares status and end reason.
    s.Started = start + std::chrono::minutes(2 * (i % kTop) + 30);
    s.LastSeen = s.Started + std::chrono::hours(6);
    s.Status = i % 4 == 0 ? "ended" : "active";
    if (s.Status == "ended") {
      s.Ended = s.LastSeen + std::chrono::hours(1);
      s.EndReason = i % 8 == 0 ? "stale" : "done";
    }
    if (i >= kTop) {
      s.Parent = code(i - kTop);
      s.SubagentID = fmt::format("a{}", i);
      s.SubagentType = "Explore";
    }
    s.CacheMeasured = i % 5 == 0 ? "cold" : "warm";
    s.CacheStartAt = s.Started + std::chrono::seconds(20);
    s.FirstTurnCacheRead = 12000;
    s.FirstTurnCacheWrite = 3000;
    in.sessions.push_back(s);
  }
  static const char* kinds[] = {"read",   "read",  "read",    "edit",
                                "search", "shell", "zorvane", "read"};
  constexpr int kRows = 50000;
  for (int i = 0; i < kRows; ++i) {
    agents::TraceRec r;
    // The heavy session takes every eighth row; the rest spread evenly.
    const int who = i % 8 == 0 ? 0 : i % (kTop + kSubs);
    const agents::AgentSession& s = in.sessions[static_cast<size_t>(who)];
    // A sub-agent's row is filed under the parent's id, with its own id in Sub.
    if (!s.Parent.empty()) {
      r.Session = s.Parent;
      r.Sub = s.ID;
      r.SubType = "Explore";
    } else {
      r.Session = s.ID;
    }
    // Times are not strictly rising within the heavy session: row 48 lands 16 s after its start,
    // row 56 only 10 s.
    r.TS = s.Started + std::chrono::seconds(10 + (i / (kTop + kSubs)) * 2 + i % 7);
    r.Provider = "claude-code";
    // Rows with i % 8 == 0 go to the heavy session and take kinds[0], so that session consists
    // almost wholly of reads.
    r.Kind = kinds[i % 8];
    r.Outcome = i % 97 == 0 ? "error" : "ok";
    const std::string file = fmt::format("src/mod{}/file{}.go", i % 40, i % 13);
    if (r.Kind == "read") {
      r.Tool = "Read";
      r.File = file;
      // The ranges start at 1, 41 or 81 and span 60 lines, so neighbouring ones overlap (1-61 and
      // 41-101).
      r.From = (i % 3) * 40 + 1;
      r.To = r.From + 60;
      r.OutBytes = 2400;
      r.OutLines = 60;
    } else if (r.Kind == "edit") {
      r.Tool = i % 11 == 0 ? "Write" : "Edit";
      r.File = i % 11 == 0 ? fmt::format("docs/n{}.md", i % 9) : file;
      r.From = 30;
      r.To = 34;
      r.InBytes = 300;
    } else if (r.Kind == "search") {
      r.Tool = "Grep";
      r.Pattern = fmt::format("handle{}Request", i % 50);
      r.OutBytes = 900;
    } else if (r.Kind == "shell") {
      r.Tool = "Bash";
      r.Cmd = i % 3 == 0   ? "go test ./..."
              : i % 3 == 1 ? fmt::format("sed -n '1,40p' src/mod{}/file1.go", i % 40)
                           : "git commit -am 'step'";
      r.OutBytes = 1200;
      r.OutLines = 40;
    } else {
      r.Tool = i % 5 == 0 ? "mcp__zorvane__memory_get" : "mcp__zorvane__code_search";
      r.Desc = "query " + std::to_string(i % 100);
      r.OutBytes = 1500;
    }
    r.DurMS = 40 + i % 300;
    in.trace.push_back(std::move(r));
  }
  constexpr int kEvents = 20000;
  static const char* evKinds[] = {"memory", "note",  "task",     "file",
                                  "lock",   "usage", "decision", "index"};
  // Counts down, so events are stored newest first, three seconds apart.
  for (int i = kEvents; i-- > 0;) {
    projects::Event e;
    e.ID = fmt::format("e{}", i);
    e.TS = start + std::chrono::minutes(30) + std::chrono::seconds(i * 3);
    e.Kind = evKinds[i % 8];
    // Locks have i % 8 == 4, so i % 16 is 4 (acquired) or 12 (released). Lock ids repeat every 600
    // events, or 30 minutes: c_4 is acquired at i = 4 and released at i = 604, exactly at the
    // "until" time written below.
    e.Action = e.Kind == "lock" ? (i % 16 == 4 ? "acquired" : "released") : "saved";
    const agents::AgentSession& s = in.sessions[static_cast<size_t>(i % kTop)];
    // Every tenth event carries a display name and no session id: i = 30 gives "agent30", i = 10
    // gives "Claude Code 11". Index events carry neither agent nor session.
    if (e.Kind != "index")
      e.Agent = i % 10 == 0 ? (s.Declared.empty() ? s.Name : s.Declared) : s.ID;
    if (i % 10 != 0 && e.Kind != "index") e.Session = s.ID;
    e.Author = i % 17 == 0 ? "bob@example.com" : "ann@example.com";
    e.ObjectID = e.Kind == "file"   ? fmt::format("src/mod{}/file{}.go", i % 40, i % 13)
                 : e.Kind == "lock" ? fmt::format("c_{}", i % 300)
                                    : fmt::format("obj{}", i);
    if (e.Kind == "lock" && e.Action == "acquired")
      e.DiffJSON = fmt::format(R"({{"paths":["src/mod{}/"],"until":"{}"}})", i % 40,
                               formatStoreTime(e.TS + std::chrono::minutes(30)));
    // Built last because it reads Kind, Action and Agent.
    e.Summary = fmt::format("{} {} by {}: something about item {}", e.Kind, e.Action, e.Agent, i);
    in.events.push_back(std::move(e));
  }
  for (int i = 0; i < 80; ++i) {
    stCommit c;
    c.Hash = fmt::format("{:040x}", 0xabc000 + i);
    c.Short = c.Hash.substr(0, 7);
    c.Subject = fmt::format("change {}", i);
    c.Author = "Ann";
    c.TS = start + std::chrono::minutes(40 + i * 9);
    c.Files = {fmt::format("M src/mod{}/file{}.go", i % 40, i % 13), "A docs/n1.md"};
    in.commits.push_back(std::move(c));
  }
  in.starts = {{start - std::chrono::hours(3), "1.0", 10},
               {start + std::chrono::hours(8), "1.1", 11}};
  // Captures start by value, since the function outlives this call inside the returned struct. The
  // task needs at least three characters, or substr throws; turns 3, 7 and 11 go to the agent
  // thread.
  in.turnsOf = [start](const std::string& task) {
    std::vector<agents::AgentTurn> out;
    for (int k = 0; k < 12; ++k) {
      agents::AgentTurn t;
      t.Thread = k % 4 == 3 ? "agent-a" + task.substr(task.size() - 3) : "main";
      t.TS = start + std::chrono::hours(1) + std::chrono::minutes(k * 5);
      t.Model = "claude-sonnet-4";
      t.In = 1200;
      t.Out = 300;
      t.CR = 20000;
      t.CW5 = 500;
      out.push_back(t);
    }
    return out;
  };
  // Expects a non-empty code. Those ending in 0 have a task, which is every sixteenth session: i =
  // 16 is cc-00001010 and gets "T-10".
  in.taskOf = [](const std::string& c) -> std::optional<STTask> {
    if (c.back() != '0') return std::nullopt;
    return STTask{
        "tk_" + c, "T-" + c.substr(c.size() - 2), "Task", "U", 40, "in_progress", "key", false,
        false};
  };
  return in;
}

}  // namespace zvbench
