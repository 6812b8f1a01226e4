/*
 * Checks the normal forms against a small real folder tree, then the overlap rules, the order of
 * the overlap lists and the shortened display. Only the normal form tests touch the disk; the
 * others pass texts straight in.
 */
#include "writes/claimpath.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace zv::writes {
namespace {

namespace fs = std::filesystem;

// Builds a project root holding the folder src/auth and the file src/a.go. Real entries are needed
// because claimNormPath asks the disk whether a path without a trailing "/" is a folder.
class ClaimPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's tree.
    root_ = fs::temp_directory_path() / ("claimpath-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "src" / "auth");
    std::ofstream(root_ / "src" / "a.go") << "package a\n";
    rootText_ = root_.string();
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  std::string rootText_;
};

TEST_F(ClaimPathTest, NormalForms) {
  const std::string R = rootText_;
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // Patterns go through claimNormPath as well, so these rows also cover claimNormGlob. A row with
  // nullopt expects the path to be refused.
  const Case cases[] = {
      {"", "/"},
      {"  ", "/"},
      {".", "/"},
      {"./", "/"},
      {"/", "/"},
      {"src", "src/"},  // an existing folder gets its "/"
      {"src/auth", "src/auth/"},
      {"src\\auth\\", "src/auth/"},
      {"src/new.go", "src/new.go"},  // missing: a file
      {"SRC/", "SRC/"},              // the caller's case is kept
      {"src/..", "/"},               // resolves to the root
      {"src/**", "src/"},
      {"**", "/"},
      {"**/**", "/"},
      {"src/*/**", "src/*/**"},
      {"../x/*.go", std::nullopt},
      {"../x.go", std::nullopt},
      {"C:\\other\\x.go", "C:/other/x.go"},  // no drive letters here: relative
      {"/etc/x", std::nullopt},              // absolute, elsewhere
      {"\\\\host\\x", std::nullopt},         // reads //host/x
      {R + "/src/a.go", "src/a.go"},
      {R, "/"},
      {"/etc/*.conf", "etc/*.conf"},  // a leading "/" of a pattern is an empty segment
      {R + "/src/*.go", "src/*.go"},
      {"./src//*.go", "src/*.go"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(claimNormPath(R, c.in), c.want) << "path " << c.in;
}

TEST(ClaimOverlap, PairsOfNormalPaths) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  const Case cases[] = {
      {"/", "src/a.go", true},
      {"*.md", "/", true},
      {"src/", "src/a.go", true},
      {"src/", "src/x/", true},
      {"src/", "src/**/*.go", true},
      {"src/a.go", "src/b.go", false},
      {"src", "src/a.go", false},  // a file contains nothing
      {"*.go", "cmd/main.go", true},
      {"*.go", "docs/", true},
      {"src/*.go", "src/a/", false},
      {"src/*.go", "lib/x.go", false},
      {"src/*", "src/a/b.go", true},  // the pattern names the folder src/a
      {"src/*.go", "src/*.ts", false},
      {"src/a*", "src/*b", true},
      {"src/*.go", "lib/*.go", false},
      {"*.go", "*.ts", true},
      {"*.go", "src/*.ts", true},
      {"src/[a-c].go", "src/b.go", true},
      {"src/[^a-c].go", "src/b.go", false},
      {"src/[a-.go", "src/[a-.go", true},  // equal texts, though malformed
      {"src/[a-.go", "src/a.go", false},   // malformed: matches nothing
      {"src/?.go", "src/ab.go", false},
      // Case-sensitive keys: two different folders here.
      {"SRC/*.GO", "src/a.go", false},
      {"SRC/", "src/a.go", false},
  };
  for (const Case& c : cases) {
    // Each pair runs in both orders, because the pattern against path branches swap their
    // arguments and the answer must not depend on the side.
    EXPECT_EQ(claimPathsOverlap(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(claimPathsOverlap(c.b, c.a), c.want) << c.b << " vs " << c.a;
  }
}

TEST(ClaimOverlap, ListsInOrderOnce) {
  ClaimOverlap o = claimOverlaps({"a.go", "b.go"}, {"src/", "a.go"});
  EXPECT_EQ(o.theirs, std::vector<std::string>{"a.go"});
  EXPECT_EQ(o.mine, std::vector<std::string>{"a.go"});

  // "src/a.go" meets "src/" and then "*.go", so these come before "lib/x.go" although that stands
  // first in the second list. "src/b.go" meets the same two and adds only itself to mine. "lib/"
  // then brings in "lib/x.go" and meets "*.go" again, which is not repeated.
  o = claimOverlaps({"src/a.go", "src/b.go", "lib/"}, {"lib/x.go", "src/", "*.go"});
  EXPECT_EQ(o.theirs, (std::vector<std::string>{"src/", "*.go", "lib/x.go"}));
  EXPECT_EQ(o.mine, (std::vector<std::string>{"src/a.go", "src/b.go", "lib/"}));
}

TEST(ClaimShow, SixThenCount) {
  EXPECT_EQ(claimShow({"/", "a"}), (std::vector<std::string>{"(the whole project)", "a"}));
  // Two more than the limit of six, so the text must end in "+2".
  std::vector<std::string> eight{"1", "2", "3", "4", "5", "6", "7", "8"};
  EXPECT_EQ(claimShowJoined(eight), "1, 2, 3, 4, 5, 6, +2");
}

}  // namespace
}  // namespace zv::writes
