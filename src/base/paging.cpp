#include "base/paging.h"

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace zv {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

Status refusal(const CountRule& rule, std::string_view got) {
  std::string what;
  if (rule.refuseHigh && rule.max != kMax) {
    what = "an integer from " + std::to_string(rule.min) + " to " + std::to_string(rule.max);
  } else if (rule.min == 0) {
    what = "a non-negative integer";
  } else if (rule.min == 1) {
    what = "a positive integer";
  } else {
    what = "an integer of at least " + std::to_string(rule.min);
  }
  return errorStatus(std::string(rule.name) + " must be " + what + ", got '" + std::string(got) +
                     "'");
}

Result<int64_t> ruled(std::optional<int64_t> n, std::string_view shown, const CountRule& rule) {
  if (!n) {
    if (rule.unreadable) return *rule.unreadable;
    return refusal(rule, shown);
  }
  int64_t v = *n;
  if (v < rule.min) {
    if (rule.below) return *rule.below;
    if (!rule.clampLow) return refusal(rule, shown);
    v = rule.min;
  }
  if (v > rule.max) {
    if (rule.refuseHigh) return refusal(rule, shown);
    v = rule.max;
  }
  return v;
}

}  // namespace

std::optional<int64_t> saturatedInt(std::string_view s, size_t* used, bool* overflow) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  const size_t first = i;
  int64_t v = 0;
  bool over = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const int d = s[i] - '0';
    if (over) continue;
    // Built as a negative number, whose range reaches one further.
    if (v < (kMin + d) / 10) {
      over = true;
      continue;
    }
    v = v * 10 - d;
  }
  if (i == first) return std::nullopt;
  if (used) *used = i;
  if (overflow) *overflow = over;
  if (over) return neg ? kMin : kMax;
  if (neg) return v;
  return v == kMin ? kMax : -v;
}

Result<int64_t> readCount(std::string_view raw, const CountRule& rule) {
  const std::string_view s = trimSpace(raw);
  if (s.empty()) return rule.absent;
  size_t used = 0;
  bool over = false;
  std::optional<int64_t> n = saturatedInt(s, &used, &over);
  if (n && !rule.leading && used != s.size()) n.reset();
  if (n && over && !rule.leading && !rule.unreadable) n.reset();  // strict: not a 64-bit integer
  return ruled(n, s, rule);
}

Result<int64_t> readCount(const std::string* raw, const CountRule& rule) {
  if (raw == nullptr) return rule.absent;
  return readCount(std::string_view(*raw), rule);
}

Result<int64_t> readCountArg(const Json* v, const CountRule& rule) {
  if (v == nullptr || v->is_null()) return rule.absent;
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    const int64_t n = u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
    return ruled(n, std::to_string(u), rule);
  }
  if (v->is_number_integer()) {
    const int64_t n = v->get<int64_t>();
    return ruled(n, std::to_string(n), rule);
  }
  if (v->is_string()) return readCount(v->get_ref<const std::string&>(), rule);
  if (v->is_number_float()) {
    const double d = v->get<double>();
    std::string shown = v->dump();
    if (d != d) return ruled(std::nullopt, shown, rule);  // NaN
    if (d >= 9.2e18) return ruled(kMax, shown, rule);
    if (d <= -9.2e18) return ruled(kMin, shown, rule);
    if (d != static_cast<double>(static_cast<int64_t>(d))) return ruled(std::nullopt, shown, rule);
    return ruled(static_cast<int64_t>(d), shown, rule);
  }
  return ruled(std::nullopt, v->dump(), rule);
}

}  // namespace zv
