// The intern pools: one per store, shared by the store's cached records and
// freed with the last of them; handles of two pools stay comparable by text.
#include "index/intern.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "index/store.h"
#include "index/testing/env.h"

namespace zv::index {
namespace {

TEST(InternPool, OneCopyPerTextAndLookupsNeverAdd) {
  const size_t before = internPoolBytesLive();
  {
    InternPool pool;
    IStr a = pool.intern("parseConfig");
    IStr b = pool.intern(std::string("parse") + "Config");
    EXPECT_EQ(a.data(), b.data());
    EXPECT_EQ(pool.intern("").data(), IStr().data());
    EXPECT_FALSE(pool.find("neverInterned"));
    EXPECT_EQ(pool.size(), 1u);
    ASSERT_TRUE(pool.find("parseConfig"));
    EXPECT_EQ(pool.find("parseConfig")->data(), a.data());
    EXPECT_GT(pool.bytes(), 0u);
    EXPECT_EQ(internPoolBytesLive(), before + pool.bytes());

    // The same text in another pool: another copy, still equal as text.
    InternPool other;
    IStr c = other.intern("parseConfig");
    EXPECT_NE(c.data(), a.data());
    EXPECT_TRUE(c == a);
    EXPECT_FALSE(c == other.intern("parseconfig"));
  }
  EXPECT_EQ(internPoolBytesLive(), before);
}

// Handles are numbers of one table the pools share, in chunks: texts of many
// chunks interned from several threads at once read back as themselves, and
// the slots of a freed pool are handed out again (a process opening and
// closing stores does not grow the table).
TEST(InternPool, HandlesReadTheirTextsAcrossChunksThreadsAndFreedPools) {
  constexpr size_t kTexts = 40000;  // more than two chunks
  constexpr size_t kThreads = 8;
  auto textOf = [](size_t i) {
    return i % 3 == 0
               ? "a text long enough to leave the handle's inline buffer " + std::to_string(i)
               : "t" + std::to_string(i);
  };
  std::set<uint32_t> firstSlots;
  {
    InternPool pool;
    // Each text is interned by two threads; both get the same handle. Every
    // thread also interns a few texts all of them share between its own,
    // found while the others add theirs, and each gets their first handles.
    const std::vector<std::string> shared = {"function", "method", "go", textOf(0)};
    std::vector<std::vector<IStr>> got(kThreads, std::vector<IStr>(kTexts));
    std::vector<std::vector<IStr>> gotShared(kThreads);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (size_t i = t % (kThreads / 2); i < kTexts; i += kThreads / 2) {
          got[t][i] = pool.intern(textOf(i));
          if (i % 7 == 0)
            for (const std::string& s : shared)
              gotShared[t].push_back(pool.intern(s));
        }
      });
    for (auto& th : threads)
      th.join();
    for (size_t t = 0; t < kThreads; ++t) {
      ASSERT_FALSE(gotShared[t].empty());
      for (size_t k = 0; k < gotShared[t].size(); ++k)
        ASSERT_EQ(gotShared[t][k].data(), pool.find(shared[k % shared.size()])->data()) << t;
    }
    std::vector<IStr> handles(kTexts);
    for (size_t i = 0; i < kTexts; ++i) {
      const size_t t = i % (kThreads / 2);
      ASSERT_EQ(got[t][i].data(), got[t + kThreads / 2][i].data()) << i;
      handles[i] = got[t][i];
    }
    EXPECT_EQ(pool.size(), kTexts + shared.size() - 1);  // textOf(0) is one of them
    for (size_t i = 0; i < kTexts; ++i) {
      ASSERT_EQ(handles[i].view(), textOf(i)) << i;
      ASSERT_FALSE(handles[i].empty());
      ASSERT_EQ(pool.find(textOf(i))->data(), handles[i].data()) << i;
      ASSERT_TRUE(pool.intern(textOf(i)) == handles[i]);
      firstSlots.insert(handles[i].number());
    }
    EXPECT_TRUE(handles[1] < handles[2]);  // "t1" < "t2": handles order by text
    EXPECT_TRUE(IStr().empty());
    EXPECT_EQ(IStr().view(), "");
  }
  // A pool made after the first is freed takes its slots again.
  InternPool next;
  size_t reused = 0;
  for (size_t i = 0; i < kTexts; ++i) {
    IStr h = next.intern("n" + std::to_string(i));
    ASSERT_EQ(h.view(), "n" + std::to_string(i));
    reused += firstSlots.count(h.number());
  }
  EXPECT_GT(reused, kTexts / 2);
}

