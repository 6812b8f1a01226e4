/*
 * Checks which hint a Read, a Grep or a user turn gets, and when it gets none, against real files,
 * a filled index and the per-session memory. The fixture writes files with chosen modification
 * times; the tests then note reads, edits, deliveries and whole reads under a session code and
 * compare the answer with the exact text. State carries over from call to call within a test, so
 * steps that share a session code depend on their order, while separate codes keep turn budgets
 * and given texts apart. The times passed in derive from now_, so the clock moving during a run
 * does not change the wording.
 */
#include "agents/tracehints.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "agents/testing/env.h"
#include "agents/trace.h"
#include "index/install.h"
#include "index/store.h"
#include "projects/registry.h"

namespace zv::agents {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testing::AgentsTest;

// Fixture that gives each test a clock reading, files under root_, index records and short forms
// of the calls under test. The ASSERT checks in its void helpers leave only the helper, so a
// failed set-up step is reported but the test body goes on.
class TraceHintsTest : public AgentsTest {
 protected:
  // The trace tables and the hints' states are the test's own run's
  // (AgentsTest installs it).
  void SetUp() override {
    // The base set-up comes before now_ is moved. At five seconds past the minute, steps 20 and 40
    // seconds later still print the same hour and minute, which the once-per-session checks rely
    // on.
    AgentsTest::SetUp();
    // A fixed instant in the middle of a local minute.
    now_ = startOfLocalDay(now_) + std::chrono::hours(10) + seconds(5);
  }

  // A file of n lines, modified at `mod`.
  int64_t write(const std::string& rel, int lines, SysTime mod) {
    // Returns the size in bytes, which the callers put in the index record and the token estimate
    // is worked out from. With 301 lines it is 10 * 7 + 90 * 8 + 201 * 9 = 2599 bytes, so the hint
    // says (2599 + 3) / 4 = 650 tokens.
    std::string path = root_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path);
    for (int i = 0; i < lines; ++i)
      f << "line " << i << "\n";
    // The stream must be closed before the time is set: a flush after that would move the
    // modification time to the real present.
    f.close();
    setMTime(rel, mod);
    return static_cast<int64_t>(std::filesystem::file_size(path));
  }
  void setMTime(const std::string& rel, SysTime t) {
    // Splits the instant into whole seconds and the nanoseconds left over, and sets access and
    // modification time alike. Nanosecond precision matters where a test compares a file's time
    // with the very same instant. The split expects an instant after 1970, since a negative
    // remainder is no valid nanosecond field.
    int64_t ns = unixNano(t);
    struct timespec ts[2] = {{ns / 1000000000, ns % 1000000000},
                             {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, (root_ + "/" + rel).c_str(), ts, 0), 0);
  }
  static Symbol sym(const std::string& name, int64_t line, std::vector<Symbol> methods = {}) {
    Symbol s;
    s.name = name;
    // The kind follows from the methods: a symbol given nested ones becomes a class, any other a
    // function.
    s.kind = methods.empty() ? "function" : "class";
    s.line = line;
    s.methods = std::move(methods);
    return s;
  }
  void index(std::vector<index::FileRecord> recs) {
    // The index services are installed before the registry is asked for the project, whose store
    // then takes the records.
    index::installIndexServices();
    auto st = projects::registryGet(root_);
    ASSERT_TRUE(st.isOk()) << st.message();
    ASSERT_TRUE(st.value()->replaceFiles(recs).isOk());
  }
  std::string hint(const std::string& code, const std::string& tool, const char* input,
                   SysTime at) {
    // Asks for a hint without recording a read, so a test has to note each read itself before a
    // repeat can be recognised. Malformed JSON in the input throws here.
    return agentTraceHint(sdb_, root_, code, tool, Json::parse(input), at);
  }
  // Same hour and minute form as in the hint texts, in local time.
  std::string hm(SysTime t) { return formatLocal(t, "%H:%M"); }
};

