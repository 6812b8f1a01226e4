/*
 * Turns parameter text into 64-bit integers through one digit scanner, with callers that differ in
 * what they allow around the digits. For "12px" strictCount gives nullopt, leadingInt 12 and
 * wholeInt 0.
 */
#include "web/viewparams.h"

#include <charconv>
#include <limits>

#include "base/text.h"

namespace zv::web {
namespace {

// Digits at the start of s with an optional sign; the rest after them in *end.
std::optional<int64_t> signedDigits(std::string_view s, size_t* used) {
  bool neg = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  size_t j = i;
  while (j < s.size() && s[j] >= '0' && s[j] <= '9')
    ++j;
  if (j == i) return std::nullopt;
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data() + i, s.data() + j, mag);
  if (ec != std::errc() || p != s.data() + j) return std::nullopt;
  const uint64_t lim = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The negative side reaches one further: 9223372036854775808 is accepted only after a minus.
  if (mag > lim + (neg ? 1 : 0)) return std::nullopt;
  *used = j;
  // That magnitude does not fit int64_t, so the minimum is returned directly instead of being
  // negated.
  if (neg) return mag == lim + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  return static_cast<int64_t>(mag);
}

}  // namespace

std::optional<int64_t> strictCount(std::string_view v) {
  std::string_view s = trimSpace(v);
  if (s.empty()) return 0;
  // Refuses a sign, which signedDigits would accept.
  if (s[0] < '0' || s[0] > '9') return std::nullopt;
  size_t used = 0;
  std::optional<int64_t> n = signedDigits(s, &used);
  if (!n || used != s.size()) return std::nullopt;
  return n;
}

std::optional<int64_t> leadingInt(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == '\n' || v[i] == '\r' ||
                          v[i] == '\v' || v[i] == '\f'))
    ++i;
  size_t used = 0;
  return signedDigits(v.substr(i), &used);
}

int64_t wholeInt(std::string_view v) {
  size_t used = 0;
  std::optional<int64_t> n = signedDigits(v, &used);
  // Zero also stands for empty, malformed or overflowing text, so callers cannot tell these from
  // "0".
  return n && used == v.size() ? *n : 0;
}

}  // namespace zv::web
