/*
 * Checks the path from free text to rendered source: references are pulled out of a text, resolved
 * against an index and the files on disk, then printed as numbered excerpts. The first tests feed
 * tables of strings or hand-built records to the pure helpers. The Excerpts fixture writes a small
 * tree and indexes it, and its tests send text through extractCodeRefs, resolveCodeRefs and
 * renderCodeExcerpts in that order. What a test writes after SetUp is not reindexed, and the
 * staleness test depends on that gap between index and disk.
 */
#include "knowledge/coderefs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "knowledge/testing/codefixture.h"

namespace zv::knowledge {
namespace {

using testing::CodeFixture;
using Lines = std::vector<std::string>;

}  // namespace

// Stands in the named namespace because gtest finds PrintTo by argument-dependent lookup, which
// does not look into an unnamed namespace.
void PrintTo(const CodeRef& r, std::ostream* os) {
  *os << "{" << r.File << ", " << r.Line << ", " << r.Symbol << "}";
}

namespace {

TEST(CodeRefs, ExtractedFromText) {
  struct Case {
    std::string text;
    std::vector<CodeRef> want;
  } cases[] = {
      {"see store.go:42 (Store.Get)", {{"store.go", 42, "Store.Get"}, {"", 0, "Store.Get"}}},
      {"Get (store.go:42)", {{"store.go", 42, "Get"}}},
      {"open(cache.go:3)", {{"cache.go", 3, "open"}}},
      {"util.go (cache.go:3)", {{"cache.go", 3, ""}}},  // a file name is no call
      {R"(at src\win\file.go:7 and src/win/file.go:7)", {{"src/win/file.go", 7, ""}}},
      {"a.go:1 and a.go:1 again, a.go:1 (Run)", {{"a.go", 1, ""}, {"a.go", 1, "Run"}}},
      {"config.Load and my_pkg.parse_all, os.path e.g my_pkg.run",
       {{"", 0, "config.Load"}, {"", 0, "my_pkg.parse_all"}}},
      {"`ab` `main.go` `Serve` `Serve`", {{"", 0, "Serve"}}},
      {"`Zed` then Alpha.Beta then x.go:3",
       {{"x.go", 3, ""}, {"", 0, "Alpha.Beta"}, {"", 0, "Zed"}}},
      {"no references here.", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(extractCodeRefs(c.text), c.want);
  }
}

// The ending is judged by its shape and not by a list of languages: pkg.open passes as a file
// name, while an upper-case or empty ending does not.
TEST(CodeRefs, FileNamesAndGeneratedSources) {
  struct Word {
    std::string w;
    bool file;
  } words[] = {{"cache.go", true},   {"notes.yaml", true},    {"pkg.open", true},
               {"Store.Get", false}, {"config.json5", false}, {"word.", false},
               {"plain", false},     {"a.TXT", false}};
  for (const auto& w : words)
    EXPECT_EQ(looksLikeFileName(w.w), w.file) << w.w;

  // Markers count in the file name or as a whole folder name, with either slash and in any case:
  // pkg\Mocks\store.go matches. A folder called mocks.md or generated does not, nor does a name
  // that merely begins like a marker, such as mocking.go.
  struct Path {
    std::string p;
    bool gen;
  } paths[] = {{"api/x.pb.go", true},           {"api/x.pb.gw.go", true},
               {"a/types_gen.go", true},        {"a/B.Generated.go", true},
               {"a/store_mock.go", true},       {"a/zz_generated.deepcopy.go", true},
               {"a/mock_store.go", true},       {"a/x.gen.ts", true},
               {"a/usermocks.js", true},        {R"(pkg\Mocks\store.go)", true},
               {"a/store.go", false},           {"mocks.md/x.go", false},
               {"a/generated/store.go", false}, {"a/mocking.go", false}};
  for (const auto& p : paths)
    EXPECT_EQ(generatedSourcePath(p.p), p.gen) << p.p;
}

// Fixes the order of the text: next step, open points, traps, a blank line, then what is done. An
// empty payload still yields the line end after Next and the blank separator.
TEST(CodeRefs, CheckpointText) {
  memory::CheckpointPayload p;
  p.Next = "next";
  p.Open = {"o1", "o2"};
  p.Traps = {"t1"};
  p.Done = {"d1"};
  EXPECT_EQ(checkpointText(p), "next\no1\no2\nt1\n\nd1\n");
  EXPECT_EQ(checkpointText({}), "\n\n");
}

TEST(CodeRefs, SymbolAt) {
  index::FileRecord rec;
  Symbol cls{.name = "A", .kind = "class", .line = 1};
  cls.endLine = 20;
  Symbol m{.name = "m", .kind = "method", .line = 5};
  m.endLine = 10;
  Symbol x1{.name = "x", .kind = "method", .line = 12};
  x1.endLine = 13;
  // The methods are copied here, so their end lines have to be set before this assignment.
  cls.methods = {m, x1};
  Symbol open{.name = "open", .kind = "function", .line = 30};
  Symbol x2{.name = "x", .kind = "function", .line = 70};
  x2.endLine = 71;
  rec.Symbols = {cls, open, x2};
  struct Case {
    int64_t line;
    std::string name;
    const char* want;  // Symbol and Line, or null
  } cases[] = {
      {7, "", "m@5"},       // the innermost
      {15, "", "A@1"},      //
      {59, "", "open@30"},  // no end line: 30 lines
      {61, "", nullptr},    //
      {0, "", nullptr},     // neither line nor name
      {0, "x", "x@12"},     // without a line the first wins
      {60, "x", "x@70"},    // the nearest
      {7, "nope", "m@5"},   // an unknown name falls back to the line
  };
  for (const auto& c : cases) {
    const Symbol* s = symbolAt(&rec, c.line, c.name);
    // A missing symbol becomes an empty string, so a null result and a null expectation compare
    // equal without a branch of their own.
    std::string got = s ? s->name + "@" + std::to_string(s->line) : "";
    EXPECT_EQ(got, c.want ? c.want : "") << c.line << " " << c.name;
  }
  EXPECT_EQ(symbolAt(nullptr, 7, "m"), nullptr);
}

class Excerpts : public ::testing::Test {
 protected:
  CodeFixture fx;

  void SetUp() override {
    std::string body = "package long\n\nfunc Long() {\n";
    for (int i = 0; i < 58; ++i)
      body += "\tstep" + std::to_string(i) + "()\n";
    body += "}\n";  // lines 3 to 62
    fx.write("long/long.go", body);
    fx.write("cache/cache.go", "package cache\n\nfunc Get() int {\n\treturn 0\n}\n");
    Lines plain;
    std::string text;
    for (int i = 1; i <= 20; ++i)
      text += "plain " + std::to_string(i) + "\n";
    fx.write("notes/plain.txt", text);
    fx.reindex();
  }

  // A max of 0 asks for the default limit, which is three places.
  std::vector<CodeExcerpt> excerpts(const std::vector<CodeRef>& refs, int max = 0) {
    return resolveCodeRefs(fx.store(), fx.root(), refs, max);
  }
  std::vector<CodeExcerpt> fromText(const std::string& text, int max = 0) {
    return excerpts(extractCodeRefs(text), max);
  }
};

// Only the first 30 of the function's 60 lines are shown, so the excerpt runs from 3 to 32 and not
// around the line asked for.
TEST_F(Excerpts, LongSymbolIsCut) {
  auto ex = fromText("broken at long/long.go:20");
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0].Symbol, "Long");
  EXPECT_EQ(ex[0].Start, 3);
  EXPECT_EQ(ex[0].End, 32);
  EXPECT_EQ(ex[0].Total, 60);
  ASSERT_EQ(ex[0].Lines.size(), 30u);
  EXPECT_EQ(ex[0].Lines.front(), "3: func Long() {");
  EXPECT_EQ(ex[0].Lines.back(), "32: \tstep28()");
  auto out = renderCodeExcerpts(ex);
  // Two heading lines, one line naming the place, 30 source lines and the closing note.
  ASSERT_EQ(out.size(), 2u + 1u + 30u + 1u);
  EXPECT_EQ(out[0], "");
  EXPECT_EQ(out[1], "## CODE (current source of the places above)");
  EXPECT_EQ(out[2], "--- long/long.go:3-32 (Long)");
  EXPECT_EQ(out.back(), "… 30 more lines (60 in total) — read the file from line 33 for the rest");

