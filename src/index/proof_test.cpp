/*
 * Checks the proof source against real files in a temporary project, and the symbol search and
 * path helpers on values built by hand. Since a source keeps its first answer for a path, the
 * cases depend on the order of writing, reading and asking for symbols, and make a new source to
 * see an edited file.
 */
#include "index/proof.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/hash.h"
#include "index/indexer.h"
#include "index/testing/env.h"
#include "projects/registry.h"

namespace zv::index {
namespace {

using testing::IndexEnv;
using testing::writeFile;

class Proof : public ::testing::Test {
 protected:
  IndexEnv env;
  // Initialised from env, so it must stay declared after it.
  std::string root = env.root();

  // Without a store the symbols can come only from a fresh parse.
  ProofSource source(StorePtr st = nullptr) {
    ProofSource ps;
    ps.root = root;
    ps.st = std::move(st);
    return ps;
  }
};

TEST_F(Proof, NormalisedLinesAndHashes) {
  EXPECT_EQ(proofNormLines("a \t\r\nb\r\n\r\nc"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(proofNormLines("x\n"), (std::vector<std::string>{"x", ""}));

  writeFile(root + "/lf.go", "package p\n\nfunc A() {\n\treturn\n}\n");
  writeFile(root + "/crlf.go", "package p\r\n\r\nfunc A() {  \r\n\treturn\r\n}\r\n");
  ProofSource ps = source();
  const auto* lf = ps.read("lf.go");
  const auto* crlf = ps.read("crlf.go");
  ASSERT_TRUE(lf && crlf);
  EXPECT_EQ(*lf, *crlf);
  std::span<const std::string> runLf(lf->data() + 2, 3), runCrlf(crlf->data() + 2, 3);
  EXPECT_EQ(proofHash(runLf), proofHash(runCrlf));
  EXPECT_EQ(proofHash(runLf), hashString("func A() {\n\treturn\n}"));
  EXPECT_EQ(proofHash(runLf).size(), 16u);
  // The raw bytes keep their line ends, because the index hash is compared with the file as it is
  // on disk.
  EXPECT_EQ(ps.raw.at("crlf.go"), "package p\r\n\r\nfunc A() {  \r\n\treturn\r\n}\r\n");
}

TEST_F(Proof, ReadsOnceAndOnlyWhatMayBeRead) {
  ProofSource ps = source();
  EXPECT_EQ(ps.read("later.go"), nullptr);
  // The file now exists, but the failed attempt above is already stored for this path.
  writeFile(root + "/later.go", "package p\n");
  EXPECT_EQ(ps.read("later.go"), nullptr) << "a path is attempted once";
  EXPECT_EQ(ps.symbols("later.go"), nullptr);

  // Stores "none" for the path before any bytes are there; the read below fills the bytes but does
  // not clear that answer.
  EXPECT_EQ(ps.symbols("early.go"), nullptr);
  writeFile(root + "/early.go", "package p\n\nfunc E() {}\n");
  ASSERT_NE(ps.read("early.go"), nullptr);
  EXPECT_EQ(ps.symbols("early.go"), nullptr) << "asked before the read: stays none";

  // A plain open of a FIFO for reading blocks until a writer comes, so a reader that did so would
  // hang here.
  ASSERT_EQ(::mkfifo((root + "/pipe.go").c_str(), 0644), 0);
  EXPECT_EQ(ps.read("pipe.go"), nullptr) << "a FIFO is never opened for reading";
  writeFile(root + "/.env", "SECRET=1\n");
  EXPECT_EQ(ps.read(".env"), nullptr) << "credential files are never read";
  writeFile(env.tmp().sub("outside.go"), "package o\n");
  EXPECT_EQ(ps.read("../outside.go"), nullptr);

  // Reading needs no known language, only symbols does: the lines come back while the record is
  // null.
  writeFile(root + "/notes.unknownext", "text\n");
  ASSERT_NE(ps.read("notes.unknownext"), nullptr);
  EXPECT_EQ(ps.symbols("notes.unknownext"), nullptr) << "no language, not indexed: no record";
}

TEST_F(Proof, SymbolsMatchTheBytesRead) {
  writeFile(root + "/a.go", "package a\n\nfunc Alpha() {}\n\nfunc Beta() {}\n");
  auto st = projects::registryGet(root);
  ASSERT_TRUE(st.isOk());
  // Must run before the source asks for symbols, so that the store holds a record with the hash of
  // these very bytes.
  ASSERT_TRUE(enrichAndSave(root, *st).isOk());

  // Unchanged: the index record is used.
  ProofSource ps = source(*st);
  ASSERT_NE(ps.read("a.go"), nullptr);
  const FileRecord* rec = ps.symbols("a.go");
  ASSERT_NE(rec, nullptr);
  EXPECT_FALSE(rec->Hash.empty()) << "the index record";
  const Symbol* beta = proofFindSymbol(rec, "Beta", 0);
  ASSERT_NE(beta, nullptr);
  EXPECT_EQ(beta->line, 5);

  // Edited since indexing: a fresh parse with the edited lines.
  writeFile(root + "/a.go", "package a\n\n// new\n\n\nfunc Alpha() {}\n\nfunc Beta() {}\n");
  // A new source is needed, since ps has kept the old lines and record. The store still holds the
  // old hash, which no longer matches, so the file is parsed.
  ProofSource fresh = source(*st);
  const auto* lines = fresh.read("a.go");
  ASSERT_NE(lines, nullptr);
  const FileRecord* parsed = fresh.symbols("a.go");
  ASSERT_NE(parsed, nullptr);
  EXPECT_TRUE(parsed->Hash.empty()) << "a parse, not the stale record";
  EXPECT_EQ(parsed->Path, "a.go");
  beta = proofFindSymbol(parsed, "Beta", 0);
  ASSERT_NE(beta, nullptr);
  EXPECT_EQ(beta->line, 8);
  EXPECT_EQ((*lines)[static_cast<size_t>(beta->line - 1)], "func Beta() {}");
  // Compares pointers: the same stored record comes back.
  EXPECT_EQ(fresh.symbols("a.go"), parsed) << "parsed once";
}

TEST(ProofFind, ScoresQualifiedLeafAndDistance) {
  FileRecord rec;
  Symbol r20;
  r20.name = "Render";
  r20.line = 20;
  Symbol view;
  view.name = "View";
  view.line = 100;
  Symbol vr;
  vr.name = "Render";
  vr.qualified = "View.Render";
  vr.line = 150;
  // Copies vr, so its fields must be set before this.
  view.methods.push_back(vr);
  Symbol r210;
  r210.name = "Render";
  r210.line = 210;
  rec.Symbols = {r20, view, r210};

  EXPECT_EQ(proofAllSymbols(&rec).size(), 4u);
  EXPECT_EQ(proofAllSymbols(&rec)[2]->qualified, "View.Render") << "methods follow their owner";
  EXPECT_EQ(proofFindSymbol(&rec, "Render", 200)->line, 210);
  EXPECT_EQ(proofFindSymbol(&rec, "Render", 0)->line, 20) << "the first on a tie";
  EXPECT_EQ(proofFindSymbol(&rec, "View.Render", 205)->line, 150) << "qualified beats nearer";
  // No full name matches, so all three Renders carry the 2^30 and the distances 5, 125 and 185
  // decide.
  EXPECT_EQ(proofFindSymbol(&rec, "Other.Render", 25)->line, 20) << "leaf match";
  EXPECT_EQ(proofFindSymbol(&rec, "Missing", 1), nullptr);
  EXPECT_EQ(proofFindSymbol(&rec, "", 1), nullptr);
  EXPECT_EQ(proofFindSymbol(nullptr, "Render", 1), nullptr);
  EXPECT_TRUE(proofAllSymbols(nullptr).empty());
}

TEST(ProofRel, RelativePaths) {
  EXPECT_EQ(proofRel("/r/p", "/r/p/src/a.go"), "src/a.go");
  EXPECT_EQ(proofRel("/r/p", " /r/p/src\\a.go "), "src/a.go");
  // An absolute path outside the root comes back whole, so a caller can't take every result to be
  // relative.
  EXPECT_EQ(proofRel("/r/p", "/r/other/a.go"), "/r/other/a.go");
  EXPECT_EQ(proofRel("/r/p", "src\\a.go"), "src/a.go");
  EXPECT_EQ(proofRel("", "/x/a.go"), "/x/a.go");
  EXPECT_EQ(proofRel("/r/p", "  "), "");
}

TEST_F(Proof, WorktreeFirstThenTheMainTree) {
  writeFile(root + "/web/src/x.go", "package main_tree\n");
  writeFile(root + "/api/y.go", "package api\n");
  // The worktree lies under web, so it stands for that folder alone: its src/x.go answers for
  // web/src/x.go, while api/y.go still comes from the main tree.
  writeFile(root + "/web/.claude/worktrees/a/src/x.go", "package worktree\n");
  ProofSource ps = source();
  auto a = resolveWorktree(root, "a");
  ASSERT_TRUE(a.isOk());
  // Set before the first read, as a path already read would keep its main-tree lines.
  ps.wt = *a;
  const auto* x = ps.read("web/src/x.go");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ((*x)[0], "package worktree");
  const auto* y = ps.read("api/y.go");
  ASSERT_NE(y, nullptr);
  EXPECT_EQ((*y)[0], "package api");
  EXPECT_EQ(ps.read("web/src/missing.go"), nullptr) << "not looked for in the main tree";
}

}  // namespace
}  // namespace zv::index