// Runs one table of steps in order. A code such as s-a or s-g appears in several steps because the
// later ones test what the earlier ones left behind; a fresh code starts with a full budget of two
// hints.
TEST_F(TraceHintsTest, HintCases) {
  // An hour before any noted read, so the files count as unchanged until a step touches them.
  SysTime old = now_ - std::chrono::hours(1);
  write("a.go", 120, old);
  write("c.go", 120, old);
  // The three sizes sit around the whole-read rule: 301 lines with several symbols earns the hint,
  // 300 lines does not, and 400 lines with a single symbol does not either.
  int64_t bigSize = write("big.go", 301, old);
  int64_t smallSize = write("small.go", 300, old);
  int64_t oneSize = write("one.go", 400, old);
  // Nested methods count, so big.go holds OpenFile, Store and Get, three symbols from two
  // top-level entries. Helper stands in two files and still earns a grep hint, while Triple with
  // three places earns none. a.go and c.go are left out of the index, so a whole read of them can
  // only be answered from the session's memory.
  index({{"big.go",
          "go",
          "",
          {sym("OpenFile", 12), sym("Store", 40, {sym("Get", 41)})},
          {},
          0,
          bigSize},
         {"small.go", "go", "", {sym("Helper", 3), sym("Other", 9)}, {}, 0, smallSize},
         {"one.go", "go", "", {sym("Helper", 7)}, {}, 0, oneSize},
         {"x.go", "go", "", {sym("Triple", 1), sym("Triple", 2), sym("Triple", 3)}, {}, 0, 10}});
  const std::string a = "a.go";
  const SysTime t = now_;

  // One call and the exact text it must answer; the name shows up only in a failure message.
  struct Step {
    const char* name;
    std::function<std::string()> run;
    std::string want;
  };
  // Turns an action without a result into a step that answers the empty string, so that changes to
  // the memory can stand in the same table as the questions. The action is copied into the
  // returned function because it is run later, in the loop.
  auto note = [](auto fn) {
    return [fn] {
      fn();
      return std::string();
    };
  };
  const std::string readA1060 = R"({"file_path":")" + root_ + R"(/a.go","offset":10,"limit":51})";
  // The wanted texts are built here, before any step runs; only the functions are left for the
  // loop. Moving a step can change the answer of later ones with the same code.
  const Step steps[] = {
      // A second read of lines 10-60 is hinted; a third in the same minute is not.
      {"first read", [&] { return hint("s-a", "Read", readA1060.c_str(), t); }, ""},
      {"note first", note([&] { traceNoteRead("s-a", a, 10, 60, 51, t); }), ""},
      {"second read", [&] { return hint("s-a", "Read", readA1060.c_str(), t + seconds(20)); },
       "Zorvane: you already read a.go at " + hm(t) +
           " (lines 10-60) and it has not changed since."},
      {"note second", note([&] { traceNoteRead("s-a", a, 10, 60, 51, t + seconds(20)); }), ""},
      {"third in the same minute",
       [&] { return hint("s-a", "Read", readA1060.c_str(), t + seconds(40)); }, ""},
      // Overlap rules.
      {"note 150-300", note([&] { traceNoteRead("s-b", a, 150, 300, 151, t); }), ""},
      {"100-200 overlaps",
       [&] { return hint("s-b", "Read", R"({"file_path":"a.go","offset":100,"limit":101})", t); },
       "Zorvane: you already read a.go at " + hm(t) +
           " (lines 150-300) and it has not changed since."},
      {"note 1-50", note([&] { traceNoteRead("s-b2", a, 1, 50, 50, t); }), ""},
      {"100-200 does not",
       [&] { return hint("s-b2", "Read", R"({"file_path":"a.go","offset":100,"limit":101})", t); },
       ""},
      {"whole read overlaps", [&] { return hint("s-b2", "Read", R"({"file_path":"a.go"})", t); },
       "Zorvane: you already read a.go at " + hm(t) +
           " (lines 1-50) and it has not changed since."},
      {"note whole", note([&] { traceNoteRead("s-b3", a, 0, 0, 120, t); }), ""},
      {"after a whole read",
       [&] { return hint("s-b3", "Read", R"({"file_path":"a.go","offset":5,"limit":2})", t); },
       "Zorvane: you already read a.go at " + hm(t) +
           " (whole, 120 lines) and it has not changed since."},
      // An edit or a change on disk since the read.
      {"note read", note([&] { traceNoteRead("s-c", a, 10, 60, 51, t); }), ""},
      {"note edit", note([&] { traceNoteEdit("s-c", a, t + seconds(10)); }), ""},
      {"edited since", [&] { return hint("s-c", "Read", readA1060.c_str(), t + seconds(20)); }, ""},
      {"note read c", note([&] { traceNoteRead("s-c2", "c.go", 10, 60, 51, t); }), ""},
      {"disk change", note([&] { setMTime("c.go", t + seconds(5)); }), ""},
      {"changed on disk",
       [&] {
         // The same range as noted, and no edit was noted either: only the modification time, five
         // seconds after the read, holds the hint back.
         return hint("s-c2", "Read", R"({"file_path":"c.go","offset":10,"limit":51})",
                     t + seconds(20));
       },
       ""},
      {"not in the root",
       [&] {
         // The file was never written. One that cannot be reached counts as changed, so the noted
         // read is not offered as still valid.
         traceNoteRead("s-c3", "gone.go", 1, 5, 5, t);
         return hint("s-c3", "Read", R"({"file_path":"gone.go","offset":1,"limit":5})", t);
       },
       ""},
      // A delivered range.
      {"delivered", note([&] {
         traceNoteDelivered("s-d", {{"a.go", 40, 90, "Open", "0123456789abcdef"}}, t);
       }),
       ""},
      {"read inside the delivery",
       [&] { return hint("s-d", "Read", R"({"file_path":"a.go","offset":50,"limit":21})", t); },
       "Zorvane: a.go lines 40-90 (Open) are already in your brief, CERTIFIED #0123456789abcdef — "
       "work from those lines; code_context for what is not there."},
      {"delivered by name, backslashes", note([&] {
         // The delivery is noted with a backslash and asked for with a slash, so both spellings
         // must meet in one entry. The file's time is set to four minutes before the delivery,
         // which keeps the delivered lines current.
         traceNoteDelivered("alpha", {{"sub\\d.go", 1, 9, "D", "ffff"}}, t - minutes(1));
       }),
       ""},
      {"file written", note([&] { write("sub/d.go", 20, t - minutes(5)); }), ""},
      {"read by the name",
       [&] { return hint("alpha", "Read", R"({"file_path":"sub/d.go","offset":2,"limit":2})", t); },
       "Zorvane: sub/d.go lines 1-9 (D) are already in your brief, CERTIFIED #ffff — work from "
       "those lines; code_context for what is not there."},
      // Whole reads of indexed files.
      {"whole read of 301 lines, 2 symbols",
       [&] { return hint("s-e", "Read", R"({"file_path":"big.go"})", t); },
       "Zorvane: big.go has 301 lines and 3 indexed symbols — code_context <symbol> (or read "
       "from/to) gives only the part you need (~" +
           std::to_string((bigSize + 3) / 4) + " tokens for the whole file)."},
      {"300 lines", [&] { return hint("s-e", "Read", R"({"file_path":"small.go"})", t); }, ""},
      {"one symbol", [&] { return hint("s-e2", "Read", R"({"file_path":"one.go"})", t); }, ""},
      {"a range of a big file",
       [&] { return hint("s-e2", "Read", R"({"file_path":"big.go","offset":1,"limit":10})", t); },
       ""},
      // Grep for an identifier.
      {"one symbol, word-bounded",
       [&] { return hint("s-f", "Grep", R"({"pattern":"\\bOpenFile\\b"})", t); },
       "Zorvane: OpenFile is an indexed symbol (big.go:12) — code_context OpenFile gives its "
       "source and the functions it calls."},
      {"two symbols", [&] { return hint("s-f2", "grep_search", R"({"pattern":"Helper"})", t); },
       "Zorvane: Helper is an indexed symbol (one.go:7) — code_context Helper gives its source and "
       "the functions it calls."},
      {"three letters", [&] { return hint("s-f3", "Grep", R"({"pattern":"Get"})", t); }, ""},
      {"unknown", [&] { return hint("s-f3", "Grep", R"({"pattern":"Unknown"})", t); }, ""},
      {"three symbols", [&] { return hint("s-f3", "Grep", R"({"pattern":"Triple"})", t); }, ""},
      {"a regex", [&] { return hint("s-f3", "Grep", R"({"pattern":"Open.*File"})", t); }, ""},
      {"never Glob", [&] { return hint("s-f3", "Glob", R"({"pattern":"OpenFile"})", t); }, ""},
      {"not a read or search",
       [&] { return hint("s-f3", "Bash", R"({"command":"cat big.go"})", t); }, ""},
      {"no session code", [&] { return hint("", "Grep", R"({"pattern":"OpenFile"})", t); }, ""},
      // No third hint in a turn; a prompt starts the count again.
      {"first of the turn", [&] { return hint("s-g", "Grep", R"({"pattern":"OpenFile"})", t); },
       "Zorvane: OpenFile is an indexed symbol (big.go:12) — code_context OpenFile gives its "
       "source and the functions it calls."},
      {"second of the turn", [&] { return hint("s-g", "Read", R"({"file_path":"big.go"})", t); },
       "Zorvane: big.go has 301 lines and 3 indexed symbols — code_context <symbol> (or read "
       "from/to) gives only the part you need (~" +
           std::to_string((bigSize + 3) / 4) + " tokens for the whole file)."},
      {"third of the turn", [&] { return hint("s-g", "Grep", R"({"pattern":"Helper"})", t); }, ""},
      {"prompt", [&] { return agentTraceTurn(sdb_, "s-g", t); }, ""},
      {"after the prompt", [&] { return hint("s-g", "Grep", R"({"pattern":"Helper"})", t); },
       "Zorvane: Helper is an indexed symbol (one.go:7) — code_context Helper gives its source and "
       "the functions it calls."},
      {"a given text never again",
       [&] { return hint("s-g", "Grep", R"({"pattern":"OpenFile"})", t); }, ""},
      // The prompt hint after two big whole reads of 8000 tokens or more.
      {"whole 1", note([&] { traceNoteWhole("s-h", 4000, t); }), ""},
      {"whole 2", note([&] { traceNoteWhole("s-h", 4000, t); }), ""},
      {"prompt after two", [&] { return agentTraceTurn(sdb_, "s-h", t); },
       "Zorvane: the last turn read 2 big files whole (~8000 tokens) — code_context <symbol> or a "
       "read from/to gives only the part you need."},
      {"one left this turn", [&] { return hint("s-h", "Grep", R"({"pattern":"OpenFile"})", t); },
       "Zorvane: OpenFile is an indexed symbol (big.go:12) — code_context OpenFile gives its "
       "source and the functions it calls."},
      {"none after that", [&] { return hint("s-h", "Grep", R"({"pattern":"Helper"})", t); }, ""},
      {"counters were reset", [&] { return agentTraceTurn(sdb_, "s-h", t); }, ""},
      {"7999 tokens",
       [&] {
         // Together 7999 tokens, one short of the 8000 at which two whole reads earn the prompt
         // hint.
         traceNoteWhole("s-h2", 4000, t);
         traceNoteWhole("s-h2", 3999, t);
         return agentTraceTurn(sdb_, "s-h2", t);
       },
       ""},
      {"one big read",
       [&] {
         // Enough tokens, but the hint needs at least two whole reads.
         traceNoteWhole("s-h3", 9000, t);
         return agentTraceTurn(sdb_, "s-h3", t);
       },
       ""},
      {"unknown session", [&] { return agentTraceTurn(sdb_, "s-none", t); }, ""},
      // Hints off: nothing answered, reads still remembered.
      {"switch off", note([&] { ASSERT_TRUE(traceSetHints(sdb_, false).isOk()); }), ""},
      {"note while off", note([&] {
         // The two whole reads make 10000 tokens, which would earn a prompt hint with the switch
         // on, so the empty answer to the prompt below comes from the switch. The noted range is
         // used again once hints are back on.
         traceNoteRead("s-i", a, 10, 60, 51, t);
         traceNoteWhole("s-i", 5000, t);
         traceNoteWhole("s-i", 5000, t);
       }),
       ""},
      {"read while off", [&] { return hint("s-i", "Read", readA1060.c_str(), t); }, ""},
      {"prompt while off", [&] { return agentTraceTurn(sdb_, "s-i", t); }, ""},
      {"switch on", note([&] { ASSERT_TRUE(traceSetHints(sdb_, true).isOk()); }), ""},
      {"remembered", [&] { return hint("s-i", "Read", readA1060.c_str(), t); },
       "Zorvane: you already read a.go at " + hm(t) +
           " (lines 10-60) and it has not changed since."},
  };
  // A failed step does not stop the loop. As later steps build on earlier ones, one failure can
  // bring others with it, and the first reported is the one to look at.
  for (const Step& s : steps)
    EXPECT_EQ(s.run(), s.want) << s.name;

  // In a later minute the text names the newer read and is new.
  traceNoteRead("s-a", a, 10, 60, 51, t + minutes(2));
  // This is the second hint of the turn for s-a, the last its budget allows, since the suppressed
  // repeat did not use one up.
  EXPECT_EQ(hint("s-a", "Read", readA1060.c_str(), t + minutes(2) + seconds(5)),
            "Zorvane: you already read a.go at " + hm(t + minutes(2)) +
                " (lines 10-60) and it has not changed since.");
}

