// The usage notice on a memory start answer: with an account policy whose
// caps are in force and 20,000 raw usage rows of today in the usage store,
// the time the notice adds to one answer, cold (today's tokens read from
// the store: the cache reset before every answer) and from the 20-second
// cache; median and p99 of 200 answers each. Targets: under 20 ms cold,
// under 1 ms from the cache.
//
// Usage: bench_usagenotice_bench [ROWS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/settings.h"
#include "common/timing.h"
#include "usage/policy.h"
#include "usage/store.h"

using namespace zv;
using namespace zv::usage;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const size_t rows = argc > 1 ? std::stoul(argv[1]) : 20000;
  const fs::path dir = zvbench::isolateState("zv-usagenotice", {});
  if (dir.empty()) return 1;
  const fs::path root = dir / "proj";
  fs::create_directories(root);
  projectsUpdate([&](const std::vector<AppProject>&) {
    return std::vector<AppProject>{{"p1", "Proj", root.string(), false}};
  });
  const SysTime now = nowTime();
  const std::string today = usageDay(now);
  const char* tools[] = {"claude_code", "codex", "gemini_cli"};
  Result<projects::DbRef> db = usageDB();
  if (!db) {
    std::fprintf(stderr, "usage store: %s\n", db.message().c_str());
    return 1;
  }
  Status st = (*db)->update([&](kv::Tx& tx) -> Status {
    Result<kv::Bucket*> b = tx.createBucketIfNotExists(kUsageSessionsBucket);
    if (!b) return b.status();
    for (size_t i = 0; i < rows; ++i) {
      UsageSessionRow r;
      r.Day = today;
      r.Tool = tools[i % 3];
      r.Session = "s" + std::to_string(i);
      r.Model = "claude-sonnet-4-5";
      r.Cwd = root.string();
      r.Tokens.Input = 120;
      r.Tokens.Output = 30;
      r.Tokens.CacheRead = 900;
      r.Messages = 3;
      r.First = r.Last = now;
      if (Status s = (*b)->put(usageSessionKey(r), encodeJSON(usageSessionRowToJson(r))); !s)
        return s;
    }
    return Status::ok();
  });
  if (!st) {
    std::fprintf(stderr, "rows: %s\n", st.message().c_str());
    return 1;
  }
  TeamUsagePolicy p;
  p.caps.push_back({"claude_code", 1000, 2000000, "", "", ""});
  p.caps.push_back({"codex", 1000, 0, "", "", ""});
  setAccountUsagePolicy(p);

  const std::string answer(6000, 'x');
  auto run = [&](bool cold) {
    std::vector<double> t;
    for (int i = 0; i < 200; ++i) {
      if (cold) usageBudgetCacheReset();
      auto t0 = std::chrono::steady_clock::now();
      std::string out = usageBudgetNoticeAppend(root.string(), answer);
      t.push_back(zvbench::ms(std::chrono::steady_clock::now() - t0));
      if (out.size() <= answer.size()) {
        std::fprintf(stderr, "no notice\n");
        std::exit(1);
      }
    }
    return t;
  };
  (void)run(true);  // warm the store's pages
  std::vector<double> cold = run(true);
  std::vector<double> cached = run(false);
  std::printf("usage notice cold   %zu rows today  median %.3f ms  p99 %.3f ms\n", rows,
              zvbench::percentile(cold, 0.5), zvbench::percentile(cold, 0.99));
  std::printf("usage notice cached %zu rows today  median %.3f ms  p99 %.3f ms\n", rows,
              zvbench::percentile(cached, 0.5), zvbench::percentile(cached, 0.99));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
