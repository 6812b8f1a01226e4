// The packed texts, lists and member arrays of the cached symbols: a record
// keeps its symbols and all of theirs in one block sized exactly for them,
// empty fields take nothing, and a block without room or out of a handle's
// reach is refused rather than pointed at.
#include "index/packed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/text.h"
#include "index/answer.h"
#include "index/cacheregion.h"
#include "index/record.h"
#include "index/testing/cacheform.h"
#include "parsers/enrich.h"
#include "parsers/identwords.h"

namespace zv::index {
namespace {

Symbol packedSym(const std::string& name, int line) {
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
  r.Symbols.push_back(packedSym("Alpha", 1));
  Symbol owner = packedSym("Widget", 10);
  owner.kind = "class";
  owner.methods.push_back(packedSym("Open", 11));
  owner.methods.push_back(packedSym("Close", 15));
  owner.methods[0].methods.push_back(packedSym("inner", 12));  // a member's own member
  owner.methods[1].doc.clear();                                // an empty text takes nothing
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

void expectAllInArena(const CachedSymbol& s, const PackArena& arena) {
  EXPECT_TRUE(arena.holds(&s)) << s.name.view();
  const SymbolExtras& x = s.more();
  EXPECT_TRUE(s.extras.empty() || arena.holds(&x)) << s.name.view();
  for (const ArenaText* t : {&s.doc, &x.valueHint, &x.intentText, &s.qualified})
    EXPECT_TRUE(t->empty() || arena.holds(t->data())) << s.name.view();
  for (const ArenaList<IStr>* l : {&s.params, &s.calls, &x.assigns, &x.tags})
    EXPECT_TRUE(l->empty() || arena.holds(l->data())) << s.name.view();
  EXPECT_TRUE(s.methods.empty() || arena.holds(s.methods.data())) << s.name.view();
  for (const auto& m : s.methods)
    expectAllInArena(m, arena);
}

// Pushes s with one member of the same fields, as readers give a type and
// its method (members keep no file of their own).
void pushWithMember(FileRecord& r, Symbol s) {
  Symbol member = s;
  member.file.clear();
  s.methods = {member};
  r.Symbols.push_back(std::move(s));
}

TEST(PackedRecord, OneExactBlockPerRecordAndTheSameRecordBack) {
  const FileRecord r = sampleRecord();
  CachedRecordPtr c = makeCachedRecord(r);
  ASSERT_GT(c->packed.capacity(), 0u);
  EXPECT_EQ(c->packed.used(), c->packed.capacity());  // sized exactly, nothing on the heap
  for (const auto& s : c->Symbols)
    expectAllInArena(s, c->packed);
  ASSERT_EQ(c->Symbols[1].methods.size(), 2u);
  EXPECT_EQ(c->Symbols[1].methods[0].methods.front().name.view(), "inner");
  EXPECT_TRUE(c->Symbols[1].methods[1].doc.empty());
  EXPECT_EQ(c->Symbols[1].methods[0].calls[2].view(), "OpenHelper");
  EXPECT_EQ(c->Symbols[1].methods[0].methods[0].hash(), "0123456789abcdef");
  FileRecord back = c->toFileRecord();
  EXPECT_EQ(encodeFileRecord(back), encodeFileRecord(r));
}

// Empty texts and lists take no block and read as empty; a record without
// symbols has an empty arena; a symbol with members only holds the members'
// array.
TEST(PackedRecord, EmptyFieldsTakeNothing) {
  FileRecord r;
  r.Path = "e.go";
  r.Language = "go";
  CachedRecordPtr none = makeCachedRecord(r);
  EXPECT_EQ(none->packed.capacity(), 0u);
  EXPECT_TRUE(none->Symbols.empty());
  EXPECT_EQ(encodeFileRecord(none->toFileRecord()), encodeFileRecord(r));

  Symbol bare;
  bare.name = "x";
  Symbol owner;
  owner.name = "T";
  owner.methods = {bare, bare};
  r.Symbols = {bare, owner};
  EXPECT_EQ(CachedSymbol::arenaBytes(bare), 0u);
  CachedRecordPtr c = makeCachedRecord(r);
  EXPECT_EQ(c->packed.capacity(),
            PackedArray<CachedSymbol>::arenaBytes(2) + ArenaArray<CachedSymbol>::arenaBytes(2));
  EXPECT_EQ(c->packed.used(), c->packed.capacity());
  const CachedSymbol& x = c->Symbols[0];
  EXPECT_FALSE(x.hasHash());
  EXPECT_EQ(x.hash(), "");
  EXPECT_EQ(x.intent(), "");
  EXPECT_TRUE(x.extras.empty());
  EXPECT_TRUE(x.region().empty());
  for (const ArenaText* t : {&x.doc, &x.valueHint(), &x.more().intentText, &x.qualified}) {
    EXPECT_TRUE(t->empty());
    EXPECT_EQ(t->view(), "");
    EXPECT_STREQ(t->c_str(), "");
  }
  for (const ArenaList<IStr>* l : {&x.params, &x.calls, &x.assigns(), &x.tags()}) {
    EXPECT_TRUE(l->empty());
    EXPECT_EQ(l->size(), 0u);
    EXPECT_EQ(l->begin(), l->end());
  }
  EXPECT_EQ(x.file.view(), "e.go");  // a top-level symbol without a file takes the record's
  ASSERT_EQ(c->Symbols[1].methods.size(), 2u);
  EXPECT_TRUE(c->Symbols[1].methods[1].file.empty());
  expectAllInArena(c->Symbols[1], c->packed);
  EXPECT_EQ(encodeFileRecord(c->toFileRecord()), encodeFileRecord([&] {
              FileRecord w = r;
              w.Symbols[0].file = "e.go";
              w.Symbols[1].file = "e.go";
              return w;
            }()));
}

// The intent the enricher makes from the kind, name and doc takes nothing,
// a hash of 16 lower-case hex digits takes 8 bytes; any other intent or hash
// is kept as it is (upper-case or other digits, other lengths, an intent
// changed by hand or one of a symbol whose doc changed after it was made),
// and every one comes back as it was, on members too.
TEST(PackedRecord, MadeIntentsAndHexHashesTakeLessAndComeBackAsTheyWere) {
  struct Case {
    std::string kind, name, doc, intent, hash;
    bool intentMade, hashPacked;
  };
  const std::vector<Case> cases = {
      {"function", "Open", "", "function Open", "0123456789abcdef", true, true},
      {"function", "Open", "Opens a file. Then more.", "Opens a file", "fedcba9876543210", true,
       true},
      {"function", "Open", "  Opens it  . x", "Opens it", "00000000000000000", true, false},
      {"function", "Open", "Opens a file.", "Opens a file.", "0123456789ABCDEF", false, false},
      {"function", "Open", "", "function  Open", "0123456789abcdeg", false, false},
      {"method", "Ünïcode", "", "method Ünïcode", "0123456789abcde", true, false},
      {"type", "T", "No full stop", "No full stop", "deadbeef", true, false},
      {"type", "T", "Doc changed.", "function T", "", false, false},
      {"type", "T", "", "", "", false, false},
      {"", "", "", " ", "0000000000000000", true, true},
  };
  FileRecord r;
  r.Path = "pkg/forms.go";
  r.Language = "go";
  Symbol owner;
  owner.name = "Owner";
  owner.kind = "class";
  for (const Case& c : cases) {
    Symbol s;
    s.kind = c.kind;
    s.name = c.name;
    s.doc = c.doc;
    s.intent = c.intent;
    s.hash = c.hash;
    owner.methods.push_back(s);
    s.file = r.Path;
    r.Symbols.push_back(s);
  }
  owner.file = r.Path;
  r.Symbols.push_back(owner);
  CachedRecordPtr rec = makeCachedRecord(r);
  EXPECT_EQ(rec->packed.used(), rec->packed.capacity());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    for (const CachedSymbol* s : {&rec->Symbols[i], &rec->Symbols[cases.size()].methods[i]}) {
      EXPECT_EQ(s->intent(), c.intent) << i;
      EXPECT_EQ(s->hash(), c.hash) << i;
      EXPECT_EQ(s->hasHash(), !c.hash.empty()) << i;
      EXPECT_EQ((s->forms & CachedSymbol::kIntentMade) != 0, c.intentMade) << i;
      EXPECT_EQ((s->forms & CachedSymbol::kHashPacked) != 0, c.hashPacked) << i;
      EXPECT_EQ(s->more().intentText.empty(), c.intentMade || c.intent.empty()) << i;
      EXPECT_EQ(s->extras.empty(), c.intentMade || c.intent.empty()) << i;
    }
    Symbol alone;
    alone.kind = c.kind;
    alone.name = c.name;
    alone.intent = c.intent;
    alone.hash = c.hash;
    alone.doc = c.doc;
    const size_t doc = ArenaText::arenaBytes(c.doc);
    const size_t hash = c.hash.empty() ? 0 : c.hashPacked ? 8 : ArenaText::arenaBytes(c.hash);
    const size_t intent =
        c.intentMade || c.intent.empty()
            ? 0
            : ArenaArray<SymbolExtras>::arenaBytes(1) + ArenaText::arenaBytes(c.intent);
    EXPECT_EQ(CachedSymbol::arenaBytes(alone), doc + hash + intent) << i;
  }
  EXPECT_EQ(encodeFileRecord(rec->toFileRecord()), encodeFileRecord(r));
}

// The region, value hint, assigns, tags and a kept intent lie in one block
// after the symbol: a symbol with none of them has no block and reads them
// empty; with any one of them the block holds all, each read back as set.
// A symbol keeps its end line as a distance from its line and its depth in
// a byte; an end line or depth those cannot hold goes to its extras block.
// Every form comes back as it was, members alike, with or without other
// extras and the security flag.
TEST(PackedRecord, LinesAndDepthComeBackAsTheyWereInOrOutOfTheirFields) {
  struct Case {
    int64_t line, endLine, depth;
    bool elsewhere;
  };
  const std::vector<Case> cases = {
      {10, 0, 0, false},           // no end line
      {10, 10, 0, false},          // one line
      {0, 0, 0, false},            // nothing known
      {10, 10 + 65534, 3, false},  // the longest distance held
      {10, 10 + 65535, 0, true},   // one more
      {1, 2147483647, 0, true},    // the largest end line
      {100, 50, 0, true},          // an end before the line
      {5, 20, 255, false},         // the deepest held
      {5, 20, 256, true},          // one deeper
      {5, 20, -1, true},           // a negative depth
      {-3, 4, 1, false},           // a negative line
      {7, 0, 1000, true},          // no end line, deep
  };
  FileRecord r;
  r.Path = "pkg/lines.go";
  r.Language = "go";
  for (size_t i = 0; i < cases.size() * 2; ++i) {
    const Case& c = cases[i % cases.size()];
    Symbol s;
    s.name = "F" + std::to_string(i);
    s.kind = "function";
    s.file = r.Path;
    s.line = c.line;
    s.endLine = c.endLine;
    s.depth = c.depth;
    s.securityRelated = i % 3 == 0;
    if (i >= cases.size()) s.region = "#region r";  // the second pass: other extras too
    Symbol member = s;
    member.file.clear();
    member.name = "m";
    member.securityRelated = !s.securityRelated;
    member.endLine = c.line;  // one line, always held
    s.methods = {member};
    r.Symbols.push_back(s);
  }
  CachedRecordPtr rec = makeCachedRecord(r);
  EXPECT_EQ(rec->packed.used(), rec->packed.capacity());
  for (size_t i = 0; i < r.Symbols.size(); ++i) {
    const Case& c = cases[i % cases.size()];
    const Symbol& want = r.Symbols[i];
    const CachedSymbol& got = rec->Symbols[i];
    SCOPED_TRACE(::testing::Message()
                 << "case " << i % cases.size() << " pass " << i / cases.size());
    EXPECT_EQ(got.line, want.line);
    EXPECT_EQ(got.endLine(), want.endLine);
    EXPECT_EQ(got.depth(), want.depth);
    EXPECT_EQ(got.securityRelated(), want.securityRelated);
    EXPECT_EQ(got.extras.empty(), !c.elsewhere && want.region.empty());
    EXPECT_EQ(got.region().view(), want.region);
    const CachedSymbol& m = got.methods[0];
    EXPECT_EQ(m.endLine(), want.methods[0].endLine);
    EXPECT_EQ(m.depth(), want.methods[0].depth);
    EXPECT_EQ(m.securityRelated(), want.methods[0].securityRelated);
    EXPECT_EQ(endLineOf(got), endLineOf(want));
    EXPECT_EQ(depthOf(m), depthOf(want.methods[0]));
  }
  EXPECT_EQ(encodeFileRecord(rec->toFileRecord()), encodeFileRecord(r));
}

TEST(PackedRecord, FewUsedFieldsTakeABlockOnlyWhenOneIsSet) {
  struct Case {
    const char* what;
    std::function<void(Symbol&)> set;
  };
  const std::vector<Case> cases = {
      {"none", [](Symbol&) {}},
      {"region", [](Symbol& s) { s.region = "#region Setup"; }},
      {"value hint", [](Symbol& s) { s.valueHint = "42"; }},
      {"assigns",
       [](Symbol& s) {
         s.assigns = {"a", "b"};
       }},
      {"tags", [](Symbol& s) { s.tags = {"deprecated"}; }},
      {"intent kept", [](Symbol& s) { s.intent = "by hand"; }},
      {"domain of its own", [](Symbol& s) { s.domain = "Auth"; }},
      {"parent without a qualified name", [](Symbol& s) { s.parent = "Store"; }},
      {"all",
       [](Symbol& s) {
         s.region = "r";
         s.valueHint = "\"x\"";
         s.assigns = {"z"};
         s.tags = {"t", "u"};
         s.intent = "mine";
       }},
  };
  FileRecord r;
  r.Path = "pkg/few.go";
  r.Language = "go";
  for (const Case& c : cases) {
    Symbol s;
    s.name = "V";
    s.kind = "variable";
    s.file = r.Path;
    c.set(s);
    pushWithMember(r, std::move(s));
  }
  CachedRecordPtr rec = makeCachedRecord(r);
  EXPECT_EQ(rec->packed.used(), rec->packed.capacity());
  auto strAll = [](const ArenaList<IStr>& l) {
    std::vector<std::string> out;
    for (IStr t : l)
      out.push_back(std::string(t.str()));
    return out;
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Symbol& want = r.Symbols[i];
    for (const CachedSymbol* s : {&rec->Symbols[i], &rec->Symbols[i].methods[0]}) {
      EXPECT_EQ(s->extras.empty(), i == 0) << cases[i].what;
      EXPECT_EQ(s->region().view(), want.region) << cases[i].what;
      EXPECT_EQ(s->valueHint().view(), want.valueHint) << cases[i].what;
      EXPECT_EQ(strAll(s->assigns()), want.assigns) << cases[i].what;
      EXPECT_EQ(strAll(s->tags()), want.tags) << cases[i].what;
      EXPECT_EQ(s->intent(), want.intent) << cases[i].what;
      EXPECT_EQ(valueHintOf(*s), want.valueHint) << cases[i].what;
      EXPECT_EQ(s->domain(), want.domain) << cases[i].what;
      EXPECT_EQ(s->parent(), want.parent) << cases[i].what;
    }
  }
  EXPECT_EQ(encodeFileRecord(rec->toFileRecord()), encodeFileRecord(r));
}

// The enricher's domains are kept as a number in the symbol's forms and a
// parent that heads the qualified name ("parent.name") is read from it: both
// take no room. Any other domain or parent goes to the extras block. Every
// one comes back as it was, on members too.
TEST(PackedRecord, DomainsAndParentsTakeNoRoomWhenTheyCanBeMade) {
  struct Case {
    std::string domain, parent, qualified, name;
    bool extras;
  };
  const std::vector<Case> cases = {
      {"", "", "", "F", false},
      {"general", "", "", "F", false},
      {"auth", "", "", "F", false},
      {"payment", "", "", "F", false},
      {"iot", "", "", "F", false},
      {"builder", "", "", "F", false},
      {"ai", "", "", "F", false},
      {"infra", "", "", "F", false},
      {"General", "", "", "F", true},  // not the enricher's text
      {"authx", "", "", "F", true},    // nor a longer one
      {"", "Store", "Store.Get", "Get", false},
      {"infra", "a.b", "a.b.Get", "Get", false},
      {"", "", "Store.Get", "Get", false},  // a qualified name alone
      {"", "Store", "Store.", "", false},   // an empty name
      {"", "Store", "Other.Get", "Get", true},
      {"", "Store", "Store_Get", "Get", true},
      {"", "Store", "Store.Gets", "Get", true},
      {"", "Store", "Store.Ge", "Get", true},
      {"", "Store", "", "Get", true},
      {"mine", "Store", "Other.Get", "Get", true},
  };
  FileRecord r;
  r.Path = "pkg/names.go";
  r.Language = "go";
  for (const Case& c : cases) {
    Symbol s;
    s.kind = "function";
    s.name = c.name;
    s.domain = c.domain;
    s.parent = c.parent;
    s.qualified = c.qualified;
    s.file = r.Path;
    pushWithMember(r, std::move(s));
  }
  CachedRecordPtr rec = makeCachedRecord(r);
  EXPECT_EQ(rec->packed.used(), rec->packed.capacity());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(::testing::Message() << "case " << i);
    for (const CachedSymbol* s : {&rec->Symbols[i], &rec->Symbols[i].methods[0]}) {
      EXPECT_EQ(s->domain(), c.domain);
      EXPECT_EQ(s->parent(), c.parent);
      EXPECT_EQ(domainOf(*s), c.domain);
      EXPECT_EQ(parentOf(*s), c.parent);
      EXPECT_EQ(s->qualified.view(), c.qualified);
      EXPECT_EQ(s->extras.empty(), !c.extras);
    }
    Symbol alone = r.Symbols[i];
    alone.methods.clear();
    EXPECT_EQ(CachedSymbol::arenaBytes(alone),
              ArenaText::arenaBytes(c.qualified) +
                  (c.extras ? ArenaArray<SymbolExtras>::arenaBytes(1) : 0));
  }
  EXPECT_EQ(encodeFileRecord(rec->toFileRecord()), encodeFileRecord(r));

