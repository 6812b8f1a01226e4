#include "index/indexer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/hash.h"
#include "base/settings.h"
#include "index/progress.h"
#include "index/seams.h"
#include "index/testing/env.h"
#include "parsers/golang.h"
#include "parsers/parse.h"
#include "projects/datadir.h"

namespace zv::index {
namespace {

using testing::IndexEnv;
using testing::indexLogMessages;
using testing::LogCapture;
using testing::writeFile;

std::string goFile(int i) {
  char buf[128];
  std::snprintf(buf, sizeof buf,
                "package p\n\n// F%02d does work.\nfunc F%02d() int { return %d }\n", i, i, i);
  return buf;
}

std::string name(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "f%02d.go", i);
  return buf;
}

std::vector<std::string> matching(const std::vector<std::string>& lines, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) out.push_back(l);
  return out;
}

// Reader hook: lets a test act while a given file is parsed.
std::function<void(std::string_view)>& onParse() {
  static std::function<void(std::string_view)> f;
  return f;
}
FileManifest hookedGo(std::string_view path, std::string_view lang, std::string_view content) {
  if (onParse()) onParse()(path);
  return parsers::parseSourceLang(path, "go-real", content);
}

class Indexer : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 1; i <= 25; ++i)
      writeFile(env.root() + "/" + name(i), goFile(i));
    writeFile(env.root() + "/logo.png", "png");
    writeFile(env.root() + "/node_modules/dep.js", "var a = 1;\n");
    writeFile(env.root() + "/Makefile", "all:\n");
    auto s = openStore(env.root());
    ASSERT_TRUE(s.isOk()) << s.message();
    store = *s;
    IndexHooks h;
    h.scheduleCodemapRetire = [this](const StorePtr&) { ++saves; };
    setIndexHooks(h);
  }
  void TearDown() override {
    onParse() = nullptr;
    if (store) (void)store->close();
  }
  Stats run(Status* st = nullptr) {
    Stats s;
    Status r = enrichAndSave(env.root(), store, &s);
    if (st) *st = r;
    EXPECT_TRUE(r.isOk() || st) << r.message();
    return s;
  }
  IndexEnv env;
  StorePtr store;
  std::atomic<int> saves{0};
};

TEST_F(Indexer, FullRunBatchesProgressAndResult) {
  env.settings().batchRecords = 10;
  env.settings().batchInterval = std::chrono::hours(1);
  LogCapture cap;
  Stats s = run();
  EXPECT_EQ(s.FileCount, 25);
  EXPECT_EQ(s.SymbolCount, 25);
  EXPECT_EQ(s.Languages, (std::map<std::string, int64_t>{{"go", 25}}));
  EXPECT_EQ(saves.load(), 3);  // 10, 10 and 5 records

  EXPECT_EQ(matching(cap.lines(), " files ("),
            (std::vector<std::string>{"[zorvane] 10/25 files (40%)  updated:9 skipped:0",
                                      "[zorvane] 20/25 files (80%)  updated:19 skipped:0",
                                      "[zorvane] 25/25 files (100%)  updated:24 skipped:0"}));
  EXPECT_TRUE(cap.contains("[zorvane] bootstrap starting\xE2\x80\xA6"));
  EXPECT_TRUE(cap.contains("[zorvane] scan completed in "));
  EXPECT_EQ(matching(cap.lines(), "[zorvane] done in ").size(), 1u);
  EXPECT_TRUE(cap.contains("updated:25 skipped:0 removed:0  total:25 files 25 symbols"));

  auto log = indexLogMessages(env.root());
  EXPECT_EQ(log.front(), "========== BOOTSTRAP START  root=" + env.root() + " ==========");
  EXPECT_EQ(matching(log, "SCAN done in ").size(), 1u);
  EXPECT_TRUE(matching(log, " \xE2\x80\x94 25 candidate files").size() == 1u);
  EXPECT_EQ(matching(log, "PARSE  ").size(), 25u);
  EXPECT_EQ(matching(log, "PARSE  f01.go  (").size(), 1u);
  EXPECT_EQ(matching(log, "INDEX  go         f01.go  symbols=1 imports=0").size(), 1u);
  EXPECT_EQ(matching(log, "SKIP   excluded dir  node_modules").size(), 1u);
  EXPECT_EQ(matching(log, "SKIP   unknown extension  Makefile").size(), 1u);
  EXPECT_EQ(matching(log, "========== BOOTSTRAP DONE in ").size(), 1u);

  auto [rec, found] = idxSnapshot(env.root());
  ASSERT_TRUE(found);
  EXPECT_FALSE(rec.Running);
  EXPECT_EQ(rec.Phase, "done");
  EXPECT_EQ(rec.Current, 25);
  EXPECT_EQ(rec.Updated, 24);
  EXPECT_TRUE(rec.HasResult);
  EXPECT_EQ(rec.Files, 25);
  EXPECT_EQ(rec.Message.rfind("Done \xE2\x80\x94 25 files, 25 symbols in ", 0), 0u) << rec.Message;
  EXPECT_NE(rec.Message.find("(skipped 0 unchanged)"), std::string::npos);
  EXPECT_EQ(store->getMeta("symbol_schema").value_or(""), "2");
  EXPECT_TRUE(store->getMeta("last_update").has_value());

  auto f = store->getFile("f07.go");
  ASSERT_TRUE(f.isOk());
  EXPECT_EQ(f->Hash, hashString(goFile(7)));
  EXPECT_EQ(f->Size, static_cast<int64_t>(goFile(7).size()));
  ASSERT_EQ(f->Symbols.size(), 1u);
  EXPECT_EQ(f->Symbols[0].file, "f07.go");
  EXPECT_FALSE(f->Symbols[0].domain.empty());  // enriched
}

