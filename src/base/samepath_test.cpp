/*
 * Compares pairs of paths against a real directory tree, because links and missing tails can be
 * resolved only on the file system. Each row gives two spellings and whether they name the same
 * place.
 */
#include "base/samepath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace zv {
namespace {

// Builds root/Proj/sub and a link root/link to root/Proj, and removes the tree when the test ends.
struct TempTree {
  std::string root;
  TempTree() {
    // A writable array is needed because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/zvsame-XXXXXX";
    root = mkdtemp(tmpl);
    mkdir((root + "/Proj").c_str(), 0700);
    mkdir((root + "/Proj/sub").c_str(), 0700);
    symlink((root + "/Proj").c_str(), (root + "/link").c_str());
  }
  ~TempTree() { std::system(("rm -rf '" + root + "'").c_str()); }
};

TEST(SamePhysicalPath, Table) {
  TempTree t;
  const std::string r = t.root;
  struct Case {
    std::string a, b;
    bool want;
  };
  // In the second row trimming removes the outer white space, then cleaning drops the doubled
  // slash, the "." and the "sub/.." pair, which leaves root/Proj.
  const Case cases[] = {
      {r + "/Proj", r + "/Proj/", true},
      {r + "/Proj", " " + r + "//Proj/./sub/.. \n", true},
      {r + "/Proj", r + "\\Proj\\", true},               // either separator
      {r + "/link/sub", r + "/Proj/sub", true},          // through a link
      {r + "/link/missing", r + "/Proj/missing", true},  // missing tail resolved by its parent
      {r + "/Proj", r + "/proj", false},                 // case-sensitive on POSIX
      {"/no/such/a/../b", "/no/such/b", true},           // unresolvable: cleaned forms
      {"", r, false},
      {"  ", "  ", false},
      {r + "/Proj", r + "/Proj/sub", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(samePhysicalPath(c.a, c.b), c.want) << c.a << " | " << c.b;
}

}  // namespace
}  // namespace zv
