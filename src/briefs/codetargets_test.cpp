/*
 * Runs the target collector and its helpers against a small Go and JavaScript project written to
 * disk and indexed anew for each fixture test. Most tests go through collect, which builds a
 * brief's proof source and locator and returns the merged targets; the rest call the resolver or
 * the identifier check directly. Expected scores follow the constants of the header, and expected
 * lines follow the source texts below, so an edit to those texts can shift the results.
 */
#include "briefs/codetargets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/timefmt.h"
#include "index/worktree.h"
#include "knowledge/codemap.h"
#include "knowledge/testing/codefixture.h"
#include "memory/notestore.h"
#include "projects/registry.h"

namespace zv::briefs {
namespace {

using knowledge::testing::CodeFixture;

// A small Go and JavaScript project; line numbers matter to the tests.
constexpr const char* kPoolGo = R"(package pool

// Pool hands out connections.
type Pool struct {
	size int
}

// NewPool makes a pool.
func NewPool(size int) *Pool {
	return &Pool{size: size}
}

// Get takes one connection.
func (p *Pool) Get() int {
	return p.size
}

func drainAll(p *Pool) {
	p.size = 0
	p.size = 1
}
)";

constexpr const char* kCacheGo = R"(package cache

type Cache struct {
	n int
}

func (c *Cache) Get() int {
	return c.n
}

func Get() int {
	return 0
}
)";

// checkHelper is defined in this test file and nowhere else, so a target for it shows that the
// test-file exception was taken.
constexpr const char* kPoolTestGo = R"(package pool

func checkHelper() int {
	return 1
}
)";

constexpr const char* kWidgetJs = R"(export function renderWidget(x) {
  return x + 1;
}
)";

constexpr const char* kOtherJs = R"(export function otherThing(y) {
  return y;
}
)";

constexpr const char* kIndexJs = R"(export { renderWidget } from './widget';
export { otherThing } from './other';
)";

std::string defs(const std::string& name, const std::string& pkg) {
  return "package " + pkg + "\n\nfunc " + name + "() int {\n\treturn 1\n}\n";
}

// Each test gets its own fixture object, so files, notes and code maps added by one test do not
// reach the next.
class CodeTargets : public ::testing::Test {
 protected:
  CodeTargets() : fx_(false) {
    fx_.write("pkg/pool/pool.go", kPoolGo);
    fx_.write("pkg/cache/cache.go", kCacheGo);
    fx_.write("pkg/pool/pool_test.go", kPoolTestGo);
    fx_.write("web/lib/widget.js", kWidgetJs);
    fx_.write("web/lib/other.js", kOtherJs);
    fx_.write("web/lib/index.js", kIndexJs);
    // handleEvent is defined four times, parseLine three times.
    for (const char* p : {"a", "b", "c", "d"})
      fx_.write(std::string("ev/") + p + "/ev.go", defs("handleEvent", p));
    for (const char* p : {"a", "b", "c"})
      fx_.write(std::string("pl/") + p + "/pl.go", defs("parseLine", p));
    // Indexing comes after the writes, so the store knows the files above. What a test writes
    // later stays unknown to it unless it indexes again.
    fx_.reindex();
    auto sdb = projects::sdbRegistryGet(fx_.root());
    // EXPECT, because the ASSERT macros return from the function and cannot be used in a
    // constructor. On failure sdb_ stays null.
    EXPECT_TRUE(sdb.isOk());
    if (sdb.isOk()) sdb_ = sdb.value();
  }

  // With the default empty intent, task words and code maps give nothing, which leaves references
  // and notes to be tested alone.
  std::vector<BriefCodeTarget> collect(const AgentBrief& b, std::string_view query,
                                       std::string_view intent = {}) {
    // Source and locator are new for each call, so no file contents or facade verdicts carry over
    // from an earlier collect in the same test.
    index::ProofSource src;
    src.root = fx_.root();
    src.st = fx_.store();
    src.wt = b.Wt;
    BriefLocator loc(fx_.root(), fx_.store());
    return briefCodeCollect(fx_.store(), sdb_, fx_.root(), b, query, intent, src, loc);
  }