// A batch is saved once it holds its limit of records or of symbols,
// whichever it reaches first; every record is stored either way. f03.go holds
// six functions, the other files one each (30 symbols in all).
TEST_F(Indexer, BatchesCloseAtTheirRecordOrSymbolLimit) {
  std::string six = "package p\n\n";
  for (int k = 0; k < 6; ++k)
    six += "func G" + std::to_string(k) + "() int { return " + std::to_string(k) + " }\n";
  writeFile(env.root() + "/" + name(3), six);
  struct Case {
    const char* what;
    size_t records, symbols;
    int saves;
  };
  const Case cases[] = {
      {"records reach their limit first", 10, 1000, 3},  // 10, 10 and 5 records
      {"neither limit is reached", 1000, 1000, 1},
      {"symbols reach their limit first", 1000, 10, 3},  // 10 symbols each
      // f01-f03 (8 symbols), then seven files at a time, then f25 alone.
      {"a file of many symbols closes its batch early", 1000, 7, 5},
      {"either limit, whichever comes first", 5, 7, 6},  // 3, 5, 5, 5, 5 and 2 records
  };
  std::vector<std::string> paths;
  for (int i = 1; i <= 25; ++i)
    paths.push_back(name(i));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Nothing stored: the run parses and saves every file again.
    ASSERT_TRUE(store->deleteFiles(paths).second.isOk());
    env.settings().batchRecords = c.records;
    env.settings().batchSymbols = c.symbols;
    env.settings().batchInterval = std::chrono::hours(1);
    saves = 0;
    Stats s = run();
    EXPECT_EQ(s.FileCount, 25);
    EXPECT_EQ(s.SymbolCount, 30);
    EXPECT_EQ(saves.load(), c.saves);
    auto f = store->getFile(name(3));
    ASSERT_TRUE(f.isOk());
    EXPECT_EQ(f->Symbols.size(), 6u);
  }
}

