#include "base/agentname.h"

#include <memory>
#include <mutex>

#include "base/text.h"

namespace zv {

std::string cleanAgentName(std::string_view s) {
  std::string_view t = trimSpace(s);
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < t.size() && kept < 64;) {
    DecodedRune d = decodeRune(t, i);
    if (d.size == 0) break;
    i += d.size;
    if (d.rune <= 0x1F || (d.rune >= 0x7F && d.rune <= 0x9F)) continue;
    appendRune(out, d.rune);
    ++kept;
  }
  return std::string(trimSpace(out));
}

namespace {

std::mutex gDisplayMu;
std::shared_ptr<const AgentDisplayNameFn> gDisplay;

}  // namespace

std::string agentDisplayName(std::string_view text) {
  std::shared_ptr<const AgentDisplayNameFn> fn;
  {
    std::lock_guard<std::mutex> lk(gDisplayMu);
    fn = gDisplay;
  }
  if (!fn || !*fn) return std::string(text);
  return (*fn)(text);
}

void setAgentDisplayName(AgentDisplayNameFn fn) {
  auto next = fn ? std::make_shared<const AgentDisplayNameFn>(std::move(fn)) : nullptr;
  std::lock_guard<std::mutex> lk(gDisplayMu);
  gDisplay = std::move(next);
}

}  // namespace zv
