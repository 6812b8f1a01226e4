/*
 * Runs the update file steps against real files in scratch folders and against zips built by
 * python3, so the archive reader is not tested with archives of its own making. The extraction
 * tests are tables: makeZips builds the archives in one call, the cases pick them by index, and a
 * limit of 16 bytes puts 16-byte content just inside and 17-byte content just outside. Error texts
 * are compared because callers show them unchanged.
 */
#include "selfupdate/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/hash.h"
#include "platform/testing/require.h"
#include "selfupdate/testing/helpers.h"

namespace zv::selfupdate {
namespace {

using testing::makeZips;
using testing::TempDir;
using testing::ZipEntry;
using testing::ZipSpec;

// A file that cannot be opened also reads as "", so the tests check for absence with exists
// instead.
std::string readWholeFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The cases cover the two ways a dot must not count: an .exe name on linux gets the marker
// appended, and on windows a dot in the folder z.v is not taken for an extension.
TEST(SelfUpdateFiles, PathsFor) {
  struct Case {
    const char *os, *exe, *wantNew, *wantPrev, *wantBad;
  };
  for (const Case& c : std::vector<Case>{
           {"linux", "/opt/zv/zorvane", "/opt/zv/zorvane.new", "/opt/zv/zorvane.prev",
            "/opt/zv/zorvane.bad"},
           {"linux", "/opt/zv/zorvane.exe", "/opt/zv/zorvane.exe.new", "/opt/zv/zorvane.exe.prev",
            "/opt/zv/zorvane.exe.bad"},
           {"windows", "C:\\zv\\ZORVANE.EXE", "C:\\zv\\ZORVANE.new.EXE", "C:\\zv\\ZORVANE.prev.EXE",
            "C:\\zv\\ZORVANE.bad.EXE"},
           {"windows", "C:\\z.v\\zorvane", "C:\\z.v\\zorvane.new", "C:\\z.v\\zorvane.prev",
            "C:\\z.v\\zorvane.bad"},
       }) {
    UpdatePaths p = pathsFor(c.os, c.exe);
    EXPECT_EQ(p.newPath, c.wantNew) << c.exe;
    EXPECT_EQ(p.prevPath, c.wantPrev) << c.exe;
    EXPECT_EQ(p.badPath, c.wantBad) << c.exe;
  }
}

TEST(SelfUpdateFiles, ExePathIsTheResolvedRunningProgram) {
  Result<std::string> p = ExePath();
  ASSERT_TRUE(p.isOk()) << p.message();
  EXPECT_EQ(*p, std::filesystem::canonical("/proc/self/exe").string());
  // Ties the test to the name of its binary; renaming the build target breaks this line.
  EXPECT_EQ(std::filesystem::path(*p).filename(), "selfupdate_test");
}

TEST(SelfUpdateFiles, DirWritableLeavesNothing) {
  TempDir d;
  EXPECT_TRUE(DirWritable(d.path()));
  // Shows that the probe file was removed again.
  EXPECT_TRUE(std::filesystem::is_empty(d.path()));
  EXPECT_FALSE(DirWritable(d.path() + "/missing"));
  EXPECT_FALSE(std::filesystem::exists(d.path() + "/missing"));
  // A folder no one may create files in, root included.
  EXPECT_FALSE(DirWritable("/proc/self"));
}

// A read-only folder (root writes regardless: run as an ordinary account).
TEST(SelfUpdateFiles, ReadOnlyFolderIsNotWritable) {
  ZV_RUN_UNPRIVILEGED();
  TempDir d;
  std::string ro = d.path() + "/ro";
  std::filesystem::create_directory(ro);
  ::chmod(ro.c_str(), 0555);
  EXPECT_FALSE(DirWritable(ro));
  ::chmod(ro.c_str(), 0755);
  EXPECT_TRUE(std::filesystem::is_empty(ro));
}

// One sequence on the same three paths: each block starts from the files the block before it left,
// so the order of the blocks matters.
TEST(SelfUpdateFiles, WriteExecutableAndSwap) {
  TempDir d;
  const std::string exe = d.path() + "/zorvane";
  UpdatePaths p = pathsFor("linux", exe);
  std::ofstream(exe) << "old";
  // A left-over download. WriteExecutable creates with O_EXCL, so it succeeds here only because it
  // unlinks this file first.
  std::ofstream(p.newPath) << "stale";
  ASSERT_TRUE(WriteExecutable(p.newPath, "new").isOk());
  EXPECT_EQ(readWholeFile(p.newPath), "new");
  struct stat st {};
  ASSERT_EQ(::stat(p.newPath.c_str(), &st), 0);
  // The mask drops the file type bits. The mode must be exact whatever umask the test runs under.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The parent folder does not exist, so creating the file fails.
  EXPECT_FALSE(WriteExecutable(d.path() + "/missing/zorvane.new", "x").isOk());

  // A prev file left by an earlier update is replaced.
  std::ofstream(p.prevPath) << "older";
  ASSERT_TRUE(Swap(exe, p.newPath, p.prevPath).isOk());
  EXPECT_EQ(readWholeFile(exe), "new");
  EXPECT_EQ(readWholeFile(p.prevPath), "old");
  // The swap moves the new file rather than copying it, which also sets up the failure in the next
  // block.
  EXPECT_FALSE(std::filesystem::exists(p.newPath));

  // The new file cannot be moved in: the program is put back.
  Status st2 = Swap(exe, p.newPath, p.prevPath);
  // Only the start of the message is compared, since the rest is the system's own error text.
  EXPECT_EQ(st2.message().rfind("cannot put the new program in place: ", 0), 0u) << st2.message();
  EXPECT_EQ(readWholeFile(exe), "new");
  // The copy holding "old" was removed at the start of this Swap, and "new" was moved aside and
  // back again, so nothing remains at prevPath.
  EXPECT_FALSE(std::filesystem::exists(p.prevPath));

  // No program to set aside: nothing changes.
  std::ofstream(p.newPath) << "newer";
  Status st3 = Swap(d.path() + "/absent", p.newPath, p.prevPath);
  EXPECT_EQ(st3.message().rfind("cannot set the current program aside: ", 0), 0u);
  // The first rename failed, so the waiting new file was never touched.
  EXPECT_EQ(readWholeFile(p.newPath), "newer");
}

TEST(SelfUpdateFiles, ExtractSingleFile) {
  // Exactly the limit used below, so it must pass; big is one byte longer and must not.
  const std::string prog(16, 'p');
  const std::string big(17, 'p');
  const std::string sha = sha256Hex(prog);
  std::string upper = sha;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The cases refer to these archives by position, so a new one belongs at the end. The values
  // after the entries are deflate and declaredSize.
  const std::vector<std::string> z = makeZips({
      {{{"bin/", ""}, {"zorvane", prog}}},
      {{{"zorvane", prog}}, true},
      {{{"bin/", ""}, {"bin/zorvane", prog}}},
      {{{"Zorvane", prog}}},
      {{{"bin/", ""}}},
      {{{"zorvane", prog}, {"readme", "x"}}},
      {{{"zorvane", big}}},
      {{{"zorvane", big}}, true, 16},
  });
  // Fatal, because the cases index z up to 7.
  ASSERT_EQ(z.size(), 8u);
  struct Case {
    const char* what;
    std::string archive;
    std::string sha;
    std::string want;  // "" → the content `prog`
  };
  std::vector<Case> cases = {
      {"folder entry and the file", z[0], sha, ""},
      {"hash in upper case with blanks", z[0], "  " + upper + "\n", ""},
      {"deflated", z[1], sha, ""},
      {"the file under a sub-folder", z[2], sha, "the update does not carry zorvane"},
      {"another name", z[3], sha, "the update does not carry zorvane"},
      {"no file at all", z[4], sha, "the update does not carry zorvane"},
      {"two files", z[5], sha, "the update carries more than one file"},
      {"63-digit hash, checked before the archive", "not a zip", sha.substr(1),
       "the server did not say which build it sent"},
      {"not a zip", "not a zip", sha, "the update is not a valid zip"},
      {"one byte over the limit", z[6], sha256Hex(big), "the update is too large"},
      {"declared size below the content", z[7], sha256Hex(big), "the update cannot be read"},
      {"another program", z[0], sha256Hex("other"),
       "the program inside the update does not match the signed hash"},
  };
  for (const Case& c : cases) {
    // The last archive declares 16 bytes but holds 17, so it passes the declared-size check at
    // this limit and must be caught while its content is read.
    Result<std::string> r = ExtractSingleFile(c.archive, "zorvane", c.sha, 16);
    if (c.want.empty()) {
      ASSERT_TRUE(r.isOk()) << c.what << ": " << r.message();
      EXPECT_EQ(*r, prog) << c.what;
    } else {
      EXPECT_EQ(r.message(), c.want) << c.what;
    }
  }
}

// Only the daemon's content is hashed: swapping the two contents fails on the hash, while a front
// of 17 bytes fails on the size alone.
TEST(SelfUpdateFiles, ExtractProgramFilesOfATwoFileInstall) {
  const std::string full(16, 'd');
  const std::string front(8, 'f');
  const std::string sha = sha256Hex(full);
  const std::vector<std::string> z = makeZips({
      {{{"zorvane", front}, {"bin/", ""}, {"zorvane-daemon", full}}},
      {{{"zorvane-daemon", full}}},
      {{{"zorvane", front}}},
      {{{"zorvane-daemon", full}, {"zorvane", front}, {"readme", "x"}}},
      {{{"zorvane-daemon", full}, {"zorvane", std::string(17, 'f')}}},
      {{{"zorvane-daemon", front}, {"zorvane", full}}},
  });
  // Fatal for the same reason as above: the cases index z up to 5.
  ASSERT_EQ(z.size(), 6u);
  struct Case {
    const char* what;
    std::string archive;
    std::string want;  // "" → both programs
  };
  const std::vector<Case> cases = {
      {"both, any order, folder entries beside", z[0], ""},
      {"the full program alone", z[1], "the update does not carry zorvane"},
      {"the front alone", z[2], "the update does not carry zorvane-daemon"},
      {"a third file", z[3], "the update carries more than one file"},
      {"the front over the limit", z[4], "the update is too large"},
      {"the two swapped", z[5], "the program inside the update does not match the signed hash"},
  };
  for (const Case& c : cases) {
    // Here programName is the daemon and frontName is zorvane, the name the one-file test uses for
    // its program.
    Result<ProgramFiles> r = ExtractProgramFiles(c.archive, "zorvane-daemon", sha, "zorvane", 16);
    if (c.want.empty()) {
      ASSERT_TRUE(r.isOk()) << c.what << ": " << r.message();
      EXPECT_EQ(r->program, full) << c.what;
      EXPECT_EQ(r->front, front) << c.what;
    } else {
      EXPECT_EQ(r.message(), c.want) << c.what;
    }
  }
  // Without a front name: the one-file rules, the front left empty.
  Result<ProgramFiles> one = ExtractProgramFiles(z[1], "zorvane-daemon", sha, "", 16);
  ASSERT_TRUE(one.isOk()) << one.message();
  EXPECT_EQ(one->program, full);
  EXPECT_EQ(one->front, "");
  // The same archive that passes with a front name fails without one: the limit drops to one file
  // and its second file exceeds it, while the folder entry is not counted.
  EXPECT_EQ(ExtractProgramFiles(z[0], "zorvane-daemon", sha, "", 16).message(),
            "the update carries more than one file");
}

TEST(SelfUpdateFiles, LogSinkIsReplaceable) {
  std::vector<std::string> got;
  // The sink holds a reference to got, so it must be removed before the test returns.
  setLogSink([&](std::string_view m) { got.emplace_back(m); });
  Logf("{} could not be put back from {}: {}", "a", "b", 3);
  // An empty function brings back the standard error output for later tests.
  setLogSink({});
  EXPECT_EQ(got, std::vector<std::string>{"a could not be put back from b: 3"});
}

}  // namespace
}  // namespace zv::selfupdate
