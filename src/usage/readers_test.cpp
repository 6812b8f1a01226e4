/*
 * Runs the Claude Code, Codex and Gemini CLI readers over sample logs and checks the records they
 * emit, the bytes they report as consumed and the context they leave in the file state. The
 * fixture points the environment seam at the sample home folder and empties the Codex session
 * table before and after a test, because both outlive it. Reading a log a second time with the
 * same keys or the same session table must give nothing, which is how the tests show that no
 * answer is counted twice. Further tests cover key storage, tool and window names, the folder walk
 * and the JSON form of the file state.
 */
#include "usage/readers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "projects/services.h"
#include "usage/testing/seams.h"

namespace zv::usage {
namespace {

namespace fs = std::filesystem;

// Used as the home folder by the fixture, so the default roots of the three tools resolve below
// the sample logs.
const std::string kHome = std::string(ZV_SOURCE_DIR) + "/tests/fixtures/transcripts/usage";
// 64 characters, the length of a SHA-256 in hex; it is also the folder name under .gemini/tmp that
// must come back as the project hash.
const std::string kHash(64, 'a');

// What one parse call gave: the emitted records in order, and the consumed count with its status.
struct Read {
  std::vector<UsageRecord> recs;
  LinesRead res;
};

// Reads from the start of the file, as the descriptor is fresh. State and seen keys belong to the
// caller, so a test can pass a new state with old keys to imitate a second pass over the same log.
// The path goes into the state before parse, where a reader can find it.
Read readFile(const UsageCollector& c, const std::string& path, UsageFileState& st,
              UsageSeen& seen) {
  Read out;
  st.Path = path;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  // The callback may capture the local result by reference because parse emits synchronously;
  // nothing is emitted after it returns and the descriptor is closed.
  out.res =
      c.parse(fdByteSource(fd), st, seen, [&](const UsageRecord& r) { out.recs.push_back(r); });
  ::close(fd);
  return out;
}

// Argument order is input, output, cache write, one-hour cache write, cache read, reasoning; the
// expected values below depend on it.
UsageTokens tok(int64_t in, int64_t out, int64_t cw, int64_t cw1h, int64_t cr, int64_t reas) {
  return UsageTokens{in, out, cw, cw1h, cr, reas};
}

// Isolates a test from the real home folder, the real environment and the Codex totals of earlier
// tests.
class ReadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty string for every variable keeps settings of the machine running the tests from
    // moving the roots.
    setUsageEnv(UsageEnv{[] { return kHome; }, [](const char*) { return std::string(); }});
    // The table is shared by the whole run; totals left by another test would swallow the growth
    // that this one expects to see.
    codexSessionsLoad({});
  }
  void TearDown() override {
    // Empty functions bring back the least forms, the real home folder and getenv.
    setUsageEnv(UsageEnv{});
    codexSessionsLoad({});
  }
};

