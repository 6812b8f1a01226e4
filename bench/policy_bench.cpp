// Write-policy and Git LFS gate benchmark:
//   1. indexingDeniedIn over 100,000 generated paths, with a local policy of 10
//      protected paths, data exclusion on and 5 allow patterns (median and p99
//      per path; target: median 3 us or less);
//   2. a full index of the Go standard library without and with that policy,
//      alternately on fresh copies (target: within 5 %);
//   3. lfsWriteRefusal on a file that matches none of 20 lockable patterns
//      (no git-lfs run; target: 5 us or less a call).
//
// Usage: bench_policy_bench [go source tree] [--no-index]
//   (default /usr/share/go-1.19/src, else /usr/lib/go/src)
// Everything is written under a temporary folder (state folder, home, copies).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/pathguard.h"
#include "base/settings.h"
#include "common/timing.h"
#include "index/indexer.h"
#include "index/install.h"
#include "index/seams.h"
#include "index/store.h"
#include "vcs/lfs.h"
#include "vcs/testing/lfs.h"
#include "writes/policy.h"

namespace fs = std::filesystem;
using zvbench::SteadyClock;

namespace {

// Ten protected paths and five allow patterns: the heading that benchDenied prints states these
// counts as fixed text, so change both together. benchDenied and fullIndex write the same policy.
const char* kPolicy = R"({
  "protected_paths": ["secrets/", "/private/", "*.pem", "*.key", "config/prod/", "/deploy/keys/",
                      "vault/", "*.kdbx", "/infra/terraform/state/", "credentials.json"],
  "data_exclusion": true,
  "data_allow": ["/data/public/", "*.sample.csv", "fixtures/", "/docs/data/", "*.small.parquet"],
  "data_max_csv_mb": 5
})";

// Creates the parent folders first because an ofstream does not make them. Binary mode keeps the
// line ends as given, and a file already there is replaced.
void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The seed is constant and the draws use a plain modulo, not a library distribution, so each run
// gets the same paths and timings stay comparable. The paths are only strings; no such file is
// created.
std::vector<std::string> generatedPaths(size_t n) {
  // The modulos 16 and 14 below are the lengths of these two tables. An entry added without
  // raising its modulo is never drawn, and one removed lets the draw read past the end.
  static const char* dirs[] = {"src", "lib", "internal", "pkg",  "cmd",  "test", "docs", "tools",
                               "app", "web", "api",      "core", "util", "net",  "io",   "data"};
  static const char* exts[] = {".go",  ".c",   ".h",  ".py",   ".ts",      ".md",   ".json",
                               ".csv", ".txt", ".rs", ".java", ".parquet", ".yaml", ".cpp"};
  std::mt19937 rng(42);
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string p;
    int depth = 1 + int(rng() % 5);
    for (int d = 0; d < depth; ++d) {
      p += dirs[rng() % 16];
      // Only the second and fourth folder levels get a number, as in src/lib_17/core/, which
      // varies the paths beyond the 16 plain names.
      p += d % 2 ? "_" + std::to_string(rng() % 50) : "";
      p += '/';
    }
    // The index in the file name makes every path distinct, so no path comes up twice within a
    // pass.
    p += "file" + std::to_string(i) + exts[rng() % 14];
    out.push_back(std::move(p));
  }
  return out;
}