// A monorepo with its sources under packages/ (and a vendored copy, with
// installed dependencies below a package): the run's summary names the
// folders the default excludes left out, with their indexable files, in the
// progress message, the progress answer and the index log. Nothing is said
// about node_modules, and a tree without such folders gets no line.
TEST_F(Indexer, SummaryNamesTheSourceFoldersTheDefaultExcludesLeftOut) {
  writeFile(env.root() + "/packages/app/src/main.ts", "export function main() {}\n");
  writeFile(env.root() + "/packages/app/src/util.ts", "export const u = 1;\n");
  writeFile(env.root() + "/packages/app/README", "not code\n");
  writeFile(env.root() + "/packages/app/node_modules/dep/index.js", "module.exports = 1;\n");
  writeFile(env.root() + "/packages/lib/index.js", "export default 1;\n");
  writeFile(env.root() + "/tools/vendor/x.go", "package x\n");
  writeFile(env.root() + "/build/out.bin", "binary\n");
  run();
  const std::string line =
      "Left out by the default excludes: packages/ (3 files), vendor/ (1 file) \xE2\x80\x94 "
      "take a name out of \"exclude\" in .zorvane/settings.json to index them";
  auto [rec, found] = idxSnapshot(env.root());
  ASSERT_TRUE(found);
  EXPECT_EQ(rec.Message.substr(rec.Message.find('\n') + 1), line) << rec.Message;
  EXPECT_EQ(rec.progressJSON().value("left_out", ""), line);
  EXPECT_EQ(matching(indexLogMessages(env.root()), "NOTE   " + line).size(), 1u);

  // Two folders of one name are counted together; a name taken out of the
  // list is indexed and no longer named.
  writeFile(env.root() + "/more/packages/p.py", "def p():\n    return 1\n");
  Settings s = defaultSettings();
  s.Exclude.erase(std::find(s.Exclude.begin(), s.Exclude.end(), "vendor"));
  ASSERT_TRUE(saveConfig(env.root(), s).isOk());
  run();
  rec = idxSnapshot(env.root()).first;
  EXPECT_EQ(rec.LeftOut,
            "Left out by the default excludes: packages/ (2 folders, 4 files) \xE2\x80\x94 "
            "take a name out of \"exclude\" in .zorvane/settings.json to index them");
  EXPECT_TRUE(store->getFile("tools/vendor/x.go").isOk());

  std::filesystem::remove_all(env.root() + "/packages");
  std::filesystem::remove_all(env.root() + "/more");
  run();
  rec = idxSnapshot(env.root()).first;
  EXPECT_EQ(rec.LeftOut, "");
  EXPECT_EQ(rec.Message.find('\n'), std::string::npos) << rec.Message;
  EXPECT_FALSE(rec.progressJSON().contains("left_out"));
}

