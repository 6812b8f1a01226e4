// parseAnchorSpec of knowledge/facts.h, apart from the fact records so that
// the command line can check an anchor alone.
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "knowledge/facts.h"

namespace zv::knowledge {
namespace {

// A whole number above 0, digits only.
bool positiveLine(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  int64_t v = 0;
  // from_chars accepts no leading space or "+" and reports overflow through ec. A p short of the
  // end means trailing text, so "12a" fails; "-3" parses and is stopped by v <= 0.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v <= 0) return false;
  *out = v;
  return true;
}

std::string joinParts(const std::vector<std::string_view>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ':';
    out += parts[i];
  }
  return out;
}

}  // namespace

Result<memory::FactAnchor> parseAnchorSpec(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t c = text.find(':', start);
    parts.push_back(text.substr(start, c == std::string_view::npos ? c : c - start));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  if (parts.size() < 2)
    return Status::invalidArgument("invalid anchor " + quoteQ(text) +
                                   " \xE2\x80\x94 use file:line or file:line:Symbol");
  memory::FactAnchor a;
  const size_t n = parts.size();
  // The last part is tried as the line first, and the rest is joined again, so "C:/a.cpp:12" keeps
  // "C:/a.cpp" as File.
  if (positiveLine(parts[n - 1], &a.Line)) {
    a.File = joinParts(parts, n - 1);
    return a;
  }
  if (n >= 3 && positiveLine(parts[n - 2], &a.Line)) {
    a.Symbol = std::string(parts[n - 1]);
    a.File = joinParts(parts, n - 2);
    return a;
  }
  return Status::invalidArgument(
      "invalid anchor " + quoteQ(text) +
      " \xE2\x80\x94 line must be a positive number (file:line[:Symbol])");
}

}  // namespace zv::knowledge