  CodeFixture fx_;
  projects::SessionsDBPtr sdb_;
};

const BriefCodeTarget* find(const std::vector<BriefCodeTarget>& ts, const std::string& file,
                            const std::string& name) {
  for (const auto& t : ts)
    if (t.file == file && t.name == name) return &t;
  return nullptr;
}

// Pairs on either side of each rule: A_B_C has five bytes and fails where A_BCDE has six and
// passes; _x passes on its lower-case letter despite its length; Server fails because its one
// capital comes first.
TEST(BriefCodeIdentLike, Table) {
  struct Case {
    const char* word;
    bool want;
  } cases[] = {
      {"parseFile", true}, {"XMLParser", true},  {"max_len", true}, {"MAX_LEN", true},
      {"Server", false},   {"lowercase", false}, {"A_B_C", false},  {"____", false},
      {"__init__", true},  {"ABCDEF", false},    {"A_BCDE", true},  {"_x", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(briefCodeIdentLike(c.word), c.want) << c.word;
}

TEST_F(CodeTargets, FileReferenceAndBareNameMergeIntoOne) {
  AgentBrief b;
  auto ts = collect(b, "look at pkg/pool/pool.go:9 and NewPool");
  ASSERT_EQ(ts.size(), 1u);
  EXPECT_EQ(ts[0].file, "pkg/pool/pool.go");
  EXPECT_EQ(ts[0].name, "NewPool");
  EXPECT_EQ(ts[0].line, 9);
  // The file reference scores 12 and the bare name 10; merging takes the larger and adds 0.5. The
  // reasons keep the order in which the two were added.
  EXPECT_DOUBLE_EQ(ts[0].score, 12.5);
  EXPECT_EQ(ts[0].why,
            (std::vector<std::string>{"named in the task (pool.go:9)", "named in the task"}));
}

TEST_F(CodeTargets, AmbiguityBoundaryAtThreeCandidates) {
  AgentBrief b;
  auto four = collect(b, "fix handleEvent");
  ASSERT_EQ(four.size(), 1u);
  // Four definitions exceed the limit of three, so one of them stands for all. Which file it comes
  // from is left unchecked, since that depends on the store's order.
  EXPECT_DOUBLE_EQ(four[0].score, 1);
  EXPECT_EQ(four[0].ambiguous, 4);
  EXPECT_EQ(four[0].name, "handleEvent");

  auto three = collect(b, "fix parseLine");
  ASSERT_EQ(three.size(), 3u);
  for (const auto& t : three) {
    EXPECT_DOUBLE_EQ(t.score, 10);
    EXPECT_EQ(t.ambiguous, 0);
  }

  // Narrowed to the requested files first: one of four is no longer ambiguous.
  b.Requested = {"ev/b/ev.go"};
  auto narrowed = collect(b, "fix handleEvent");
  ASSERT_EQ(narrowed.size(), 1u);
  EXPECT_EQ(narrowed[0].file, "ev/b/ev.go");
  EXPECT_DOUBLE_EQ(narrowed[0].score, 10);
}

// The qualifier drops Cache's method and the plain function. Pool alone adds nothing, having no
// capital after its first letter.
TEST_F(CodeTargets, DottedNameKeepsThatParent) {
  AgentBrief b;
  auto ts = collect(b, "Pool.Get returns stale values");
  ASSERT_EQ(ts.size(), 1u);
  EXPECT_EQ(ts[0].file, "pkg/pool/pool.go");
  EXPECT_EQ(ts[0].name, "Pool.Get");
  EXPECT_EQ(ts[0].line, 14);
}

TEST_F(CodeTargets, TestFileOnlyWhenNamed) {
  AgentBrief b;
  EXPECT_TRUE(collect(b, "why does checkHelper fail").empty());
  // The file name in the text lets the test file through. pool_test also looks like an identifier,
  // but no symbol bears that name, so one target remains.
  auto ts = collect(b, "why does checkHelper fail in pool_test.go");
  ASSERT_EQ(ts.size(), 1u);
  EXPECT_EQ(ts[0].file, "pkg/pool/pool_test.go");
}

TEST_F(CodeTargets, FacadeReExportFollowedToItsHome) {
  BriefLocator loc(fx_.root(), fx_.store());
  EXPECT_TRUE(loc.isFacade("web/lib/index.js"));
  // Mixed separators and a leading "./" must reach the same verdict as the plain path.
  EXPECT_TRUE(loc.isFacade("./web\\lib\\index.js"));
  EXPECT_FALSE(loc.isFacade("web/lib/widget.js"));

  index::ProofSource src;
  src.root = fx_.root();
  src.st = fx_.store();
  // The facade itself is not searched. The line passed in is not used for the new file either; the
  // 1 expected below is where widget.js defines the function.
  auto t = briefCodeResolve(src, loc, "web/lib/index.js", "renderWidget", 1);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->file, "web/lib/widget.js");
  EXPECT_EQ(t->name, "renderWidget");
  EXPECT_EQ(t->line, 1);
  EXPECT_EQ(t->movedFrom, "web/lib/index.js");

  AgentBrief b;
  auto ts = collect(b, "web/lib/index.js:1 (renderWidget) breaks");
  ASSERT_FALSE(ts.empty());
  EXPECT_EQ(ts[0].file, "web/lib/widget.js");
  // renderWidget is also picked up as a bare word and resolves straight to widget.js; the merge
  // keeps movedFrom from the first add.
  EXPECT_EQ(ts[0].movedFrom, "web/lib/index.js");
}

TEST_F(CodeTargets, ResolutionMissesGiveNothing) {
  BriefLocator loc(fx_.root(), fx_.store());
  index::ProofSource src;
  src.root = fx_.root();
  src.st = fx_.store();
  // Three misses: no path; a missing file with no name to look for elsewhere; an existing file
  // with neither name nor line.
  EXPECT_FALSE(briefCodeResolve(src, loc, "", "NewPool", 0));
  EXPECT_FALSE(briefCodeResolve(src, loc, "pkg/pool/gone.go", "", 3));
  EXPECT_FALSE(briefCodeResolve(src, loc, "pkg/pool/pool.go", "", 0));
  // A name not in the named file is looked for in the other files.
  auto moved = briefCodeResolve(src, loc, "pkg/pool/pool.go", "Cache", 0);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->file, "pkg/cache/cache.go");
  EXPECT_EQ(moved->line, 3);
  EXPECT_EQ(moved->movedFrom, "pkg/pool/pool.go");
  // Too common to guess: four homes.
  EXPECT_FALSE(briefCodeResolve(src, loc, "web/lib/widget.js", "handleEvent", 0));
}

