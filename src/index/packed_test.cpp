// The packed texts, lists and member arrays of the cached symbols: a record
// keeps them in one block sized exactly for them, copies taken out of a
// record own their blocks and outlive it, and a block that runs out of room
// leaves the rest on the heap with the same values.
#include "index/packed.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "index/record.h"

namespace zv::index {
namespace {

Symbol sym(const std::string& name, int line) {
  Symbol s;
  s.name = name;
  s.kind = "function";
  s.line = line;
  s.endLine = line + 3;
  s.doc = "Doc of " + name + " that runs past the short-string size";
  s.hash = "0123456789abcdef";
  s.qualified = "pkg." + name;
  s.calls = {"fmt.Println", "strings.Split", name + "Helper"};
  s.params = {"a int", "b string"};
  s.tags = {"io"};
  s.file = "pkg/a.go";
  return s;
}

FileRecord sampleRecord() {
  FileRecord r;
  r.Path = "pkg/a.go";
  r.Language = "go";
  r.Hash = "feedface";
  r.Symbols.push_back(sym("Alpha", 1));
  Symbol owner = sym("Widget", 10);
  owner.kind = "class";
  owner.methods.push_back(sym("Open", 11));
  owner.methods.push_back(sym("Close", 15));
  owner.methods[0].methods.push_back(sym("inner", 12));  // a member's own member
  owner.methods[1].doc.clear();                          // an empty text takes nothing
  owner.methods[1].calls.clear();
  r.Symbols.push_back(owner);
  Symbol bare;
  bare.name = "x";
  bare.kind = "variable";
  bare.file = "pkg/a.go";
  r.Symbols.push_back(bare);
  r.Imports = {"fmt", "strings"};
  return r;
}

void expectAllInArena(const CachedSymbol& s) {
  for (const PackedText* t : {&s.doc, &s.valueHint, &s.hash, &s.intent, &s.qualified})
    EXPECT_TRUE(t->empty() || t->inArena()) << s.name.view();
  for (const PackedList<IStr>* l : {&s.params, &s.calls, &s.assigns, &s.tags})
    EXPECT_TRUE(l->empty() || l->inArena()) << s.name.view();
  EXPECT_TRUE(s.methods.empty() || s.methods.inArena()) << s.name.view();
  for (const auto& m : s.methods)
    expectAllInArena(m);
}

TEST(PackedRecord, OneExactBlockPerRecordAndTheSameRecordBack) {
  const FileRecord r = sampleRecord();
  CachedRecordPtr c = makeCachedRecord(r);
  ASSERT_GT(c->packed.capacity(), 0u);
  EXPECT_EQ(c->packed.used(), c->packed.capacity());  // sized exactly, nothing on the heap
  for (const auto& s : c->Symbols)
    expectAllInArena(s);
  ASSERT_EQ(c->Symbols[1].methods.size(), 2u);
  EXPECT_EQ(c->Symbols[1].methods[0].methods.front().name.view(), "inner");
  EXPECT_TRUE(c->Symbols[1].methods[1].doc.empty());
  FileRecord back = c->toFileRecord();
  EXPECT_EQ(encodeFileRecord(back), encodeFileRecord(r));
}

TEST(PackedRecord, CopiesOwnTheirBlocksAndOutliveTheRecord) {
  // The interned texts live in the pool, which the copies need beside them.
  auto pool = std::make_shared<InternPool>();
  CachedSymbol copy;
  std::vector<CachedSymbol> moved;
  {
    CachedRecordPtr c = makeCachedRecord(sampleRecord(), pool);
    copy = c->Symbols[1];
    EXPECT_FALSE(copy.doc.inArena());
    EXPECT_FALSE(copy.methods.inArena());
    EXPECT_FALSE(copy.methods[0].calls.inArena());
    CachedSymbol again(copy);  // a copy of a copy, then moved into a list
    moved.push_back(std::move(again));
  }
  // The record and its block are gone; the copies read as before.
  ASSERT_EQ(pool.use_count(), 1);
  for (const CachedSymbol* s : {&copy, &moved.front()}) {
    EXPECT_EQ(s->doc.view(), "Doc of Widget that runs past the short-string size");
    ASSERT_EQ(s->methods.size(), 2u);
    EXPECT_EQ(s->methods[0].qualified.view(), "pkg.Open");
    ASSERT_EQ(s->methods[0].calls.size(), 3u);
    EXPECT_EQ(s->methods[0].calls[2].view(), "OpenHelper");
    EXPECT_EQ(s->methods[0].methods[0].hash.view(), "0123456789abcdef");
    EXPECT_EQ(s->toSymbol(), sampleRecord().Symbols[1]);
  }
}

TEST(PackedRecord, ABlockWithoutRoomLeavesTheRestOnTheHeap) {
  const Symbol s = sampleRecord().Symbols[1];
  InternPool pool;
  for (size_t room : {size_t{0}, size_t{24}, CachedSymbol::arenaBytes(s) / 2}) {
    PackArena arena(room);
    CachedSymbol c = CachedSymbol::from(s, pool, arena);
    EXPECT_LE(arena.used(), arena.capacity());
    EXPECT_EQ(c.toSymbol(), s) << room;
  }
  PackArena exact(CachedSymbol::arenaBytes(s));
  CachedSymbol c = CachedSymbol::from(s, pool, exact);
  EXPECT_EQ(exact.used(), exact.capacity());
  EXPECT_EQ(c.toSymbol(), s);
  EXPECT_EQ(CachedSymbol::from(s, pool).toSymbol(), s);
}

}  // namespace
}  // namespace zv::index
