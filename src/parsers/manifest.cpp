/*
 * Converts Symbol and FileManifest values to JSON and back. The put helpers skip empty values and
 * the get helpers return the same empty values for absent keys, so a skipped key reads back as the
 * field's default. Class members nest: to_json and symbolToJson call each other down the methods
 * list, and from_json and symbolFromJson do the same on the way back. A key's spelling must stay
 * the same in the writer and the reader.
 */
#include "parsers/manifest.h"

#include <nlohmann/json.hpp>

namespace zv {
namespace {

void putText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

void putList(Json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

void putInt(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

std::string getText(const Json& j, const char* key) {
  auto it = j.find(key);
  // The type is tested before get, which throws in nlohmann when the value is of another type.
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

int64_t getInt(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  // A fraction is cut toward zero, so 12.9 reads as 12.
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return 0;
}

bool getBool(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::vector<std::string> getList(const Json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    // Elements that are not strings are dropped and the rest close up: ["a", 3, "b"] gives "a" and
    // "b".
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

void to_json(Json& j, const Symbol& s) {
  // Starts from a fresh object, so no key of a value that j held before can remain.
  j = Json::object();
  j["symbol"] = s.name;
  j["kind"] = s.kind;
  j["line"] = s.line;
  putList(j, "params", s.params);
  putText(j, "doc", s.doc);
  putList(j, "calls", s.calls);
  putList(j, "assigns", s.assigns);
  putText(j, "value_hint", s.valueHint);
  putText(j, "hash", s.hash);
  if (!s.methods.empty()) {
    Json arr = Json::array();
    for (const auto& m : s.methods)
      arr.push_back(symbolToJson(m));
    j["methods"] = std::move(arr);
  }
  putText(j, "domain", s.domain);
  if (s.securityRelated) j["security_related"] = true;
  putText(j, "intent", s.intent);
  putText(j, "file", s.file);
  putList(j, "tags", s.tags);
  putText(j, "region", s.region);
  putText(j, "qualified", s.qualified);
  putText(j, "parent", s.parent);
  putInt(j, "depth", s.depth);
  putInt(j, "end_line", s.endLine);
}

void from_json(const Json& j, Symbol& s) {
  // The reset comes first because methods are appended below and a reused s would keep its old
  // ones. It also makes the early return leave a default Symbol.
  s = Symbol{};
  if (!j.is_object()) return;
  s.name = getText(j, "symbol");
  s.kind = getText(j, "kind");
  s.line = getInt(j, "line");
  s.params = getList(j, "params");
  s.doc = getText(j, "doc");
  s.calls = getList(j, "calls");
  s.assigns = getList(j, "assigns");
  s.valueHint = getText(j, "value_hint");
  s.hash = getText(j, "hash");
  auto it = j.find("methods");
  if (it != j.end() && it->is_array()) {
    // An element that is not an object still adds a default Symbol, unlike in getList, so the
    // number of members matches the array.
    for (const auto& m : *it)
      s.methods.push_back(symbolFromJson(m));
  }
  s.domain = getText(j, "domain");
  s.securityRelated = getBool(j, "security_related");
  s.intent = getText(j, "intent");
  s.file = getText(j, "file");
  s.tags = getList(j, "tags");
  s.region = getText(j, "region");
  s.qualified = getText(j, "qualified");
  s.parent = getText(j, "parent");
  s.depth = getInt(j, "depth");
  s.endLine = getInt(j, "end_line");
}

void to_json(Json& j, const FileManifest& m) {
  j = Json::object();
  j["file"] = m.file;
  j["language"] = m.language;
  j["imports"] = m.imports;
  Json arr = Json::array();
  for (const auto& s : m.symbols)
    arr.push_back(symbolToJson(s));
  j["symbols"] = std::move(arr);
  j["source_hash"] = m.sourceHash;
}

void from_json(const Json& j, FileManifest& m) {
  // Clears a reused m for the same reason as in Symbol's from_json: symbols are appended, not
  // assigned.
  m = FileManifest{};
  if (!j.is_object()) return;
  m.file = getText(j, "file");
  m.language = getText(j, "language");
  m.imports = getList(j, "imports");
  auto it = j.find("symbols");
  if (it != j.end() && it->is_array()) {
    for (const auto& s : *it)
      m.symbols.push_back(symbolFromJson(s));
  }
  m.sourceHash = getText(j, "source_hash");
}

Json symbolToJson(const Symbol& s) {
  Json j;
  to_json(j, s);
  return j;
}

Symbol symbolFromJson(const Json& j) {
  Symbol s;
  from_json(j, s);
  return s;
}

Json manifestToJson(const FileManifest& m) {
  Json j;
  to_json(j, m);
  return j;
}

FileManifest manifestFromJson(const Json& j) {
  FileManifest m;
  from_json(j, m);
  return m;
}

}  // namespace zv
