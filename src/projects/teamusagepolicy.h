// A usage policy as a team record carries it (and as the usage store keeps
// the account's): per AI tool, a daily token warning level and maximum, the
// caps of single members, and the subscription plans of the team's members.
// Plain values with their JSON form; the usage area computes with them.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zv::projects {

// A daily cap of one tool (0 = no such cap), within an optional period of
// YYYY-MM-DD days (empty: open).
struct TeamUsageCap {
  std::string tool;         // tool
  int64_t warnTokens = 0;   // warn_tokens
  int64_t maxTokens = 0;    // max_tokens
  std::string periodStart;  // period_start (omitted when empty)
  std::string periodEnd;    // period_end (omitted when empty)
  std::string source;       // source (omitted when empty; carried, not read)
};

// One subscription plan of the team for a tool.
struct TeamUsagePlan {
  std::string id;           // id
  std::string tool;         // tool
  std::string plan;         // plan
  std::string name;         // name (omitted when empty)
  double monthlyUSD = 0;    // monthly_usd
  bool metered = false;     // metered (omitted when false)
  std::string periodStart;  // period_start (omitted when empty)
  std::string periodEnd;    // period_end (omitted when empty)
  int64_t warnTokens = 0;   // warn_tokens (omitted when 0)
  int64_t maxTokens = 0;    // max_tokens (omitted when 0)
};

// The caps of one member for a tool.
struct TeamUsageMemberCap {
  std::string memberEmail;  // member_email
  std::string tool;         // tool
  int64_t warnTokens = 0;   // warn_tokens
  int64_t maxTokens = 0;    // max_tokens
  std::string periodStart;  // period_start (omitted when empty)
  std::string periodEnd;    // period_end (omitted when empty)
};

struct TeamUsagePolicy {
  std::vector<TeamUsagePlan> plans;            // plans
  std::vector<TeamUsageCap> caps;              // caps
  std::vector<TeamUsageMemberCap> memberCaps;  // member_caps (omitted when empty)
  std::string updatedAt;                       // updated_at (omitted when empty)
  std::string updatedBy;                       // updated_by (omitted when empty)
};

nlohmann::ordered_json teamUsageCapToJson(const TeamUsageCap& c);
nlohmann::ordered_json teamUsagePlanToJson(const TeamUsagePlan& p);
nlohmann::ordered_json teamUsagePolicyToJson(const TeamUsagePolicy& p);
// nullopt for anything but an object, or a field of the wrong type; missing
// fields keep their defaults.
std::optional<TeamUsagePolicy> teamUsagePolicyFromJson(const nlohmann::ordered_json& j);

}  // namespace zv::projects
