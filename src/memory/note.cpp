#include "memory/note.h"

#include <simdjson.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

#include "base/recordreader.h"
#include "base/text.h"

namespace zv::memory {

const std::vector<std::string>& noteKinds() {
  static const std::vector<std::string> k = {"intent",   "summary", "decision", "todo",
                                             "schema",   "html",    "form",     "chat",
                                             "research", "snippet", "fact",     "note"};
  return k;
}

bool isNoteKind(std::string_view kind) {
  const auto& k = noteKinds();
  return std::find(k.begin(), k.end(), kind) != k.end();
}

const std::vector<std::string>& noteFormats() {
  static const std::vector<std::string> f = {"md",   "html",     "text",  "mermaid",
                                             "form", "htmlform", "blocks"};
  return f;
}

std::string normalizeKind(std::string_view kind) {
  std::string k = toLower(trimSpace(kind));
  return isNoteKind(k) ? k : "note";
}

std::string normalizeFormat(std::string_view format) {
  std::string f = toLower(trimSpace(format));
  const auto& all = noteFormats();
  return std::find(all.begin(), all.end(), f) != all.end() ? f : "md";
}

Status checkFormatAllowed(std::string_view format) {
  if (!equalFold(trimSpace(format), "html")) return Status::ok();
  return Status::invalidArgument(
      "format=html is currently disabled: an html note is inert (isolated iframe — it cannot "
      "save what the user types and cannot be edited field-by-field). Use format=form for "
      "anything interactive (fields + op=field per-field writes), or format=md for a document. "
      "Existing html notes keep working");
}

namespace {

Json stringList(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v)
    a.push_back(s);
  return a;
}

}  // namespace

Json noteToJson(const Note& n) {
  Json j = Json::object();
  j["id"] = n.ID;
  j["title"] = n.Title;
  if (!n.Desc.empty()) j["desc"] = n.Desc;
  if (!n.Content.empty()) j["content"] = n.Content;
  j["format"] = n.Format;
  j["kind"] = n.Kind;
  if (!n.Src.empty()) j["src"] = n.Src;
  if (!n.Files.empty()) j["files"] = stringList(n.Files);
  if (!n.Checklist.empty()) {
    Json a = Json::array();
    for (const auto& c : n.Checklist) {
      Json o = Json::object();
      o["text"] = c.Text;
      o["done"] = c.Done;
      a.push_back(std::move(o));
    }
    j["checklist"] = std::move(a);
  }
  if (!n.Anchors.empty()) {
    Json a = Json::array();
    for (const auto& f : n.Anchors) {
      Json o = Json::object();
      o["file"] = f.File;
      o["line"] = f.Line;
      if (!f.Symbol.empty()) o["symbol"] = f.Symbol;
      if (!f.SnippetHash.empty()) o["snippet_hash"] = f.SnippetHash;
      a.push_back(std::move(o));
    }
    j["anchors"] = std::move(a);
  }
  if (!n.Symbols.empty()) j["symbols"] = stringList(n.Symbols);
  if (!n.Keywords.empty()) j["keywords"] = stringList(n.Keywords);
  if (!n.Tags.empty()) j["tags"] = stringList(n.Tags);
  if (!n.Session.empty()) j["session"] = n.Session;
  if (!n.Task.empty()) j["task"] = n.Task;
  if (n.Done) j["done"] = true;
  if (n.Submitted) j["submitted"] = true;
  j["submitted_at"] = formatOffsetTime(n.SubmittedAt);
  j["created_at"] = formatOffsetTime(n.CreatedAt);
  j["updated_at"] = formatOffsetTime(n.UpdatedAt);
  if (!n.Author.empty()) j["author"] = n.Author;
  return j;
}

std::string encodeNote(const Note& n) {
  return encodeJSON(noteToJson(n));
}

void readCheckItem(RecordReader& c, CheckItem& item) {
  c.text("text", item.Text).boolean("done", item.Done);
}

void readFactAnchor(RecordReader& a, FactAnchor& item) {
  a.text("file", item.File).integer("line", item.Line);
  a.text("symbol", item.Symbol).text("snippet_hash", item.SnippetHash);
}

Status noteFromJson(const Json& j, Note& n) {
  RecordReader r(j);
  r.text("id", n.ID).text("title", n.Title).text("desc", n.Desc).text("content", n.Content);
  r.text("format", n.Format).text("kind", n.Kind).text("src", n.Src).texts("files", n.Files);
  r.objects<CheckItem>("checklist", n.Checklist, readCheckItem);
  r.objects<FactAnchor>("anchors", n.Anchors, readFactAnchor);
  r.texts("symbols", n.Symbols).texts("keywords", n.Keywords).texts("tags", n.Tags);
  r.text("session", n.Session).text("task", n.Task);
  r.boolean("done", n.Done).boolean("submitted", n.Submitted);
  r.time("submitted_at", n.SubmittedAt).time("created_at", n.CreatedAt);
  r.time("updated_at", n.UpdatedAt).text("author", n.Author);
  return r.error();
}