TEST_F(ReadersTest, ClaudeTranscriptRecordsAndSeenKeys) {
  const std::string path = kHome + "/.claude/projects/-w-proj/growth.jsonl";
  UsageFileState st;
  UsageSeen seen;
  Read r = readFile(claudeUsageCollector(), path, st, seen);
  ASSERT_TRUE(r.res.status.isOk());
  // The last line has no line feed yet: not read, not counted.
  const std::string bytes = [&] {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }();
  // Consumed ends just past the last line feed, so the unfinished last line is read again once it
  // is complete.
  EXPECT_EQ(r.res.consumed, static_cast<int64_t>(bytes.rfind('\n') + 1));

  struct Want {
    std::string session, model, limit;
    std::vector<std::string> tools;
    UsageTokens t;
    int64_t messages;
    bool side;
  };
  // Eight records come from seven keys: the second and third belong to the same answer, m1. The
  // first of them carries the usage known so far and one message, the next just the 30 further
  // output tokens and no message, so the message is counted once.
  const std::vector<Want> want = {
      {"s1", "claude-opus-4-1", "", {"memory_get"}, {}, 0, false},
      {"s1", "claude-opus-4-1", "", {}, tok(10, 10, 40, 60, 5, 2), 1, false},
      {"s1", "claude-opus-4-1", "", {}, tok(0, 30, 0, 0, 0, 0), 0, false},
      {"s1", "claude-opus-4-1", "rate_limit", {}, {}, 0, false},
      {"s1", "claude-opus-4-1", "rate_limit", {}, {}, 0, false},
      {"s1", "claude-opus-4-1", "seven_day", {}, {}, 0, false},
      {"s1", "claude-opus-4-1", "", {"code_query"}, {}, 0, false},
      {"growth", "gpt-5", "", {}, tok(3, 4, 0, 0, 0, 0), 1, true},
  };
  ASSERT_EQ(r.recs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const UsageRecord& g = r.recs[i];
    EXPECT_EQ(g.Tool, "claude_code");
    EXPECT_EQ(g.Session, want[i].session);
    EXPECT_EQ(g.Model, want[i].model);
    EXPECT_EQ(g.LimitKind, want[i].limit);
    EXPECT_EQ(g.Zorvane, want[i].tools);
    EXPECT_EQ(g.Tokens, want[i].t);
    EXPECT_EQ(g.Messages, want[i].messages);
    EXPECT_EQ(g.Sidechain, want[i].side);
    EXPECT_EQ(g.Cwd, "/w/proj");
  }
  std::unordered_set<uint64_t> keys;
  // The letter in front keeps the kinds apart: T for a tool use, U for an answer's usage, L for a
  // limit hit. Without it, equal identifiers of two kinds would hide each other.
  for (const char* k : {"T|tu1", "U|m1|r1", "L|u4", "L|u5", "L|u6", "T|tu2", "U|m2|r2"})
    keys.insert(usageSeenKey(k));
  EXPECT_EQ(seen.keys, keys);
  EXPECT_TRUE(seen.dirty);

  // The same file again, with the stored form of the keys: nothing.
  UsageSeen again = UsageSeen::decode(seen.encode() + "xyz");
  // Decoding ignores the three extra bytes, since they do not fill a group of 8.
  EXPECT_EQ(again.keys, keys);
  UsageFileState st2;
  Read r2 = readFile(claudeUsageCollector(), path, st2, again);
  EXPECT_TRUE(r2.recs.empty());
  // Adding a known key leaves dirty unset, so an unchanged log does not ask for its keys to be
  // stored again.
  EXPECT_FALSE(again.dirty);
}

TEST_F(ReadersTest, SeenKeysAndStoredForm) {
  // FNV-1a 64 of "" and "a" (the published test vectors).
  EXPECT_EQ(usageSeenKey(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(usageSeenKey("a"), 0xaf63dc4c8601ec8cull);
  UsageSeen s;
  s.add(0x0102030405060708ull);
  s.add(1);
  // The smaller key 1 comes first although it was added last, and its low byte leads. The explicit
  // length 16 is needed because the text contains zero bytes.
  EXPECT_EQ(s.encode(), std::string("\x01\0\0\0\0\0\0\0\x08\x07\x06\x05\x04\x03\x02\x01", 16));
}

// The plugin form needs something after "plugin_zorvane_" in the server part, and an empty tool
// name gives "".
TEST_F(ReadersTest, ZorvaneToolNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"mcp__zorvane__memory_get", "memory_get"},
      {"mcp__plugin_zorvane_x__code_query", "code_query"},
      {"mcp__plugin_zorvane_ab__x", "x"},
      {"mcp__plugin_zorvane___x", ""},  // the server part ends at the first "__"
      {"mcp__zorvane__", ""},
      {"mcp__zorvane", ""},
      {"mcp__other__memory_get", ""},
      {"mcp__plugin_zorvane__x", ""},  // server part of 14 characters
      {"zorvane__memory_get", ""},
  };
  for (auto [in, want] : cases)
    EXPECT_EQ(usageZorvaneTool(in), want) << in;
}

