#include "projects/teamusagepolicy.h"

#include <nlohmann/json.hpp>

namespace zv::projects {

namespace {

using json = nlohmann::ordered_json;

// Reads an optional field into out; false when present with another type.
bool text(const json& j, const char* k, std::string& out) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool integer(const json& j, const char* k, int64_t& out) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return true;
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return true;
  }
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (d != static_cast<double>(static_cast<int64_t>(d))) return false;
    out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

bool number(const json& j, const char* k, double& out) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

bool boolean(const json& j, const char* k, bool& out) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

template <class T, class F>
bool list(const json& j, const char* k, std::vector<T>& out, F one) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const json& e : *it) {
    if (!e.is_object()) return false;
    T v;
    if (!one(e, v)) return false;
    out.push_back(std::move(v));
  }
  return true;
}

void period(json& o, const std::string& start, const std::string& end) {
  if (!start.empty()) o["period_start"] = start;
  if (!end.empty()) o["period_end"] = end;
}

}  // namespace

json teamUsageCapToJson(const TeamUsageCap& c) {
  json o = json::object();
  o["tool"] = c.tool;
  o["warn_tokens"] = c.warnTokens;
  o["max_tokens"] = c.maxTokens;
  period(o, c.periodStart, c.periodEnd);
  if (!c.source.empty()) o["source"] = c.source;
  return o;
}

json teamUsagePlanToJson(const TeamUsagePlan& p) {
  json o = json::object();
  o["id"] = p.id;
  o["tool"] = p.tool;
  o["plan"] = p.plan;
  if (!p.name.empty()) o["name"] = p.name;
  o["monthly_usd"] = p.monthlyUSD;
  if (p.metered) o["metered"] = true;
  period(o, p.periodStart, p.periodEnd);
  if (p.warnTokens != 0) o["warn_tokens"] = p.warnTokens;
  if (p.maxTokens != 0) o["max_tokens"] = p.maxTokens;
  return o;
}

json teamUsagePolicyToJson(const TeamUsagePolicy& p) {
  json o = json::object();
  json plans = json::array();
  for (const TeamUsagePlan& x : p.plans)
    plans.push_back(teamUsagePlanToJson(x));
  o["plans"] = std::move(plans);
  json caps = json::array();
  for (const TeamUsageCap& x : p.caps)
    caps.push_back(teamUsageCapToJson(x));
  o["caps"] = std::move(caps);
  if (!p.memberCaps.empty()) {
    json mc = json::array();
    for (const TeamUsageMemberCap& x : p.memberCaps) {
      json e = json::object();
      e["member_email"] = x.memberEmail;
      e["tool"] = x.tool;
      e["warn_tokens"] = x.warnTokens;
      e["max_tokens"] = x.maxTokens;
      period(e, x.periodStart, x.periodEnd);
      mc.push_back(std::move(e));
    }
    o["member_caps"] = std::move(mc);
  }
  if (!p.updatedAt.empty()) o["updated_at"] = p.updatedAt;
  if (!p.updatedBy.empty()) o["updated_by"] = p.updatedBy;
  return o;
}

std::optional<TeamUsagePolicy> teamUsagePolicyFromJson(const json& j) {
  if (!j.is_object()) return std::nullopt;
  TeamUsagePolicy p;
  const bool ok =
      list(j, "plans", p.plans,
           [](const json& e, TeamUsagePlan& v) {
             return text(e, "id", v.id) && text(e, "tool", v.tool) && text(e, "plan", v.plan) &&
                    text(e, "name", v.name) && number(e, "monthly_usd", v.monthlyUSD) &&
                    boolean(e, "metered", v.metered) && text(e, "period_start", v.periodStart) &&
                    text(e, "period_end", v.periodEnd) && integer(e, "warn_tokens", v.warnTokens) &&
                    integer(e, "max_tokens", v.maxTokens);
           }) &&
      list(j, "caps", p.caps,
           [](const json& e, TeamUsageCap& v) {
             return text(e, "tool", v.tool) && integer(e, "warn_tokens", v.warnTokens) &&
                    integer(e, "max_tokens", v.maxTokens) &&
                    text(e, "period_start", v.periodStart) && text(e, "period_end", v.periodEnd) &&
                    text(e, "source", v.source);
           }) &&
      list(j, "member_caps", p.memberCaps,
           [](const json& e, TeamUsageMemberCap& v) {
             return text(e, "member_email", v.memberEmail) && text(e, "tool", v.tool) &&
                    integer(e, "warn_tokens", v.warnTokens) &&
                    integer(e, "max_tokens", v.maxTokens) &&
                    text(e, "period_start", v.periodStart) && text(e, "period_end", v.periodEnd);
           }) &&
      text(j, "updated_at", p.updatedAt) && text(j, "updated_by", p.updatedBy);
  if (!ok) return std::nullopt;
  return p;
}

}  // namespace zv::projects
