// The index cache after a commit holds the records exactly as the files
// bucket reads them back, also when a reader gave text that is not valid
// UTF-8 (a Latin-1 heading, a value hint cut inside a character).
#include <gtest/gtest.h>

#include "index/store.h"
#include "index/testing/env.h"

namespace zv::index {
namespace {

TEST(StoreCache, CommittedRecordsEqualWhatTheStoreReadsBack) {
  testing::IndexEnv env;
  auto opened = openStore(env.root());
  ASSERT_TRUE(opened.isOk()) << opened.message();
  StorePtr store = *opened;
  // Load the cache first, so the commit below fills it from its records.
  ASSERT_TRUE(store->cachedFiles()->empty());

  zv::Symbol heading;  // "# Café" written in Latin-1
  heading.Symbol = "Caf\xe9";
  heading.Kind = "heading";
  heading.Line = 1;
  heading.Tags = {"caf\xe9"};
  zv::Symbol key;  // a JSON string value cut at 40 bytes inside "é" (C3 A9)
  key.Symbol = "title";
  key.Kind = "key";
  key.Line = 2;
  key.ValueHint = "\"" + std::string(38, 'a') + "\xc3" + "\xe2\x80\xa6";
  zv::Symbol method;
  method.Symbol = "m\xff";
  method.Kind = "method";
  key.Methods = {method};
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
  EXPECT_EQ(before.Symbols[0].Symbol, "Caf\xef\xbf\xbd");
  EXPECT_EQ(before.Symbols[0].Tags, std::vector<std::string>{"caf\xef\xbf\xbd"});
  EXPECT_EQ(before.Symbols[1].ValueHint,
            "\"" + std::string(38, 'a') + "\xef\xbf\xbd" + "\xe2\x80\xa6");
  ASSERT_EQ(before.Symbols[1].Methods.size(), 1u);
  EXPECT_EQ(before.Symbols[1].Methods[0].Symbol, "m\xef\xbf\xbd");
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

}  // namespace
}  // namespace zv::index
