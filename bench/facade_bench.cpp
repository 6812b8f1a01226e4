// Facade and comparison benchmark over a generated tree (no index: every
// defining file is parsed from disk, the slower road):
//  - facadeHome over 1,000 barrel files in 250 chains of four hops each
//    (b0 -> b1 -> b2 -> b3 -> impl): warm (caches filled, the status clock
//    held still so every call stays inside the 2 s window), the median of a
//    call; cold (all caches emptied before each call), the median per hop;
//  - renderCompare of two 600-line regions with the default pattern, the
//    median of a call.
//
// Usage: bench_facade_bench [rounds] (default 20). Files are written under a
// temporary folder that is removed at the end.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "index/compare.h"
#include "index/facade.h"
#include "projects/services.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

double medianUs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <typename Fn>
double timeUs(Fn&& fn) {
  auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
  std::string tmpl = (fs::temp_directory_path() / "zvfacade-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::string root = tmpl;
  constexpr int kChains = 250;
  for (int c = 0; c < kChains; ++c) {
    const std::string dir = root + "/pkg" + std::to_string(c);
    for (int h = 0; h < 4; ++h) {
      std::string next = h < 3 ? "./b" + std::to_string(h + 1) : "./impl";
      std::string name = h < 3 ? "value" : "impl_value";
      std::string text = "// barrel " + std::to_string(h) + "\n";
      text += h < 3 ? "export { value, other } from '" + next + "'\n"
                    : "export { impl_value as value, other } from '" + next + "'\n";
      text += "export * from '../shared'\nexport type { Shape } from '../types'\n";
      write(dir + "/b" + std::to_string(h) + ".ts", text);
    }
    write(dir + "/impl.ts",
          "export function impl_value(x: number): number {\n  return x * 2;\n}\n"
          "export function other() {}\n");
  }
  write(root + "/shared.ts", "export const shared = 1;\n");
  write(root + "/types.ts", "export interface Shape { w: number }\n");

  std::vector<std::string> starts;
  for (int c = 0; c < kChains; ++c)
    starts.push_back("pkg" + std::to_string(c) + "/b0.ts");
  auto check = [&](const zv::index::FacadeHomeResult& r, const std::string& start) {
    std::string want = start.substr(0, start.find('/')) + "/impl.ts";
    if (r.home != want || r.name != "impl_value") {
      std::fprintf(stderr, "wrong answer for %s: %s %s\n", start.c_str(), r.home.c_str(),
                   r.name.c_str());
      std::exit(1);
    }
  };

  // Cold: every cache emptied before each call; four hops a call.
  std::vector<double> cold;
  for (int r = 0; r < std::max(1, rounds / 5); ++r) {
    for (const std::string& s : starts) {
      zv::index::clearFacadeCaches();
      zv::index::FacadeHomeResult res;
      cold.push_back(timeUs([&] { res = zv::index::facadeHome(root, nullptr, s, "value"); }) / 4);
      check(res, s);
    }
  }

  // Warm: caches filled, the status clock held still.
  zv::projects::Services frozen;
  frozen.clock = std::make_shared<zv::ManualClock>();
  std::optional<zv::projects::Services::Install> installed(std::in_place, frozen);
  zv::index::clearFacadeCaches();
  for (const std::string& s : starts)
    check(zv::index::facadeHome(root, nullptr, s, "value"), s);
  std::vector<double> warm;
  for (int r = 0; r < rounds; ++r) {
    for (const std::string& s : starts) {
      zv::index::FacadeHomeResult res;
      warm.push_back(timeUs([&] { res = zv::index::facadeHome(root, nullptr, s, "value"); }));
      check(res, s);
    }
  }
  installed.reset();

  // Comparison of two 600-line regions (one item in three lines differs).
  std::string a, b;
  for (int i = 1; i <= 600; ++i) {
    a += "  route(\"/api/v1/item" + std::to_string(i) + "\", handler" + std::to_string(i) +
         ", \"GET\");\n";
    b += "  route(\"/api/v1/item" + std::to_string(i % 3 ? i : i + 1000) + "\", handler" +
         std::to_string(i) + ", \"GET\");\n";
  }
  write(root + "/a.go", a);
  write(root + "/b.go", b);
  std::vector<double> cmp;
  size_t reportBytes = 0;
  for (int r = 0; r < rounds * 3; ++r) {
    cmp.push_back(timeUs([&] {
      reportBytes =
          zv::index::renderCompare(root, nullptr, {"", "a.go", 1, 600}, {"", "b.go", 1, 600}, "")
              .size();
    }));
  }

  std::printf("facadeHome warm (4 hops, caches filled): median %.2f us a call (%zu calls)\n",
              medianUs(warm), warm.size());
  std::printf("facadeHome cold (caches emptied):        median %.1f us a hop (%zu calls)\n",
              medianUs(cold), cold.size());
  std::printf("renderCompare, two 600-line regions:     median %.2f ms (%zu runs, report %zu B)\n",
              medianUs(cmp) / 1000, cmp.size(), reportBytes);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
