// The parts the reader benchmarks share: a corpus of source files loaded in
// memory, the listing of files by language, running one worker on N threads,
// one timed and checked parse pass over a corpus, and the peak resident
// memory of the process.
//
// Thread-safety: plain functions; a corpus is read-only once loaded, so any
// number of workers may read it at once.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "parsers/budget.h"
#include "parsers/langs.h"
#include "parsers/parse.h"

namespace zvbench {

// One file of a corpus: its path, content and line count.
struct Source {
  std::string path;
  std::string content;
  int64_t lines = 0;
};

// Reads the files in order; *bytes gets the total size.
inline std::vector<Source> loadSources(const std::vector<std::string>& paths, size_t* bytes) {
  std::vector<Source> srcs;
  size_t total = 0;
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    Source s{p, ss.str(), 0};
    s.lines = static_cast<int64_t>(std::count(s.content.begin(), s.content.end(), '\n')) + 1;
    total += s.content.size();
    srcs.push_back(std::move(s));
  }
  if (bytes) *bytes = total;
  return srcs;
}

// The files under the roots (files or folders) whose detected language is
// `lang`, sorted and without repeats. A root that does not exist is skipped,
// with a line on stderr when reportMissing.
inline std::vector<std::string> listFiles(const std::vector<std::string>& roots,
                                          const std::string& lang, bool reportMissing) {
  namespace fs = std::filesystem;
  std::vector<std::string> paths;
  for (const auto& root : roots) {
    std::error_code ec;
    const fs::path base = fs::canonical(root, ec);
    if (ec) {
      if (reportMissing) std::fprintf(stderr, "no such path: %s\n", root.c_str());
      continue;
    }
    if (fs::is_regular_file(base)) {
      if (zv::parsers::detectLanguage(base.string()) == lang) paths.push_back(base);
      continue;
    }
    for (auto it = fs::recursive_directory_iterator(base, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->is_regular_file() && zv::parsers::detectLanguage(it->path().string()) == lang)
        paths.push_back(it->path());
    }
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

// Runs `worker` on `threads` threads at once and returns the wall seconds
// until all of them finished.
template <class Worker>
double runThreads(unsigned threads, Worker& worker) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; t++)
    pool.emplace_back(worker);
  for (auto& t : pool)
    t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// What every parse pass measures: wall seconds, the violations found and
// the slowest file. A benchmark derives its own result from it, adding its
// counters and a `void add(const Result&)` that sums them.
struct PassBase {
  double seconds = 0;
  std::vector<std::string> violations;
  double slowestSeconds = 0;
  std::string slowestPath;
};

// Parses every source as `lang` on `threads` threads, timing each parse and
// checking it against its budget and its language. `perFile(s, manifest,
// local)` then counts and checks the rest into the thread's own Result.
template <class Result, class PerFile>
Result runParsePass(const std::vector<Source>& srcs, const std::string& lang, unsigned threads,
                    PerFile perFile) {
  using Clock = std::chrono::steady_clock;
  Result res;
  std::atomic<size_t> next{0};
  std::mutex mu;
  auto worker = [&] {
    Result local;
    for (;;) {
      const size_t i = next.fetch_add(1);
      if (i >= srcs.size()) break;
      const Source& s = srcs[i];
      const auto t0 = Clock::now();
      zv::FileManifest m = zv::parsers::parseFileSource(s.path, lang, s.content);
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      if (secs > local.slowestSeconds) {
        local.slowestSeconds = secs;
        local.slowestPath = s.path;
      }
      if (secs > std::chrono::duration<double>(zv::parsers::parseBudget(s.content.size())).count())
        local.violations.push_back(s.path + ": over budget (" + std::to_string(secs) + " s)");
      if (m.language != lang) local.violations.push_back(s.path + ": language " + m.language);
      perFile(s, m, local);
    }
    std::lock_guard<std::mutex> lk(mu);
    res.add(local);
    res.violations.insert(res.violations.end(), local.violations.begin(), local.violations.end());
    if (local.slowestSeconds > res.slowestSeconds) {
      res.slowestSeconds = local.slowestSeconds;
      res.slowestPath = local.slowestPath;
    }
  };
  res.seconds = runThreads(threads, worker);
  return res;
}

// The peak resident memory of this process so far, in KiB.
inline long peakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace zvbench
