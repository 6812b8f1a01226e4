// The fields of stored usage records on simdjson's on-demand road (see
// base/ondemand.h): each throws UseTree for a value of another type, so the
// record goes to the tree decoder.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/ondemand.h"
#include "usage/records.h"

namespace zv::usage {

// A text; null leaves `out` as it is.
inline void fastText(ondemand::od::value v, std::string& out) {
  if (ondemand::isNull(v)) return;
  std::string_view s;
  ondemand::must(v.get_string().get(s));
  out.assign(s);
}

// An integer; null leaves `out` as it is.
inline void fastInt(ondemand::od::value v, int64_t& out) {
  if (ondemand::isNull(v)) return;
  ondemand::must(v.get_int64().get(out));
}

// A token record ({input, output, cache_write, cache_write_1h, cache_read,
// reasoning}); other keys are skipped, a null count goes to the tree.
inline UsageTokens fastTokens(ondemand::od::value v) {
  ondemand::od::object o;
  ondemand::must(v.get_object().get(o));
  UsageTokens t;
  ondemand::eachField(o, [&](std::string_view k, ondemand::od::value& x) {
    int64_t* slot = k == "input"            ? &t.Input
                    : k == "output"         ? &t.Output
                    : k == "cache_write"    ? &t.CacheWrite
                    : k == "cache_write_1h" ? &t.CacheWrite1h
                    : k == "cache_read"     ? &t.CacheRead
                    : k == "reasoning"      ? &t.Reasoning
                                            : nullptr;
    if (slot != nullptr) ondemand::must(x.get_int64().get(*slot));
  });
  return t;
}

}  // namespace zv::usage
