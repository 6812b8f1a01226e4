/*
 * Drives the index log through its public functions and checks what it leaves on disk: line
 * layout, rotation and the choice of log. The tests that write do so under an IndexEnv root, then
 * read index.log and its .old neighbour back; two of them also close the system log and query it.
 * The prefix and symbol-tail tests run tables of cases and need no root. Order matters in several
 * tests: which log was used last, and how many lines one logger has already written.
 */
#include "index/indexlog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/timefmt.h"
#include "index/testing/env.h"
#include "parsers/javascript.h"
#include "projects/datadir.h"
#include "projects/syslog.h"
#include "re2/re2.h"

namespace zv::index {
namespace {

using testing::IndexEnv;
using testing::indexLogMessages;
using testing::readFile;

std::string logPath(const std::string& root) {
  return projects::projectDataDir(root) + "/index.log";
}

// Makes a file of exactly size bytes by stretching an empty one with truncate, so no megabytes
// need to be written. The folder comes first because ofstream does not create it, and the
// temporary stream is closed at the end of its statement, before truncate runs.
void growFile(const std::string& path, off_t size) {
  testing::makeDirs(path.substr(0, path.rfind('/')));
  std::ofstream(path, std::ios::binary) << "";
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

// A missing file gives -1, which no real size equals, so callers can test for absence with a plain
// comparison.
off_t fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(IndexLog, LineFrameAndEscapes) {
  IndexEnv env;
  testing::LogCapture cap;
  idxLogR(env.root(), "SKIP   {}  {}", "excluded",
          "a\nb\r\tc\x1b"
          "d\xC2\x85"
          "e");
  idxLogR(env.root(), "plain ünïcode line");
  std::string text = readFile(logPath(env.root()));
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i; (i = text.find('\n', start)) != std::string::npos; start = i + 1)
    lines.push_back(text.substr(start, i - start));
  // An unescaped line break in the first message would make this three.
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_TRUE(
      RE2::FullMatch(lines[0], R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  SKIP   excluded  .*)"))
      << lines[0];
  // The time stamp takes 23 characters and the two blanks make 25, so the message starts at offset
  // 25.
  EXPECT_EQ(lines[0].substr(25), "SKIP   excluded  a\\nb\\r\\tc\\x1bd\\u0085e");
  EXPECT_EQ(lines[1].substr(25), "plain ünïcode line");
  EXPECT_TRUE(cap.contains("[zorvane] index log \xE2\x86\x92 " + logPath(env.root())));

  // Each line is copied, with its category, to the project's system log.
  projects::closeSysLog(env.root());
  auto entries = projects::SysLogQuery(env.root(), formatLocal(nowTime(), "%Y-%m-%d"), "", 0);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Cat, "SKIP");
  EXPECT_EQ(entries[0].Msg, "SKIP   excluded  a\\nb\\r\\tc\\x1bd\\u0085e");
  EXPECT_EQ(entries[1].Cat, "SYSTEM");
}

TEST(IndexLog, RotatesOnOpenOnlyAboveTenMiB) {
  struct Case {
    off_t size;
    bool rotated;
  };
  // The two sizes sit on either side of the strict limit: 10,485,760 bytes stay, 10,485,761 are
  // rotated.
  for (const Case& c : {Case{kIndexLogMaxBytes, false}, Case{kIndexLogMaxBytes + 1, true}}) {
    IndexEnv env;
    growFile(logPath(env.root()), c.size);
    idxLogR(env.root(), "hello");
    // Without rotation there is no .old file, so its size reads -1 and differs from c.size. The
    // next check looks from the other side: a kept log has grown past c.size by the new line, a
    // rotated one holds only that line.
    EXPECT_EQ(fileSize(logPath(env.root()) + ".old") == c.size, c.rotated) << c.size;
    EXPECT_EQ(fileSize(logPath(env.root())) < c.size, c.rotated) << c.size;
  }
}

TEST(IndexLog, SizeCheckEvery2000Lines) {
  IndexEnv env;
  growFile(logPath(env.root()), kIndexLogMaxBytes);  // kept at open
  // Writes 1999 lines. The first already takes the file over the limit, yet nothing may move
  // before the 2000th.
  for (int i = 0; i < kIndexLogCheckEvery - 1; ++i)
    idxLogR(env.root(), "line {}", i);
  EXPECT_LT(fileSize(logPath(env.root()) + ".old"), 0);  // above the limit, not checked yet
  idxLogR(env.root(), "line 1999");
  // The 2000th line is written before the check, so it leaves with the old file, and only the line
  // after it is found in the new log.
  EXPECT_GT(fileSize(logPath(env.root()) + ".old"), kIndexLogMaxBytes);
  idxLogR(env.root(), "after");
  EXPECT_EQ(indexLogMessages(env.root()), (std::vector<std::string>{"after"}));
}

// Lines of a log file without their time frames.
std::vector<std::string> messagesIn(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  // A file that does not exist gives no lines, so a run without rotation ends with an empty list.
  for (std::string line; std::getline(f, line);)
    out.push_back(line.size() > 25 ? line.substr(25) : line);
  return out;
}

// Prepared lines written in blocks leave the same log, the same rotation and
// the same system-log entries as the messages written one by one.
TEST(IndexLog, PreparedBlocksEqualSingleLines) {
  std::vector<std::string> msgs;
  // Makes 4050 messages, enough to pass the check at 2000 and again at 4000. The three shapes mix
  // multi-byte text that must survive with a tab, a line break, U+2028 and an escape that must be
  // rewritten.
  for (int i = 0; i < 2 * kIndexLogCheckEvery + 50; ++i) {
    msgs.push_back(i % 3 == 0   ? fmt::format("PARSE  d\xC3\xBCr/f{}.go  ({} bytes)", i, i)
                   : i % 3 == 1 ? fmt::format("       - func  F{}\tx\n\xE2\x80\xA8y", i)
                                : fmt::format("===== {} \x1b", i));
  }
  struct Outcome {
    std::vector<std::string> current, old;
    std::vector<std::pair<std::string, std::string>> sys;
  };
  // A block of 0 stands for writing each message on its own; other values give the number of
  // prepared lines per call.
  auto run = [&](size_t block) {
    IndexEnv env;
    // A log of exactly the limit, kept at open and rotated at the first check;
    // its one line is no message.
    testing::makeDirs(projects::projectDataDir(env.root()));
    std::ofstream(logPath(env.root()), std::ios::binary)
        << std::string(kIndexLogMaxBytes - 1, 'x') << '\n';
    if (block == 0) {
      for (const auto& m : msgs)
        idxLogLine(env.root(), m);
    } else {
      for (size_t at = 0; at < msgs.size(); at += block) {
        std::vector<PreparedLogLine> lines;
        for (size_t k = at; k < msgs.size() && k < at + block; ++k)
          lines.push_back(prepareLogLine(msgs[k]));
        idxLogPreparedR(env.root(), lines);
      }
    }
    Outcome o;
    o.current = messagesIn(logPath(env.root()));
    o.old = messagesIn(logPath(env.root()) + ".old");
    // The guard matters because erasing from an empty vector is undefined.
    if (!o.old.empty()) o.old.erase(o.old.begin());  // the grown line
    projects::closeSysLog(env.root());
    for (const auto& e :
         projects::SysLogQuery(env.root(), formatLocal(nowTime(), "%Y-%m-%d"), "", 0))
      o.sys.emplace_back(e.Cat, e.Msg);
    return o;
  };
  Outcome one = run(0);
  // The old file takes the first 2000 messages and the new one the other 2050. The check at 4000
  // finds a small file and leaves it, so there is just one rotation.
  ASSERT_EQ(one.old.size(), static_cast<size_t>(kIndexLogCheckEvery));
  ASSERT_EQ(one.current.size(), msgs.size() - kIndexLogCheckEvery);
  ASSERT_EQ(one.sys.size(), msgs.size());
  // The sizes place the rotation differently within a call. With 7, the block of messages 1995 to
  // 2001 has five lines before it and two after; 2000 ends right on it; 5000 sends all 4050 in one
  // call that crosses both checks.
  for (size_t block : {1, 7, 2000, 5000}) {
    Outcome o = run(block);
    EXPECT_EQ(o.old, one.old) << block;
    EXPECT_EQ(o.current, one.current) << block;
    EXPECT_EQ(o.sys, one.sys) << block;
  }
}

TEST(IndexLog, PathPrefix) {
  struct Case {
    const char* path;
    const char* prefix;
    bool want;
  };
  // The third case matches only once the path is cleaned. "/w/Project" shares all the letters of
  // the prefix but goes on with "e" instead of "/", so it is outside.
  for (const Case& c :
       {Case{"/w/Proj/src/a.js", "/w/Proj", true}, Case{"/w/Proj", "/w/Proj", true},
        Case{"/w/Proj/../Proj/x", "/w/Proj", true}, Case{"/w/Project/a.js", "/w/Proj", false},
        Case{"/w/proj/a.js", "/w/Proj", false},  // case-sensitive on POSIX
        Case{"/w/Proj/a", "/w/", true}, Case{"/w", "/w/Proj", false}}) {
    EXPECT_EQ(pathHasPrefixFold(c.path, c.prefix), c.want) << c.path << " " << c.prefix;
  }
}

TEST(IndexLog, IdxLogfChoosesTheLogByTheFirstAbsolutePath) {
  IndexEnv env;
  // One folder name is the beginning of the other, so a comparison by letters alone would not tell
  // their logs apart.
  std::string other = env.makeDir("Pro");
  std::string proj = env.makeDir("Proj");
  idxLogR(proj, "open");
  idxLogR(other, "open");  // the last used log
  // The relative path and the number are passed over, and the third argument decides. The fallback
  // would have been the other log, so a wrong choice shows.
  idxLogf("FALLBACK js regex  {}  ({} bytes)  err={}", "rel/a.js", 12, proj + "/src/a.js");
  // Still lands in the other log: being chosen by path does not make a log the last used one.
  idxLogf("no path {}", 3);
  EXPECT_EQ(indexLogMessages(proj),
            (std::vector<std::string>{
                "open", "FALLBACK js regex  rel/a.js  (12 bytes)  err=" + proj + "/src/a.js"}));
  EXPECT_EQ(indexLogMessages(other), (std::vector<std::string>{"open", "no path 3"}));

  // The script readers' lines take the same road.
  parsers::jsIndexLog(proj + "/b.ts", "PARTIAL js tree  b.ts");
  EXPECT_EQ(indexLogMessages(proj).back(), "PARTIAL js tree  b.ts");

  closeIndexLog(other);  // the last used one
  // With the last used log closed, a line without a path goes nowhere, although proj's log is
  // still open.
  idxLogf("dropped {}", 4);
  EXPECT_EQ(indexLogMessages(other).size(), 2u);
  EXPECT_EQ(indexLogMessages(proj).size(), 3u);
  closeIndexLog(proj);
}

TEST(IndexLog, SymbolExtras) {
  struct Case {
    Symbol s;
    std::string want;
  };
  auto mk = [](std::string name, std::string hint) {
    Symbol s;
    s.name = std::move(name);
    s.valueHint = std::move(hint);
    return s;
  };
  Symbol full = mk("port", "8080");
  full.calls = {"a", "b"};
  full.tags = {"t1"};
  full.region = "Setup";
  full.doc = std::string(60, 'd');
  Symbol longDoc;
  longDoc.doc = std::string(61, 'x');
  // The docs of 60 and 61 bytes stand on both sides of the cut. Secret words are matched whole
  // after splitting the name: apiKey gives api and key, while monkeyBusiness and tokenizer merely
  // contain key and token and keep their values.
  std::vector<Case> cases = {
      {Symbol{}, ""},
      {full, " = 8080  calls=[a,b]  tags=[t1]  region=Setup  doc=\"" + std::string(60, 'd') + "\""},
      {longDoc, "  doc=\"" + std::string(60, 'x') + "...\""},
      {mk("apiKey", "\"sk-123\""), " = <redacted>"},
      {mk("API_KEY", "x"), " = <redacted>"},
      {mk("dbPassword", "x"), " = <redacted>"},
      {mk("github_token", "x"), " = <redacted>"},
      {mk("clientSecrets", "x"), " = <redacted>"},
      {mk("passwd", "x"), " = <redacted>"},
      {mk("awsCredentials", "x"), " = <redacted>"},
      {mk("apikey", "x"), " = <redacted>"},
      {mk("monkeyBusiness", "x"), " = x"},
      {mk("tokenizer", "x"), " = x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(symbolExtras(c.s), c.want) << c.s.name;
}

TEST(IndexLog, PerFileListing) {
  IndexEnv env;
  FileManifest m;
  m.language = "go";
  m.imports = {"fmt", "evil\nFORGED line"};
  Symbol t;
  t.name = "Server";
  t.kind = "type";
  t.line = 7;
  Symbol meth;
  meth.name = "Run";
  meth.kind = "method";
  meth.line = 12;
  meth.calls = {"Listen"};
  t.methods = {meth};
  Symbol secret;
  secret.name = "apiToken";
  secret.kind = "constant";
  secret.line = 3;
  secret.valueHint = "\"abc\"";
  m.symbols = {t, secret};
  idxLogFileR(env.root(), "src/s.go", m);
  // The count symbols=2 covers top-level symbols, so the method Run is not in it, and it is listed
  // right under its owner. The line number is padded to six characters before the tail: "@L3" gets
  // three blanks, then " = <redacted>".
  EXPECT_EQ(indexLogMessages(env.root()),
            (std::vector<std::string>{
                "INDEX  go         src/s.go  symbols=2 imports=2",
                "       imports: fmt | evil\\nFORGED line",
                "       - type      Server                         @L7   ",
                "           . method  Run                        @L12    calls=[Listen]",
                "       - constant  apiToken                       @L3    = <redacted>",
            }));
}

}  // namespace
}  // namespace zv::index
