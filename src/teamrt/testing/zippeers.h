// The zip readers the archive tests check against: python3's zipfile (entry
// names, methods, times, flags, contents), unzip -t, zipinfo, and Java's
// ZipInputStream reading front to back (jar t on standard input).
//
// Thread-safety: test-only; each call runs its own child process.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/testing/poll.h"
#include "platform/process.h"

namespace zv::teamrt::testing::zippeers {

using namespace std::chrono_literals;

// python3's zipfile reading the archive: testzip, and per entry the name,
// method, time, flags and size; contents when asked.
inline const char* kReadZip = R"(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    infos = z.infolist()
    out = {"bad": z.testzip(), "count": len(infos),
           "first": infos[0].filename if infos else None,
           "last": infos[-1].filename if infos else None,
           "methods": sorted({i.compress_type for i in infos}),
           "times": sorted([list(t) for t in {i.date_time for i in infos}]),
           "flags": sorted({i.flag_bits for i in infos})}
    if sys.argv[2] == "full":
        out["entries"] = [{"name": i.filename, "size": i.file_size,
                           "text": z.read(i).decode("utf-8")} for i in infos]
    else:
        out["sizes"] = [i.file_size for i in infos[:3]]
print(json.dumps(out))
)";

inline platform::ProcessResult runPeer(std::vector<std::string> argv) {
  platform::ProcessSpec s;
  s.argv = std::move(argv);
  s.mergeStderr = true;
  s.maxCapture = 64u << 20;
  s.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(zv::testing::waitBound(10min));
  auto r = platform::runProcess(s);
  EXPECT_TRUE(r.isOk()) << r.message();
  return r.isOk() ? r.value() : platform::ProcessResult{};
}

// The readers of the central directory (python3's zipfile, unzip, zipinfo)
// and one that reads front to back as the bytes arrive, checking each data
// descriptor's CRC-32 and sizes against the data (Java's ZipInputStream, under
// "jar t" fed on its standard input).
struct Peers {
  std::string python, unzip, zipinfo, jar;
  bool found() const {
    return !python.empty() && !unzip.empty() && !zipinfo.empty() && !jar.empty();
  }
};
inline Peers findPeers() {
  return {platform::findExecutable("python3"), platform::findExecutable("unzip"),
          platform::findExecutable("zipinfo"), platform::findExecutable("jar")};
}

inline nlohmann::json readWithPython(const Peers& p, const std::string& path, bool full) {
  platform::ProcessResult r = runPeer({p.python, "-c", kReadZip, path, full ? "full" : "brief"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.out;
  return j;
}

inline void expectUnzipTest(const Peers& p, const std::string& path) {
  platform::ProcessResult r = runPeer({p.unzip, "-tqq", path});
  EXPECT_EQ(r.exitCode, 0) << r.out.substr(0, 4000);
}

inline std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The entry names the streaming reader saw, in order.
inline std::vector<std::string> streamedNames(const Peers& p, const std::string& path) {
  platform::ProcessSpec s;
  s.argv = {p.jar, "t"};
  s.stdinBytes = fileBytes(path);
  s.env = {{"LC_ALL", "C.UTF-8"}};
  s.maxCapture = 64u << 20;
  s.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(zv::testing::waitBound(10min));
  auto r = platform::runProcess(s);
  EXPECT_TRUE(r.isOk()) << r.message();
  if (!r.isOk()) return {};
  EXPECT_EQ(r->exitCode, 0) << r->err.substr(0, 4000);
  std::vector<std::string> names;
  size_t at = 0;
  while (at < r->out.size()) {
    size_t nl = r->out.find('\n', at);
    if (nl == std::string::npos) nl = r->out.size();
    if (nl > at) names.push_back(r->out.substr(at, nl - at));
    at = nl + 1;
  }
  return names;
}

// zipinfo's entry lines (-T: times as yyyymmdd.hhmmss).
inline std::vector<std::string> zipinfoLines(const Peers& p, const std::string& path) {
  platform::ProcessResult r = runPeer({p.zipinfo, "-T", path});
  EXPECT_EQ(r.exitCode, 0) << r.out.substr(0, 4000);
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < r.out.size()) {
    size_t nl = r.out.find('\n', at);
    if (nl == std::string::npos) nl = r.out.size();
    std::string line = r.out.substr(at, nl - at);
    if (!line.empty() && line[0] == '-') lines.push_back(line);
    at = nl + 1;
  }
  return lines;
}

}  // namespace zv::teamrt::testing::zippeers
