// File tree benchmark: GET filetree without a scope and with each scope
// ("all", "ignored", "excluded") over a git repository of about 100,000
// files: a copy of the Go standard library plus generated files, some of them
// git-ignored (*.log files, a build/ folder) and some excluded (a
// node_modules folder). Each figure is the median wall time of the handler
// and the answer's size; the "ignored" scope is set beside git's own
// `ls-files --others --ignored --exclude-standard --directory` on the same
// tree, which it runs once. Prints; asserts nothing.
//
// Usage: bench_filetree_bench [source tree] [runs] [files]
//        (default /usr/lib/go/src, else /usr/share/go-1.19/src; 5 runs;
//        100000 files)
// Everything is written under a temporary folder (state folder, home, tree).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/settings.h"
#include "common/timing.h"
#include "platform/process.h"
#include "web/recorder.h"
#include "writes/filesrest.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double medianMs(int runs, const std::function<void()>& fn) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    fn();
    t.push_back(zvbench::ms(Clock::now() - t0));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

size_t countFiles(const fs::path& root) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file()) ++n;
  }
  return n;
}

bool runGit(const std::string& dir, const std::vector<std::string>& args, std::string* out) {
  zv::platform::ProcessSpec s;
  s.argv = {"git"};
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.workDir = dir;
  s.stdoutMode = zv::platform::StreamMode::Capture;
  s.timeout = std::chrono::seconds(120);
  auto r = zv::platform::runProcess(s);
  if (!r || r->exitCode != 0) return false;
  if (out) *out = std::move(r->out);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string src = argc > 1 ? argv[1] : "";
  if (src.empty())
    src = fs::exists("/usr/lib/go/src") ? "/usr/lib/go/src" : "/usr/share/go-1.19/src";
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const size_t want = argc > 3 ? std::stoul(argv[3]) : 100000;
  std::error_code ec;
  const std::string real = fs::canonical(src, ec).string();
  if (ec || !fs::is_directory(real)) {
    std::fprintf(stderr, "bench_filetree: %s is not a folder (install golang-go)\n", src.c_str());
    return 1;
  }
  const std::string tmp = zvbench::isolateState("zv-filetree-bench").string();
  if (tmp.empty()) return 1;
  zv::setLogSink([](std::string_view) {});
  const std::string root = tmp + "/tree";
  fs::create_directories(root);
  fs::copy(real, root + "/go", fs::copy_options::recursive, ec);
  if (ec) {
    std::fprintf(stderr, "bench_filetree: copy failed: %s\n", ec.message().c_str());
    return 1;
  }
  const size_t goFiles = countFiles(root + "/go");
  // Generated files up to the wanted total: 100 per folder; every tenth
  // folder holds *.log files (ignored), then a build/ folder (ignored) and a
  // node_modules folder (excluded) of 1,000 files each.
  size_t made = goFiles;
  auto fill = [&](const std::string& dir, size_t n, const char* ext) {
    fs::create_directories(dir);
    for (size_t i = 0; i < n; ++i)
      std::ofstream(dir + "/f" + std::to_string(i) + ext) << "x\n";
    made += n;
  };
  fill(root + "/build/out", 1000, ".o");
  fill(root + "/node_modules/pkg", 1000, ".js");
  for (size_t d = 0; made < want; ++d)
    fill(root + "/gen/d" + std::to_string(d), std::min<size_t>(100, want - made),
         d % 10 == 0 ? ".log" : ".txt");
  std::ofstream(root + "/.gitignore") << "*.log\nbuild/\n";
  if (!runGit(root, {"init", "-q"}, nullptr)) {
    std::fprintf(stderr, "bench_filetree: git init failed\n");
    return 1;
  }
  zv::projectsUpdate([&](const std::vector<zv::AppProject>&) {
    return std::vector<zv::AppProject>{{"tree", "tree", root, false}};
  });
  std::printf("tree: %zu files (%zu of %s, the rest generated); %d runs, median wall time\n", made,
              goFiles, real.c_str(), runs);
  std::printf("(figures are noisy: the machine is shared with builds)\n");

  // Warm the page cache and git's index-free walk once.
  std::string lsOut;
  (void)runGit(root,
               {"-c", "core.quotepath=off", "ls-files", "--others", "--ignored",
                "--exclude-standard", "--directory", "-z"},
               &lsOut);
  for (const char* scope : {"", "all", "ignored", "excluded"}) {
    std::string target = "/api/project/tree/filetree";
    if (*scope) target += std::string("?scope=") + scope;
    size_t bytes = 0;
    int status = 0;
    std::string capped;
    auto once = [&] {
      zv::web::Request r = zv::web::Request::make("GET", target);
      zv::web::TestResponse w;
      zv::writes::apiFileTree(w, r, "tree");
      status = w.status();
      bytes = w.body.size();
      capped = w.body.find("\"capped\":true") != std::string::npos ? " capped" : "";
    };
    once();
    double t = medianMs(runs, once);
    std::printf("filetree %-17s %8.1f ms  %9zu bytes  status %d%s\n",
                *scope ? (std::string("scope=") + scope).c_str() : "(no scope)", t, bytes, status,
                capped.c_str());
  }
  double g = medianMs(runs, [&] {
    (void)runGit(root,
                 {"-c", "core.quotepath=off", "ls-files", "--others", "--ignored",
                  "--exclude-standard", "--directory", "-z"},
                 nullptr);
  });
  std::printf("git ls-files --others --ignored --directory %8.1f ms  %9zu bytes\n", g,
              lsOut.size());
  fs::remove_all(tmp, ec);
  return 0;
}