TEST_F(Indexer, UnchangedFilesAreSkippedByStampThenByHash) {
  run();
  saves = 0;
  LogCapture cap;
  Stats s = run();
  EXPECT_EQ(s.FileCount, 25);
  EXPECT_EQ(saves.load(), 0);
  EXPECT_TRUE(cap.contains("updated:0 skipped:25 removed:0"));

  // Same content, new modification time: read and hashed once, then its stamp is kept.
  std::string p = env.root() + "/" + name(3);
  struct timespec ts[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  run();
  EXPECT_EQ(matching(indexLogMessages(env.root()), "SKIP   unchanged   f03.go").size(), 1u);
  EXPECT_EQ(store->getFile("f03.go")->ModTime, 1000LL * 1000000000LL);
  run();
  EXPECT_EQ(matching(indexLogMessages(env.root()), "SKIP   unchanged   f03.go").size(), 1u);
  EXPECT_EQ(saves.load(), 0);
}

TEST_F(Indexer, RemovesRecordsOfVanishedAndExcludedFiles) {
  run();
  std::filesystem::remove(env.root() + "/" + name(4));
  std::filesystem::remove(env.root() + "/" + name(5));
  Stats s = run();
  EXPECT_EQ(s.FileCount, 23);
  auto log = indexLogMessages(env.root());
  EXPECT_EQ(matching(log, "REMOVE no longer on disk or excluded  ").size(), 2u);
  EXPECT_EQ(matching(log, "REMOVE no longer on disk or excluded  f04.go").size(), 1u);
  EXPECT_FALSE(store->getFile("f04.go").isOk());

  // No candidates at all: every record goes.
  writeFile(env.root() + "/.zorvane/settings.json",
            R"({"include":["*"],"exclude":["*.go","node_modules"]})");
  s = run();
  EXPECT_EQ(s.FileCount, 0);
  EXPECT_EQ(idxSnapshot(env.root()).first.Phase, "done");
}

TEST_F(Indexer, StopBeforeParsing) {
  std::vector<FileRecord> old = {FileRecord{"old.go", "go", "h", {}, nowTime(), 1, 1, {}}};
  ASSERT_TRUE(store->replaceFiles(old).isOk());
  auto [claim, ok] = idxClaim(env.root());
  ASSERT_TRUE(ok);
  ASSERT_TRUE(idxControl(env.root(), "stop"));
  Stats s = run();
  EXPECT_EQ(s.FileCount, 1);  // nothing parsed, nothing removed
  IdxRun r = idxSnapshot(env.root()).first;
  EXPECT_EQ(r.Phase, "stopped");
  EXPECT_EQ(r.Message, "Stopped before parsing");
  EXPECT_EQ(matching(indexLogMessages(env.root()),
                     "========== BOOTSTRAP STOPPED by the user after the scan ==========")
                .size(),
            1u);
}

TEST_F(Indexer, PauseSavesThePendingBatchThenResumes) {
  // The control comes from inside a parse, which only the one-worker loop
  // ties to the file the loop is at (the many-worker run: fullrun_test).
  env.settings().workers = 1;
  env.settings().batchRecords = 1000;
  env.settings().batchInterval = std::chrono::hours(1);
  parsers::ScopedReaderOverride keep("go-real", parsers::readerFor("go"));
  parsers::ScopedReaderOverride hook("go", hookedGo);
  std::atomic<int> recordsWhilePaused{-1};
  std::thread controller;
  onParse() = [&](std::string_view path) {
    if (path.find(name(5)) == std::string_view::npos) return;
    ASSERT_TRUE(idxControl(env.root(), "pause"));
    controller = std::thread([&] {
      ASSERT_TRUE(testing::waitFor([&] { return idxSnapshot(env.root()).first.Paused; },
                                   std::chrono::seconds(5)));
      // The pending batch is saved once (by the on-pause operation, which
      // runs right after the mark), then nothing more while paused.
      testing::waitFor([&] { return store->cachedFiles()->size() >= 5; }, std::chrono::seconds(5));
      // Deliberate window: a paused run that wrongly went on saving would
      // write more records within it (nothing is awaited here).
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      recordsWhilePaused = static_cast<int>(store->cachedFiles()->size());
      idxControl(env.root(), "resume");
    });
  };
  Stats s = run();
  controller.join();
  EXPECT_EQ(recordsWhilePaused.load(), 5);  // flushed once before waiting
  EXPECT_EQ(s.FileCount, 25);
  EXPECT_EQ(saves.load(), 2);
}

TEST_F(Indexer, StopDuringParsingKeepsWhatWasSaved) {
  // The control comes from inside a parse, which only the one-worker loop
  // ties to the file the loop is at (the many-worker run: fullrun_test).
  env.settings().workers = 1;
  parsers::ScopedReaderOverride keep("go-real", parsers::readerFor("go"));
  parsers::ScopedReaderOverride hook("go", hookedGo);
  std::vector<FileRecord> old = {FileRecord{"old.go", "go", "h", {}, nowTime(), 1, 1, {}}};
  ASSERT_TRUE(store->replaceFiles(old).isOk());
  onParse() = [&](std::string_view path) {
    if (path.find(name(5)) != std::string_view::npos) idxControl(env.root(), "stop");
  };
  Stats s = run();
  EXPECT_EQ(s.FileCount, 6);  // five parsed, old.go kept
  IdxRun r = idxSnapshot(env.root()).first;
  EXPECT_EQ(r.Phase, "stopped");
  EXPECT_EQ(r.Message, "Stopped \xE2\x80\x94 6 files indexed so far");
  EXPECT_EQ(matching(indexLogMessages(env.root()), "STOP   by the user at 5/25 files").size(), 1u);
}

TEST_F(Indexer, UnreachableRootNeverWipesTheIndex) {
  run();
  std::string moved = env.root() + ".moved";
  ASSERT_EQ(::rename(env.root().c_str(), moved.c_str()), 0);
  Status st;
  Stats s = run(&st);
  EXPECT_FALSE(st.isOk());
  EXPECT_EQ(s.FileCount, 25);
  EXPECT_EQ(store->cachedFiles()->size(), 25u);
  EXPECT_EQ(idxSnapshot(env.root()).first.Phase, "failed");
  EXPECT_FALSE(std::filesystem::exists(env.root()));  // nothing created in its place
  ASSERT_EQ(::rename(moved.c_str(), env.root().c_str()), 0);
}

TEST_F(Indexer, SpecialAndLargeFiles) {
  // A FIFO is never opened for reading (it would block the run).
  std::string fifo = env.root() + "/pipe.go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(readIndexFile(env.root(), "pipe.go", fifo).isOk());
  EXPECT_FALSE(readFileContent(fifo).isOk());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));

  // A file above the parse limit is hashed while streaming and gets no symbols.
  std::string big = "package big\n" + std::string(parsers::kMaxParseBytes + 10, '/') + "\n";
  writeFile(env.root() + "/big.go", big);
  Stats s = run();
  EXPECT_EQ(s.FileCount, 26);
  auto rec = store->getFile("big.go");
  ASSERT_TRUE(rec.isOk());
  EXPECT_EQ(rec->Hash, hashString(big));
  EXPECT_TRUE(rec->Symbols.empty());
  auto c = readIndexFile(env.root(), "big.go", env.root() + "/big.go");
  ASSERT_TRUE(c.isOk());
  EXPECT_FALSE(c->complete);
  EXPECT_TRUE(c->data.empty());
}

