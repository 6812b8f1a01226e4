/*
 * Derives a domain, a security flag and a one-line intent for a symbol from its kind, name, doc
 * and calls. Domain and flag come from plain substring search in a lower-cased text built from
 * those parts, so a keyword also counts inside a longer word. Both enrichSymbol overloads go
 * through one in-place step, one on a copy and the other on the caller's object. That step writes
 * just the derived fields and never reads them, so enriching a symbol again gives a result that
 * depends on its current texts alone.
 */
#include "parsers/enrich.h"

#include <array>

#include "base/text.h"

namespace zv::parsers {
namespace {

// Keywords must be in lower case, because the text they are searched in has been lower-cased.
struct DomainKeywords {
  std::string_view domain;
  std::vector<std::string_view> keywords;
};

// In this order: a tie between domains goes to the one listed first.
const std::vector<DomainKeywords>& domainKeywords() {
  static const std::vector<DomainKeywords> table = {
      {"auth", {"login", "register", "password", "token", "jwt", "verify", "2fa", "session"}},
      {"payment", {"stripe", "pay", "checkout", "price", "invoice", "subscription"}},
      {"iot", {"device", "mqtt", "sensor", "variable", "nats", "communicator", "cache"}},
      {"builder", {"page", "section", "component", "template", "script", "html", "svg"}},
      {"ai", {"chat", "model", "ollama", "openrouter", "mcp", "llm", "assistant"}},
      {"infra", {"redis", "db", "storage", "backup", "deploy", "config", "mesh"}},
  };
  return table;
}

constexpr std::array<std::string_view, 9> kSecurityWords = {
    "auth", "password", "token", "secret", "verify", "hash", "encrypt", "permission", "admin"};

}  // namespace

std::string guessDomain(std::string_view name, std::string_view doc,
                        const std::vector<std::string>& calls) {
  std::string hay;
  // The blank after each part keeps a keyword from forming across a border: the name "mq" with the
  // doc "tt broker" must not give "mqtt".
  hay.append(name).push_back(' ');
  hay.append(doc).push_back(' ');
  for (size_t i = 0; i < calls.size(); ++i) {
    if (i != 0) hay.push_back(' ');
    hay.append(calls[i]);
  }
  hay = toLower(hay);
  std::string_view best = "general";
  size_t bestCount = 0;
  for (const DomainKeywords& d : domainKeywords()) {
    size_t count = 0;
    for (std::string_view kw : d.keywords) {
      // Counts a keyword once however often it occurs, so "TokenTokenToken" adds 1 to auth.
      if (hay.find(kw) != std::string::npos) ++count;
    }
    // The strict comparison keeps the earlier domain on a tie: "pageCache" scores 1 for iot
    // (cache) and 1 for builder (page) and stays iot. A count of 0 never wins, which leaves
    // "general".
    if (count > bestCount) {
      best = d.domain;
      bestCount = count;
    }
  }
  return std::string(best);
}

// Calls are left out on purpose of the signature: a function that merely calls "encrypt" is not
// flagged.
bool isSecuritySensitive(std::string_view name, std::string_view doc) {
  std::string text;
  text.append(name).push_back(' ');
  text.append(doc);
  text = toLower(text);
  for (std::string_view w : kSecurityWords) {
    if (text.find(w) != std::string::npos) return true;
  }
  return false;
}

namespace {

// Sets the derived fields from the others, which it leaves as they are.
void enrichInPlace(zv::Symbol& sym) {
  std::string domain = guessDomain(sym.name, sym.doc, sym.calls);
  const bool security = isSecuritySensitive(sym.name, sym.doc);
  sym.domain = std::move(domain);
  sym.securityRelated = security;
  sym.intent = symbolIntent(sym.kind, sym.name, sym.doc);
}

}  // namespace

std::string symbolIntent(std::string_view kind, std::string_view name, std::string_view doc) {
  // Without a dot, find gives npos and the whole doc is kept. A doc that starts with a dot gives
  // an empty intent, not the "kind name" form, because the doc itself is not empty.
  if (!doc.empty()) return std::string(trimSpace(doc.substr(0, doc.find('.'))));
  std::string intent;
  intent.reserve(kind.size() + 1 + name.size());
  intent.append(kind).push_back(' ');
  intent.append(name);
  return intent;
}

zv::Symbol enrichSymbol(const zv::Symbol& sym) {
  zv::Symbol out = sym;
  enrichInPlace(out);
  return out;
}

zv::Symbol enrichSymbol(zv::Symbol&& sym) {
  enrichInPlace(sym);
  // The result takes over the caller's strings and lists, so the passed symbol must not be read
  // afterwards.
  return std::move(sym);
}

}  // namespace zv::parsers
