/*
 * Builds tool-list text in two steps: the chosen catalogue entries are encoded as one JSON array,
 * then the finished text goes through the ASCII replacement. Both listing functions share one
 * builder and differ only in whether the core set filters the entries. The plain-text summary
 * walks the same catalogue with the opposite test, so a catalogue tool lands either in the core
 * list or in the summary.
 */
#include "mcp/profiles.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "mcp/catalogue.h"

namespace zv::mcp {

std::string normalizeMCPProfile(std::string_view value, std::string_view fallback) {
  std::string v = toLower(trimSpace(value));
  if (v == "core") return "core";
  if (v == "full" || v == "all") return "full";
  return std::string(fallback);
}

std::string toolListReplacer(std::string_view s) {
  static const std::pair<std::string_view, std::string_view> kPairs[] = {
      {"\xE2\x80\x94", "-"},    {"\xE2\x80\x93", "-"},   {"\xE2\x86\x92", "->"},
      {"\xE2\x86\x90", "<-"},   {"\xE2\x80\xA6", "..."}, {"\xC2\xB7", "-"},
      {"\xE2\x80\x98", "'"},    {"\xE2\x80\x99", "'"},   {"\xE2\x80\x9C", "\\\""},
      {"\xE2\x80\x9D", "\\\""},
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    bool hit = false;
    // 0xC2 is the smallest first byte among the keys, so ASCII and UTF-8 continuation bytes (0x80
    // to 0xBF) skip the search. Without the cast, a signed char would make 0xE2 negative and no
    // key would match.
    if (static_cast<unsigned char>(s[i]) >= 0xC2) {
      for (const auto& [from, to] : kPairs) {
        if (s.compare(i, from.size(), from) == 0) {
          out += to;
          i += from.size();
          hit = true;
          break;
        }
      }
    }
    if (!hit) out += s[i++];
  }
  return out;
}

namespace {

std::string listFor(bool full) {
  Json arr = Json::array();
  for (const ToolDef& t : mcpToolCatalogue())
    if (full || coreProfileTools().count(t.name)) arr.push_back(toolDefToJson(t));
  std::string text = encodeJSON(arr);
  if (text.empty()) return "[]";
  return toolListReplacer(text);
}

}  // namespace

std::string toolsListJSON() {
  return listFor(true);
}

std::string toolsListJSONFor(std::string_view profile) {
  // The match is exact: "all" or "Full" gets the core list here unless normalizeMCPProfile has
  // turned it into "full" first.
  return listFor(profile == "full");
}

std::string hiddenByCoreProfile() {
  constexpr std::string_view kMore = " More: code_help{tool}.";
  std::vector<std::pair<std::string, std::string>> kept;
  for (const ToolDef& t : mcpToolCatalogue()) {
    if (coreProfileTools().count(t.name)) continue;
    std::string first = t.description;
    // Needs the space after the dot, so "a.b" does not end the sentence. "Finds code. Use it
    // first." is cut to "Finds code.", its own period kept.
    size_t dot = first.find(". ");
    if (dot != std::string::npos && dot > 0) first = first.substr(0, dot + 1);
    if (first.size() >= kMore.size() && hasSuffix(first, kMore))
      first.resize(first.size() - kMore.size());
    kept.emplace_back(t.name, first);
  }
  // Orders the lines by tool name, whatever order the catalogue has.
  std::sort(kept.begin(), kept.end());
  std::string out =
      "Tools not listed by the core profile (callable by name; list them with "
      "/mcp?profile=full):\n";
  for (const auto& [name, first] : kept)
    out += name + " - " + first + "\n";
  return out;
}

}  // namespace zv::mcp
