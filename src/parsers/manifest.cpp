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
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

int64_t getInt(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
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
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

void to_json(Json& j, const Symbol& s) {
  j = Json::object();
  j["symbol"] = s.Symbol;
  j["kind"] = s.Kind;
  j["line"] = s.Line;
  putList(j, "params", s.Params);
  putText(j, "doc", s.Doc);
  putList(j, "calls", s.Calls);
  putList(j, "assigns", s.Assigns);
  putText(j, "value_hint", s.ValueHint);
  putText(j, "hash", s.Hash);
  if (!s.Methods.empty()) {
    Json arr = Json::array();
    for (const auto& m : s.Methods)
      arr.push_back(symbolToJson(m));
    j["methods"] = std::move(arr);
  }
  putText(j, "domain", s.Domain);
  if (s.SecurityRelated) j["security_related"] = true;
  putText(j, "intent", s.Intent);
  putText(j, "file", s.File);
  putList(j, "tags", s.Tags);
  putText(j, "region", s.Region);
  putText(j, "qualified", s.Qualified);
  putText(j, "parent", s.Parent);
  putInt(j, "depth", s.Depth);
  putInt(j, "end_line", s.EndLine);
}

void from_json(const Json& j, Symbol& s) {
  s = Symbol{};
  if (!j.is_object()) return;
  s.Symbol = getText(j, "symbol");
  s.Kind = getText(j, "kind");
  s.Line = getInt(j, "line");
  s.Params = getList(j, "params");
  s.Doc = getText(j, "doc");
  s.Calls = getList(j, "calls");
  s.Assigns = getList(j, "assigns");
  s.ValueHint = getText(j, "value_hint");
  s.Hash = getText(j, "hash");
  auto it = j.find("methods");
  if (it != j.end() && it->is_array()) {
    for (const auto& m : *it)
      s.Methods.push_back(symbolFromJson(m));
  }
  s.Domain = getText(j, "domain");
  s.SecurityRelated = getBool(j, "security_related");
  s.Intent = getText(j, "intent");
  s.File = getText(j, "file");
  s.Tags = getList(j, "tags");
  s.Region = getText(j, "region");
  s.Qualified = getText(j, "qualified");
  s.Parent = getText(j, "parent");
  s.Depth = getInt(j, "depth");
  s.EndLine = getInt(j, "end_line");
}

void to_json(Json& j, const FileManifest& m) {
  j = Json::object();
  j["file"] = m.File;
  j["language"] = m.Language;
  j["imports"] = m.Imports;
  Json arr = Json::array();
  for (const auto& s : m.Symbols)
    arr.push_back(symbolToJson(s));
  j["symbols"] = std::move(arr);
  j["source_hash"] = m.SourceHash;
}

void from_json(const Json& j, FileManifest& m) {
  m = FileManifest{};
  if (!j.is_object()) return;
  m.File = getText(j, "file");
  m.Language = getText(j, "language");
  m.Imports = getList(j, "imports");
  auto it = j.find("symbols");
  if (it != j.end() && it->is_array()) {
    for (const auto& s : *it)
      m.Symbols.push_back(symbolFromJson(s));
  }
  m.SourceHash = getText(j, "source_hash");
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
