// Test helper of the index area: two cache forms of one record compared
// field by field, the records' own and their search entries' (texts,
// bounds, letters, pair bits, call hashes, tokens, owners), so that two ways
// of making a record's cache form are shown to make the same one.
//
// Thread-safety: test-only; call from the test's thread while both records
// live.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>

#include "index/record.h"

namespace zv::index::testing {

inline void expectSameCacheForm(const CachedRecord& a, const CachedRecord& b) {
  EXPECT_EQ(a.toFileRecord(), b.toFileRecord());
  EXPECT_EQ(a.searchView(), b.searchView());
  EXPECT_TRUE(std::ranges::equal(a.bounds, b.bounds));
  EXPECT_TRUE(std::ranges::equal(a.letters, b.letters));
  EXPECT_TRUE(std::ranges::equal(a.pairBits, b.pairBits));
  EXPECT_TRUE(std::ranges::equal(a.callHashes, b.callHashes));
  EXPECT_EQ(a.Imports.size(), b.Imports.size());
  EXPECT_EQ(a.topEntries, b.topEntries);
  EXPECT_EQ(a.entriesInPath, b.entriesInPath);
  ASSERT_EQ(a.entries.size(), b.entries.size());
  for (size_t k = 0; k < a.entries.size(); ++k) {
    const SymEntry& x = a.entries[k];
    const SymEntry& y = b.entries[k];
    EXPECT_EQ(x.name(), y.name());
    EXPECT_EQ(x.hay(), y.hay());
    EXPECT_EQ(x.fileBase(), y.fileBase());
    EXPECT_EQ(x.file().view(), y.file().view());
    EXPECT_EQ(x.namePrefix, y.namePrefix);
    EXPECT_EQ(x.nameHash(), y.nameHash());
    EXPECT_EQ(x.headCost(), y.headCost());
    EXPECT_EQ(x.symDepth(), y.symDepth());
    EXPECT_EQ(x.test, y.test);
    EXPECT_EQ(x.markup, y.markup);
    EXPECT_TRUE(std::ranges::equal(x.callHashes(), y.callHashes()));
    ASSERT_EQ(x.tokens().size(), y.tokens().size());
    for (size_t w = 0; w < x.tokens().size(); ++w)
      EXPECT_EQ(x.token(w), y.token(w));
    EXPECT_EQ(x.owner() != nullptr, y.owner() != nullptr);
    EXPECT_EQ(entrySymbol(x), entrySymbol(y));
  }
}

}  // namespace zv::index::testing
