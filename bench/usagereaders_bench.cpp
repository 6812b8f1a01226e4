// The AI tools' log readers, timed over generated logs:
//   1. Claude Code transcripts (default 500 MB over 50 files) in which most
//      lines carry no usage (user prompts, tool results, sidechain lines):
//      MB/s and lines/s of the reader, whose byte pre-filter skips those
//      lines before any decoding (target: 300 MB/s);
//   2. Codex rollout logs (default 100 MB over 20 files): MB/s and lines/s;
//   3. one Claude Code file holding a single 8 MiB line among normal ones:
//      the peak resident set of reading it (target: under 64 MB).
// Each set is written once into a temporary folder, read once to warm the
// page cache, then read 3 times; the median pass is printed.
//
// Usage: bench_usagereaders_bench [CLAUDE_MB] [CODEX_MB]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/timing.h"
#include "usage/readers.h"

using namespace zv;
using namespace zv::usage;
namespace fs = std::filesystem;

namespace {

// Builds exactly n bytes of letters and spaces from a list of 12 words, stepping the seed with
// unsigned arithmetic that wraps. Equal n and seed give equal text, so repeated runs read the same
// content. Seed 1 picks "receipt"; the next seed is 1103527590, whose remainder by 12 is 6, so
// "cache" follows. No character needs JSON escaping, which lets the writers paste the text
// straight into a string value.
std::string filler(size_t n, unsigned seed) {
  static const char* words[] = {"basket", "receipt", "parser", "index",   "symbol", "token",
                                "cache",  "model",   "agent",  "session", "thread", "branch"};
  std::string s;
  while (s.size() < n) {
    s += words[seed % 12];
    s += ' ';
    seed = seed * 1103515245u + 12345u;
  }
  // The last word added can run past n; this cuts it to size.
  s.resize(n);
  return s;
}

// One Claude Code file of about `bytes`: per model answer, a user prompt, two
// tool-result lines, a sidechain user line and two assistant lines.
int64_t writeClaude(const fs::path& p, int64_t bytes, unsigned seed) {
  std::ofstream f(p, std::ios::binary);
  int64_t written = 0, lines = 0;
  // The size is tested between rounds, so the file can end up to one round above bytes, and a size
  // of zero or less gives an empty file and a count of 0.
  for (int i = 0; written < bytes; ++i) {
    // 10 + i % 50 runs from 10 to 59, so the minute has two digits without padding and stays valid
    // for any number of rounds.
    const std::string ts = "2026-12-01T10:" + std::to_string(10 + i % 50) + ":00.123Z";
    std::string out;
    out += R"({"type":"user","uuid":"u)" + std::to_string(i) +
           R"(","sessionId":"s1","cwd":"/home/dev/big","timestamp":")" + ts +
           R"(","message":{"role":"user","content":")" + filler(300, seed + i) + "\"}}\n";
    for (int k = 0; k < 2; ++k)
      out += R"({"type":"user","uuid":"r)" + std::to_string(i) + "-" + std::to_string(k) +
             R"(","sessionId":"s1","timestamp":")" + ts +
             R"(","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t)" +
             std::to_string(i) + R"(","content":")" + filler(2500, seed * 7 + i + k) + "\"}]}}\n";
    out += R"({"type":"user","isSidechain":true,"uuid":"c)" + std::to_string(i) +
           R"(","sessionId":"s1","timestamp":")" + ts + R"(","message":{"content":")" +
           filler(800, seed + 3 * i) + "\"}}\n";
    // Both lines share the message id and the request id but have their own uuid, and their
    // output_tokens differ: 10 on the first, 40 on the second. Adding up both would count one
    // answer twice.
    for (int k = 0; k < 2; ++k)
      out +=
          R"({"type":"assistant","uuid":"a)" + std::to_string(i) + "-" + std::to_string(k) +
          R"(","sessionId":"s1","cwd":"/home/dev/big","timestamp":")" + ts +
          R"(","requestId":"req)" + std::to_string(i) + R"(","message":{"id":"msg)" +
          std::to_string(i) +
          R"(","model":"claude-sonnet-4-5-20250929","content":[{"type":"tool_use","id":"tu)" +
          std::to_string(i) +
          R"(","name":"mcp__zorvane__code_query","input":{"q":"x"}}],"usage":{"input_tokens":12,"output_tokens":)" +
          std::to_string(10 + 30 * k) +
          R"(,"cache_creation_input_tokens":500,"cache_read_input_tokens":30000,"cache_creation":{"ephemeral_1h_input_tokens":0}}}})"
          "\n";
    f << out;
    written += static_cast<int64_t>(out.size());
    // Must match the lines built above (1 + 2 + 1 + 2), since report divides this count by the
    // time.
    lines += 6;
  }
  return lines;
}