// Codex logs cumulative totals, so a record holds the growth since the session's maximum. Input is
// split into fresh and cached: the first record's 60 fresh and 40 cached make a total of 100.
TEST_F(ReadersTest, CodexRolloutsCountGrowthAndLimitsOnce) {
  const std::string a =
      kHome + "/.codex/sessions/2026/12/01/rollout-2026-12-01T11-00-00-sess1.jsonl";
  const std::string b = kHome + "/.codex/archived_sessions/rollout-2026-11-30T09-00-00-sess1.jsonl";
  UsageFileState st;
  UsageSeen seen;
  Read r = readFile(codexUsageCollector(), a, st, seen);
  ASSERT_TRUE(r.res.status.isOk());
  EXPECT_EQ(st.Session, "sess1");
  EXPECT_EQ(st.Model, "gpt-5-codex");
  EXPECT_EQ(st.Cwd, "/w/proj");
  struct Want {
    std::string limit;
    int64_t window, resets;
    UsageTokens t;
    int64_t messages;
  };
  const std::vector<Want> want = {
      {"", 0, 0, tok(60, 10, 0, 0, 40, 5), 1}, {"five_hour", 300, 1000, {}, 0},
      {"", 0, 0, tok(50, 20, 0, 0, 0, 0), 1},  {"five_hour", 300, 2000, {}, 0},
      {"seven_day", 10080, 5000, {}, 0},       {"usage_limit_exceeded", 0, 0, {}, 0},
      {"rate_limit_exceeded", 0, 0, {}, 0},    {"", 0, 0, tok(5, 0, 0, 0, 5, 0), 1},
  };
  ASSERT_EQ(r.recs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.recs[i].Tool, "codex");
    EXPECT_EQ(r.recs[i].Session, "sess1");
    EXPECT_EQ(r.recs[i].Model, "gpt-5-codex");
    EXPECT_EQ(r.recs[i].LimitKind, want[i].limit);
    EXPECT_EQ(r.recs[i].WindowMinutes, want[i].window);
    EXPECT_EQ(r.recs[i].ResetsAt, want[i].resets);
    EXPECT_EQ(r.recs[i].Tokens, want[i].t);
    EXPECT_EQ(r.recs[i].Messages, want[i].messages);
  }
  // Codex repeats are caught by the session table and not by the per-file keys, which therefore
  // stay empty.
  EXPECT_TRUE(seen.keys.empty());

  // The same file again: the session's maxima and limits hold, nothing new.
  UsageFileState st2;
  EXPECT_TRUE(readFile(codexUsageCollector(), a, st2, seen).recs.empty());

  // Another file of the same session counts only the growth beyond the maxima.
  UsageFileState st3;
  Read rb = readFile(codexUsageCollector(), b, st3, seen);
  ASSERT_EQ(rb.recs.size(), 1u);
  // The first file reached input 60+40+50+5+5 = 160 and output 30; this one reaches 200 and 40,
  // which leaves 40 and 10 to count.
  EXPECT_EQ(rb.recs[0].Tokens, tok(40, 10, 0, 0, 0, 0));
  EXPECT_EQ(rb.recs[0].Cwd, "/w/other");
  // The model is learned per file. This state is new, so the model seen in the other file of the
  // session does not carry over.
  EXPECT_EQ(rb.recs[0].Model, "");

  auto changed = codexSessionsChanged();
  ASSERT_EQ(changed.count("sess1"), 1u);
  EXPECT_EQ(changed["sess1"].Max.Input, 200);
  EXPECT_EQ(changed["sess1"].Max.Output, 40);
  // Five keys: two five-hour windows with different reset times, one seven-day window and the two
  // limit errors. A new reset time makes a window count again.
  EXPECT_EQ(changed["sess1"].Limits.size(), 5u);
  auto back =
      codexSessionStateFromJson(Json::parse(codexSessionStateToJson(changed["sess1"]).dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Limits, changed["sess1"].Limits);
  // Cached input grew by 40 and then by 5.
  EXPECT_EQ(back->Max.Cached, 45);
}

