// The packed texts, lists and member arrays of the cached symbols: a record
// keeps them in one block sized exactly for them, copies taken out of a
// record own their blocks and outlive it, and a block that runs out of room
// leaves the rest on the heap with the same values.
#include "index/packed.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "index/answer.h"
#include "index/record.h"
#include "parsers/identwords.h"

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

// A search entry keeps only places and lengths: its name, hay, file, owner,
// words and call hashes are read from its record, and a head line too long
// for the entry's count is counted again when read.
TEST(PackedRecord, SearchEntriesReadTheirTextsFromTheRecord) {
  FileRecord r = sampleRecord();
  Symbol wide = sym("Wide", 40);
  wide.file.clear();  // the record's path
  for (int i = 0; i < 40000; ++i)
    wide.params.push_back("p" + std::to_string(i) + " int");
  r.Symbols.push_back(wide);
  CachedRecordPtr c = makeCachedRecord(r);
  static_assert(sizeof(SymEntry) == 64);
  // Alpha, Wide, Widget, x (by key), then Widget's members depth first.
  ASSERT_EQ(c->topEntries, 4u);
  ASSERT_EQ(c->entries.size(), 7u);
  struct Want {
    std::string_view name;
    const CachedSymbol* sym;
    const CachedSymbol* owner;
  };
  const CachedSymbol& widget = c->Symbols[1];
  const Want want[] = {
      {"alpha", &c->Symbols[0], nullptr},
      {"wide", &c->Symbols[3], nullptr},
      {"widget", &widget, nullptr},
      {"x", &c->Symbols[2], nullptr},
      {"open", &widget.methods[0], &widget},
      {"inner", &widget.methods[0].methods[0], &widget.methods[0]},
      {"close", &widget.methods[1], &widget},
  };
  for (size_t k = 0; k < c->entries.size(); ++k) {
    const SymEntry& e = c->entries[k];
    const Want& w = want[k];
    const CachedSymbol& s = *w.sym;
    SCOPED_TRACE(std::string(w.name));
    EXPECT_EQ(e.index(), k);
    EXPECT_EQ(e.sym, w.sym);
    EXPECT_EQ(e.owner(), w.owner);
    EXPECT_EQ(e.member(), w.owner != nullptr);
    EXPECT_EQ(e.name(), w.name);
    EXPECT_EQ(e.file().view(), "pkg/a.go");
    EXPECT_EQ(e.fileBase(), "a.go");
    const std::string qual = toLower(w.owner ? memberName(*w.owner, s) : s.qualified.str());
    EXPECT_EQ(e.qual(), qual);
    std::string hay = toLower(s.doc.view()) + " " + toLower(s.domain.view()) + " " +
                      toLower(s.intent.view()) + " " + qual + " ";
    for (size_t i = 0; i < s.calls.size(); ++i)
      hay += (i ? " " : "") + toLower(s.calls[i].view());
    EXPECT_EQ(e.hay(), hay);
    EXPECT_EQ(e.callHashes().size(), s.calls.size());
    EXPECT_EQ(e.tokens().size(), parsers::tokenizeIdent(s.name.view()).size());
    const int64_t head =
        w.owner ? headTokens(s, memberName(*w.owner, s), "pkg/a.go") : headTokens(s);
    EXPECT_EQ(e.headCost(), head);
    EXPECT_EQ(e.headCostHere == SymEntry::kHeadCostElsewhere, head >= SymEntry::kHeadCostElsewhere);
  }
  EXPECT_GE(c->entries[1].headCost(), SymEntry::kHeadCostElsewhere);
  EXPECT_TRUE(c->entriesInPath);

  // A top-level symbol of another file keeps its own; the members keep the
  // record's path.
  FileRecord mixed = sampleRecord();
  mixed.Symbols[0].file = "pkg/gen/alpha.go";
  CachedRecordPtr m = makeCachedRecord(mixed);
  EXPECT_FALSE(m->entriesInPath);
  ASSERT_EQ(m->entries.size(), 6u);
  EXPECT_EQ(m->entries[0].file().view(), "pkg/gen/alpha.go");
  EXPECT_EQ(m->entries[0].fileBase(), "alpha.go");
  for (size_t k = 1; k < m->entries.size(); ++k)
    EXPECT_EQ(m->entries[k].file().view(), "pkg/a.go") << k;
}

}  // namespace
}  // namespace zv::index