void benchDenied(const std::string& tmp) {
  std::string root = tmp + "/policy-proj";
  writeText(zv::settingsPath(root), kPolicy);
  std::vector<std::string> paths = generatedPaths(100000);
  size_t denied = 0;
  // One clock reading per 100 calls keeps the cost of the clock small against calls of a few
  // microseconds. The p99 is therefore that of batch averages, not of single calls.
  std::vector<double> per;  // microseconds per path, batches of 100
  per.reserve(paths.size() / 100 * 3);
  for (int pass = 0; pass < 3; ++pass) {
    for (size_t i = 0; i < paths.size(); i += 100) {
      auto t0 = SteadyClock::now();
      // There is no check against the end of the list here: the number of paths must stay a
      // multiple of 100.
      for (size_t j = i; j < i + 100; ++j)
        denied += zv::index::indexingDeniedIn(root, paths[j]) ? 1 : 0;
      // Milliseconds a batch become microseconds a path: a batch of 0.25 ms gives 0.25 * 1000 /
      // 100 = 2.5 us.
      per.push_back(zvbench::ms(SteadyClock::now() - t0) * 1000.0 / 100.0);
    }
  }
  std::printf(
      "indexingDeniedIn, 100,000 paths x 3 passes (10 protected, data exclusion, 5 allow):\n");
  std::printf("  median %.2f us, p99 %.2f us per path (%zu denied a pass); target median <= 3 us\n",
              zvbench::percentile(per, 0.5), zvbench::percentile(per, 0.99), denied / 3);
  // The two halves alone: the built-in rules and the policy.
  std::vector<double> builtin, policy;
  // Printing this sum keeps the results of both loops in use, so the calls cannot be dropped as
  // dead code. A path that both halves deny counts twice.
  size_t sink = 0;
  for (size_t i = 0; i < paths.size(); i += 100) {
    auto t0 = SteadyClock::now();
    for (size_t j = i; j < i + 100; ++j)
      sink += zv::indexingDenied(paths[j]) ? 1 : 0;
    // This reading ends the first half and starts the second, so both are timed over the same 100
    // paths.
    auto t1 = SteadyClock::now();
    for (size_t j = i; j < i + 100; ++j)
      sink += zv::writes::policyDeniedReason(root, paths[j]).empty() ? 0 : 1;
    builtin.push_back(zvbench::ms(t1 - t0) * 10.0);
    policy.push_back(zvbench::ms(SteadyClock::now() - t1) * 10.0);
  }
  std::printf(
      "  of which the built-in rules (indexingDenied) median %.2f us, the policy "
      "(policyDeniedReason) median %.2f us (%zu)\n",
      zvbench::percentile(builtin, 0.5), zvbench::percentile(policy, 0.5), sink);
}

// Returns the seconds of the index run alone, or -1 when the copy or the opening of the store
// fails; *files is then left as it was.
double fullIndex(const std::string& src, const std::string& root, bool withPolicy, size_t* files) {
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::copy(src, root, fs::copy_options::recursive, ec);
  if (ec) {
    std::fprintf(stderr, "copy failed: %s\n", ec.message().c_str());
    return -1;
  }
  if (withPolicy) writeText(zv::settingsPath(root), kPolicy);
  // Without: neither the path guard's nor the indexer's hook is installed.
  zv::setPolicyDeniedReason(withPolicy ? zv::PolicyDeniedFn(zv::writes::policyDeniedReason)
                                       : zv::PolicyDeniedFn());
  // The hooks are process-wide, so they are read, changed in one field and set again, which keeps
  // the others. Both cases set the field, so nothing carries over from the run before.
  zv::index::IndexHooks hooks = zv::index::indexHooks();
  hooks.indexingDeniedIn = withPolicy ? zv::writes::indexingDeniedIn : nullptr;
  zv::index::setIndexHooks(hooks);
  auto opened = zv::index::openStore(root);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.message().c_str());
    return -1;
  }
  zv::index::Stats st;
  // The clock starts after the copy and the opening, so neither counts in the result.
  auto t0 = SteadyClock::now();
  zv::Status s = zv::index::enrichAndSave(root, *opened, &st);
  double took = zvbench::ms(SteadyClock::now() - t0) / 1000.0;
  if (!s) std::fprintf(stderr, "run: %s\n", s.message().c_str());
  *files = size_t(st.FileCount);
  (void)(*opened)->close();
  fs::remove_all(root, ec);
  return took;
}