  // Whatever domain the enricher guesses is one of those kept in the forms.
  FileRecord enriched;
  enriched.Path = "pkg/enriched.go";
  enriched.Language = "go";
  const std::vector<std::string> names = {"login", "stripe", "mqtt", "page",
                                          "chat",  "redis",  "plain"};
  std::vector<std::string> domains;
  for (const std::string& n : names) {
    Symbol s;
    s.kind = "function";
    s.name = n;
    s.file = enriched.Path;
    s = parsers::enrichSymbol(std::move(s));
    domains.push_back(s.domain);
    enriched.Symbols.push_back(s);
  }
  std::vector<std::string> distinct = domains;
  std::sort(distinct.begin(), distinct.end());
  EXPECT_EQ(std::unique(distinct.begin(), distinct.end()) - distinct.begin(), 7);
  CachedRecordPtr er = makeCachedRecord(enriched);
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_TRUE(er->Symbols[i].extras.empty()) << names[i];
    EXPECT_EQ(er->Symbols[i].domain(), domains[i]) << names[i];
  }
  EXPECT_EQ(encodeFileRecord(er->toFileRecord()), encodeFileRecord(enriched));
}

// A handle reaches 2^32 - 1 steps of 4 bytes forward: an arena above that is
// refused before anything is taken, a block without room throws, and a symbol
// built outside its arena (its blocks lying before it) is refused.
TEST(PackedRecord, BlocksWithoutRoomOrOutOfReachAreRefused) {
  static_assert(sizeof(CachedSymbol) == 48);
  EXPECT_EQ(kArenaMaxBytes % 8, 0u);
  EXPECT_LE(kArenaMaxBytes / 4, uint64_t{0xffffffff});
  EXPECT_GT(kArenaMaxBytes, (uint64_t{1} << 34) - 16);
  PackArena tooBig(kArenaMaxBytes + 1);
  EXPECT_TRUE(tooBig.refused());
  EXPECT_EQ(tooBig.capacity(), 0u);
  EXPECT_EQ(tooBig.take(8), nullptr);
  EXPECT_THROW(tooBig.need(8), std::length_error);
  EXPECT_FALSE(PackArena(0).refused());

  const Symbol s = sampleRecord().Symbols[1];
  InternPool pool;
  const size_t whole = sizeof(CachedSymbol) + CachedSymbol::arenaBytes(s);
  for (size_t room : {sizeof(CachedSymbol), sizeof(CachedSymbol) + 24, whole / 2, whole - 8}) {
    PackArena arena(room);
    void* at = arena.need(sizeof(CachedSymbol));
    EXPECT_THROW(new (at) CachedSymbol(s, pool, arena), std::length_error) << room;
    EXPECT_LE(arena.used(), arena.capacity());
  }
  PackArena exact(whole);
  const CachedSymbol* c = new (exact.need(sizeof(CachedSymbol))) CachedSymbol(s, pool, exact);
  EXPECT_EQ(exact.used(), exact.capacity());
  EXPECT_EQ(c->toSymbol(), s);
  expectAllInArena(*c, exact);

  // The stack lies above every heap block: the first text's block would be
  // behind its handle.
  PackArena heap(CachedSymbol::arenaBytes(s));
  alignas(CachedSymbol) unsigned char onStack[sizeof(CachedSymbol)];
  EXPECT_THROW(new (onStack) CachedSymbol(s, pool, heap), std::length_error);
}

