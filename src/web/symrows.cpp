#include "web/symrows.h"

#include <algorithm>
#include <charconv>

#include "base/json.h"
#include "index/scanpool.h"

namespace zv::web {

namespace {

void appendRow(std::string& out, const Symbol& s) {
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

// The row of entrySymbol(e), read from the entry: a member's file is its
// record's when its own is empty, its qualified name "Owner.member".
void appendRow(std::string& out, const index::SymEntry& e) {
  const index::CachedSymbol& s = *e.sym;
  const index::CachedSymbol* owner = e.owner();
  out.append("{\"file\":");
  appendJSONString(out, owner && s.file.view().empty() ? e.file().view() : s.file.view());
  out.append(",\"name\":");
  appendJSONString(out, s.name.view());
  out.append(",\"kind\":");
  appendJSONString(out, s.kind.view());
  out.append(",\"domain\":");
  appendJSONString(out, s.domain());
  out.append(",\"line\":");
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, s.line);
  out.append(buf, r.ptr);
  out.append(",\"intent\":");
  appendJSONString(out, s.intent());
  if (owner) {
    out.append(",\"qualified\":");
    appendJSONString(out, index::memberName(*owner, s));
  } else if (!s.qualified.empty()) {
    out.append(",\"qualified\":");
    appendJSONString(out, s.qualified.view());
  }
  out.push_back('}');
}

// Past this many rows they are written in parts at once (on the index's
// helpers, when the processors have some to spare) and joined.
constexpr size_t kSplitRows = 512;
constexpr size_t kRowsPart = 128;

const Symbol& rowOf(const Symbol& s) {
  return s;
}
const index::SymEntry& rowOf(const index::SymEntry* e) {
  return *e;
}

template <class Row>
size_t appendRows(std::string& out, const std::vector<Row>& shown, size_t max) {
  const size_t n = max > 0 && max < shown.size() ? max : shown.size();
  out.push_back('[');
  if (n >= kSplitRows && index::processorsToSpare()) {
    std::vector<std::string> parts((n + kRowsPart - 1) / kRowsPart);
    index::runChunks(parts.size(), [&](size_t p) {
      const size_t end = std::min(n, (p + 1) * kRowsPart);
      for (size_t i = p * kRowsPart; i < end; ++i) {
        if (i > 0) parts[p].push_back(',');
        appendRow(parts[p], rowOf(shown[i]));
      }
    });
    size_t bytes = out.size() + 1;
    for (const std::string& part : parts)
      bytes += part.size();
    out.reserve(bytes);
    for (const std::string& part : parts)
      out.append(part);
  } else {
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) out.push_back(',');
      appendRow(out, rowOf(shown[i]));
    }
  }
  out.push_back(']');
  return n;
}

// Past this many bytes an answer's text is escaped in parts of about
// kTextPart bytes (on whichever helpers are free: a part is quick, so the
// caller waits on no helper for long).
constexpr size_t kSplitText = 64 * 1024;
constexpr size_t kTextPart = 16 * 1024;

}  // namespace

void appendAnswerText(std::string& out, std::string_view text) {
  if (text.size() < kSplitText) {
    appendJSONString(out, text);
    return;
  }
  // The parts end just after a line feed (or at the end): a UTF-8 sequence
  // never holds one, so each part escapes as it does within the whole.
  std::vector<size_t> cuts{0};
  while (cuts.back() < text.size()) {
    const size_t from = cuts.back() + kTextPart;
    const size_t lf = from < text.size() ? text.find('\n', from) : std::string_view::npos;
    cuts.push_back(lf == std::string_view::npos ? text.size() : lf + 1);
  }
  std::vector<std::string> parts(cuts.size() - 1);
  index::runChunks(parts.size(), [&](size_t p) {
    appendJSONString(parts[p], text.substr(cuts[p], cuts[p + 1] - cuts[p]));
  });
  size_t bytes = out.size() + 2;
  for (const std::string& part : parts)
    bytes += part.size() - 2;
  out.reserve(bytes);
  out.push_back('"');
  for (const std::string& part : parts)
    out.append(part, 1, part.size() - 2);  // without its quotes
  out.push_back('"');
}

size_t appendSymbolAnswerRows(std::string& out, const std::vector<Symbol>& shown, size_t max) {
  return appendRows(out, shown, max);
}

size_t appendSymbolAnswerRows(std::string& out, const std::vector<const index::SymEntry*>& shown,
                              size_t max) {
  return appendRows(out, shown, max);
}

}  // namespace zv::web