void benchIndex(const std::string& src, const std::string& tmp) {
  std::printf("\nfull index of %s, without and with the policy (fresh copies, alternating):\n",
              src.c_str());
  std::vector<double> without, with;
  // Taking turns spreads slow drift, such as a warming file cache, over both sides. The mean below
  // reads exactly two values a side, so another round needs a change there too.
  for (int round = 0; round < 2; ++round) {
    size_t files = 0;
    double a = fullIndex(src, tmp + "/go-plain", false, &files);
    std::printf("  without: %.2f s (%zu files)\n", a, files);
    double b = fullIndex(src, tmp + "/go-policy", true, &files);
    std::printf("  with:    %.2f s (%zu files)\n", b, files);
    without.push_back(a);
    with.push_back(b);
  }
  double mw = (without[0] + without[1]) / 2, mp = (with[0] + with[1]) / 2;
  // The ratio of the means as a signed percentage: 10.0 s without and 10.4 s with print +4.0 %.
  std::printf("  mean without %.2f s, with %.2f s: %+.1f %% (target within 5 %%)\n", mw, mp,
              (mp / mw - 1) * 100);
}

void benchLfs(const std::string& tmp) {
  std::string root = tmp + "/lfs-proj";
  fs::create_directories(root + "/.git");
  std::string attrs;
  for (int i = 0; i < 20; ++i)
    attrs += "*.asset" + std::to_string(i) + " filter=lfs diff=lfs merge=lfs -text lockable\n";
  writeText(root + "/.gitattributes", attrs);
  int queries = 0;
  zv::vcs::LfsOps ops;
  // Stands in for the lock query: it counts the calls and answers with no locks and success. The
  // printed count shows whether a non-matching file ever got as far as asking.
  ops.lockOwners = [&queries](const std::string&) {
    ++queries;
    return std::pair<std::map<std::string, std::string>, bool>{{}, true};
  };
  zv::vcs::setLfsOps(ops);
  std::vector<double> per;
  size_t refused = 0;
  for (int b = 0; b < 1000; ++b) {
    auto t0 = SteadyClock::now();
    for (int i = 0; i < 100; ++i)
      refused += zv::vcs::lfsWriteRefusal(root, "src/module/file.go").empty() ? 0 : 1;
    per.push_back(zvbench::ms(SteadyClock::now() - t0) * 1000.0 / 100.0);
  }
  // The installed function holds a reference to the local counter, so it has to be taken out
  // before this function returns.
  zv::vcs::setLfsOps({});
  std::printf("\nlfsWriteRefusal, a file matching none of 20 lockable patterns, 100,000 calls:\n");
  std::printf(
      "  median %.2f us, p99 %.2f us a call; lock queries %d, refusals %zu; target <= 5 us\n",
      zvbench::percentile(per, 0.5), zvbench::percentile(per, 0.99), queries, refused);
}

}  // namespace

int main(int argc, char** argv) {
  std::string src =
      fs::is_directory("/usr/share/go-1.19/src") ? "/usr/share/go-1.19/src" : "/usr/lib/go/src";
  bool index = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-index") {
      index = false;
    } else {
      src = a;
    }
  }
  // Comes before every call that touches settings or stores, so that those land in the temporary
  // folder.
  std::string tmp = zvbench::isolateState("zv-policy-bench").string();
  if (tmp.empty()) return 1;
  zv::setLogSink([](std::string_view) {});
  zv::index::installIndexServices();
  zv::setPolicyDeniedReason(zv::writes::policyDeniedReason);
  // Read after installIndexServices, so that setting the hooks again keeps what it installed.
  // benchDenied needs both policy hooks in place, and fullIndex later replaces them, which is why
  // the index part runs last.
  zv::index::IndexHooks hooks = zv::index::indexHooks();
  hooks.indexingDeniedIn = zv::writes::indexingDeniedIn;
  zv::index::setIndexHooks(hooks);

  benchDenied(tmp);
  benchLfs(tmp);
  if (index) {
    std::error_code ec;
    // Resolves links in the path and, through ec, reports a missing tree without throwing. A bad
    // tree skips only the index part; the exit code stays 0.
    std::string real = fs::canonical(src, ec).string();
    if (ec || !fs::is_directory(real)) {
      std::fprintf(stderr, "bench_policy: %s is not a folder (install golang-1.19-src)\n",
                   src.c_str());
    } else {
      benchIndex(real, tmp);
    }
  }
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