// A search entry keeps only places and lengths: its name, hay, file, owner,
// words and call hashes are read from its record, and a head line too long
// for the entry's count is counted again when read.
TEST(PackedRecord, SearchEntriesReadTheirTextsFromTheRecord) {
  FileRecord r = sampleRecord();
  Symbol wide = packedSym("Wide", 40);
  wide.file.clear();  // the record's path
  for (int i = 0; i < 40000; ++i)
    wide.params.push_back("p" + std::to_string(i) + " int");
  r.Symbols.push_back(wide);
  CachedRecordPtr c = makeCachedRecord(r);
  static_assert(sizeof(SymEntry) == 48);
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
    const std::string intent =
        intentIsKindAndName(s) ? toLower(s.kind.view()) : toLower(s.intent());
    EXPECT_EQ(e.intent(), intent);
    std::string hay =
        toLower(s.doc.view()) + " " + toLower(s.domain()) + " " + intent + " " + qual + " ";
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

// The fields an entry keeps narrow come back whole when they do not fit:
// the depth of a top-level symbol or of a member (at any nesting) beyond the
// entry's count, a file base name longer than its count, and the file bases
// of entries whose files differ.
TEST(PackedRecord, SearchEntriesGiveBackWhatTheirNarrowFieldsCannotHold) {
  struct Case {
    const char* what;
    int64_t ownerDepth;
    std::string ownFile;  // of the top-level symbol; empty: the record's path
    std::string path;
  };
  const std::string longBase(90, 'L');
  const Case cases[] = {
      {"shallow", 0, "", "pkg/a.go"},
      {"below the count", SymEntry::kDepthElsewhere - 2, "", "pkg/a.go"},
      {"members beyond the count", SymEntry::kDepthElsewhere - 1, "", "pkg/a.go"},
      {"all beyond the count", 100000, "", "pkg/a.go"},
      {"a long base name", 3, "", "pkg/" + longBase + ".go"},
      {"an own file with a long base name", 300, "gen/" + longBase + ".go", "pkg/a.go"},
      {"an own file", 2, "pkg/gen/other.go", "pkg/a.go"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileRecord r = sampleRecord();
    r.Path = c.path;
    for (auto& s : r.Symbols)
      s.file.clear();
    r.Symbols[1].depth = c.ownerDepth;  // Widget and its members
    r.Symbols[1].file = c.ownFile;
    CachedRecordPtr rec = makeCachedRecord(r);
    ASSERT_EQ(rec->entries.size(), 6u);
    // Alpha, Widget, x, then Open, Open.inner, Close.
    const int64_t wantDepth[] = {
        0, c.ownerDepth, 0, c.ownerDepth + 1, c.ownerDepth + 2, c.ownerDepth + 1};
    for (size_t k = 0; k < rec->entries.size(); ++k) {
      const SymEntry& e = rec->entries[k];
      SCOPED_TRACE(std::string(e.name()));
      EXPECT_EQ(e.symDepth(), wantDepth[k]);
      EXPECT_EQ(e.nameHash(), searchTextHash(e.name()));
      const std::string file(e.file().view());
      EXPECT_EQ(file, k == 1 && !c.ownFile.empty() ? c.ownFile : c.path);
      const std::string base = toLower(file.substr(file.rfind('/') + 1));
      if (base.size() >= SymEntry::kFileBaseElsewhere) {
        EXPECT_EQ(e.fileBaseLen, SymEntry::kFileBaseElsewhere);
      } else {
        EXPECT_EQ(e.fileBase(), base);
      }
    }
    EXPECT_EQ(rec->fileBaseEach != nullptr, !c.ownFile.empty());
  }
}

// The words of the names read back alike in one cell each and, in a record
// with a word too long or placed too far for one, in two.
TEST(PackedRecord, SearchEntriesReadTheirWordsInEitherForm) {
  struct Case {
    const char* what;
    std::string name;  // of one more symbol
    size_t docBytes;   // of the first symbol
    bool wide;
  };
  const Case cases[] = {
      {"narrow", "openFileReader", 0, false},
      {"a word longer than a cell holds", "read" + std::string(300, 'x') + "Now", 0, true},
      {"a word of the longest a cell holds", "read" + std::string(251, 'x'), 0, false},
      {"words past the places a cell holds", "openFileReader", size_t{17} << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileRecord r = sampleRecord();
    r.Symbols[0].doc = std::string(c.docBytes, 'd');
    r.Symbols.push_back(packedSym(c.name, 90));
    CachedRecordPtr rec = makeCachedRecord(r);
    EXPECT_EQ(rec->wideTokens, c.wide);
    size_t total = 0;
    for (const SymEntry& e : rec->entries) {
      const std::vector<std::string> words = parsers::tokenizeIdent(e.sym->name.view());
      ASSERT_EQ(e.tokens().size(), words.size()) << e.name();
      for (size_t w = 0; w < words.size(); ++w) {
        EXPECT_EQ(e.token(w), toLower(words[w]));
        const TokenSpan t = e.tokens()[w];
        EXPECT_EQ(std::string_view(rec->searchText.get() + t.at, t.len), toLower(words[w]));
      }
      total += words.size();
    }
    EXPECT_EQ(rec->allTokens().size(), total);
  }
}

// Records built in a region read as those built on the heap, field by field
// and entry by entry (a record without entries, one with imports only, one
// whose lists block is larger than a quarter chunk included); they outlive
// the region, and the last of them gives its chunks back.
TEST(PackedRecord, RecordsFromARegionReadAsFromTheHeapAndOutliveIt) {
  std::vector<FileRecord> recs;
  recs.push_back(sampleRecord());
  FileRecord importsOnly;
  importsOnly.Path = "pkg/doc.go";
  importsOnly.Language = "go";
  importsOnly.Imports = {"fmt"};
  recs.push_back(importsOnly);
  FileRecord empty;
  empty.Path = "README";
  recs.push_back(empty);
  FileRecord wide = sampleRecord();
  wide.Path = "pkg/wide.go";
  for (int i = 0; i < 30000; ++i)
    wide.Symbols.push_back(packedSym("Fn" + std::to_string(i), 100 + i));
  recs.push_back(wide);

  auto region = std::make_unique<CacheRegion>();
  const auto mapped = region->mapped();
  std::vector<CachedRecordPtr> inRegion, onHeap;
  for (const auto& r : recs) {
    inRegion.push_back(makeCachedRecord(r, nullptr, region.get()));
    onHeap.push_back(makeCachedRecord(r));
  }
  EXPECT_GE(mapped->chunks.load(), 2);  // the wide record's lists take a chunk of their own
  region.reset();
  for (size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(recs[i].Path);
    const CachedRecord& a = *inRegion[i];
    const CachedRecord& b = *onHeap[i];
    testing::expectSameCacheForm(a, b);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.entries.data()) % alignof(SymEntry), 0u);
    for (const SymEntry& x : a.entries)
      EXPECT_EQ(x.rec.get(), &a);
  }
  EXPECT_TRUE(inRegion[2]->entries.empty());
  EXPECT_TRUE(inRegion[2]->searchView().empty());
  EXPECT_GT(mapped->chunks.load(), 0);
  inRegion.clear();
  EXPECT_EQ(mapped->chunks.load(), 0);
  EXPECT_EQ(mapped->bytes.load(), 0);
}

}  // namespace
}  // namespace zv::index