// Writes one Codex session: two header lines with the session id and the model, then pairs of a
// tool output and a token count until the pairs reach bytes. The headers are in the returned line
// count but not in the size compared with bytes. The seed also names the session, so files with
// different seeds hold different sessions.
int64_t writeCodex(const fs::path& p, int64_t bytes, unsigned seed) {
  std::ofstream f(p, std::ios::binary);
  const std::string sess = "sess-" + std::to_string(seed);
  f << R"({"timestamp":"2026-12-01T10:00:00Z","type":"session_meta","payload":{"id":")" << sess
    << R"(","cwd":"/home/dev/big"}})" << '\n';
  f << R"({"timestamp":"2026-12-01T10:00:00Z","type":"turn_context","payload":{"model":"gpt-5-codex","cwd":"/home/dev/big"}})"
    << '\n';
  int64_t written = 0, lines = 2;
  for (int i = 0; written < bytes; ++i) {
    std::string out;
    out +=
        R"({"timestamp":"2026-12-01T10:00:01.5Z","type":"response_item","payload":{"type":"function_call_output","output":")" +
        filler(1500, seed + i) + "\"}}\n";
    // The three token figures that depend on i are running totals: the third pair (i = 2) reports
    // 3000 input, 2400 cached and 150 output tokens, a step of 1000, 800 and 50 over the second.
    out +=
        R"({"timestamp":"2026-12-01T10:00:02.5Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)" +
        std::to_string(1000 * (i + 1)) + R"(,"cached_input_tokens":)" +
        std::to_string(800 * (i + 1)) + R"(,"output_tokens":)" + std::to_string(50 * (i + 1)) +
        R"(,"reasoning_output_tokens":10,"total_tokens":1}},"rate_limits":{"primary":{"used_percent":12.5,"window_minutes":300,"resets_at":1765000000},"secondary":{"used_percent":3.0,"window_minutes":10080,"resets_at":1765500000}}}})"
        "\n";
    f << out;
    written += static_cast<int64_t>(out.size());
    lines += 2;
  }
  return lines;
}

// Result of one pass: bytes are those the reader reports as consumed, not file sizes, and records
// counts the calls of its callback.
struct Pass {
  double seconds = 0;
  int64_t bytes = 0, records = 0;
};

// Gives each file a new state and a new seen set, so neither carries anything over from an earlier
// file or pass. The time includes opening and closing the files. One that cannot be opened is
// skipped and adds no bytes or records.
Pass readAll(const UsageCollector& c, const std::vector<std::string>& files) {
  Pass p;
  codexSessionsLoad({});  // every pass counts the Codex totals afresh
  const auto t0 = std::chrono::steady_clock::now();
  for (const std::string& path : files) {
    UsageFileState st;
    st.Path = path;
    UsageSeen seen;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    LinesRead r = c.parse(fdByteSource(fd), st, seen, [&](const UsageRecord&) { ++p.records; });
    ::close(fd);
    p.bytes += r.consumed;
  }
  p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return p;
}

