#include "base/files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace zv {
namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/zvbase-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    DIR* d = opendir(path.c_str());
    while (auto* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    closedir(d);
    return out;
  }
};

TEST(WriteFileAtomic, WritesModeAndReplaces) {
  TempDir t;
  std::string p = t.path + "/state.json";
  ASSERT_TRUE(writeFileAtomic(p, "one", 0600).isOk());
  ASSERT_TRUE(writeFileAtomic(p, "two!", 0640).isOk());
  EXPECT_EQ(*readFile(p), "two!");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(t.entries(), std::vector<std::string>{"state.json"});
}

TEST(WriteFileAtomic, FailedRenameKeepsOldAndRemovesTemp) {
  TempDir t;
  // A folder in the way: the rename fails, the folder and its file stay.
  std::string p = t.path + "/target";
  ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
  ASSERT_TRUE(writeFileAtomic(p + "/keep", "old", 0600).isOk());
  Status st = writeFileAtomic(p, "new", 0600);
  EXPECT_FALSE(st.isOk());
  EXPECT_NE(st.message().find("rename"), std::string::npos) << st.message();
  EXPECT_EQ(*readFile(p + "/keep"), "old");
  EXPECT_EQ(t.entries(), std::vector<std::string>{"target"});
  // A missing folder fails cleanly.
  EXPECT_FALSE(writeFileAtomic(t.path + "/nope/x", "a", 0600).isOk());
}

TEST(WriteFileAtomic, ParallelWritersNeverInterleave) {
  TempDir t;
  std::string p = t.path + "/shared";
  constexpr int kWriters = 16;
  std::vector<std::string> contents;
  for (int i = 0; i < kWriters; ++i)
    contents.push_back(std::string(64 * 1024 + i, 'a' + i));
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k)
        EXPECT_TRUE(writeFileAtomic(p, contents[i], 0644).isOk());
    });
  // Readers only ever see one writer's complete bytes.
  for (int k = 0; k < 50; ++k) {
    auto r = readFile(p);
    if (!r.isOk()) continue;  // not written yet
    ASSERT_FALSE(r->empty());
    int i = (*r)[0] - 'a';
    ASSERT_GE(i, 0);
    ASSERT_LT(i, kWriters);
    EXPECT_EQ(*r, contents[i]);
  }
  for (auto& th : threads)
    th.join();
  auto r = readFile(p);
  ASSERT_TRUE(r.isOk());
  EXPECT_EQ(*r, contents[(*r)[0] - 'a']);
  EXPECT_EQ(t.entries(), std::vector<std::string>{"shared"});  // no temp files left
}

TEST(Files, ExistsAndCappedReads) {
  TempDir t;
  std::string f = t.path + "/f";
  ASSERT_TRUE(writeFileAtomic(f, "0123456789", 0600).isOk());
  EXPECT_TRUE(dirExists(t.path));
  EXPECT_FALSE(dirExists(f));
  EXPECT_FALSE(dirExists(""));
  EXPECT_TRUE(fileExists(f));
  EXPECT_FALSE(fileExists(t.path));
  EXPECT_TRUE(pathExists(f));
  EXPECT_FALSE(pathExists(t.path + "/missing"));
  EXPECT_EQ(*readFileCapped(f, 10), "0123456789");
  EXPECT_FALSE(readFileCapped(f, 9).isOk());
  EXPECT_EQ(*readFileHead(f, 4), "0123");
  EXPECT_EQ(*readFileHead(f, 40), "0123456789");
  EXPECT_FALSE(readFile(t.path + "/missing").isOk());
  EXPECT_FALSE(readFile(t.path).isOk());
  // A FIFO is refused at once (never opened, so never waited on), also
  // through a link to it.
  std::string fifo = t.path + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(fifo.c_str(), (t.path + "/tofifo").c_str()), 0);
  for (const std::string& p : {fifo, t.path + "/tofifo"}) {
    auto r = readRegularFile(p, 100);
    ASSERT_FALSE(r.isOk()) << p;
    EXPECT_NE(r.message().find("not a regular file"), std::string::npos) << r.message();
    EXPECT_FALSE(readFileHead(p, 4).isOk());
  }
}

}  // namespace
}  // namespace zv
