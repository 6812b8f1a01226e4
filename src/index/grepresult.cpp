// The grep hits as JSON, and the error that marks an invalid pattern (see grep.h).
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "index/grep.h"

namespace zv::index {

// ---- Results ------------------------------------------------------------------

Json grepResultToJson(const GrepResult& r) {
  Json j = Json::object();
  j["file"] = r.File;
  // Optional keys are left out when empty, so a reader must take a missing key as empty; file,
  // line and text are present even when blank or zero.
  if (!r.ProjectFile.empty()) j["project_file"] = r.ProjectFile;
  j["line"] = r.Line;
  j["text"] = r.Text;
  if (!r.InSymbol.empty()) j["in_symbol"] = r.InSymbol;
  if (!r.InKind.empty()) j["in_kind"] = r.InKind;
  if (!r.Before.empty()) j["before"] = r.Before;
  if (!r.After.empty()) j["after"] = r.After;
  if (!r.Captures.empty()) j["captures"] = r.Captures;
  return j;
}

Json grepResultsToJson(const std::vector<GrepResult>& rs) {
  // Starts as an array because a default Json is null, and no hits must give [] rather than null.
  Json a = Json::array();
  for (const auto& r : rs)
    a.push_back(grepResultToJson(r));
  return a;
}

namespace {

void appendTexts(std::string& out, const std::vector<std::string>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    appendJSONString(out, v[i]);
  }
  out += ']';
}

}  // namespace

// Writes the text directly, without building a Json tree. The keys and the rules for leaving them
// out mirror grepResultToJson, so a change to one belongs in both.
std::string grepResultsJSON(const std::vector<GrepResult>& rs) {
  // An estimate that only saves reallocations: one hit with a 10-byte File, a 30-byte Text and no
  // symbol reserves 2 + 48 + 40 = 90 bytes. Context lines, captures and escapes are not counted,
  // and the string grows for them.
  size_t room = 2;
  for (const auto& r : rs)
    room += 48 + r.File.size() + r.Text.size() + r.InSymbol.size() + r.InKind.size();
  std::string out;
  out.reserve(room);
  // A member written only when it holds something, as the encoder leaves
  // empty ones out.
  auto member = [&out](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    out += key;
    appendJSONString(out, v);
  };
  auto members = [&out](std::string_view key, const std::vector<std::string>& v) {
    if (v.empty()) return;
    out += key;
    appendTexts(out, v);
  };
  out += '[';
  for (size_t i = 0; i < rs.size(); ++i) {
    const GrepResult& r = rs[i];
    if (i > 0) out += ',';
    out += "{\"file\":";
    appendJSONString(out, r.File);
    // Each key from here on brings its own leading comma, which works because file is written
    // unconditionally before it.
    member(",\"project_file\":", r.ProjectFile);
    out += ",\"line\":";
    out += std::to_string(r.Line);
    out += ",\"text\":";
    appendJSONString(out, r.Text);
    member(",\"in_symbol\":", r.InSymbol);
    member(",\"in_kind\":", r.InKind);
    members(",\"before\":", r.Before);
    members(",\"after\":", r.After);
    members(",\"captures\":", r.Captures);
    out += '}';
  }
  out += ']';
  return out;
}

// Goes by the status code alone, not the message.
bool isGrepInvalidPattern(const Status& s) {
  return s.isInvalidArgument();
}

}  // namespace zv::index