// 10080 minutes are seven days, and values near it still get that name: 10100 does, 10101 falls
// back to the generic form. Zero and negative lengths give the plain "usage_limit".
TEST_F(ReadersTest, CodexWindowNames) {
  const std::pair<int64_t, const char*> cases[] = {
      {300, "five_hour"}, {10000, "seven_day"}, {10100, "seven_day"}, {10101, "window_10101m"},
      {0, "usage_limit"}, {-5, "usage_limit"},  {60, "window_60m"},
  };
  for (auto [m, want] : cases)
    EXPECT_EQ(codexWindowName(m), want) << m;
}

TEST_F(ReadersTest, GeminiDocumentsAndLines) {
  const std::string dir = kHome + "/.gemini/tmp/" + kHash + "/chats/";
  struct Case {
    std::string file;
    // A malformed document reports 0 bytes, yet the record emitted before the error stands.
    bool whole;                                             // consumed the whole file
    std::vector<std::pair<std::string, UsageTokens>> recs;  // session, tokens
    std::string session;
  };
  const Case cases[] = {
      {"session-2026-12-01T12-00-g1.json", true, {{"g1", tok(72, 25, 0, 0, 30, 5)}}, "g1"},
      {"session-2026-12-01T13-00-g2.json", false, {{"g2", tok(5, 1, 0, 0, 0, 0)}}, "g2"},
      {"chat-x.jsonl", true, {{"chat-x", tok(7, 3, 0, 0, 0, 0)}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    UsageFileState st;
    UsageSeen seen;
    Read r = readFile(geminiUsageCollector(), dir + c.file, st, seen);
    EXPECT_TRUE(r.res.status.isOk());
    if (c.whole)
      EXPECT_EQ(r.res.consumed, static_cast<int64_t>(fs::file_size(dir + c.file)));
    else
      EXPECT_EQ(r.res.consumed, 0);
    EXPECT_EQ(st.ProjectHash, kHash);
    // For the .jsonl log the state learns no session, while its record still carries the file name
    // without extension, "chat-x".
    EXPECT_EQ(st.Session, c.session);
    ASSERT_EQ(r.recs.size(), c.recs.size());
    for (size_t i = 0; i < c.recs.size(); ++i) {
      EXPECT_EQ(r.recs[i].Tool, "gemini_cli");
      EXPECT_EQ(r.recs[i].Session, c.recs[i].first);
      EXPECT_EQ(r.recs[i].Tokens, c.recs[i].second);
      EXPECT_EQ(r.recs[i].ProjectHash, kHash);
      EXPECT_EQ(r.recs[i].Messages, 1);
    }
    // Read again with the same keys: nothing.
    UsageFileState st2;
    // This matters most for the malformed document: with 0 bytes consumed it is read from the
    // start again, and the keys alone prevent a double count.
    EXPECT_TRUE(readFile(geminiUsageCollector(), dir + c.file, st2, seen).recs.empty());
  }
}

TEST_F(ReadersTest, FilesOfEachToolAndRoots) {
  EXPECT_EQ(claudeUsageCollector().files(),
            std::vector<std::string>{kHome + "/.claude/projects/-w-proj/growth.jsonl"});
  EXPECT_EQ(codexUsageCollector().files(),
            (std::vector<std::string>{
                kHome + "/.codex/archived_sessions/rollout-2026-11-30T09-00-00-sess1.jsonl",
                kHome + "/.codex/sessions/2026/12/01/rollout-2026-12-01T11-00-00-sess1.jsonl"}));
  const std::string chats = kHome + "/.gemini/tmp/" + kHash + "/chats/";
  EXPECT_EQ(
      geminiUsageCollector().files(),
      (std::vector<std::string>{chats + "chat-x.jsonl", chats + "session-2026-12-01T12-00-g1.json",
                                chats + "session-2026-12-01T13-00-g2.json"}));
  // The environment's folders first, trimmed; repeats removed.
  setUsageEnv(UsageEnv{[] { return std::string("/h"); },
                       [](const char* n) {
                         return std::string(n) == "CLAUDE_CONFIG_DIR" ? std::string(" /h/.claude ")
                                                                      : std::string(" /c ");
                       }});
  // The trimmed variable gives the same folder as the default below the home, so one root is left.
  EXPECT_EQ(usageClaudeRoots(), std::vector<std::string>{"/h/.claude/projects"});
  // The variable's folder replaces the one below the home: nothing under /h appears.
  EXPECT_EQ(usageCodexRoots(), (std::vector<std::string>{"/c/sessions", "/c/archived_sessions"}));
  setUsageEnv(UsageEnv{[] { return std::string(); }, [](const char*) { return std::string(); }});
  // Without a home folder and variables there is nothing to search, and no relative path is made
  // up.
  EXPECT_TRUE(usageClaudeRoots().empty());
  EXPECT_TRUE(usageCodexRoots().empty());
  EXPECT_TRUE(usageGeminiRoots().empty());
  // Comparison is by cleaned path and respects case, so "/A/b" remains a root of its own.
  EXPECT_EQ(usageDedupeDirs({"/a/b", "/a/b/", "/a/./b", "/A/b"}),
            (std::vector<std::string>{"/a/b", "/A/b"}));
}

TEST_F(ReadersTest, WalkSkipsFifosAndLongLinesAreCounted) {
  // The process ID keeps test runs at the same time out of each other's folder.
  const fs::path tmp = fs::temp_directory_path() / ("zv-usage-walk-" + std::to_string(::getpid()));
  fs::remove_all(tmp);
  fs::create_directories(tmp / "p");
  // The name matches the filter, so the file type alone must exclude it; opening a FIFO for
  // reading would block until a writer came.
  ASSERT_EQ(::mkfifo((tmp / "p" / "x.jsonl").c_str(), 0600), 0);
  const std::string good =
      R"({"type":"assistant","uuid":"u1","sessionId":"s","requestId":"r","message":{"id":"m","model":"claude-sonnet-4","usage":{"input_tokens":1,"output_tokens":2}}})";
  std::string big = R"({"type":"assistant","uuid":"u0","message":{"content":")";
  // The closing text adds 3 characters, so the size becomes kUsageLineMax + 1 - 4 + 3 =
  // kUsageLineMax.
  big.append(kUsageLineMax + 1 - big.size() - 4, 'x');
  big += R"("}})";
  ASSERT_EQ(big.size(), kUsageLineMax);  // with its line feed one byte over the cap
  {
    std::ofstream f(tmp / "p" / "big.jsonl", std::ios::binary);
    f << big << '\n' << good << '\n';
  }
  const auto files =
      usageWalk({tmp.string(), (tmp / "missing").string()},
                [](std::string_view, std::string_view b) { return hasSuffix(b, ".jsonl"); });
  EXPECT_EQ(files, std::vector<std::string>{(tmp / "p" / "big.jsonl").string()});
  UsageFileState st;
  UsageSeen seen;
  Read r = readFile(claudeUsageCollector(), files.at(0), st, seen);
  // The overlong line gives no record but its bytes count as consumed, together with both line
  // feeds; otherwise the reader would stop at it on later passes.
  EXPECT_EQ(r.res.consumed, static_cast<int64_t>(big.size() + good.size() + 2));
  ASSERT_EQ(r.recs.size(), 1u);
  EXPECT_EQ(r.recs[0].Tokens, tok(1, 2, 0, 0, 0, 0));
  fs::remove_all(tmp);
}

TEST_F(ReadersTest, FileStateJson) {
  // Fields in order of declaration: size 10, modification time 20, offset 5, then an empty head of
  // length 0.
  UsageFileState s{"/p/x.jsonl", "codex", 10, 20, 5, "", 0, "sess", "", "/w", ""};
  const Json j = usageFileStateToJson(s);
  EXPECT_FALSE(j.contains("head"));
  EXPECT_FALSE(j.contains("head_len"));
  EXPECT_FALSE(j.contains("model"));
  auto back = usageFileStateFromJson(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Session, "sess");
  EXPECT_EQ(back->Offset, 5);
  // A number stored as text rejects the whole state instead of being read as 0.
  EXPECT_FALSE(usageFileStateFromJson(Json::parse(R"({"offset":"5"})")));
}

}  // namespace
}  // namespace zv::usage
