/*
 * Checks the commands by their exact printed text, catching standard output at the file descriptor
 * level. The first test indexes two small files and then reads the counts back through a second
 * command.
 */
#include "index/commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "base/settings.h"
#include "index/testing/env.h"

namespace zv::index {
namespace {

using testing::IndexEnv;
using testing::writeFile;

// Runs fn with standard output sent to a file; returns what it printed.
std::string captureStdout(const std::function<void()>& fn, const std::string& file) {
  // Empties the buffer first, or text printed earlier would end up in the captured file.
  std::fflush(stdout);
  int saved = ::dup(1);
  FILE* f = std::fopen(file.c_str(), "w");
  ::dup2(::fileno(f), 1);
  fn();
  // What fn left in the buffer must reach the file before descriptor 1 is pointed back.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::fclose(f);
  return testing::readFile(file);
}

TEST(IndexCommands, BootstrapThenStatus) {
  IndexEnv env;
  const std::string& r = env.root();
  writeFile(r + "/a.go", "package a\n\nfunc A() {}\n");
  writeFile(r + "/b.py", "def b():\n    pass\n");
  // Registers the temporary root as the only project, so the commands choose it as their root
  // folder.
  projectsUpdate([&](const std::vector<AppProject>&) {
    return std::vector<AppProject>{{"p1", "proj", r, false}};
  });
  int code = -1;
  std::string out =
      captureStdout([&] { code = cmdBootstrap("bootstrap", {}); }, env.tmp().sub("out1"));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "[zorvane] bootstrap in " + r +
                     "\n[zorvane] files: 2 | symbols: 2 | languages: map[go:1 python:1]\n");

  // Bootstrap has closed its store by now, so these counts come from a newly prepared one.
  out = captureStdout([&] { code = cmdStatus("status", {}); }, env.tmp().sub("out2"));
  EXPECT_EQ(code, 0);
  // rfind with position 0 is a prefix test; it also pins the order of the first keys.
  EXPECT_EQ(out.rfind("{\n  \"symbol_count\": 2,\n  \"edge_count\": 0,\n  \"file_count\": 2,\n", 0),
            0u)
      << out;
  EXPECT_NE(out.find("\n  \"languages\": {\n    \"go\": 1,\n    \"python\": 1\n  },\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.back(), '\n');
  projectsUpdate([](const std::vector<AppProject>&) { return std::vector<AppProject>{}; });
}

TEST(IndexCommands, SummaryForm) {
  EXPECT_EQ(bootstrapSummary(0, 0, {}), "files: 0 | symbols: 0 | languages: map[]");
  EXPECT_EQ(bootstrapSummary(3, 7, {{"rust", 1}, {"go", 2}}),
            "files: 3 | symbols: 7 | languages: map[go:2 rust:1]");
}

}  // namespace
}  // namespace zv::index
