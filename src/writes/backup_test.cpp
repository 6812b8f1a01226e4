/*
 * These tests run the backups on real files in a temporary project and look at the resulting zips
 * mainly from outside, with the unzip and zipinfo programs, so the layout is not judged by the
 * code that wrote it. Those programs must be installed. The fixture gives each test its own
 * services object, state environment and project root; the helpers list the backup folder and the
 * entries of a zip. The cases cover layout, naming, shared run keys, damaged and unreadable zips,
 * batches and manifest decoding.
 */
#include "writes/backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/testing/files.h"
#include "base/testing/state_env.h"
#include "base/text.h"
#include "platform/process.h"
#include "projects/datadir.h"
#include "projects/services.h"

namespace zv::writes {
namespace {

namespace fs = std::filesystem;
using zv::testing::slurp;

using zv::testing::writeFile;

// Runs a program and returns its standard output. A failed start or a non-zero exit marks the test
// as failed but does not stop it, so callers may then compare against an empty or partial text.
std::string run(std::vector<std::string> argv) {
  platform::ProcessSpec spec;
  spec.argv = std::move(argv);
  auto r = platform::runProcess(spec);
  EXPECT_TRUE(r.isOk()) << r.message();
  if (!r.isOk()) return "";
  EXPECT_EQ(r.value().exitCode, 0) << r.value().err;
  return r.value().out;
}

// Entry names as `unzip -Z1` lists them, in archive order.
std::vector<std::string> zipNames(const std::string& zip) {
  std::vector<std::string> names;
  std::string out = run({"unzip", "-Z1", zip});
  size_t start = 0;
  // Each name is taken up to its line feed; text after the last line feed would be left out.
  for (size_t lf; (lf = out.find('\n', start)) != std::string::npos; start = lf + 1)
    names.push_back(out.substr(start, lf - start));
  return names;
}

std::vector<std::string> zipFiles(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code passed in, a folder that does not exist gives an empty list instead of an
  // exception. The names are sorted later because the iterator's order is not fixed.
  for (const auto& e : fs::directory_iterator(dir, ec))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class Backup : public ::testing::Test {
 protected:
  void SetUp() override {
    root = env.tmp().sub("proj");
    fs::create_directories(root);
  }
  std::string tasks() const { return taskBackupDir(root); }

  // The registries and data-folder state of each test are its own.
  projects::Services services_;
  // Declared after services_, which it refers to, so it is destroyed first.
  projects::Services::Install installed_{services_};
  zv::testing::StateEnv env;
  std::string root;
};

TEST_F(Backup, LayoutManifestFirstAndFirstWriteWins) {
  writeFile(root + "/b/a.go", "package a // v1\n");
  // Has the same name as the zip's own manifest, to show that the "files/" prefix keeps the two
  // apart.
  writeFile(root + "/manifest.json", "{\"mine\": true}\n");
  writeFile(root + "/z.txt", "zzz\n");
  ASSERT_FALSE(fs::exists(tasks()));  // the first backup creates the folder

  ASSERT_TRUE(backupBeforeWrite(root, "run-1", "Agent", "b/a.go").isOk());
  writeFile(root + "/b/a.go", "package a // v2\n");
  // Other spellings of the same path must clean to "b/a.go" and so find it already listed. If they
  // did not, the v2 text would be saved as well.
  ASSERT_TRUE(backupBeforeWrite(root, "run-1", "Agent", "./b/a.go").isOk());
  ASSERT_TRUE(backupBeforeWrite(root, "run-1", "Other", "b\\a.go").isOk());
  ASSERT_TRUE(backupBeforeWrite(root, "run-1", "", "new.go").isOk());
  writeFile(root + "/new.go", "created by the run\n");
  // The file exists by now, but the run itself created it, so it must stay under "created" and get
  // no entry.
  ASSERT_TRUE(backupBeforeWrite(root, "run-1", "", "new.go").isOk());
  // z.txt appears twice in two spellings and must be saved once.
  ASSERT_TRUE(
      backupBeforeWriteBatch(root, "run-1", "", {"z.txt", "manifest.json", "./z.txt"}).isOk());

  EXPECT_EQ(zipFiles(tasks()), (std::vector<std::string>{"run-1_agent.zip"}));
  const std::string zip = tasks() + "/run-1_agent.zip";
  EXPECT_EQ(zipNames(zip), (std::vector<std::string>{"manifest.json", "files/b/a.go",
                                                     "files/manifest.json", "files/z.txt"}));
  // The manifest keeps the order in which files were backed up, so z.txt comes before
  // manifest.json, while the archive sorts them the other way round. The task is still the first
  // owner.
  EXPECT_EQ(run({"unzip", "-p", zip, "manifest.json"}),
            "{\n  \"created\": [\n    \"new.go\"\n  ],\n  \"modified\": [\n    \"b/a.go\",\n"
            "    \"z.txt\",\n    \"manifest.json\"\n  ],\n  \"task\": \"Agent\"\n}");
  EXPECT_EQ(run({"unzip", "-p", zip, "files/b/a.go"}), "package a // v1\n");
  EXPECT_EQ(run({"unzip", "-p", zip, "files/manifest.json"}), "{\"mine\": true}\n");
  // Every entry deflated, all with the same earliest date and no time.
  std::string info = run({"zipinfo", zip});
  size_t rows = 0;
  for (const std::string& name : zipNames(zip)) {
    // The space before and the line feed after make the match exact: without the space,
    // "manifest.json" would also fit the row of "files/manifest.json".
    size_t at = info.find(" " + name + "\n");
    ASSERT_NE(at, std::string::npos) << info;
    // On the first line rfind gives npos, and adding 1 wraps it to 0, the start of the text.
    size_t bol = info.rfind('\n', at) + 1;
    std::string row = info.substr(bol, at - bol);
    EXPECT_NE(row.find(" defN "), std::string::npos) << row;
    EXPECT_NE(row.find(" 80-Jan-01 00:00"), std::string::npos) << row;
    ++rows;
  }
  EXPECT_EQ(rows, 4u);
  EXPECT_EQ(run({"unzip", "-tq", zip}).find("No errors"), 0u);
}

TEST_F(Backup, RunKeysSlugsAndZipNames) {
  EXPECT_EQ(backupRunKey("  fix/auth!  "), "fix-auth");
  EXPECT_EQ(backupRunKey("fix!"), backupRunKey("fix?"));
  EXPECT_EQ(backupRunKey("é-x"), "x");
  EXPECT_EQ(backupRunKey(std::string(200, 'a')).size(), 120u);
  EXPECT_EQ(backupSlug("Refactor: Auth / Login)"), "refactor-auth-login");
  EXPECT_EQ(backupSlug("  Ünï  Two "), "n-two");
  // Slugged in full this is 39 letters, "-" and "b"; the cut to 40 leaves a final "-", which must
  // go as well.
  EXPECT_EQ(backupSlug(std::string(39, 'a') + " b"), std::string(39, 'a'));

  // Each of the three characters turns into "-" and all are trimmed, leaving an empty key. The
  // message quotes the id as it was given.
  auto bad = runZipPath(root, "!?.", "x");
  ASSERT_FALSE(bad.isOk());
  EXPECT_EQ(bad.message(), "invalid run id \"!?.\"");
  Status st = backupBeforeWrite(root, " ?! ", "", "a.go");
  EXPECT_EQ(st.message(), "invalid run id \" ?! \"");

  // Two run ids with one run key share one zip and one mutex.
  EXPECT_EQ(runZipLock(root, "fix!"), runZipLock(root, "fix?"));
  // The root is part of the lock's key, so the same run id in another project has its own mutex.
  EXPECT_NE(runZipLock(root, "fix!"), runZipLock(root + "2", "fix!"));
  // A final slash on the root makes no difference, and "fix!" and "fix" have the same run key.
  EXPECT_EQ(runZipLock(root, "fix!"), runZipLock(root + "/", "fix"));
  writeFile(root + "/a.go", "a\n");
  writeFile(root + "/b.go", "b\n");
  ASSERT_TRUE(backupBeforeWrite(root, "fix!", "Refactor: Auth / Login)", "a.go").isOk());
  // The second id finds the zip of the first through the shared key, so its own owner does not
  // lead to a second file.
  ASSERT_TRUE(backupBeforeWrite(root, "fix?", "Someone Else", "b.go").isOk());
  EXPECT_EQ(zipFiles(tasks()), (std::vector<std::string>{"fix_refactor-auth-login.zip"}));
  EXPECT_EQ(zipNames(tasks() + "/fix_refactor-auth-login.zip"),
            (std::vector<std::string>{"manifest.json", "files/a.go", "files/b.go"}));
}

// Sixteen threads add one file each under two ids that both give the key "job". Each backup reads
// the zip and replaces it, so without one common mutex some additions would be overwritten. All of
// them must be there at the end: 16 files and the manifest make 17 entries.
TEST_F(Backup, SharedRunKeyKeepsEveryAddition) {
  for (int i = 0; i < 16; ++i)
    writeFile(root + "/f" + std::to_string(i), std::to_string(i));
  std::vector<std::thread> ts;
  for (int i = 0; i < 16; ++i) {
    ts.emplace_back([&, i] {
      std::string id = i % 2 ? "job!" : "job?";
      EXPECT_TRUE(backupBeforeWrite(root, id, "", "f" + std::to_string(i)).isOk());
    });
  }
  for (auto& t : ts)
    t.join();
  EXPECT_EQ(zipNames(tasks() + "/job.zip").size(), 17u);
}

TEST_F(Backup, DamagedZipIsSetAsideAndAFreshOneStarts) {
  std::string big;
  // The factor and the prime modulus make all 4000 lines differ, so the text does not deflate to
  // almost nothing and there is enough data to cut and to alter.
  for (int i = 0; i < 4000; ++i)
    big += "line " + std::to_string(i * 7919 % 10007) + "\n";
  writeFile(root + "/big.txt", big);
  writeFile(root + "/next.txt", "next\n");
  ASSERT_TRUE(backupBeforeWrite(root, "r", "", "big.txt").isOk());
  const std::string zip = tasks() + "/r.zip";
  auto size = fs::file_size(zip);
  ASSERT_GT(size, 200u);
  // The zip's directory stands at its end, so the cut removes it and opening the archive already
  // fails.
  fs::resize_file(zip, size / 2);  // cut inside the entry

  std::vector<std::string> logged;
  // The previous sink is put back right after the call, before any assertion can leave the test
  // while the sink still refers to the local vector.
  auto prev = setLogSink([&](std::string_view l) { logged.emplace_back(l); });
  Status st = backupBeforeWrite(root, "r", "", "next.txt");
  setLogSink(prev);
  ASSERT_TRUE(st.isOk()) << st.message();
  auto names = zipFiles(tasks());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "r.zip");
  ASSERT_TRUE(hasPrefix(names[1], "r.zip.corrupt-")) << names[1];
  // "r.zip.corrupt-" is 14 characters long, so the rest is the time in seconds.
  EXPECT_GT(std::stoll(names[1].substr(14)), 1700000000);
  // The new zip starts empty: big.txt is only in the one set aside.
  EXPECT_EQ(zipNames(zip), (std::vector<std::string>{"manifest.json", "files/next.txt"}));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("[zorvane] pre-write backup " + zip +
                           " was corrupt (run backup zip "
                           "is corrupt: "),
            std::string::npos)
      << logged[0];
  EXPECT_NE(logged[0].find("Kept, untouched, as " + tasks() + "/" + names[1] +
                           "; a fresh backup starts from here."),
            std::string::npos)
      << logged[0];

