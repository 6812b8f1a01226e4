// The front program against the full program it hands over to: the same
// answers for every word it does not answer itself, a clear refusal when the
// full program is missing, and no shared library beyond the C and C++
// runtimes.
#include "entry/front.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "platform/process.h"

namespace zv::entry {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

struct Scratch {
  Scratch() {
    char tmpl[] = "/tmp/zv-front-XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"HOME", dir + "/home"},
            {"ProgramData", dir + "/programdata"},
            {"XDG_STATE_HOME", dir + "/state"},
            {"XDG_CONFIG_HOME", dir + "/config"},
            {"ZV_FRONT_TEST_MARK", "kept"}};
  }
  std::string dir;
};

platform::ProcessResult runProgram(const std::string& program, const Words& args,
                                   const Scratch& s) {
  platform::ProcessSpec spec;
  spec.argv = {program};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.workDir = s.dir;
  spec.env = s.env();
  spec.unsetEnv = {"INVOCATION_ID",    "NOTIFY_SOCKET",    "ZORVANE_AGENT",  "ZORVANE_SESSION",
                   "ZORVANE_SUBAGENT", "ZORVANE_PROVIDER", "ZVX_HANDOFF_PID"};
  spec.timeout = std::chrono::seconds(20);
  auto r = platform::runProcess(spec);
  EXPECT_TRUE(r.isOk()) << r.message();
  if (!r.isOk()) return {};
  EXPECT_FALSE(r->timedOut);
  return *r;
}

// The NEEDED entries of a program's dynamic section, by readelf.
std::vector<std::string> neededLibraries(const std::string& program, const Scratch& s) {
  auto r = runProgram("readelf", {"-d", program}, s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> out;
  static const std::regex kNeeded(R"(\(NEEDED\)[^\[]*\[([^\]]+)\])");
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), kNeeded);
       it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1].str());
  return out;
}

TEST(FrontProgram, EveryOtherWordGetsTheFullProgramsAnswer) {
  Scratch s;
  ASSERT_EQ(fs::path(ZV_FULL_PROGRAM).parent_path(), fs::path(ZV_PROGRAM).parent_path());
  // No word, unknown words, words that read the environment (where: the
  // state folder from ProgramData) and the version with its file line.
  const std::vector<Words> cases = {
      {},      {"version"}, {"--version"}, {"where"}, {"state-dir"}, {"STATUS", "x"},
      {"Set"}, {"--help"},
  };
  for (const Words& args : cases) {
    auto front = runProgram(ZV_PROGRAM, args, s);
    auto full = runProgram(ZV_FULL_PROGRAM, args, s);
    const std::string what = ::testing::PrintToString(args);
    EXPECT_EQ(front.exitCode, full.exitCode) << what;
    EXPECT_EQ(front.out, full.out) << what;
    EXPECT_EQ(front.err, "") << what;
    EXPECT_EQ(full.err, "") << what;
    EXPECT_FALSE(front.out.empty()) << what;
  }
  auto where = runProgram(ZV_PROGRAM, {"where"}, s);
  EXPECT_EQ(where.out, s.dir + "/programdata/Zorvane\n");
}

TEST(FrontProgram, WithoutTheFullProgramOtherWordsAreRefused) {
  Scratch s;
  const std::string lone = s.dir + "/bin/zorvane";
  fs::create_directories(s.dir + "/bin");
  fs::copy_file(ZV_PROGRAM, lone);
  for (const Words& args : std::vector<Words>{{}, {"version"}, {"start"}}) {
    auto r = runProgram(lone, args, s);
    const std::string what = ::testing::PrintToString(args);
    EXPECT_EQ(r.exitCode, 1) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_EQ(r.err, "[zorvane] cannot start the full program " + s.dir +
                         "/bin/zorvane-daemon: No such file or directory\n")
        << what;
  }
  // The client words need no full program: a refusal before anything is
  // sent is the same as beside it.
  for (const Words& args :
       std::vector<Words>{{"project", "Add", "x"}, {"set", "P", "a.b", "fact", "[oops"}}) {
    auto alone = runProgram(lone, args, s);
    auto beside = runProgram(ZV_PROGRAM, args, s);
    const std::string what = ::testing::PrintToString(args);
    EXPECT_EQ(alone.exitCode, 1) << what;
    EXPECT_EQ(alone.exitCode, beside.exitCode) << what;
    EXPECT_EQ(alone.out, beside.out) << what;
    EXPECT_EQ(alone.err, beside.err) << what;
    EXPECT_FALSE(alone.out.empty() && alone.err.empty()) << what;
  }
}

TEST(FrontProgram, NeedsOnlyTheCAndCxxRuntimes) {
  Scratch s;
  const std::vector<std::string> front = neededLibraries(ZV_PROGRAM, s);
  ASSERT_FALSE(front.empty());
  static const std::regex kRuntime(
      R"((libstdc\+\+|libm|libgcc_s|libc|ld-linux[-a-z0-9_]*)\.so(\.[0-9]+)*)");
  for (const std::string& lib : front)
    EXPECT_TRUE(std::regex_match(lib, kRuntime)) << lib;
  // The full program is the one with the network, crypto and archive stack.
  const std::vector<std::string> full = neededLibraries(ZV_FULL_PROGRAM, s);
  auto needs = [&](const std::string& prefix) {
    for (const std::string& lib : full)
      if (lib.rfind(prefix, 0) == 0) return true;
    return false;
  };
  EXPECT_TRUE(needs("libcurl")) << ::testing::PrintToString(full);
  EXPECT_TRUE(needs("libcrypto")) << ::testing::PrintToString(full);
}

}  // namespace
}  // namespace zv::entry