// Goes through the post and pre calls instead of noting things directly, to show that a tool's
// response ends up in the same memory the hints read.
TEST_F(TraceHintsTest, PostFeedsTheHintMemory) {
  SysTime old = now_ - std::chrono::hours(1);
  int64_t size = write("big.go", 400, old);
  index({{"big.go", "go", "", {sym("A", 1), sym("B", 2)}, {}, 0, size}});
  AgentSession main, sub;
  // Two different codes, so that the checks below can tell which session the reads were filed
  // under.
  main.ID = "cc-main";
  sub.ID = "cc-sub";
  // 16000 characters count as 4000 tokens, so two reads reach exactly the 8000 the prompt hint
  // asks for. The file on disk is far smaller, which shows that the estimate comes from the
  // response.
  std::string content(16000, 'x');
  // No offset or limit in the input and as many lines returned as the file has: this is taken as a
  // whole read of 400 lines.
  Json hook = {{"session_id", "h"},
               {"tool_name", "Read"},
               {"tool_input", {{"file_path", root_ + "/big.go"}}},
               {"tool_response",
                {{"type", "text"},
                 {"file", {{"content", content}, {"numLines", 400}, {"totalLines", 400}}}}}};
  for (int i = 0; i < 2; ++i)
    agentTracePost(sdb_, root_, "claude-code", "h", true, 0, main, sub, "Read", hook["tool_input"],
                   hook, "", false, now_);
  // The sub-agent's own code holds the reads.
  EXPECT_EQ(agentTraceTurn(sdb_, "cc-main", now_), "");
  // Asking resets the counters and uses one of the new turn's two hints, which leaves one for the
  // call below.
  EXPECT_EQ(agentTraceTurn(sdb_, "cc-sub", now_),
            "Zorvane: the last turn read 2 big files whole (~8000 tokens) — code_context <symbol> "
            "or a read from/to gives only the part you need.");
  // The file is also indexed, longer than 300 lines and holds two symbols, so the whole-read hint
  // would fit as well; the repeated read is expected to win.
  EXPECT_EQ(agentTracePre(sdb_, root_, "h", "cc-sub", "Read", hook["tool_input"], hook, "", now_),
            "Zorvane: you already read big.go at " + hm(now_) +
                " (whole, 400 lines) and it has not changed since.");
  // An edit through post ends it.
  Json edit = {{"session_id", "h"},
               {"tool_name", "Edit"},
               {"tool_input", {{"file_path", "big.go"}, {"new_string", "y"}}}};
  agentTracePost(sdb_, root_, "claude-code", "h", true, 0, main, sub, "Edit", edit["tool_input"],
                 edit, "", false, now_ + seconds(1));
  // So does a noted edit (a session with nothing else in its state).
  traceNoteRead("cc-other", "big.go", 0, 0, 400, now_);
  // One second after the read, since an edit ends a read's hint only when it is the later of the
  // two.
  traceNoteEdit("cc-other", "big.go", now_ + seconds(1));
  // This code has had no hint yet, so the empty answer cannot come from a spent budget. The offset
  // makes it a partial read, which also keeps the whole-read hint out.
  EXPECT_EQ(agentTraceHint(sdb_, root_, "cc-other", "Read",
                           Json{{"file_path", "big.go"}, {"offset", 3}}, now_ + seconds(2)),
            "");
}

