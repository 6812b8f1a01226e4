/*
 * Pins how shell command lines become lists of file reads and edits, and how trace rows become
 * read statistics. The first two tests feed literal strings to shellReadsOf and shellFileArg. The
 * others build rows by hand and give them to traceReadStats, where tool rows bring a path and a
 * line range while shell rows bring a command text, and both must end up counted against the same
 * file.
 */
#include <gtest/gtest.h>

#include "reports/reports.h"
#include "reports/testing/rows.h"

namespace zv::reports {
namespace {

using testing::at;
using testing::row;

TEST(ShellReads, CommandTable) {
  struct Case {
    const char* cmd;
    std::vector<ShellRead> reads;
    std::vector<std::string> edited;
  };
  // A read is file, first line, last line, with 0, 0 for a whole file: sed -n '10,20p' gives 10 to
  // 20 and head -n 30 gives 1 to 30. A read of zero lines, a glob, the bare name Makefile and a
  // redirect target yield nothing.
  const std::vector<Case> cases = {
      {"cd src && sed -n '10,20p' main.go", {{"src/main.go", 10, 20}}, {}},
      {"cat a.go b.go | grep x", {{"a.go", 0, 0}, {"b.go", 0, 0}}, {}},
      {"head -n 30 README.md", {{"README.md", 1, 30}}, {}},
      {"head -30 README.md", {{"README.md", 1, 30}}, {}},
      {"head -n 0 README.md", {}, {}},
      {"Get-Content -Path C:\\src\\a.txt -TotalCount 5", {{"C:/src/a.txt", 1, 5}}, {}},
      {"gc notes.md", {{"notes.md", 0, 0}}, {}},
      {"sed -i 's/a/b/' file.go", {}, {"file.go"}},
      {"cat Makefile; cat *.go", {}, {}},
      {"echo x > out.txt", {}, {}},
      // Paths are cleaned as text; a drive path is never joined.
      {"cd a/./b && cat ../c.txt", {{"a/c.txt", 0, 0}}, {}},
      {"cd src && Get-Content C:\\x\\y.txt", {{"C:/x/y.txt", 0, 0}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    ShellReads r = shellReadsOf(c.cmd);
    EXPECT_EQ(r.reads, c.reads);
    EXPECT_EQ(r.edited, c.edited);
  }
}

// A word that is not taken as a file comes back empty: an option, a word with a shell variable, a
// name ending in a dot. Backslashes stay as they are here; in the command table they come out of
// shellReadsOf as forward slashes.
TEST(ShellReads, FileWords) {
  EXPECT_EQ(shellFileArg(" 'a.go' "), "a.go");
  EXPECT_EQ(shellFileArg("-n"), "");
  EXPECT_EQ(shellFileArg("$HOME/a.go"), "");
  EXPECT_EQ(shellFileArg("dir.d/"), "dir.d/");
  EXPECT_EQ(shellFileArg("name."), "");
  EXPECT_EQ(shellFileArg("src\\a.go"), "src\\a.go");
}

TEST(ReadStats, RereadsOfUnchangedLines) {
  const std::string root = "/p";
  auto toolRead = [&](int64_t sec) {
    TraceRec r = row(at(sec), "cc-0000000a", "Read", "read", "/p/src/a.go", 1, 50);
    r.OutLines = 50;
    return r;
  };
  TraceRec edit = row(at(150), "cc-0000000a", "Edit", "edit", "/p/src/a.go");
  TraceRec sedEdit = row(at(150), "cc-0000000a", "Bash", "shell");
  // The command names the file relative to the root while the tool rows hold the absolute path, so
  // the sed edit cancels the re-read only if both resolve to src/a.go.
  sedEdit.Cmd = "sed -i 's/x/y/' src/a.go";
  struct Case {
    const char* name;
    std::vector<TraceRec> rows;
    int64_t rereads, lines;
  };
  const std::vector<Case> cases = {
      {"two reads", {toolRead(100), toolRead(200)}, 1, 50},
      {"an edit between", {toolRead(100), edit, toolRead(200)}, 0, 0},
      {"an in-place sed between", {toolRead(100), sedEdit, toolRead(200)}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadStats st = traceReadStats(root, c.rows);
    // An edit in between changes the re-read figures alone; both reads still count in each case.
    EXPECT_EQ(st.Reads, 2);
    EXPECT_EQ(st.Files, 1);
    EXPECT_EQ(st.Rereads, c.rereads);
    EXPECT_EQ(st.RereadLines, c.lines);
  }
  // A whole shell read after a tool read counts its output lines; two files
  // read whole by one command add none.
  TraceRec whole = row(at(100), "cc-0000000a", "Read", "read", "/p/big.txt", 0, 0);
  whole.FileLen = 900;
  TraceRec cat1 = row(at(200), "cc-0000000a", "Bash", "shell");
  cat1.Cmd = "cat big.txt";
  cat1.OutLines = 900;
  ReadStats one = traceReadStats(root, {whole, cat1});
  EXPECT_EQ(one.ShellReads, 1);
  EXPECT_EQ(one.RereadLines, 900);
  ASSERT_EQ(one.Top.size(), 1u);
  EXPECT_EQ(one.Top[0].File, "big.txt");
  TraceRec cat2 = cat1;
  cat2.Cmd = "cat big.txt other.txt";
  ReadStats two = traceReadStats(root, {whole, cat2});
  // The second read still counts as a re-read. Its 900 output lines cover two files together, so
  // they do not tell how many belong to big.txt.
  EXPECT_EQ(two.Rereads, 1);
  EXPECT_EQ(two.RereadLines, 0);
  // Lines 100-120 after 1-50: no re-read.
  TraceRec later = toolRead(300);
  later.From = 100;
  later.To = 120;
  EXPECT_EQ(traceReadStats(root, {toolRead(100), later}).Rereads, 0);
}

// Session and line range match in both rows, so the differing letter case of the path is what
// keeps them two files with no re-read.
TEST(ReadStats, KeysKeepCase) {
  EXPECT_EQ(readKey("/p", "/p/./Src/A.go"), "Src/A.go");
  TraceRec a = row(at(1), "cc-0000000a", "Read", "read", "Src/A.go", 1, 5);
  TraceRec b = row(at(2), "cc-0000000a", "Read", "read", "src/a.go", 1, 5);
  ReadStats st = traceReadStats("/p", {a, b});
  EXPECT_EQ(st.Files, 2);
  EXPECT_EQ(st.Rereads, 0);
}

}  // namespace
}  // namespace zv::reports