  Json j = ex[0];
  EXPECT_EQ(j["total"], 60);
  // The flag is written only when it is set, so a reader has to take a missing key as false.
  EXPECT_FALSE(j.contains("stale"));
  EXPECT_EQ(j.get<CodeExcerpt>(), ex[0]);
}

TEST_F(Excerpts, WindowsAndOneExcerptPerPlace) {
  struct Case {
    std::string text;
    Lines heads;  // "file:start-end symbol"
  } cases[] = {
      {"notes/plain.txt:3", {"notes/plain.txt:1-9 "}},
      {"notes/plain.txt:10", {"notes/plain.txt:4-16 "}},
      {"notes/plain.txt:19", {"notes/plain.txt:13-21 "}},  // the final empty line counts
      {"store/store.go:10 and store/store.go:11 (Get)", {"store/store.go:10-12 Store.Get"}},
      {"store/store.go:40", {}},  // outside the file
      {"gone/gone.go:3", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Lines heads;
    for (const auto& e : fromText(c.text))
      heads.push_back(e.File + ":" + std::to_string(e.Start) + "-" + std::to_string(e.End) + " " +
                      e.Symbol);
    EXPECT_EQ(heads, c.heads);
  }
  // Written above the project root, so the empty result comes from where the path leads and not
  // from a missing file.
  fx.write("../outside.go", "package outside\n\nfunc Out() {}\n");
  EXPECT_TRUE(excerpts({{"../outside.go", 1, ""}, {"/etc/hostname", 1, ""}}).empty());
  auto four = fromText("notes/plain.txt:3 notes/plain.txt:12 store/store.go:10 long/long.go:5");
  EXPECT_EQ(four.size(), 3u) << "three unless more are asked";
  EXPECT_EQ(
      fromText("notes/plain.txt:3 notes/plain.txt:12 store/store.go:10 long/long.go:5", 4).size(),
      4u);
}

TEST_F(Excerpts, StaleFileIsFlagged) {
  std::string edited = "package store\n";
  for (int i = 2; i <= 20; ++i)
    edited += "// line " + std::to_string(i) + "\n";
  // Replaces the file after indexing, so the index keeps the old symbol positions. Twenty lines
  // are enough for the old range 16 to 18 to stay inside the new text.
  fx.write("store/store.go", edited);
  auto ex = fromText("store/store.go:16 cache/cache.go:3");
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_TRUE(ex[0].Stale);
  EXPECT_EQ(ex[0].Symbol, "Helper") << "the index's symbol, over the current lines";
  EXPECT_FALSE(ex[1].Stale);
  auto out = renderCodeExcerpts(ex);
  EXPECT_EQ(out[2],
            "--- store/store.go:16-18 (Helper) [file changed since the last index: "
            "lines may have moved]");
  EXPECT_EQ(Json(ex[0])["stale"], true);
}

// Helper exists in both the source and the test file. Unmentioned, the ordinary source wins; once
// the test file is mentioned, that one does. A matching parent is stronger than a mention:
// Store.Get stays in store.go although cache.go is named, while Other.Get has no such parent and
// follows the mention.
TEST_F(Excerpts, NameReferencesPreferParentThenMentionedFileThenOrdinaryCode) {
  struct Case {
    std::vector<CodeRef> refs;
    std::string want;  // the file of the last excerpt
  } cases[] = {
      {{{"", 0, "Helper"}}, "store/store.go"},
      {{{"store/store_test.go", 1, ""}, {"", 0, "Helper"}}, "store/store_test.go"},
      {{{"cache/cache.go", 1, ""}, {"", 0, "Store.Get"}}, "store/store.go"},
      {{{"cache/cache.go", 1, ""}, {"", 0, "Other.Get"}}, "cache/cache.go"},
      {{{"", 0, "Cache.Get"}}, "cache/cache.go"},  // its file is named after the parent
  };
  for (const auto& c : cases) {
    auto ex = excerpts(c.refs);
    // Each reference must give an excerpt, otherwise the last one would belong to another
    // reference than the name under test.
    ASSERT_EQ(ex.size(), c.refs.size()) << c.refs.back().Symbol;
    EXPECT_EQ(ex.back().File, c.want) << c.refs.back().Symbol;
    EXPECT_FALSE(ex.back().Symbol.empty());
  }
  EXPECT_TRUE(resolveCodeRefs(nullptr, fx.tmp().sub("none"), {{"", 0, "Helper"}}).empty())
      << "names need an index";
}

TEST_F(Excerpts, BudgetSmallerThanTheFirstBlock) {
  auto ex = fromText("store/store.go:10 cache/cache.go:3");
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_EQ(renderCodeExcerpts(ex, 20),
            (Lines{"", "## CODE (current source of the places above)",
                   "… 2 more places omitted (code budget 20 chars): store/store.go"}));
  auto all = renderCodeExcerpts(ex);
  // Two heading lines, then for each place its title line and three source lines.
  EXPECT_EQ(all.size(), 2u + 4u + 4u);
  EXPECT_TRUE(renderCodeExcerpts({}).empty());
  // Exactly the first block fits.
  size_t first = 0;
  for (size_t i = 2; i < 6; ++i)
    first += all[i].size() + 1;
  auto cut = renderCodeExcerpts(ex, static_cast<int>(first));
  ASSERT_EQ(cut.size(), 7u);
  EXPECT_EQ(cut.back(), "… 1 more places omitted (code budget " + std::to_string(first) +
                            " chars): cache/cache.go");
}

TEST_F(Excerpts, OnlyFilesTheProofRulesAllowAreRead) {
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a plain
  // open would hang.
  ASSERT_EQ(::mkfifo((fx.root() + "/pipe.go").c_str(), 0644), 0);
  fx.write("logs/app.log", std::string(40 << 20, 'x'));
  fx.write("config/.env", "A=1\nSECRET=2\nB=3\n");
  // Shared between test and thread, because the detached thread may outlive the test body when the
  // wait times out. Root and store are captured by value for the same reason.
  auto done = std::make_shared<std::promise<std::vector<CodeExcerpt>>>();
  auto fut = done->get_future();
  std::string root = fx.root();
  auto st = fx.store();
  // Detached and not started with std::async, whose future would wait for the thread in its
  // destructor and turn a blocked read into a hung test.
  std::thread([done, root, st] {
    // The limit of 9 is above the four references, so those that drop out are refused and not cut
    // by the count.
    done->set_value(resolveCodeRefs(
        st, root, extractCodeRefs("pipe.go:1 logs/app.log:1 config/.env:2 cache/cache.go:3"), 9));
  }).detach();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "a FIFO blocked the read";
  auto ex = fut.get();
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0].File, "cache/cache.go");
}

}  // namespace
}  // namespace zv::knowledge
