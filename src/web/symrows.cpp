#include "web/symrows.h"

#include <charconv>

#include "base/json.h"

namespace zv::web {

size_t appendSymbolAnswerRows(std::string& out, const std::vector<Symbol>& shown, size_t max) {
  const size_t n = max > 0 && max < shown.size() ? max : shown.size();
  out.push_back('[');
  for (size_t i = 0; i < n; ++i) {
    const Symbol& s = shown[i];
    if (i > 0) out.push_back(',');
    out.append("{\"file\":");
    appendJSONString(out, s.file);
    out.append(",\"name\":");
    appendJSONString(out, s.name);
    out.append(",\"kind\":");
    appendJSONString(out, s.kind);
    out.append(",\"domain\":");
    appendJSONString(out, s.domain);
    out.append(",\"line\":");
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, s.line);
    out.append(buf, r.ptr);
    out.append(",\"intent\":");
    appendJSONString(out, s.intent);
    if (!s.qualified.empty()) {
      out.append(",\"qualified\":");
      appendJSONString(out, s.qualified);
    }
    out.push_back('}');
  }
  out.push_back(']');
  return n;
}

}  // namespace zv::web