TEST_F(CodeTargets, NotesGiveAtMostThreeTargets) {
  memory::Note n;
  n.ID = "n_1700000000000000001";
  n.Title = "Pool sizing";
  n.Content = "size comes from the config\nsecond line";
  n.Kind = "fact";
  // Five names that all exist in the project, so the limit per note is what cuts the result to
  // three.
  n.Symbols = {"NewPool", "Pool.Get", "drainAll", "Cache.Get", "renderWidget"};
  n.CreatedAt = localOffsetTime(fromUnixNano(1'700'000'000'000'000'001));
  ASSERT_TRUE(memory::NoteStore::of(sdb_).putRaw(n).isOk());

  AgentBrief b;
  BriefItem item;
  item.ID = n.ID;
  b.Facts = {item};
  BriefItem other;
  other.ID = "ev_1";  // not a note: passed over
  b.Decisions = {other};
  // An empty query gives no references and the missing intent shuts off the later sources, so each
  // target here comes from the note.
  auto ts = collect(b, "");
  ASSERT_EQ(ts.size(), 3u);
  for (const auto& t : ts) {
    EXPECT_DOUBLE_EQ(t.score, 6);
    EXPECT_EQ(t.why, std::vector<std::string>{"fact " + n.ID});
    // The second line of the content is absent because the note line is built from the title and
    // the first line alone.
    EXPECT_EQ(t.notes, std::vector<std::string>{"fact: Pool sizing — size comes from the config"});
  }
  EXPECT_EQ(ts[0].name, "NewPool");
  // Without the sessions database nothing comes from notes.
  sdb_.reset();
  EXPECT_TRUE(collect(b, "").empty());
}

