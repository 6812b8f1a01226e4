/*
 * Pins the exact text results of the path functions, mostly through tables of input and expected
 * output walked in a loop. Every table check prints its input on failure, since the line number
 * alone would not tell which row broke. No state is shared between the tests, so they can run in
 * any order.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

namespace zv::platform {
namespace {

struct Case {
  const char* in;
  const char* want;
};

TEST(Paths, CleanPath) {
  // A ".." cancels only a real element before it: in "a/../.." the first one removes "a", the
  // second finds nothing left and stays, giving "..". A drive such as "C:" is an ordinary element,
  // and the double separator that opens a "\\server" path collapses to one "/".
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"\\", "/"},
      {"a", "a"},
      {"a/", "a"},
      {"a//b", "a/b"},
      {"a\\b/c", "a/b/c"},
      {"/a/b/", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../..", "/"},
      {"/../a", "/a"},
      {"/..", "/"},
      {"../a", "../a"},
      {"../../a/..", "../.."},
      {"a/../..", ".."},
      {"a/..", "."},
      {"C:\\Users\\Me\\..\\Src", "C:/Users/Src"},
      {"\\\\server\\share\\x", "/server/share/x"},
      {"/Src/Proj", "/Src/Proj"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cleanPath(c.in), c.want) << "in: " << c.in;
}

TEST(Paths, PathKeyKeepsCaseAndNormalisesSeparators) {
  // The empty row is where pathKey and cleanPath differ: cleanPath turns "" into ".", while a key
  // stays "".
  const Case cases[] = {
      {"", ""},
      {"/Home/Me/Proj/", "/Home/Me/Proj"},
      {"\\home\\me\\proj", "/home/me/proj"},
      {"/home/me//proj/./src/..", "/home/me/proj"},
      {"rel\\Dir\\", "rel/Dir"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pathKey(c.in), c.want) << "in: " << c.in;
  // Two folders that differ only in case are different keys.
  EXPECT_NE(pathKey("/home/me/Proj"), pathKey("/home/me/proj"));
  EXPECT_EQ(pathKey("/home/me/proj"), pathKey("\\home\\me\\proj\\"));
}

TEST(Paths, ToSlashOnlyTurnsBackslashes) {
  // With the C++ escapes removed the input is a\b\\c/d. The doubled separator must survive as
  // "//", because collapsing is left to cleanPath.
  EXPECT_EQ(toSlash("a\\b\\\\c/d"), "a/b//c/d");
  EXPECT_EQ(toSlash("/x/../Y/"), "/x/../Y/");
}

TEST(Paths, IsAbsPath) {
  EXPECT_TRUE(isAbsPath("/"));
  EXPECT_TRUE(isAbsPath("/a"));
  EXPECT_TRUE(isAbsPath("\\a"));
  EXPECT_FALSE(isAbsPath(""));
  EXPECT_FALSE(isAbsPath("a/b"));
  EXPECT_FALSE(isAbsPath("C:\\x"));
  EXPECT_FALSE(isAbsPath("C:/x"));
  EXPECT_FALSE(isAbsPath("./a"));
}

TEST(Paths, JoinBaseDir) {
  EXPECT_EQ(joinPath("/a/b", "c/../d"), "/a/b/d");
  EXPECT_EQ(joinPath("/a/b", "/x"), "/x");
  EXPECT_EQ(joinPath("/a/b", ""), "/a/b");
  EXPECT_EQ(joinPath("", "x\\y"), "x/y");
  EXPECT_EQ(baseName("/a/b/"), "b");
  EXPECT_EQ(baseName("/"), "/");
  EXPECT_EQ(baseName("x"), "x");
  EXPECT_EQ(dirName("/a/b/"), "/a");
  EXPECT_EQ(dirName("/a"), "/");
  EXPECT_EQ(dirName("a"), ".");
}

TEST(Paths, PathIsUnder) {
  struct U {
    const char* p;
    const char* root;
    bool want;
  };
  // Both sides are cleaned before the comparison, so "/a/b/../c" counts as "/a/c" and falls
  // outside "/a/b" although its text begins with it.
  const U cases[] = {
      {"/a/b", "/a/b", true},       {"/a/b/c", "/a/b", true},    {"/a/b/c", "/a/b/", true},
      {"/a/bc", "/a/b", false},     {"/a", "/a/b", false},       {"/A/b/c", "/a/b", false},
      {"/a/b/../c", "/a/b", false}, {"\\a\\b\\c", "/a/b", true}, {"/x", "/", true},
      {"a/b", "/a", false},         {"a/b", "a", true},          {"", "/a", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pathIsUnder(c.p, c.root), c.want) << c.p << " under " << c.root;
}

TEST(Paths, ReservedDeviceNames) {
  // The name ends at the first dot, so "aux.tar.gz" is reserved, and a trailing space does not
  // hide "CON".
  for (const char* n : {"CON", "con", "Prn", "AUX", "nul", "NUL.txt", "com1", "COM9.log", "lpt3",
                        "LPT9", "aux.tar.gz", "CON "}) {
    EXPECT_TRUE(isReservedDeviceName(n)) << n;
  }
  // Near misses: the digit must be a single 1 to 9, and a device name used as the extension, as in
  // "my.con", does not count.
  for (const char* n :
       {"", "CONSOLE", "com0", "COM10", "lpt", "nulx", "xnul", "my.con", "file.txt"}) {
    EXPECT_FALSE(isReservedDeviceName(n)) << n;
  }
}

TEST(Paths, NullDevice) {
  EXPECT_STREQ(nullDevice(), "/dev/null");
}

}  // namespace
}  // namespace zv::platform
