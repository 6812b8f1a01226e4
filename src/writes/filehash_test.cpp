/*
 * Runs fileHashOnDisk on a real temporary project with a plain file, a missing one, paths outside
 * the root, a FIFO and a folder.
 */
#include "writes/filehash.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>

#include "base/files.h"
#include "base/hash.h"

namespace zv::writes {
namespace {

// The root is a subfolder of the temporary folder, so "../x" names a file that exists outside the
// project. The destructor removes the whole folder.
struct Project {
  std::string base, root;
  Project() {
    char tmpl[] = "/tmp/zvwrites-XXXXXX";
    char buf[PATH_MAX];
    // Resolved to the physical path, since the temporary folder may itself be reached through a
    // link.
    base = ::realpath(::mkdtemp(tmpl), buf);
    root = base + "/proj";
    ::mkdir(root.c_str(), 0755);
  }
  ~Project() { std::system(("rm -rf '" + base + "'").c_str()); }
};

TEST(FileHashOnDisk, Cases) {
  Project p;
  ASSERT_TRUE(writeFileAtomic(p.root + "/a.go", "package a\n", 0644).isOk());
  ASSERT_TRUE(writeFileAtomic(p.base + "/x", "outside", 0644).isOk());
  ::mkdir((p.root + "/dir").c_str(), 0755);
  ASSERT_EQ(::mkfifo((p.root + "/fifo").c_str(), 0644), 0);

  EXPECT_EQ(fileHashOnDisk(p.root, "a.go").value(), hashString("package a\n"));
  // A backslash works as a separator, so this spelling gives the same hash.
  EXPECT_EQ(fileHashOnDisk(p.root, ".\\a.go").value(), hashString("package a\n"));

  auto missing = fileHashOnDisk(p.root, "new/b.go");
  ASSERT_TRUE(missing.isOk());
  EXPECT_EQ(missing.value(), "");

  // "../x" was created above, so its refusal comes from where it lies and not from a missing file.
  for (const char* rel : {"../x", "/etc/passwd", ""}) {
    auto out = fileHashOnDisk(p.root, rel);
    ASSERT_FALSE(out.isOk()) << rel;
    EXPECT_EQ(out.status().message(), "file outside project root") << rel;
  }

  // A FIFO answers at once, never waiting for a writer.
  auto start = std::chrono::steady_clock::now();
  auto fifo = fileHashOnDisk(p.root, "fifo");
  ASSERT_FALSE(fifo.isOk());
  EXPECT_NE(fifo.status().message().find("not a regular file"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  auto dir = fileHashOnDisk(p.root, "dir");
  ASSERT_FALSE(dir.isOk());
  EXPECT_NE(dir.status().message().find("dir"), std::string::npos);
}

}  // namespace
}  // namespace zv::writes