TEST_F(CodeTargets, TaskWordsAndCodemapsNeedAnIntent) {
  AgentBrief b;
  // The entry ending in "/" is passed over, so pool.go is the one file searched.
  b.Requested = {"pkg/pool/pool.go", "pkg/"};
  // An intent of blanks counts as empty, even with a requested file to search.
  EXPECT_TRUE(collect(b, "", "  ").empty());

  auto ts = collect(b, "", "drain the pool");
  ASSERT_FALSE(ts.empty());
  EXPECT_EQ(ts[0].why, std::vector<std::string>{"task words, in pool.go"});
  EXPECT_DOUBLE_EQ(ts[0].score, 5);
  for (size_t i = 1; i < ts.size(); ++i)
    EXPECT_DOUBLE_EQ(ts[i].score, 5 - 0.3 * double(i));

  auto cms = knowledge::CodeMapStore::of(sdb_);
  ASSERT_TRUE(cms);
  knowledge::CodeMapEntry m;
  m.ID = "cm_1700000000000000002";
  m.Key = "$cache";
  m.Label = "cache";
  m.Status = "done";
  m.Symbols = {"Cache.Get"};
  ASSERT_TRUE(cms->PutAs("t", m).isOk());
  // A separate brief without requested files, so task words cannot add targets ahead of the code
  // map's.
  AgentBrief withMap;
  BriefCodemap row;
  // The row carries the key alone; the symbols come from the stored map with that key.
  row.Key = "$cache";
  withMap.Codemaps = {row};
  EXPECT_TRUE(collect(withMap, "", "").empty());
  auto mapped = collect(withMap, "", "cache get");
  ASSERT_FALSE(mapped.empty());
  EXPECT_EQ(mapped[0].why, std::vector<std::string>{"codemap $cache"});
  EXPECT_DOUBLE_EQ(mapped[0].score, 3);
  EXPECT_EQ(mapped[0].file, "pkg/cache/cache.go");
}

TEST_F(CodeTargets, WorktreeOnlyNameTakesTheWorktreeReason) {
  using knowledge::testing::git;
  fx_.write(".gitignore", ".zorvane/\n");
  ASSERT_TRUE(git(fx_.root(), "init -q"));
  ASSERT_TRUE(git(fx_.root(), "add -A"));
  // The commit has to precede "worktree add", which checks out a commit.
  ASSERT_TRUE(git(fx_.root(), "commit -q -m init"));
  ASSERT_TRUE(git(fx_.root(), "worktree add -q .claude/worktrees/fix-1"));
  auto wt = index::resolveWorktree(fx_.root(), "fix-1");
  ASSERT_TRUE(wt.isOk()) << wt.message();
  // Written into the worktree without indexing, so the store does not know DrainPool and the
  // collector must fall back to reading the requested files.
  knowledge::testing::writeFile(
      wt.value().Dir + "/pkg/pool/pool.go",
      std::string(kPoolGo) + "\nfunc DrainPool(p *Pool) {\n\tp.size = 0\n}\n");

  AgentBrief b;
  b.Requested = {"pkg/", "pkg/pool/pool.go"};
  EXPECT_TRUE(collect(b, "call DrainPool").empty());  // not bound: the main tree has none
  b.Wt = wt.value();
  auto ts = collect(b, "call DrainPool");
  ASSERT_EQ(ts.size(), 1u);
  EXPECT_EQ(ts[0].file, "pkg/pool/pool.go");
  EXPECT_EQ(ts[0].name, "DrainPool");
  EXPECT_EQ(ts[0].line, 23);
  EXPECT_DOUBLE_EQ(ts[0].score, 10);
  EXPECT_EQ(ts[0].why, std::vector<std::string>{"named in the task (worktree fix-1)"});
}

}  // namespace
}  // namespace zv::briefs