// A pool's texts live in its own pages, not in the slots: a pool that lives
// on reads its texts back unchanged while the slots of a freed pool are taken
// by another one and filled with other texts, of every length (inline-short,
// page-filling, longer than a chunk's share), and each pooled text is NUL-ended.
TEST(InternPool, TextsReadBackAfterFreedSlotsAreReusedByAnotherPool) {
  auto textOf = [](char tag, size_t i) {
    switch (i % 4) {
      case 0:
        return std::string(1, tag) + std::to_string(i);
      case 1:
        return std::string(40, tag) + std::to_string(i);
      case 2:
        return std::string(5000, tag) + std::to_string(i);
      default:
        return i % 400 == 3 ? std::string(300000, tag) + std::to_string(i)
                            : std::string(17, tag) + std::to_string(i);
    }
  };
  constexpr size_t kTexts = 3000;  // several mapped chunks each
  InternPool kept;
  std::vector<IStr> keptHandles;
  for (size_t i = 0; i < kTexts; ++i)
    keptHandles.push_back(kept.intern(textOf('k', i)));
  std::set<uint32_t> freedSlots;
  {
    InternPool gone;
    for (size_t i = 0; i < kTexts; ++i)
      freedSlots.insert(gone.intern(textOf('g', i)).number());
  }
  InternPool next;
  std::vector<IStr> nextHandles;
  size_t reused = 0;
  for (size_t i = 0; i < kTexts; ++i) {
    nextHandles.push_back(next.intern(textOf('n', i)));
    reused += freedSlots.count(nextHandles.back().number());
  }
  EXPECT_GT(reused, kTexts / 2);
  for (size_t i = 0; i < kTexts; ++i) {
    const std::string k = textOf('k', i), n = textOf('n', i);
    ASSERT_EQ(keptHandles[i].view(), k) << i;
    ASSERT_EQ(nextHandles[i].view(), n) << i;
    ASSERT_EQ(std::string(keptHandles[i].c_str()), k) << i;
    ASSERT_EQ(kept.find(k)->number(), keptHandles[i].number()) << i;
    ASSERT_FALSE(kept.find(n)) << i;
    ASSERT_EQ(next.intern(n).data(), nextHandles[i].data()) << i;
  }
  EXPECT_EQ(kept.size(), kTexts);
  EXPECT_EQ(next.size(), kTexts);
}

FileRecord recordWith(const std::string& path, const std::string& name) {
  Symbol s;
  s.name = name;
  s.kind = "function";
  s.line = 3;
  s.calls = {"sharedCall"};
  FileRecord r;
  r.Path = path;
  r.Language = "go";
  r.Hash = "00ff";
  r.Symbols = {s};
  return r;
}

StorePtr openWith(const std::string& root, const std::vector<FileRecord>& recs) {
  auto opened = openStore(root);
  EXPECT_TRUE(opened.isOk()) << opened.message();
  if (!opened) return nullptr;
  StorePtr st = *opened;
  EXPECT_TRUE(st->fcLoad().isOk());
  std::vector<FileRecord> batch = recs;
  EXPECT_TRUE(st->replaceFiles(batch).isOk());
  return st;
}

TEST(InternPool, EachStoreHasItsOwnPoolFreedWithIt) {
  testing::IndexEnv env;
  const size_t before = internPoolBytesLive();
  StorePtr a = openWith(env.root(), {recordWith("a.go", "onlyInA"), recordWith("s.go", "same")});
  StorePtr b = openWith(env.makeDir("other"), {recordWith("s.go", "same")});
  ASSERT_TRUE(a && b);
  const size_t bBytes = b->internPool().bytes();
  EXPECT_GT(a->internPool().bytes(), bBytes);  // "onlyInA" and "a.go" besides
  EXPECT_EQ(internPoolBytesLive(), before + a->internPool().bytes() + bBytes);

  // The same text in both stores is held once by each.
  auto inA = a->cachedFile("s.go");
  auto inB = b->cachedFile("s.go");
  ASSERT_TRUE(inA && inB);
  EXPECT_NE(inA->Symbols[0].name.data(), inB->Symbols[0].name.data());
  EXPECT_EQ(inA->Symbols[0].name.data(), a->internedText("same")->data());
  EXPECT_EQ(inB->Symbols[0].calls[0].data(), b->internedText("sharedCall")->data());
  EXPECT_FALSE(b->internedText("onlyInA"));
  EXPECT_EQ(a->symbolsNamed("same"), b->symbolsNamed("same"));

  // Records handed out keep the pool alive after their store is let go; the
  // last of them frees it.
  RecordListPtr held = a->cachedFiles();
  inA.reset();
  ASSERT_TRUE(a->close().isOk());
  a.reset();
  ASSERT_EQ(held->size(), 2u);
  EXPECT_EQ((*held)[0]->Symbols[0].name, "onlyInA");
  EXPECT_GT(internPoolBytesLive(), before + bBytes);
  held.reset();
  EXPECT_EQ(internPoolBytesLive(), before + bBytes);

  // Reopened, the store reads its records into a fresh pool.
  {
    auto again = openStore(env.root());
    ASSERT_TRUE(again.isOk()) << again.message();
    a = *again;
  }
  ASSERT_TRUE(a->fcLoad().isOk());
  auto back = a->cachedFile("a.go");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Symbols[0].name.data(), a->internedText("onlyInA")->data());
  EXPECT_EQ(back->toFileRecord().Symbols[0].calls, std::vector<std::string>{"sharedCall"});

  inB.reset();
  back.reset();
  ASSERT_TRUE(a->close().isOk());
  ASSERT_TRUE(b->close().isOk());
  a.reset();
  b.reset();
  EXPECT_EQ(internPoolBytesLive(), before);
}

}  // namespace
}  // namespace zv::index
