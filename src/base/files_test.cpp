#include "base/files.h"

#include "base/filestamp.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zv {
namespace {

struct ScratchDir {
  std::string path;
  ScratchDir() {
    char tmpl[] = "/tmp/zvbase-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~ScratchDir() { std::system(("rm -rf '" + path + "'").c_str()); }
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
  ScratchDir t;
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
  ScratchDir t;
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

TEST(WriteFileNew, CreatesOnceAndNeverReplaces) {
  ScratchDir t;
  std::string p = t.path + "/settings.json";
  bool existed = true;
  ASSERT_TRUE(writeFileNew(p, "defaults", 0600, &existed).isOk());
  EXPECT_FALSE(existed);
  EXPECT_EQ(*readFile(p), "defaults");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The person's file written meanwhile stays whole, and no temporary is left.
  ASSERT_TRUE(writeFileAtomic(p, "mine", 0644).isOk());
  ASSERT_TRUE(writeFileNew(p, "defaults again", 0600, &existed).isOk());
  EXPECT_TRUE(existed);
  EXPECT_EQ(*readFile(p), "mine");
  EXPECT_EQ(t.entries(), std::vector<std::string>{"settings.json"});
  // Many creators at once: exactly one wins, the file holds its bytes whole.
  std::string q = t.path + "/race.json";
  std::vector<std::thread> ts;
  std::vector<int> made(8, 0);
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      bool e = false;
      if (writeFileNew(q, std::string(1000, char('a' + i)), 0600, &e).isOk() && !e) made[i] = 1;
    });
  for (auto& th : ts)
    th.join();
  int winners = 0;
  for (int m : made)
    winners += m;
  EXPECT_EQ(winners, 1);
  std::string got = *readFile(q);
  EXPECT_EQ(got, std::string(1000, got[0]));
  EXPECT_EQ(t.entries().size(), 2u);
  EXPECT_FALSE(writeFileNew(t.path + "/nope/x", "a", 0600).isOk());
}

TEST(WriteFileAtomic, ParallelWritersNeverInterleave) {
  ScratchDir t;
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
  ScratchDir t;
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

// A project folder (its real path) and a folder beside it.
struct ProjectDirs {
  ScratchDir t;
  std::string root, outside;
  ProjectDirs() {
    char buf[PATH_MAX];
    std::string base = ::realpath(t.path.c_str(), buf);
    root = base + "/proj";
    outside = base + "/outside";
    ::mkdir(root.c_str(), 0755);
    ::mkdir(outside.c_str(), 0755);
  }
  std::vector<std::string> entries(const std::string& dir) const {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    while (auto* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    closedir(d);
    return out;
  }
};

mode_t modeOf(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode;
}

TEST(WriteProjectFile, CreatesParentsAndKeepsModeOwnerAndLinks) {
  ProjectDirs d;
  // Missing parents are created; a new file gets 0644; no temporary file remains.
  ASSERT_TRUE(writeProjectFile(d.root, "a\\b/c.go", "package c\n").isOk());
  EXPECT_EQ(*readFile(d.root + "/a/b/c.go"), "package c\n");
  EXPECT_EQ(modeOf(d.root + "/a/b/c.go") & 07777, 0644u);
  EXPECT_EQ(d.entries(d.root + "/a/b"), std::vector<std::string>{"c.go"});
  EXPECT_TRUE(writeProjectFile(d.root, "a/b/empty", "").isOk());
  EXPECT_EQ(*readFile(d.root + "/a/b/empty"), "");

  // A script stays executable.
  std::string script = d.root + "/run.sh";
  ASSERT_TRUE(writeFileAtomic(script, "#!/bin/sh\n", 0755).isOk());
  ASSERT_TRUE(writeProjectFile(d.root, "run.sh", "#!/bin/sh\necho hi\n").isOk());
  EXPECT_EQ(modeOf(script) & 07777, 0755u);
  EXPECT_EQ(*readFile(script), "#!/bin/sh\necho hi\n");

  // A person's file keeps its owner when the daemon runs as root.
  if (::geteuid() == 0) {
    std::string mine = d.root + "/mine.txt";
    ASSERT_TRUE(writeFileAtomic(mine, "old", 0640).isOk());
    ASSERT_EQ(::chown(mine.c_str(), 1234, 1235), 0);
    ASSERT_TRUE(writeProjectFile(d.root, "mine.txt", "new").isOk());
    struct stat st {};
    ASSERT_EQ(::stat(mine.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 1235u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }

  // A link inside the project stays a link; its target gets the content.
  ASSERT_EQ(::symlink("a/b/c.go", (d.root + "/alias.go").c_str()), 0);
  ASSERT_TRUE(writeProjectFile(d.root, "alias.go", "package d\n").isOk());
  EXPECT_TRUE(S_ISLNK(modeOf(d.root + "/alias.go")));
  EXPECT_EQ(*readFile(d.root + "/a/b/c.go"), "package d\n");
  EXPECT_EQ(d.entries(d.root + "/a/b").size(), 2u);

  // A folder link inside the project, to a folder not yet made.
  ASSERT_EQ(::symlink("gen", (d.root + "/out").c_str()), 0);
  ASSERT_TRUE(writeProjectFile(d.root, "out/x/y.txt", "y").isOk());
  EXPECT_EQ(*readFile(d.root + "/gen/x/y.txt"), "y");
}

TEST(WriteProjectFile, RefusesPathsOutOfTheProject) {
  ProjectDirs d;
  std::string secret = d.outside + "/secret.txt";
  ASSERT_TRUE(writeFileAtomic(secret, "keep", 0600).isOk());
  ASSERT_EQ(::symlink(secret.c_str(), (d.root + "/link.txt").c_str()), 0);
  ASSERT_EQ(::symlink(d.outside.c_str(), (d.root + "/outdir").c_str()), 0);
  for (const char* rel :
       {"link.txt", "outdir/new.txt", "../outside/secret.txt", "/etc/x", ".", ""}) {
    Status st = writeProjectFile(d.root, rel, "x");
    ASSERT_FALSE(st.isOk()) << rel;
    EXPECT_EQ(st.message(), "path escapes project root") << rel;
  }
  EXPECT_EQ(*readFile(secret), "keep");
  EXPECT_TRUE(d.entries(d.outside) == std::vector<std::string>{"secret.txt"});
}

TEST(WriteProjectFile, NeverReplacesAFileChangedSinceItWasRead) {
  ProjectDirs d;
  const std::string target = d.root + "/f.txt";
  ASSERT_TRUE(writeFileAtomic(target, "one\n", 0644).isOk());
  Result<StampedRead> read = readStamped(target, 1 << 20);
  ASSERT_TRUE(read.isOk()) << read.message();
  EXPECT_EQ(read->text, "one\n");
  EXPECT_TRUE(read->stamp.exists);
  EXPECT_EQ(read->stamp.size, 4u);

  // Each way another program changes the file before the rename.
  struct Case {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"appended", [&] { std::system(("printf 'two\\n' >> '" + target + "'").c_str()); }},
      {"same size rewritten in place",
       [&] { std::system(("printf 'ONE\\n' > '" + target + "'").c_str()); }},
      {"replaced by another file", [&] { (void)writeFileAtomic(target, "one\n", 0644); }},
      {"removed", [&] { ::unlink(target.c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(writeFileAtomic(target, "one\n", 0644).isOk());
    Result<StampedRead> base = readStamped(target, 1 << 20);
    ASSERT_TRUE(base.isOk());
    c.change();
    const std::string before = std::string(readFile(target).isOk() ? *readFile(target) : "");
    WriteCheck check;
    check.expect = base->stamp;
    Status st = writeProjectFileChecked(d.root, "f.txt", "mine\n", check);
    EXPECT_TRUE(check.changed) << st.message();
    EXPECT_EQ(st.message(), "f.txt changed on disk since it was read");
    EXPECT_EQ(std::string(readFile(target).isOk() ? *readFile(target) : ""), before);
    for (const std::string& e : d.entries(d.root))
      EXPECT_EQ(e.find(".tmp-"), std::string::npos);
  }

  // Unchanged: written, and the hook between the check and the rename runs.
  ASSERT_TRUE(writeFileAtomic(target, "one\n", 0644).isOk());
  WriteCheck check;
  check.expect = readStamped(target, 1 << 20)->stamp;
  bool checked = false;
  check.afterCheck = [&] { checked = true; };
  ASSERT_TRUE(writeProjectFileChecked(d.root, "f.txt", "mine\n", check).isOk());
  EXPECT_TRUE(checked);
  EXPECT_FALSE(check.lateChanged);
  EXPECT_EQ(*readFile(target), "mine\n");

  // Someone writes into the old file between the last check and the rename:
  // the write lands, and the replaced file's last bytes come back.
  ASSERT_TRUE(writeFileAtomic(target, "one\n", 0644).isOk());
  WriteCheck late;
  late.expect = readStamped(target, 1 << 20)->stamp;
  late.afterCheck = [&] { std::system(("printf 'late\\n' >> '" + target + "'").c_str()); };
  ASSERT_TRUE(writeProjectFileChecked(d.root, "f.txt", "mine\n", late).isOk());
  EXPECT_TRUE(late.lateChanged);
  EXPECT_EQ(late.lateContent, "one\nlate\n");
  EXPECT_EQ(*readFile(target), "mine\n");

  // A new file: expected missing, refused once someone else created it.
  Result<StampedRead> none = readStamped(d.root + "/new.txt", 1 << 20);
  ASSERT_TRUE(none.isOk());
  EXPECT_FALSE(none->stamp.exists);
  WriteCheck fresh;
  fresh.expect = none->stamp;
  ASSERT_TRUE(writeFileAtomic(d.root + "/new.txt", "theirs", 0644).isOk());
  EXPECT_FALSE(writeProjectFileChecked(d.root, "new.txt", "mine", fresh).isOk());
  EXPECT_TRUE(fresh.changed);
  EXPECT_EQ(*readFile(d.root + "/new.txt"), "theirs");
}

TEST(WriteProjectFile, FailedRenames) {
  ProjectDirs d;
  std::string target = d.root + "/f.txt";
  ASSERT_TRUE(writeFileAtomic(target, "old", 0644).isOk());
  int calls = 0;
  // Every rename fails: the target was removed for the second try, so the
  // temporary file is the only copy of the new content and is kept.
  ProjectWriteOps failing{[&](int, const char*, int, const char*) {
    ++calls;
    errno = EACCES;
    return -1;
  }};
  Status st = writeProjectFile(d.root, "f.txt", "new", &failing);
  ASSERT_FALSE(st.isOk());
  EXPECT_EQ(calls, 2);
  auto left = d.entries(d.root);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind("f.txt.tmp-", 0), 0u);
  EXPECT_NE(st.message().find("the new content is kept in " + d.root + "/" + left[0]),
            std::string::npos)
      << st.message();
  EXPECT_EQ(*readFile(d.root + "/" + left[0]), "new");
  ::unlink((d.root + "/" + left[0]).c_str());

  // The first rename fails and the target does not exist: nothing is left behind.
  calls = 0;
  st = writeProjectFile(d.root, "g.txt", "new", &failing);
  ASSERT_FALSE(st.isOk());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(d.entries(d.root).empty());

  // The first fails, the second (after removing the target) succeeds.
  ASSERT_TRUE(writeFileAtomic(target, "old", 0644).isOk());
  calls = 0;
  ProjectWriteOps once{[&](int a, const char* b, int c, const char* e) {
    if (++calls == 1) {
      errno = EBUSY;
      return -1;
    }
    return ::renameat(a, b, c, e);
  }};
  ASSERT_TRUE(writeProjectFile(d.root, "f.txt", "new", &once).isOk());
  EXPECT_EQ(*readFile(target), "new");
  EXPECT_EQ(d.entries(d.root), std::vector<std::string>{"f.txt"});

  // A folder in the target's place is never removed.
  ::mkdir((d.root + "/dir").c_str(), 0755);
  EXPECT_FALSE(writeProjectFile(d.root, "dir", "x").isOk());
  EXPECT_TRUE(dirExists(d.root + "/dir"));
  EXPECT_EQ(d.entries(d.root).size(), 2u);
}

}  // namespace
}  // namespace zv
