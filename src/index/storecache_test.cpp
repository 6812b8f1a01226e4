// The index cache after a commit holds the records exactly as the files
// bucket reads them back, also when a reader gave text that is not valid
// UTF-8 (a Latin-1 heading, a value hint cut inside a character).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>
#include "base/hash.h"
#include "index/store.h"
#include "index/testing/env.h"
#include "kv/kv.h"
#include "parsers/enrich.h"
#include "parsers/parse.h"
#include "platform/testing/require.h"

namespace zv::index {
namespace {

TEST(StoreCache, CommittedRecordsEqualWhatTheStoreReadsBack) {
  testing::IndexEnv env;
  auto opened = openStore(env.root());
  ASSERT_TRUE(opened.isOk()) << opened.message();
  StorePtr store = *opened;
  // Load the cache first, so the commit below fills it from its records.
  ASSERT_TRUE(store->cachedFiles()->empty());

  Symbol heading;  // "# Café" written in Latin-1
  heading.name = "Caf\xe9";
  heading.kind = "heading";
  heading.line = 1;
  heading.tags = {"caf\xe9"};
  Symbol key;  // a JSON string value cut at 40 bytes inside "é" (C3 A9)
  key.name = "title";
  key.kind = "key";
  key.line = 2;
  key.valueHint = "\"" + std::string(38, 'a') + "\xc3" + "\xe2\x80\xa6";
  Symbol method;
  method.name = "m\xff";
  method.kind = "method";
  key.methods = {method};
  FileRecord md;
  md.Path = "docs/readme.md";
  md.Language = "markdown";
  md.Hash = "0123456789abcdef";
  md.Symbols = {heading, key};
  md.IndexedAt = fromUnixNano(1700000000123456789LL);
  std::vector<FileRecord> batch = {md};
  ASSERT_TRUE(store->replaceFiles(batch).isOk());

  auto cached = store->cachedFile("docs/readme.md");
  ASSERT_TRUE(cached);
  const FileRecord before = cached->toFileRecord();
  ASSERT_EQ(before.Symbols.size(), 2u);
  EXPECT_EQ(before.Symbols[0].name, "Caf\xef\xbf\xbd");
  EXPECT_EQ(before.Symbols[0].tags, std::vector<std::string>{"caf\xef\xbf\xbd"});
  EXPECT_EQ(before.Symbols[1].valueHint,
            "\"" + std::string(38, 'a') + "\xef\xbf\xbd" + "\xe2\x80\xa6");
  ASSERT_EQ(before.Symbols[1].methods.size(), 1u);
  EXPECT_EQ(before.Symbols[1].methods[0].name, "m\xef\xbf\xbd");
  EXPECT_EQ(store->symbolsNamed("Caf\xef\xbf\xbd").size(), 1u);

  ASSERT_TRUE(store->close().isOk());
  auto reopened = openStore(env.root());
  ASSERT_TRUE(reopened.isOk()) << reopened.message();
  store = *reopened;
  auto back = store->cachedFile("docs/readme.md");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->toFileRecord(), before);
  ASSERT_TRUE(store->close().isOk());
}

// Over real trees (this program's own sources, its dashboard, its docs and,
// when installed, a part of the Go standard library), every record parsed
// and enriched as the full run makes it comes back from the cache exactly as
// the files bucket holds it: right after the commit and after a reopen.
TEST(StoreCache, RealTreesComeBackFromTheCacheAsStored) {
  namespace fs = std::filesystem;
  std::vector<std::pair<std::string, std::string>> trees = {
      {std::string(ZV_SOURCE_DIR) + "/src/index", "index"},
      {std::string(ZV_SOURCE_DIR) + "/src/parsers", "parsers"},
      {std::string(ZV_SOURCE_DIR) + "/ui/src", "ui"},
      {std::string(ZV_SOURCE_DIR) + "/docs", "docs"},
  };
  const std::string go = "/usr/share/go-1.19/src/net/http";
  if (fs::is_directory(go)) {
    trees.push_back({go, "gohttp"});
  } else {
    ZV_SKIP_MISSING("the Go standard library sources")
        << go << " (scripts/setup installs golang-1.19-src)";
  }
  std::vector<FileRecord> recs;
  for (const auto& [dir, prefix] : trees) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec || !it->is_regular_file()) continue;
      const std::string abs = it->path().string();
      const std::string lang = parsers::detectLanguage(abs);
      if (lang == "unknown") continue;
      std::ifstream in(abs, std::ios::binary);
      std::string body((std::istreambuf_iterator<char>(in)), {});
      if (body.size() > (1u << 20)) continue;
      FileManifest m = parsers::parseFileSource(abs, lang, body);
      FileRecord r;
      r.Path = prefix + "/" + fs::relative(it->path(), dir, ec).generic_string();
      r.Language = m.language;
      r.Hash = hashString(body);
      for (auto& s : m.symbols)
        r.Symbols.push_back(parsers::enrichSymbol(std::move(s)));
      r.Imports = std::move(m.imports);
      r.IndexedAt = fromUnixNano(1700000000000000000LL + static_cast<int64_t>(recs.size()));
      r.ModTime = 1 + static_cast<int64_t>(recs.size());
      r.Size = static_cast<int64_t>(body.size());
      recs.push_back(std::move(r));
    }
  }
  ASSERT_GT(recs.size(), 100u);
  size_t symbols = 0;
  for (const auto& r : recs)
    symbols += r.Symbols.size();
  ASSERT_GT(symbols, 2000u);

  testing::IndexEnv env;
  auto opened = openStore(env.root());
  ASSERT_TRUE(opened.isOk()) << opened.message();
  StorePtr store = *opened;
  ASSERT_TRUE(store->cachedFiles()->empty());  // loaded: the commit fills it
  std::vector<FileRecord> batch = recs;
  ASSERT_TRUE(store->replaceFiles(batch).isOk());
  // What the bucket holds of each record, read back with the reference decoder.
  std::map<std::string, FileRecord> stored;
  ASSERT_TRUE(store
                  ->viewRaw([&](kv::Tx& tx) {
                    return dbEach(tx, kBucketFiles, [&](const std::string&, const std::string& v) {
                      auto r = fileRecordFromJsonTree(v);
                      if (r) stored.insert_or_assign(r->Path, *r);
                      return Status::ok();
                    });
                  })
                  .isOk());
  ASSERT_EQ(stored.size(), recs.size());
  auto compare = [&](const char* when) {
    auto list = store->cachedFiles();
    ASSERT_EQ(list->size(), stored.size()) << when;
    size_t i = 0;
    for (const auto& [path, want] : stored) {
      const CachedRecord& got = *(*list)[i++];
      ASSERT_EQ(got.Path, path) << when;
      EXPECT_EQ(got.toFileRecord(), want) << when << ": " << path;
    }
  };
  compare("after the commit");
  ASSERT_TRUE(store->close().isOk());
  auto reopened = openStore(env.root());
  ASSERT_TRUE(reopened.isOk()) << reopened.message();
  store = *reopened;
  compare("after a reopen");
  ASSERT_TRUE(store->close().isOk());
}

