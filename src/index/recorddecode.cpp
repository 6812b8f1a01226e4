// The fast decoders of stored records (simdjson's document model). They read
// the same fields with the same rules as the tree decoder: for a key written
// twice the last one counts, a field of the wrong type reads as empty (0 for
// numbers, false for flags), list items that are not texts are dropped and a
// symbol that is not an object reads as an empty symbol. Whatever they do not
// handle themselves (refused input, numbers other than 64-bit integers, very
// deep nesting) goes to the tree decoder.
#include <simdjson.h>

#include "index/record.h"

namespace zv::index {
namespace {

namespace dom = simdjson::dom;

// Thrown inside the fast decoders: read this text with the tree decoder.
struct UseTree {};

// Nesting of methods the fast decoders follow before leaving a text to the
// tree decoder.
constexpr int kFastDepth = 64;

dom::object objectOf(dom::element e) {
  dom::object o;
  if (e.get_object().get(o) != simdjson::SUCCESS) throw UseTree{};
  return o;
}

dom::array arrayOf(dom::element e) {
  dom::array a;
  if (e.get_array().get(a) != simdjson::SUCCESS) throw UseTree{};
  return a;
}

// The parser owns the memory of the parsed document, so elements and string views taken from it
// hold until the next parse on the same thread. Code that keeps views must use them up before
// anything parses again; one parser per thread lets its buffers be reused without a lock.
dom::parser& threadParser() {
  thread_local dom::parser p;
  return p;
}

dom::element parseDoc(std::string_view text) {
  dom::element doc;
  // The true lets simdjson copy the text into a padded buffer when needed, as it reads past the
  // end in wide steps and a string_view promises no spare bytes there.
  if (threadParser().parse(text.data(), text.size(), true).get(doc) != simdjson::SUCCESS)
    throw UseTree{};
  return doc;
}

// Copies the text out of the parser's memory, so a record built from it outlives the next parse.
// The type test comes first because value_unsafe skips the error check.
std::string textOf(dom::element e) {
  if (e.type() != dom::element_type::STRING) return {};
  std::string_view v = e.get_string().value_unsafe();
  return std::string(v);
}

// simdjson reports UINT64 just for integers above the int64 range, so 5 arrives as INT64 while
// 18446744073709551615 throws. So does 1.5e3, which is a DOUBLE; the text "5" gives 0.
int64_t intOf(dom::element e) {
  switch (e.type()) {
    case dom::element_type::INT64:
      return e.get_int64().value_unsafe();
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE:
      throw UseTree{};
    default:
      return 0;
  }
}

bool boolOf(dom::element e) {
  return e.type() == dom::element_type::BOOL && e.get_bool().value_unsafe();
}

// Texts keep their order and the rest leaves no gap: [1,"c",null] gives one item, "c".
std::vector<std::string> listOf(dom::element e) {
  std::vector<std::string> out;
  if (e.type() != dom::element_type::ARRAY) return out;
  dom::array arr = arrayOf(e);
  out.reserve(arr.size());
  for (dom::element item : arr)
    if (item.type() == dom::element_type::STRING)
      out.emplace_back(item.get_string().value_unsafe());
  return out;
}

void readSymbol(dom::element e, Symbol& s, int depth);

std::vector<Symbol> symbolsOf(dom::element e, int depth) {
  std::vector<Symbol> out;
  if (e.type() != dom::element_type::ARRAY) return out;
  // The record's own symbols are read at depth 0 and each step into methods adds one, so the array
  // at depth 65 throws, even an empty one. This bounds the recursion between symbolsOf and
  // readSymbol. A value that is no array has already returned and does not count.
  if (depth > kFastDepth) throw UseTree{};
  dom::array arr = arrayOf(e);
  out.resize(arr.size());
  size_t i = 0;
  for (dom::element item : arr)
    readSymbol(item, out[i++], depth + 1);
  return out;
}

// Switching on the key's length first means a key is compared just with names of that length; a
// new field must go under the case matching its length or it is never found. Matches assign rather
// than append, so a repeated key replaces the earlier value, even with an empty one. Unknown keys
// are skipped without looking at their values.
void readSymbol(dom::element e, Symbol& s, int depth) {
  if (e.type() != dom::element_type::OBJECT) return;
  for (dom::key_value_pair kv : objectOf(e)) {
    std::string_view k = kv.key;
    dom::element v = kv.value;
    switch (k.size()) {
      case 4:
        if (k == "kind")
          s.kind = textOf(v);
        else if (k == "line")
          s.line = intOf(v);
        else if (k == "hash")
          s.hash = textOf(v);
        else if (k == "file")
          s.file = textOf(v);
        else if (k == "tags")
          s.tags = listOf(v);
        break;
      case 3:
        if (k == "doc") s.doc = textOf(v);
        break;
      case 5:
        if (k == "calls")
          s.calls = listOf(v);
        else if (k == "depth")
          s.depth = intOf(v);
        break;
      case 6:
        if (k == "symbol")
          s.name = textOf(v);
        else if (k == "params")
          s.params = listOf(v);
        else if (k == "domain")
          s.domain = textOf(v);
        else if (k == "intent")
          s.intent = textOf(v);
        else if (k == "region")
          s.region = textOf(v);
        else if (k == "parent")
          s.parent = textOf(v);
        break;
      case 7:
        if (k == "assigns")
          s.assigns = listOf(v);
        else if (k == "methods")
          s.methods = symbolsOf(v, depth);
        break;
      case 8:
        if (k == "end_line") s.endLine = intOf(v);
        break;
      case 9:
        if (k == "qualified") s.qualified = textOf(v);
        break;
      case 10:
        if (k == "value_hint") s.valueHint = textOf(v);
        break;
      case 16:
        if (k == "security_related") s.securityRelated = boolOf(v);
        break;
      default:
        break;
    }
  }
}

// The fields shared by the record and its summary; false when "path" is not
// a text.
template <class OnOther>
bool readTop(dom::element doc, std::string& path, std::string& language, std::string& hash,
             int64_t& mtime, int64_t& size, OnOther&& other) {
  // A valid text may hold an array or a plain value at its root. Throwing lets the tree decoder
  // decide the result.
  if (doc.type() != dom::element_type::OBJECT) throw UseTree{};
  bool hasPath = false;
  for (dom::key_value_pair kv : objectOf(doc)) {
    std::string_view k = kv.key;
    if (k == "path") {
      // Set anew for each "path", so "a.go" followed by 5 ends as false. An empty text still
      // counts as a path.
      hasPath = kv.value.type() == dom::element_type::STRING;
      path = textOf(kv.value);
    } else if (k == "language") {
      language = textOf(kv.value);
    } else if (k == "hash") {
      hash = textOf(kv.value);
    } else if (k == "mtime") {
      mtime = intOf(kv.value);
    } else if (k == "size") {
      size = intOf(kv.value);
    } else {
      other(k, kv.value);
    }
  }
  return hasPath;
}

// Adds one to a kind's count, keeping the first-met order.
void countKind(std::vector<std::pair<std::string, int64_t>>& kinds, std::string_view kind) {
  // A linear search keeps the first-met order that a map would lose. An empty kind gets an entry
  // of its own.
  for (auto& [k, n] : kinds) {
    if (k == kind) {
      ++n;
      return;
    }
  }
  kinds.emplace_back(std::string(kind), 1);
}

// The name, kind and method kinds of a stored symbol (last key wins).
struct SymbolHead {
  // These views point into the thread's parser, so a head must be used before the next parse on
  // this thread.
  std::string_view name, kind;
  std::vector<std::string_view> methodKinds;
};

std::string_view viewOf(dom::element e) {
  return e.type() == dom::element_type::STRING ? e.get_string().value_unsafe() : std::string_view();
}

// Reads just what a summary needs and goes one level into methods, without recursion. Numbers in a
// symbol are not looked at, so a "line" of 3.9 does not send a summary to the tree decoder.
SymbolHead headOf(dom::element e) {
  SymbolHead h;
  if (e.type() != dom::element_type::OBJECT) return h;
  for (dom::key_value_pair kv : objectOf(e)) {
    std::string_view k = kv.key;
    if (k == "symbol") {
      h.name = viewOf(kv.value);
    } else if (k == "kind") {
      h.kind = viewOf(kv.value);
    } else if (k == "methods") {
      // Cleared before the type test, so that a later "methods" of a wrong type also drops the
      // kinds of an earlier one.
      h.methodKinds.clear();
      if (kv.value.type() != dom::element_type::ARRAY) continue;
      for (dom::element m : arrayOf(kv.value)) {
        // Starts empty for each item and is pushed even when the item is no object, matching the
        // empty symbol that symbolsOf leaves in that place.
        std::string_view mk;
        if (m.type() == dom::element_type::OBJECT) {
          for (dom::key_value_pair f : objectOf(m))
            if (f.key == "kind") mk = viewOf(f.value);
        }
        h.methodKinds.push_back(mk);
      }
    }
  }
  return h;
}

}  // namespace

Result<FileRecord> fileRecordFromJson(std::string_view text) {
  try {
    dom::element doc = parseDoc(text);
    FileRecord r;
    // Held as text until all keys are read, so that just the last "indexed_at" is parsed.
    std::string at;
    bool hasPath = readTop(doc, r.Path, r.Language, r.Hash, r.ModTime, r.Size,
                           [&](std::string_view k, dom::element v) {
                             if (k == "symbols") {
                               r.Symbols = symbolsOf(v, 0);
                             } else if (k == "imports") {
                               r.Imports = listOf(v);
                             } else if (k == "indexed_at") {
                               at = textOf(v);
                             }
                           });
    if (!hasPath) throw UseTree{};
    if (!at.empty()) {
      auto t = parseStoreTime(at);
      // A time that does not parse leaves IndexedAt at its default and does not fail the record.
      if (t) r.IndexedAt = *t;
    }
    return r;
  } catch (const UseTree&) {
    // Starts again from the text; the half-filled record was local to the try block and is gone.
    return fileRecordFromJsonTree(text);
  }
}

Result<RecordSummary> recordSummaryFromJson(std::string_view text) {
  try {
    dom::element doc = parseDoc(text);
    RecordSummary s;
    // Counting waits until the whole document is read. Counting inside the callback would add up
    // both lists when "symbols" is written twice, whereas here the later one replaces the earlier.
    std::vector<SymbolHead> heads;
    bool hasPath = readTop(doc, s.Path, s.Language, s.Hash, s.ModTime, s.Size,
                           [&](std::string_view k, dom::element v) {
                             if (k != "symbols") return;
                             heads.clear();
                             if (v.type() != dom::element_type::ARRAY) return;
                             for (dom::element e : arrayOf(v))
                               heads.push_back(headOf(e));
                           });
    if (!hasPath) throw UseTree{};
    for (const auto& h : heads) {
      // Unnamed symbols are left out of SymbolCount, yet their kinds and those of their methods
      // are counted below.
      if (!h.name.empty()) ++s.SymbolCount;
      countKind(s.Kinds, h.kind);
      for (auto mk : h.methodKinds)
        countKind(s.Kinds, mk);
    }
    return s;
  } catch (const UseTree&) {
    auto r = fileRecordFromJsonTree(text);
    if (!r) return r.status();
    return summarize(*r);
  }
}

// Must count in the same order as recordSummaryFromJson: a symbol's kind, then the kinds of its
// direct methods, then the next symbol. Kinds is an ordered list, so another order would give an
// unequal summary for the same record.
RecordSummary summarize(const FileRecord& r) {
  RecordSummary s;
  s.Path = r.Path;
  s.Language = r.Language;
  s.Hash = r.Hash;
  s.ModTime = r.ModTime;
  s.Size = r.Size;
  for (const auto& sym : r.Symbols) {
    if (!sym.name.empty()) ++s.SymbolCount;
    countKind(s.Kinds, sym.kind);
    for (const auto& m : sym.methods)
      countKind(s.Kinds, m.kind);
  }
  return s;
}

// Repeats the counting of summarize over the cached form of the symbols; a change to the rules in
// one must be made in the other and in recordSummaryFromJson.
RecordSummary CachedRecord::summary() const {
  RecordSummary s;
  s.Path = Path;
  s.Language = Language.str();
  s.Hash = Hash;
  s.ModTime = ModTime;
  s.Size = Size;
  for (const auto& sym : Symbols) {
    if (!sym.name.empty()) ++s.SymbolCount;
    countKind(s.Kinds, sym.kind.view());
    for (const auto& m : sym.methods)
      countKind(s.Kinds, m.kind.view());
  }
  return s;
}

}  // namespace zv::index