// Content and hash of files around the sizes where reading changes its way:
// empty, one buffer, exactly the parse limit, one byte above, far above.
TEST_F(Indexer, ReadContentAtEverySize) {
  const size_t limit = parsers::kMaxParseBytes;
  for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{65537}, limit - 1,
                      limit, limit + 1, 3 * limit}) {
    std::string text(size, 'x');
    for (size_t i = 0; i < size; i += 997)
      text[i] = static_cast<char>('a' + i % 26);
    std::string path = env.root() + "/sized.txt";
    writeFile(path, text);
    auto c = readFileContent(path);
    ASSERT_TRUE(c.isOk()) << size;
    EXPECT_EQ(c->hash, hashString(text)) << size;
    EXPECT_EQ(c->complete, size <= limit) << size;
    EXPECT_EQ(c->data, size <= limit ? text : std::string()) << size;
  }
}

// A write that fails (a full disk) fails the run with the store's message:
// the run never ends "done", and what was stored stays.
TEST_F(Indexer, FailedWriteFailsTheRun) {
  ASSERT_TRUE(enrichAndSave(env.root(), store).isOk());
  const size_t before = store->cachedFiles()->size();
  ASSERT_EQ(before, 25u);
  for (int i = 1; i <= 25; ++i)
    writeFile(env.root() + "/" + name(i), goFile(i) + "// changed\n");
  env.settings().failWriteAfter = 0;
  Status st = enrichAndSave(env.root(), store);
  ASSERT_FALSE(st.isOk());
  EXPECT_EQ(st.message(), "injected write failure");
  auto [run, ok] = idxSnapshot(env.root());
  ASSERT_TRUE(ok);
  EXPECT_EQ(run.Phase, "failed");
  EXPECT_EQ(run.Message, "Failed: injected write failure");
  EXPECT_EQ(store->cachedFiles()->size(), before);
  EXPECT_EQ(
      matching(indexLogMessages(env.root()), "BOOTSTRAP FAILED: injected write failure").size(),
      1u);
  // Once writes work again the next run completes.
  ASSERT_TRUE(enrichAndSave(env.root(), store).isOk());
  EXPECT_EQ(idxSnapshot(env.root()).first.Phase, "done");
}

// A save that fails in the middle of a run, with several workers and the
// batches saved beside the loop: the batches saved before it stay, none
// after it is written, and the failure is logged once with its batch.
TEST_F(Indexer, FailedSaveInTheMiddleKeepsTheBatchesBefore) {
  env.settings().workers = 4;
  env.settings().batchRecords = 5;
  env.settings().batchInterval = std::chrono::hours(1);
  ASSERT_TRUE(enrichAndSave(env.root(), store).isOk());
  for (int i = 1; i <= 25; ++i)
    writeFile(env.root() + "/" + name(i), goFile(i) + "// changed\n");
  env.settings().failWriteAfter = 2;  // the third batch fails
  Status st = enrichAndSave(env.root(), store);
  ASSERT_FALSE(st.isOk());
  EXPECT_EQ(st.message(), "injected write failure");
  EXPECT_EQ(idxSnapshot(env.root()).first.Phase, "failed");
  for (int i = 1; i <= 25; ++i) {
    auto f = store->getFile(name(i));
    ASSERT_TRUE(f.isOk()) << name(i);
    EXPECT_EQ(f->Hash, hashString(i <= 10 ? goFile(i) + "// changed\n" : goFile(i))) << name(i);
  }
  EXPECT_EQ(matching(indexLogMessages(env.root()), "ERROR ReplaceFiles"),
            (std::vector<std::string>{"ERROR ReplaceFiles (5 files from " + name(11) +
                                      "): injected write failure"}));
}

}  // namespace
}  // namespace zv::index