// The summaries of the stored records read straight from the bucket with the
// reference decoder, in path order (the last value of a path counts).
std::vector<RecordSummary> summariesFromBucket(Store& store) {
  std::map<std::string, RecordSummary> byPath;
  Status st = store.viewRaw([&](kv::Tx& tx) {
    return dbEach(tx, kBucketFiles, [&](const std::string&, const std::string& v) {
      auto r = fileRecordFromJsonTree(v);
      if (r) byPath.insert_or_assign(r->Path, summarize(*r));
      return Status::ok();
    });
  });
  EXPECT_TRUE(st.isOk()) << st.message();
  std::vector<RecordSummary> out;
  for (auto& [p, s] : byPath)
    out.push_back(std::move(s));
  return out;
}

FileRecord recordOf(const std::string& path, const std::vector<std::string>& kinds) {
  FileRecord r;
  r.Path = path;
  r.Language = "go";
  r.Hash = "h-" + path;
  r.ModTime = 1700000000000000000LL + static_cast<int64_t>(path.size());
  r.Size = static_cast<int64_t>(path.size());
  for (size_t i = 0; i < kinds.size(); ++i) {
    Symbol s;
    s.name = i == 0 ? "" : "S" + std::to_string(i);  // one unnamed symbol
    s.kind = kinds[i];
    s.line = static_cast<int>(i) + 1;
    r.Symbols.push_back(s);
  }
  return r;
}

