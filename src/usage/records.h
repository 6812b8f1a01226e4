// The token record every usage row carries, the AI tools' identifiers and
// labels, the raw usage row of one tool session on one day and model with its
// merge rule, and the short token form of the texts ("1.2k", "4.5M").
//
// Thread-safety: plain values and pure functions; the label tables are
// constants.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"

namespace zv::usage {

// Six token counters; Reasoning is carried for information only (never
// priced, not in the total).
struct UsageTokens {
  int64_t Input = 0;         // input
  int64_t Output = 0;        // output
  int64_t CacheWrite = 0;    // cache_write (5-minute cache)
  int64_t CacheWrite1h = 0;  // cache_write_1h (omitted when 0)
  int64_t CacheRead = 0;     // cache_read
  int64_t Reasoning = 0;     // reasoning (omitted when 0)

  int64_t total() const { return Input + Output + CacheWrite + CacheWrite1h + CacheRead; }
  UsageTokens& operator+=(const UsageTokens& o);
  bool operator==(const UsageTokens&) const = default;
};
// {"input", "output", "cache_write", "cache_write_1h" (omitted when 0),
// "cache_read", "reasoning" (omitted when 0)}.
Json usageTokensToJson(const UsageTokens& t);
// Missing keys read as 0; nullopt for a non-object or a non-integer count.
std::optional<UsageTokens> usageTokensFromJson(const Json& j);

// The tools in listing order and their display labels.
const std::vector<std::string>& usageToolOrder();
// The display label of a tool identifier; "" for an unknown one.
std::string usageToolLabel(std::string_view tool);

// The raw usage of one tool session on one day and one model.
struct UsageSessionRow {
  std::string Day;                            // day (local, YYYY-MM-DD)
  std::string Tool;                           // tool
  std::string Session;                        // session
  std::string Model;                          // model, as logged
  std::string Cwd;                            // cwd (omitted when empty)
  std::string ProjectHash;                    // project_hash (omitted when empty)
  std::string Member;                         // member (omitted when empty)
  UsageTokens Tokens;                         // tokens
  int64_t Messages = 0;                       // messages
  int64_t LimitHits = 0;                      // limit_hits (omitted when 0)
  std::map<std::string, int64_t> LimitKinds;  // limit_kinds (omitted when empty)
  SysTime First{};                            // first
  SysTime Last{};                             // last

  // Absorbs another row of the same key: counters and limit kinds added,
  // the earlier set First, the later Last, the member kept unless empty.
  void merge(const UsageSessionRow& o);
};
Json usageSessionRowToJson(const UsageSessionRow& r);
std::optional<UsageSessionRow> usageSessionRowFromJson(const Json& j);

// "1.23B" above 999,999,999, "4.5M" above 999,999, "1.2k" from 1,000, else
// the plain number.
std::string usageHumanTokens(int64_t n);

}  // namespace zv::usage
