// The session-start memory: memory_get with the session-start hook's
// arguments over the index of the Go standard library (a copy of
// /usr/lib/go/src indexed by the full run) with a memory of 200 memories
// (their checkpoints included). One Claude Code conversation whose task
// wrote 1-hour cache entries asks, one call at a time:
//   full    start_source "startup" (header, intro, start code, resume text)
//   short   start_source "resume" two hours after its last reply (the cache
//           expired: the newest memory's card and its next steps)
//   delta   start_source "resume" ten minutes after its last reply (cache
//           hot: a stat of every indexed file, 20 of them changed since,
//           and the memories of others since then)
// Median, 99th percentile and maximum are printed against the 8000 ms
// budget the session-start hook gives memory_get, with the number of
// indexed files the delta examines.
//
// Usage: bench_startmem_bench [source tree] [--memories=200] [--runs=20]
// Every state and data folder lives under a temporary folder removed at exit.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "agents/sessions.h"
#include "agents/startmem.h"
#include "agents/tasks.h"
#include "base/json.h"
#include "common/indexedtree.h"
#include "common/timing.h"
#include "index/install.h"
#include "knowledge/briefseams.h"
#include "knowledge/memoryget.h"
#include "knowledge/memoryset.h"
#include "projects/registry.h"

namespace fs = std::filesystem;
using namespace zv;
using SteadyClock = std::chrono::steady_clock;
using zvbench::ms;
using zvbench::percentile;

namespace {

const char* kTopics[] = {"http.client", "http.server", "net.dial", "io.copy",
                         "sync.pool",   "fmt.print",   "os.file",  "time.timer"};

void row(const char* what, const std::vector<double>& v, size_t bytes) {
  std::printf("  %-6s %6zu %10.2f %10.2f %10.2f %9zu\n", what, v.size(), percentile(v, 0.5),
              percentile(v, 0.99), percentile(v, 1.0), bytes);
}

}  // namespace

int main(int argc, char** argv) {
  std::string src = "/usr/lib/go/src";
  size_t nMem = 200, runs = 20;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    nMem = zvbench::sizeArg(a, "memories", nMem);
    runs = zvbench::sizeArg(a, "runs", runs);
    if (a.rfind("--", 0) != 0) src = a;
  }
  const fs::path tmp = zvbench::isolateState("zvstartmembench");
  if (tmp.empty()) return 1;
  index::installIndexServices();
  {
    knowledge::BriefSeams seams = knowledge::briefSeams();
    seams.memoryStartText = agents::memoryStartText;
    knowledge::setBriefSeams(std::move(seams));
  }
  {
    auto tree = zvbench::indexedCopyOf(src, tmp);
    if (!tree) return 1;
    const std::string root = tree->root;
    index::StorePtr store = tree->store;
    projects::SessionsDBPtr sdb = tree->sdb;
    index::RecordListPtr files = store->cachedFiles();
    const size_t nFiles = files ? files->size() : 0;

    // The memory, through memory_set as agents write it.
    auto t0 = SteadyClock::now();
    for (size_t i = 0; i < nMem; ++i) {
      auto r = knowledge::memorySet(
          store, sdb, root,
          encodeJSON(Json{{"agent", i % 2 ? "ann" : "bob"},
                          {"summary", "worked on " + std::string(kTopics[i % 8]) + " step " +
                                          std::to_string(i)},
                          {"topic", kTopics[i % 8]},
                          {"next", "go on with " + std::string(kTopics[(i + 1) % 8])},
                          {"open", {"check the deadlines"}}}));
      if (!r) {
        std::printf("memory_set: %s\n", r.message().c_str());
        return 1;
      }
    }
    std::printf("memory written in %.1f s: %zu memories\n", ms(SteadyClock::now() - t0) / 1000,
                nMem);

    // The asking conversation: a task with turns that wrote 1-hour entries.
    const SysTime now = nowTime();
    auto s = agents::agentSessionEnsure(root, sdb, "claude-code", "bench-conversation", "hook",
                                        now - std::chrono::hours(3));
    if (!s) return 1;
    agents::AgentTask task = agents::agentTaskEnsureForSession(root, sdb, now, *s);
    agents::agentTaskUpdate(sdb, task.ID, [&](agents::AgentTask& t) {
      t.Model = "claude-sonnet-4-5-20250929";
      t.Turns = 40;
      t.Tokens.CacheWrite1h = 90000;
    });

    // 20 files changed since the hot resume's last reply (ten minutes ago).
    size_t touched = 0;
    for (size_t i = 0; files && i < files->size() && touched < 20; i += files->size() / 20 + 1) {
      const std::string p = root + "/" + std::string((*files)[i]->Path);
      if (utimensat(AT_FDCWD, p.c_str(), nullptr, 0) == 0) ++touched;
    }

    auto args = [&](const char* source, int secondsSince) {
      Json a = {{"root", root},
                {"agent", s->ID},
                {"start_source", source},
                {"start_model", "claude-sonnet-4-5-20250929"}};
      if (secondsSince >= 0) a["start_seconds_since"] = secondsSince;
      return encodeJSON(a);
    };
    struct Form {
      const char* name;
      std::string args;
      std::vector<double> t;
      size_t bytes = 0;
      std::string head;
    } forms[] = {{"full", args("startup", -1)},
                 {"short", args("resume", 7200)},
                 {"delta", args("resume", 600)}};
    for (size_t i = 0; i < runs; ++i) {
      for (Form& f : forms) {
        auto t = SteadyClock::now();
        std::string text = knowledge::memoryGet(store, sdb, root, f.args);
        f.t.push_back(ms(SteadyClock::now() - t));
        f.bytes = text.size();
        if (i == 0) f.head = text.substr(0, text.find('\n'));
      }
    }
    std::printf("indexed files examined by the delta: %zu (%zu changed since the last reply)\n",
                nFiles, touched);
    for (const Form& f : forms)
      std::printf("%s: %s\n", f.name, f.head.c_str());
    std::printf("timings over %zu runs (shared machine: figures are noisy)\n", runs);
    std::printf("  %-6s %6s %10s %10s %10s %9s\n", "form", "n", "median ms", "p99 ms", "max ms",
                "bytes");
    for (const Form& f : forms)
      row(f.name, f.t, f.bytes);
    std::printf("budget of the session-start hook: 8000 ms (the host allows 10 s)\n");
    projects::closeRegisteredStores(root);
  }
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