// The summaries the store keeps between writes (read at open or by the first
// call) always equal a fresh read of the bucket, whatever writer ran last.
TEST(StoreCache, KeptSummariesFollowEveryWrite) {
  testing::IndexEnv env;
  const std::string longPath = std::string(600, 'd') + "/long.go";  // a hashed key
  {
    auto opened = openStore(env.root());
    ASSERT_TRUE(opened.isOk()) << opened.message();
    std::vector<FileRecord> batch = {recordOf("b.go", {"func", "type"}),
                                     recordOf("a.go", {"func", "func", "method"}),
                                     recordOf(longPath, {"var"}), recordOf("c.go", {})};
    ASSERT_TRUE((*opened)->replaceFiles(batch).isOk());
    ASSERT_TRUE((*opened)->close().isOk());
  }
  auto opened = openStore(env.root());  // summaries read by the check at open
  ASSERT_TRUE(opened.isOk()) << opened.message();
  StorePtr store = *opened;
  const std::vector<std::pair<std::string, std::function<Status()>>> steps = {
      {"opened", [] { return Status::ok(); }},
      {"replace",
       [&] {
         return store->replaceFiles({recordOf("a.go", {"type"}), recordOf("e.go", {"f"})});
       }},
      {"writes in a row, a path twice in one batch, names beyond ASCII",
       [&] {
         ZV_RETURN_IF_ERROR(
             store->replaceFiles({recordOf("f.go", {"func"}), recordOf("0.go", {"type", "var"}),
                                  recordOf("f.go", {"method", "method"})}));
         ZV_RETURN_IF_ERROR(store->replaceFiles(
             {recordOf("b.go", {"const"}),
              recordOf("\xC3\xA9t\xC3\xA9/\xE2\x82\xAC.go", {"func", "type"})}));
         return store->replaceFiles({recordOf("0.go", {}), recordOf("zz/last.go", {"var"})});
       }},
      {"a failed write",
       [&] {
         env.settings().failWriteAfter = 0;
         Status failed = store->replaceFiles({recordOf("never.go", {"func"})});
         return failed ? Status::error("the injected failure did not fail") : Status::ok();
       }},
      {"stamps",
       [&] {
         return store->setFileStamps({{"b.go", FileStamp{7, 8}}});
       }},
      {"clear stamps",
       [&] {
         return store->clearFileStamps({"e.go", "nothing.go"});
       }},
      {"delete one", [&] { return store->deleteFile("c.go"); }},
      {"delete many",
       [&] {
         return store->deleteFiles({longPath, "zz.go"}).second;
       }},
      {"meta", [&] { return store->setMeta("last_update", Json("x")); }},
      {"reset", [&] { return store->reset(); }},
      {"after reset", [&] { return store->replaceFiles({recordOf("n.go", {"func"})}); }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(step().isOk());
    EXPECT_FALSE(store->cacheLoaded());
    EXPECT_EQ(store->recordSummaries(), summariesFromBucket(*store));
    EXPECT_EQ(store->recordSummaries(), summariesFromBucket(*store));  // the kept list
    Result<Stats> st = store->getStats();
    ASSERT_TRUE(st.isOk());
    int64_t symbols = 0;
    for (const auto& r : summariesFromBucket(*store))
      symbols += r.SymbolCount;
    EXPECT_EQ(st->SymbolCount, symbols);
  }
  // A write the kept list takes in without a read since, as a full run's
  // writes are; once the cache is loaded it answers and still agrees, and
  // nothing of the kept list stays held, through later writes too.
  ASSERT_TRUE(store->replaceFiles({recordOf("p.go", {"func"}), recordOf("q.go", {"type"})}).isOk());
  EXPECT_EQ(store->summariesHeld(), summariesFromBucket(*store).size());
  ASSERT_TRUE(store->fcLoad().isOk());
  EXPECT_EQ(store->summariesHeld(), 0u);
  EXPECT_EQ(store->recordSummaries(), summariesFromBucket(*store));
  ASSERT_TRUE(store->replaceFiles({recordOf("r.go", {"var"})}).isOk());
  EXPECT_EQ(store->recordSummaries(), summariesFromBucket(*store));
  EXPECT_EQ(store->summariesHeld(), 0u);
  ASSERT_TRUE(store->close().isOk());
}

}  // namespace
}  // namespace zv::index
