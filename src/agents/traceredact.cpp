#include "agents/traceredact.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <array>
#include <memory>
#include <vector>

#include "base/text.h"

namespace zv::agents {

namespace {

constexpr std::string_view kRedacted = "[redacted]";

struct Patterns {
  std::vector<std::unique_ptr<RE2>> forms;  // applied in order
  std::unique_ptr<RE2> assign;
  // Every pattern at once: a text none of them matches is left as it is
  // after one scan (most texts hold no credential).
  std::unique_ptr<RE2::Set> any;
};

const Patterns& patterns() {
  static const Patterns* p = [] {
    auto* out = new Patterns();
    RE2::Options o;
    o.set_log_errors(false);
    const char* forms[] = {
        // A private key in PEM form, through its END line or to the end of the text.
        R"((?s)-----BEGIN[A-Z0-9 ]* PRIVATE KEY-----.*?(?:-----END[A-Z0-9 ]* PRIVATE KEY-----|\z))",
        // A JSON web token: the encoding of {" and three dot-separated parts.
        R"(\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})",
        // Secret, publishable and restricted API keys, dash form.
        R"(\b(?:sk|pk|rk)-[A-Za-z0-9_-]{16,})",
        // The same with a live or test mode.
        R"(\b(?:sk|pk|rk)_(?:live|test)_[A-Za-z0-9]{10,})",
        // GitHub tokens, classic and fine-grained.
        R"(\b(?:gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}))",
        // AWS access key ids, long-term and temporary.
        R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)",
        // Slack tokens.
        R"(\bxox[abprs]-[A-Za-z0-9-]{10,})",
        // Google API keys.
        R"(\bAIza[A-Za-z0-9_-]{30,})",
        // Team key texts.
        R"(\bqmv-[a-z]-[A-Za-z0-9_-]{8,})",
        // An authorisation scheme word and its credential.
        R"((?i)\b(bearer|basic|token)\s+[A-Za-z0-9._~+/=-]{8,})",
        // The password in the user information of a URL.
        R"((?i)(://[^/\s:@]+:)[^@\s/]+@)",
    };
    const char* assign =
        R"((?i)("?\b(?:password|passwd|pwd|pass|secret|token|api[_-]?key|apikey|access[_-]?key|)"
        R"(auth|authorization|client[_-]?secret|private[_-]?key|cookie|session[_-]?key)\b"?)"
        R"([ \t]*[=:][ \t]*"?)[^\s"&',;]+)";
    out->any = std::make_unique<RE2::Set>(o, RE2::UNANCHORED);
    bool setOK = true;
    for (const char* f : forms) {
      out->forms.push_back(std::make_unique<RE2>(f, o));
      setOK = setOK && out->any->Add(f, nullptr) >= 0;
    }
    out->assign = std::make_unique<RE2>(assign, o);
    setOK = setOK && out->any->Add(assign, nullptr) >= 0 && out->any->Compile();
    if (!setOK) out->any.reset();
    return out;
  }();
  return *p;
}

// What one match of a credential form becomes.
void appendMasked(std::string& out, std::string_view match, std::string_view group1) {
  if (group1.substr(0, 3) == "://") {
    out += group1;
    out += kRedacted;
    out += '@';
    return;
  }
  if (match.size() > 1) {
    size_t blank = match.find_first_of(" \t", 1);
    std::string lower = asciiLower(match.substr(0, 6));
    if (blank != std::string_view::npos &&
        (lower.rfind("bearer", 0) == 0 || lower.rfind("basic", 0) == 0 ||
         lower.rfind("token", 0) == 0)) {
      out += match.substr(0, blank + 1);
      out += kRedacted;
      return;
    }
  }
  out += kRedacted;
}

enum class Mask { keepForm, keepName, whole };

// Replaces every non-overlapping match, left to right: keepForm keeps what
// appendMasked keeps, keepName keeps group 1 in front of the mask, whole
// replaces the whole match.
std::string replaceAll(const RE2& re, const std::string& text, Mask mask) {
  std::array<re2::StringPiece, 2> m;
  int groups = std::min(re.NumberOfCapturingGroups(), 1) + 1;
  std::string out;
  size_t pos = 0, copied = 0;
  bool any = false;
  while (pos <= text.size() &&
         re.Match(text, pos, text.size(), RE2::UNANCHORED, m.data(), groups)) {
    size_t start = static_cast<size_t>(m[0].data() - text.data());
    size_t end = start + m[0].size();
    if (!any) out.reserve(text.size());
    any = true;
    out.append(text, copied, start - copied);
    std::string_view match(m[0].data(), m[0].size());
    std::string_view g1 = groups > 1 && m[1].data() != nullptr
                              ? std::string_view(m[1].data(), m[1].size())
                              : std::string_view();
    if (mask == Mask::keepName) {
      out += g1;
      out += kRedacted;
    } else if (mask == Mask::keepForm) {
      appendMasked(out, match, g1);
    } else {
      out += kRedacted;
    }
    copied = end;
    pos = end > start ? end : end + 1;
  }
  if (!any) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

// Whether some pattern may match (true when the set could not be built or
// ran out of memory: the full chain decides then).
bool mayHold(const Patterns& p, std::string_view text) {
  if (!p.any) return true;
  RE2::Set::ErrorInfo err{};
  if (p.any->Match(text, nullptr, &err)) return true;
  return err.kind != RE2::Set::kNoError;
}

}  // namespace

std::string traceRedact(std::string_view text) {
  if (text.empty()) return {};
  const Patterns& p = patterns();
  if (!mayHold(p, text)) return std::string(text);
  std::string s(text);
  for (const auto& re : p.forms)
    s = replaceAll(*re, s, Mask::keepForm);
  return replaceAll(*p.assign, s, Mask::keepName);
}

std::string traceRedactWhole(std::string_view text) {
  if (text.empty()) return {};
  const Patterns& p = patterns();
  if (!mayHold(p, text)) return std::string(text);
  std::string s(text);
  for (const auto& re : p.forms)
    s = replaceAll(*re, s, Mask::whole);
  return replaceAll(*p.assign, s, Mask::whole);
}

std::string traceCut(std::string_view text, size_t n) {
  std::string joined;
  joined.reserve(text.size());
  for (std::string_view w : splitFields(text)) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  if (runeCount(joined) <= n) return joined;
  std::string out(utf8CutRunes(joined, n));
  out += "…";
  return out;
}

}  // namespace zv::agents