namespace {

// The fast reader of stored notes (simdjson's document model). It takes the
// texts the encoder writes: members in lower case, values of their own
// types, objects inside the lists. Anything else (another case or a name
// outside ASCII, another type, a number that is not a 64-bit integer, text
// that is not valid UTF-8) goes to the tree reader, which applies the full
// rules and refuses what they refuse.
namespace dom = simdjson::dom;
using Kind = dom::element_type;

struct ToTreeReader {};

std::string_view textOf(dom::element e) {
  if (e.type() != Kind::STRING) throw ToTreeReader{};
  return e.get_string().value_unsafe();
}

bool flagOf(dom::element e) {
  if (e.type() != Kind::BOOL) throw ToTreeReader{};
  return e.get_bool().value_unsafe();
}

int64_t intOf(dom::element e) {
  if (e.type() != Kind::INT64) throw ToTreeReader{};
  return e.get_int64().value_unsafe();
}

OffsetTime timeOf(dom::element e) {
  Result<OffsetTime> t = parseOffsetTime(textOf(e));
  if (!t.isOk()) throw ToTreeReader{};
  return t.value();
}

dom::array listOf(dom::element e) {
  dom::array a;
  if (e.get_array().get(a) != simdjson::SUCCESS) throw ToTreeReader{};
  return a;
}

std::vector<std::string> textsOf(dom::element e) {
  std::vector<std::string> out;
  for (dom::element item : listOf(e))
    out.emplace_back(item.type() == Kind::NULL_VALUE ? std::string_view() : textOf(item));
  return out;
}

// Calls fn(name, value) for each member whose value is not null.
template <class Fn>
void members(dom::element e, const Fn& fn) {
  dom::object o;
  if (e.get_object().get(o) != simdjson::SUCCESS) throw ToTreeReader{};
  for (dom::key_value_pair kv : o) {
    for (char c : kv.key)
      if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80) throw ToTreeReader{};
    if (kv.value.type() != Kind::NULL_VALUE) fn(kv.key, kv.value);
  }
}

template <class T, class Fn>
std::vector<T> objectsOf(dom::element e, const Fn& read) {
  std::vector<T> out;
  for (dom::element item : listOf(e)) {
    T& v = out.emplace_back();
    if (item.type() != Kind::NULL_VALUE)
      members(item, [&](std::string_view k, dom::element x) { read(k, x, v); });
  }
  return out;
}

bool decodeNoteFast(std::string_view text, Note& n) {
  thread_local dom::parser parser;
  dom::element doc;
  if (parser.parse(text.data(), text.size(), true).get(doc) != simdjson::SUCCESS) return false;
  try {
    members(doc, [&](std::string_view k, dom::element v) {
      if (k == "id")
        n.ID = textOf(v);
      else if (k == "title")
        n.Title = textOf(v);
      else if (k == "desc")
        n.Desc = textOf(v);
      else if (k == "content")
        n.Content = textOf(v);
      else if (k == "format")
        n.Format = textOf(v);
      else if (k == "kind")
        n.Kind = textOf(v);
      else if (k == "src")
        n.Src = textOf(v);
      else if (k == "files")
        n.Files = textsOf(v);
      else if (k == "checklist")
        n.Checklist = objectsOf<CheckItem>(v, [](std::string_view f, dom::element x, CheckItem& c) {
          if (f == "text")
            c.Text = textOf(x);
          else if (f == "done")
            c.Done = flagOf(x);
        });
      else if (k == "anchors")
        n.Anchors = objectsOf<FactAnchor>(v, [](std::string_view f, dom::element x, FactAnchor& a) {
          if (f == "file")
            a.File = textOf(x);
          else if (f == "line")
            a.Line = intOf(x);
          else if (f == "symbol")
            a.Symbol = textOf(x);
          else if (f == "snippet_hash")
            a.SnippetHash = textOf(x);
        });
      else if (k == "symbols")
        n.Symbols = textsOf(v);
      else if (k == "keywords")
        n.Keywords = textsOf(v);
      else if (k == "tags")
        n.Tags = textsOf(v);
      else if (k == "session")
        n.Session = textOf(v);
      else if (k == "task")
        n.Task = textOf(v);
      else if (k == "done")
        n.Done = flagOf(v);
      else if (k == "submitted")
        n.Submitted = flagOf(v);
      else if (k == "submitted_at")
        n.SubmittedAt = timeOf(v);
      else if (k == "created_at")
        n.CreatedAt = timeOf(v);
      else if (k == "updated_at")
        n.UpdatedAt = timeOf(v);
      else if (k == "author")
        n.Author = textOf(v);
    });
    return true;
  } catch (const ToTreeReader&) {
    return false;
  }
}

}  // namespace

Result<Note> decodeNote(std::string_view json) {
  if (Note fast; decodeNoteFast(json, fast)) return fast;
  auto j = parseJSON(json);
  if (!j) return j.status();
  Note n;
  Status st = noteFromJson(*j, n);
  if (!st.isOk()) return st;
  return n;
}

std::string noteKey(const Note& n) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%019lld",
                static_cast<long long>(unixNano(n.CreatedAt.time)));
  return dayKey(n.CreatedAt.time) + ":" + digits;
}

SysTime noteVersionTime(const Note& n) {
  return n.UpdatedAt.time != SysTime{} ? n.UpdatedAt.time : n.CreatedAt.time;
}

}  // namespace zv::memory