TEST_F(TraceHintsTest, SupportingFunctions) {
  // Each row is from, to, line count and text. Zero or less in both bounds means the whole file,
  // and the count is shown only there and only when positive; a start without an end runs to the
  // end; a range with an end stays a range even from 0.
  const std::tuple<int64_t, int64_t, int64_t, const char*> ranges[] = {
      {10, 60, 51, "lines 10-60"},   {40, 0, 0, "lines 40-end"}, {0, 0, 0, "whole"},
      {0, 0, 12, "whole, 12 lines"}, {0, 9, 9, "lines 0-9"},     {-1, -1, -5, "whole"}};
  for (const auto& [f, t, l, want] : ranges)
    EXPECT_EQ(traceRangeText(f, t, l), want);

  // Counting goes down through every level: A, B, m, n and x make 5, although only two stand at
  // the top.
  EXPECT_EQ(traceSymCount({sym("A", 1), sym("B", 2, {sym("m", 3), sym("n", 4, {sym("x", 5)})})}),
            5);

  int64_t size = write("f.txt", 3, now_);
  // The size passed in is a first gate; these calls change it while the file keeps its three
  // lines, so 0 bytes and one byte over 4 MiB are refused on that number alone.
  EXPECT_EQ(traceFileLines(root_, "f.txt", size), 3);
  EXPECT_EQ(traceFileLines(root_, "f.txt", 0), 0);
  EXPECT_EQ(traceFileLines(root_, "f.txt", 4 * 1024 * 1024 + 1), 0);
  // A name that climbs out of the root gives 0, even with an acceptable size.
  EXPECT_EQ(traceFileLines(root_, "../outside.txt", 10), 0);
  // Regular files only: a FIFO never holds the caller up, a folder is no file.
  ASSERT_EQ(mkfifo((root_ + "/pipe").c_str(), 0600), 0);
  // Opening a pipe for reading normally waits for a writer, and there is none here, so a mistake
  // would show as a hanging test.
  EXPECT_EQ(traceFileLines(root_, "pipe", 100), 0);
  std::filesystem::create_directories(root_ + "/dir");
  EXPECT_EQ(traceFileLines(root_, "dir", 100), 0);
  // A file grown past the limit since it was indexed is not read.
  {
    // The inner block ends the stream's life, so the bytes are on disk before the lines are
    // counted.
    std::ofstream big(root_ + "/grown.txt");
    big << std::string(4 * 1024 * 1024 + 10, '\n');
  }
  // The stated 100 bytes pass the first gate; the real size, ten bytes over the limit, must still
  // stop it.
  EXPECT_EQ(traceFileLines(root_, "grown.txt", 100), 0);

  // A modification time equal to the given instant is not a change; only a later one is, as the
  // next check shows with an instant one second earlier.
  EXPECT_FALSE(traceFileChangedSince(root_, "f.txt", now_));
  EXPECT_TRUE(traceFileChangedSince(root_, "f.txt", now_ - seconds(1)));
  EXPECT_TRUE(traceFileChangedSince(root_, "missing.txt", now_));
  // Outside the root, so it counts as changed whatever its own time is.
  EXPECT_TRUE(traceFileChangedSince(root_, "/etc/passwd", now_));

  EXPECT_FALSE(traceIndexedFile(root_, ""));
  EXPECT_FALSE(traceIndexedFile(root_, "/abs.go"));
  // A drive prefix counts as absolute even without a slash after it.
  EXPECT_FALSE(traceIndexedFile(root_, "C:x.go"));
  EXPECT_FALSE(traceIndexedFile(root_, "nope.go"));
}

}  // namespace
}  // namespace zv::agents