void report(const char* name, const UsageCollector& c, const std::vector<std::string>& files,
            int64_t lines) {
  (void)readAll(c, files);  // page cache
  std::vector<Pass> passes;
  for (int i = 0; i < 3; ++i)
    passes.push_back(readAll(c, files));
  // After sorting, index 0 is the fastest pass, 1 the median and 2 the slowest; these fixed
  // indexes go with three passes and must change with their number.
  std::sort(passes.begin(), passes.end(),
            [](const Pass& a, const Pass& b) { return a.seconds < b.seconds; });
  const Pass& m = passes[1];
  // A MB is 1,000,000 bytes here: 500 MB in 1.25 s prints 400 MB/s. The line count comes from the
  // writers, not from the reader.
  std::printf(
      "%-12s %8.1f MB  %10lld lines  median %.3f s  %8.1f MB/s  %10.0f lines/s  (%lld records; "
      "fastest %.1f MB/s, slowest %.1f MB/s)\n",
      name, m.bytes / 1e6, static_cast<long long>(lines), m.seconds, m.bytes / 1e6 / m.seconds,
      lines / m.seconds, static_cast<long long>(m.records),
      passes[0].bytes / 1e6 / passes[0].seconds, passes[2].bytes / 1e6 / passes[2].seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t claudeMB = argc > 1 ? std::atoll(argv[1]) : 500;
  const int64_t codexMB = argc > 2 ? std::atoll(argv[2]) : 100;
  const fs::path dir = fs::temp_directory_path() / ("zv-usage-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "claude");
  fs::create_directories(dir / "codex");

  std::vector<std::string> claude, codex;
  int64_t claudeLines = 0, codexLines = 0;
  for (int i = 0; i < 50; ++i) {
    const fs::path p = dir / "claude" / ("s" + std::to_string(i) + ".jsonl");
    // The default 500 asks for 10,000,000 bytes a file; the seed changes with i, so the filler
    // differs between files.
    claudeLines += writeClaude(p, claudeMB * 1'000'000 / 50, 17u * i + 1);
    claude.push_back(p.string());
  }
  for (int i = 0; i < 20; ++i) {
    const fs::path p = dir / "codex" / ("rollout-" + std::to_string(i) + ".jsonl");
    codexLines += writeCodex(p, codexMB * 1'000'000 / 20, 31u * i + 1);
    codex.push_back(p.string());
  }
  std::printf("usage log readers (load %s)\n", [] {
    std::ifstream l("/proc/loadavg");
    // Static, because printf reads the returned pointer after the lambda has ended.
    static std::string s;
    std::getline(l, s);
    return s.c_str();
  }());
  report("claude_code", claudeUsageCollector(), claude, claudeLines);
  report("codex", codexUsageCollector(), codex, codexLines);

  // One 8 MiB line (skipped) among normal lines: the memory it costs.
  const fs::path big = dir / "claude" / "big.jsonl";
  {
    std::ofstream f(big, std::ios::binary);
    // The content alone is kUsageLineMax bytes, so the JSON around it takes the line past that
    // length.
    f << R"({"type":"assistant","uuid":"x","message":{"content":")"
      << std::string(kUsageLineMax, 'x') << "\"}}\n";
  }
  // Goes to a file of its own because writeClaude truncates what it opens; writing to big directly
  // would erase the long line.
  writeClaude(dir / "claude" / "tail.jsonl", 1'000'000, 5);
  {
    std::ofstream f(big, std::ios::binary | std::ios::app);
    std::ifstream t(dir / "claude" / "tail.jsonl", std::ios::binary);
    f << t.rdbuf();
  }
  // Reset after the files are made and the timed passes are done, so that their peak is not taken
  // for that of this read.
  zvbench::resetPeakRss();
  const long before = zvbench::statusKiB("VmHWM");
  (void)readAll(claudeUsageCollector(), {big.string()});
  const long after = zvbench::statusKiB("VmHWM");
  std::printf("8 MiB line   peak RSS %.1f MB (before the read %.1f MB)\n", after / 1024.0,
              before / 1024.0);
  fs::remove_all(dir);
  return 0;
}