  // A damaged entry whose archive structure is intact is also caught.
  const std::string z2 = tasks() + "/r2.zip";
  ASSERT_TRUE(backupBeforeWrite(root, "r2", "", "big.txt").isOk());
  std::string bytes = slurp(z2);
  // The first match is the name in the entry's local header. The name has 13 characters, and 40
  // more lead into the data behind it.
  size_t at = bytes.find("files/big.txt") + 13 + 40;  // inside the deflated data
  bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
  std::ofstream(z2, std::ios::binary | std::ios::trunc) << bytes;
  // The directory is untouched, so the archive opens, and only reading the entry through brings
  // the damage to light. Calling loadRunZip directly leaves the file where it is.
  auto r = loadRunZip(z2);
  ASSERT_FALSE(r.isOk());
  EXPECT_TRUE(isZipCorrupt(r.status()));
  EXPECT_TRUE(hasPrefix(r.message(), "run backup zip is corrupt: ")) << r.message();
}

TEST_F(Backup, UnreadableZipIsNeverWrittenOver) {
  // A folder can be opened but is not a regular file, which counts as an input error and not as
  // damage, so it must be neither renamed nor replaced.
  fs::create_directories(tasks() + "/r.zip");  // a folder where the zip should be
  writeFile(root + "/a.txt", "a\n");
  auto r = loadRunZipForWrite(tasks() + "/r.zip");
  ASSERT_FALSE(r.isOk());
  EXPECT_TRUE(hasPrefix(r.message(),
                        "existing backup for this run is unreadable, refusing to write over it: "))
      << r.message();
  EXPECT_TRUE(fs::is_directory(tasks() + "/r.zip"));
}

TEST_F(Backup, BatchIsAllOrNothing) {
  writeFile(root + "/one.txt", "one\n");
  writeFile(root + "/three.txt", "three\n");
  ASSERT_TRUE(backupBeforeWrite(root, "b", "", "three.txt").isOk());
  const std::string zip = tasks() + "/b.zip";
  const std::string before = slurp(zip);

  // Opening a pipe for reading can wait for a writer without end, so this also shows that the type
  // is checked before any read.
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0644), 0);
  fs::create_directories(root + "/dir");
  for (const char* second : {"pipe", "dir"}) {
    SCOPED_TRACE(second);
    // The bad path stands after a good one, so one.txt has already been collected when the batch
    // fails and must still not reach the zip.
    Status st = backupBeforeWriteBatch(root, "b", "", {"one.txt", second, "three.txt"});
    ASSERT_FALSE(st.isOk());
    EXPECT_NE(st.message().find(root + "/" + second), std::string::npos) << st.message();
    // Compares all bytes, so even a rewrite with equal content in another form would be noticed.
    EXPECT_EQ(slurp(zip), before);
    EXPECT_EQ(zipFiles(tasks()), (std::vector<std::string>{"b.zip"}));
  }
  EXPECT_NE(backupBeforeWriteBatch(root, "b", "", {"one.txt", "pipe"})
                .message()
                .find("not a regular file"),
            std::string::npos);

  // A path outside the root is refused before anything is read or created.
  Status st = backupBeforeWriteBatch(root, "fresh", "", {"one.txt", "../x", "pipe"});
  // The pipe in the same batch would fail too. Getting this message shows that the paths are
  // checked before any file is looked at.
  EXPECT_EQ(st.message(), "file outside project root: ../x");
  EXPECT_EQ(zipFiles(tasks()), (std::vector<std::string>{"b.zip"}));
  EXPECT_EQ(backupBeforeWrite(root, "fresh", "", "/etc/passwd").message(),
            "file outside project root");
  // The link lies inside the root but leads out of it, so comparing the text of the path alone
  // would accept it.
  fs::create_directory_symlink(env.tmp().path(), root + "/out");
  writeFile(env.tmp().sub("outside.txt"), "not ours\n");
  EXPECT_EQ(backupBeforeWrite(root, "fresh", "", "out/outside.txt").message(),
            "file outside project root");
  // An empty batch succeeds without creating a zip for the run.
  EXPECT_TRUE(backupBeforeWriteBatch(root, "fresh", "", {}).isOk());
  EXPECT_EQ(zipFiles(tasks()), (std::vector<std::string>{"b.zip"}));

  // The same batch without the unreadable path is taken whole.
  ASSERT_TRUE(backupBeforeWriteBatch(root, "b", "", {"one.txt", "gone.txt", "three.txt"}).isOk());
  // gone.txt does not exist, so it is only named in the manifest, and three.txt was saved by the
  // first call and is not added again.
  EXPECT_EQ(zipNames(zip),
            (std::vector<std::string>{"manifest.json", "files/one.txt", "files/three.txt"}));
  // The owner was empty in every call, so there is no "task" member.
  EXPECT_EQ(run({"unzip", "-p", zip, "manifest.json"}),
            "{\n  \"created\": [\n    \"gone.txt\"\n  ],\n  \"modified\": [\n    \"three.txt\",\n"
            "    \"one.txt\"\n  ]\n}");
}

TEST_F(Backup, ManifestDecodingKeepsWhatItCan) {
  // The number in the list is skipped and the string in place of a list is ignored, while the
  // valid members around them are kept.
  auto m = decodeBackupManifest(R"({"created": ["a", 3], "modified": "x", "task": "T"})");
  EXPECT_EQ(m.Created, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(m.Modified.empty());
  EXPECT_EQ(m.Task, "T");
  EXPECT_TRUE(decodeBackupManifest("{not json").Created.empty());
  EXPECT_EQ(encodeBackupManifest({}), "{}");
}

}  // namespace
}  // namespace zv::writes
