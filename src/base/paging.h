// Paging and count values of requests: one checked reader for every "limit",
// "offset", "depth", "up", "down", "context", "cap" and the like, whether it
// comes as a query value or as a member of MCP arguments.
//
// A rule says how one parameter is read:
//   - the value is trimmed; absent or empty gives `absent`;
//   - a decimal integer with an optional sign is read (with `leading`, only
//     the integer at the start of the value, the rest ignored); digits beyond
//     the range of 64 bits never wrap: a lenient rule (`leading` or
//     `unreadable` set) saturates them, so 99999999999999999999 reads as a
//     very large number and is clamped; a strict rule refuses them;
//   - an unreadable value is refused, or with `unreadable` set gives that;
//   - below `min` is refused, or clamped with `clampLow`, or with `below` set
//     gives that (a default);
//   - above `max` is clamped, or refused with `refuseHigh`.
// A refusal is an error whose text names the parameter and what it accepts
// ("limit must be a non-negative integer, got '-5'", or "limit must be an
// integer from 0 to 1000, got '-5'" when the range has an upper end that is
// refused); the routes answer it with status 400, the tools as a refusal text.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace zv {

struct CountRule {
  std::string_view name;
  int64_t min = 0;
  int64_t max = std::numeric_limits<int64_t>::max();
  int64_t absent = 0;                 // absent or empty
  std::optional<int64_t> unreadable = std::nullopt;  // set: an unreadable value gives this
  std::optional<int64_t> below = std::nullopt;       // set: a value below min gives this
  bool clampLow = false;              // below min: clamp instead of refusing
  bool refuseHigh = false;            // above max: refuse instead of clamping
  bool leading = false;               // read only the integer at the start
};

// The value of raw under the rule (raw may be null: absent).
Result<int64_t> readCount(const std::string* raw, const CountRule& rule);
Result<int64_t> readCount(std::string_view raw, const CountRule& rule);

// The same for a member of a JSON object (the MCP arguments): an integer
// number is taken as it is (unsigned ones above the signed range saturate, a
// whole float such as 5.0 or 1e30 counts as that integer, saturated), a string
// is read as a query value would be, null is absent, anything else (a
// fraction, a boolean, an object) is unreadable.
Result<int64_t> readCountArg(const Json* v, const CountRule& rule);

// The decimal integer at the start of s (after an optional sign), saturated
// to the 64-bit range; nullopt when no digit comes first. *used gets the
// number of bytes read.
// *overflow (when given) tells whether it saturated.
std::optional<int64_t> saturatedInt(std::string_view s, size_t* used, bool* overflow = nullptr);

}  // namespace zv