namespace zv::index {
namespace {

// A made intent of a symbol without a doc is "kind name": its entry keeps
// the kind alone and finds every text without a space as the whole intent
// would, by the name beside it. Other intents are kept whole.
TEST(PackedRecord, MadeIntentsOfKindAndNameKeepTheKindAndScoreTheSame) {
  struct Case {
    const char* what;
    std::string kind, name, doc, intent;  // intent "=": the made one
    bool kindOnly;
  };
  const Case cases[] = {
      {"made, no doc", "function", "ReadFull", "", "=", true},
      {"made, with a doc", "function", "Parse", "Parses the text. Then more.", "=", false},
      {"written by hand", "function", "Load", "", "loads the users from disk", false},
      {"no intent", "function", "Quiet", "", "", false},
      {"made, no kind", "", "Bare", "", "=", true},
      {"made, a name with spaces", "heading", "Getting Started", "", "=", true},
      {"made, not ASCII", "type", "Ärger_Übel", "", "=", true},
      {"made, kind holds the name", "readfull", "Full", "", "=", true},
  };
  FileRecord r;
  r.Path = "pkg/a.go";
  r.Language = "go";
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Symbol s;
    s.name = c.name;
    s.kind = c.kind;
    s.doc = c.doc;
    s.domain = "io";
    s.qualified = "pkg." + c.name;
    s.calls = {"fmt.Println", "readAll"};
    s.intent = c.intent == "=" ? parsers::symbolIntent(c.kind, c.name, c.doc) : c.intent;
    s.line = static_cast<int>(i + 1);
    s.file = "pkg/a.go";
    Symbol member = s;
    member.name = c.name + "M";
    member.qualified.clear();
    member.calls.clear();
    member.intent = c.intent == "=" ? parsers::symbolIntent(c.kind, member.name, c.doc) : c.intent;
    s.methods.push_back(member);
    r.Symbols.push_back(s);
  }
  CachedRecordPtr rec = makeCachedRecord(r);
  ASSERT_EQ(rec->entries.size(), 2 * std::size(cases));
  for (const SymEntry& e : rec->entries) {
    const CachedSymbol& s = *e.sym;
    const Case* c = nullptr;
    for (const Case& k : cases)
      if (s.name.view() == k.name || s.name.view() == k.name + "M") c = &k;
    ASSERT_NE(c, nullptr);
    SCOPED_TRACE(std::string(c->what) + " / " + std::string(s.name.str()));
    EXPECT_EQ(intentIsKindAndName(s), c->kindOnly);
    const std::string whole = toLower(s.intent());
    EXPECT_EQ(e.intent(), c->kindOnly ? toLower(c->kind) : whole);
    // The hay as it was with the whole intent, and every piece of it and of
    // the name without a space (and a few that occur nowhere): the search's
    // score is what the whole intent gives.
    const std::string qual = std::string(e.qual());
    std::string hay = toLower(s.doc.view()) + " io " + whole + " " + qual + " ";
    for (size_t i = 0; i < s.calls.size(); ++i)
      hay += (i ? " " : "") + toLower(s.calls[i].view());
    const std::string name = toLower(s.name.view());
    const std::vector<std::string> words = parsers::tokenizeIdent(s.name.view());
    auto reference = [&](std::string_view t) {
      if (t == name || (!qual.empty() && t == qual)) return 7;
      for (const auto& w : words)
        if (w == t) return 6;
      if (t.size() >= 3)
        for (const auto& w : words)
          if (w.starts_with(t)) return 4;
      if (name.find(t) != std::string::npos) return 2;
      return hay.find(t) != std::string::npos ? 1 : 0;
    };
    std::vector<std::string> terms = {"zzz", "qqreadfull", "readfullfull"};
    for (const std::string& text : {hay, name})
      for (size_t at = 0; at < text.size(); ++at)
        for (size_t n = 1; at + n <= text.size() && n <= 12; ++n) {
          std::string t = text.substr(at, n);
          if (t.find(' ') == std::string::npos) terms.push_back(std::move(t));
        }
    for (const std::string& t : terms) {
      EXPECT_EQ(termScore(e, t), reference(t)) << t;
      // Whoever looks in the name and the intent finds what the whole intent
      // holds.
      const bool inWhole = whole.find(t) != std::string::npos;
      const bool found =
          name.find(t) != std::string::npos || e.intent().find(t) != std::string_view::npos;
      EXPECT_TRUE(found || !inWhole) << t;
      if (e.intent().find(t) != std::string_view::npos) EXPECT_TRUE(inWhole) << t;
    }
  }
}

}  // namespace
}  // namespace zv::index
