/*
 * Adds up raw usage rows and converts them, with their token counters, to and from JSON, next to
 * one table of tool ids and labels and a short form for large token counts. Writing leaves out
 * optional fields that are empty or zero, and reading gives a missing or null key its default, so
 * the two directions fit together. A value of the wrong type makes the whole row or token record
 * unreadable.
 */
#include "usage/records.h"

#include <cstdio>

namespace zv::usage {

UsageTokens& UsageTokens::operator+=(const UsageTokens& o) {
  Input += o.Input;
  Output += o.Output;
  CacheWrite += o.CacheWrite;
  CacheWrite1h += o.CacheWrite1h;
  CacheRead += o.CacheRead;
  Reasoning += o.Reasoning;
  return *this;
}

Json usageTokensToJson(const UsageTokens& t) {
  Json tok = Json::object();
  tok["input"] = t.Input;
  tok["output"] = t.Output;
  tok["cache_write"] = t.CacheWrite;
  if (t.CacheWrite1h != 0) tok["cache_write_1h"] = t.CacheWrite1h;
  tok["cache_read"] = t.CacheRead;
  if (t.Reasoning != 0) tok["reasoning"] = t.Reasoning;
  return tok;
}

namespace {

bool readInt(const Json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

bool readText(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Text that is present but does not parse as a store time fails the row instead of passing as an
// unset time.
bool readTime(const Json& j, const char* key, SysTime& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  auto t = parseStoreTime(it->get<std::string>());
  if (!t.isOk()) return false;
  out = t.value();
  return true;
}

}  // namespace

std::optional<UsageTokens> usageTokensFromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  UsageTokens t;
  if (!readInt(j, "input", t.Input) || !readInt(j, "output", t.Output) ||
      !readInt(j, "cache_write", t.CacheWrite) || !readInt(j, "cache_write_1h", t.CacheWrite1h) ||
      !readInt(j, "cache_read", t.CacheRead) || !readInt(j, "reasoning", t.Reasoning))
    return std::nullopt;
  return t;
}

namespace {
struct ToolLabel {
  const char* id;
  const char* label;
};
// The order here is the listing order of usageToolOrder. A tool id without an entry has an empty
// label, and validUsageShare refuses its rows.
constexpr ToolLabel kToolLabels[] = {
    {"claude_code", "Claude Code"}, {"codex", "Codex CLI"},        {"gemini_cli", "Gemini CLI"},
    {"cursor", "Cursor"},           {"copilot", "GitHub Copilot"}, {"other", "Other"},
};
}  // namespace

const std::vector<std::string>& usageToolOrder() {
  // Built once, on first use; callers get a reference to this one list, not a copy.
  static const std::vector<std::string> order = [] {
    std::vector<std::string> v;
    for (const ToolLabel& t : kToolLabels)
      v.emplace_back(t.id);
    return v;
  }();
  return order;
}

std::string usageToolLabel(std::string_view tool) {
  for (const ToolLabel& t : kToolLabels)
    if (tool == t.id) return t.label;
  return "";
}

void UsageSessionRow::merge(const UsageSessionRow& o) {
  Tokens += o.Tokens;
  Messages += o.Messages;
  LimitHits += o.LimitHits;
  for (const auto& [kind, n] : o.LimitKinds)
    LimitKinds[kind] += n;
  // The default time means unset. A plain minimum would let an unset First win over a real one, so
  // both sides are tested for it.
  if (First == SysTime{}) {
    First = o.First;
  } else if (o.First != SysTime{} && o.First < First) {
    First = o.First;
  }
  if (o.Last > Last) Last = o.Last;
  if (Member.empty()) Member = o.Member;
}

Json usageSessionRowToJson(const UsageSessionRow& r) {
  Json j = Json::object();
  j["day"] = r.Day;
  j["tool"] = r.Tool;
  j["session"] = r.Session;
  j["model"] = r.Model;
  if (!r.Cwd.empty()) j["cwd"] = r.Cwd;
  if (!r.ProjectHash.empty()) j["project_hash"] = r.ProjectHash;
  if (!r.Member.empty()) j["member"] = r.Member;
  j["tokens"] = usageTokensToJson(r.Tokens);
  j["messages"] = r.Messages;
  if (r.LimitHits != 0) j["limit_hits"] = r.LimitHits;
  if (!r.LimitKinds.empty()) {
    Json k = Json::object();
    for (const auto& [kind, n] : r.LimitKinds)
      k[kind] = n;
    j["limit_kinds"] = std::move(k);
  }
  j["first"] = formatStoreTime(r.First);
  j["last"] = formatStoreTime(r.Last);
  return j;
}

// Presence is not checked: an empty object decodes to a row of defaults, while one bad limit kind
// count rejects the whole row.
std::optional<UsageSessionRow> usageSessionRowFromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  UsageSessionRow r;
  if (!readText(j, "day", r.Day) || !readText(j, "tool", r.Tool) ||
      !readText(j, "session", r.Session) || !readText(j, "model", r.Model) ||
      !readText(j, "cwd", r.Cwd) || !readText(j, "project_hash", r.ProjectHash) ||
      !readText(j, "member", r.Member) || !readInt(j, "messages", r.Messages) ||
      !readInt(j, "limit_hits", r.LimitHits) || !readTime(j, "first", r.First) ||
      !readTime(j, "last", r.Last))
    return std::nullopt;
  if (auto it = j.find("tokens"); it != j.end() && !it->is_null()) {
    auto t = usageTokensFromJson(*it);
    if (!t) return std::nullopt;
    r.Tokens = *t;
  }
  if (auto it = j.find("limit_kinds"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    for (const auto& [k, v] : it->items()) {
      if (!v.is_number_integer()) return std::nullopt;
      r.LimitKinds[k] = v.get<int64_t>();
    }
  }
  return r;
}

std::string usageHumanTokens(int64_t n) {
  char buf[32];
  // The unit is picked before rounding: 999,999 is still below the M branch and prints as 1000.0k,
  // while 1,234,567 gives 1.2M. Negative numbers fall through to the plain form.
  if (n > 999'999'999) {
    std::snprintf(buf, sizeof buf, "%.2fB", static_cast<double>(n) / 1e9);
  } else if (n > 999'999) {
    std::snprintf(buf, sizeof buf, "%.1fM", static_cast<double>(n) / 1e6);
  } else if (n >= 1000) {
    std::snprintf(buf, sizeof buf, "%.1fk", static_cast<double>(n) / 1000.0);
  } else {
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(n));
  }
  return buf;
}

}  // namespace zv::usage
