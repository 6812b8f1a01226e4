// The tool-call trace: rows written per second into a project's "trace"
// bucket in batches of 64 (each 64th row writes the batch in one transaction
// on the caller's thread), the whole post path of a typical Read (summary,
// measure, hint memory, buffer) and the masking of a shell command. Runs in a
// temporary state folder; the one-shot flush timer is replaced by one that
// never fires, so only the 64-row batches write.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "agents/testing/trace.h"
#include "agents/trace.h"
#include "agents/traceredact.h"
#include "common/timing.h"
#include "projects/registry.h"

using namespace zv;
using namespace zv::agents;

namespace {

struct Env {
  std::string root;
  SessionsDBPtr sdb;
};

Env& env() {
  static Env* e = [] {
    auto* e = new Env;
    const std::string dir = zvbench::isolateState("zvtrace", {"proj"}).string();
    if (dir.empty()) std::abort();
    e->root = dir + "/proj";
    e->sdb = projects::sdbRegistryGet(e->root).value();
    setTraceAfterFunc([](std::chrono::milliseconds, std::function<void()>) {
      struct Never : projects::TimerHandle {
        void stop() override {}
      };
      return std::unique_ptr<projects::TimerHandle>(new Never);
    });
    return e;
  }();
  return *e;
}

void BM_TraceRowsWritten(benchmark::State& state) {
  Env& e = env();
  SysTime now = nowTime();
  TraceRec r;
  r.Session = "cc-0badc0de";
  r.Provider = "claude-code";
  r.Tool = "Read";
  r.Kind = "read";
  r.File = "src/server/handler.go";
  r.From = 120;
  r.To = 180;
  r.OutBytes = 2400;
  r.OutLines = 61;
  r.FileLen = 900;
  r.Outcome = "ok";
  r.UseID = "toolu_01ABCDEFGHIJKLMNOPQRSTUV";
  int64_t i = 0;
  for (auto _ : state) {
    for (int k = 0; k < 64; ++k) {
      r.TS = now + std::chrono::microseconds(i++);
      traceAppend(e.sdb, r, now);
    }
  }
  state.SetItemsProcessed(state.iterations() * 64);
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * 64), benchmark::Counter::kIsRate);
}

void BM_TracePostRead(benchmark::State& state) {
  Env& e = env();
  AgentSession main, sub;
  main.ID = "cc-0badc0de";
  Json hook =
      Json::parse(R"({"session_id":"host-1","tool_name":"Read","tool_use_id":"toolu_1",
    "tool_input":{"file_path":"/nowhere/src/a.go","offset":10,"limit":50},
    "tool_response":{"type":"text","file":{"filePath":"/nowhere/src/a.go","content":")" +
                  std::string(2000, 'x') + R"(","numLines":50,"startLine":10,"totalLines":400}}})");
  const Json& in = hook["tool_input"];
  SysTime now = nowTime();
  int64_t i = 0;
  for (auto _ : state) {
    TraceRec r = agentTracePost(e.sdb, "/nowhere", "claude-code", "host-1", false, 0, main, sub,
                                "Read", in, hook, "", false, now + std::chrono::microseconds(i++));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TraceRedactCommand(benchmark::State& state) {
  const std::string cmd =
      "cd /home/dev/proj && GIT_TRACE=1 git -c http.extraHeader='Authorization: Bearer "
      "abcdefgh12345678' fetch origin main && go test ./... -run TestServer -count=1 2>&1 | tail "
      "-40";
  for (auto _ : state)
    benchmark::DoNotOptimize(traceCut(traceRedact(cmd), 200));
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_TraceRowsWritten)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TracePostRead)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TraceRedactCommand)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
