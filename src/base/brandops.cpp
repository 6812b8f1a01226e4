/*
 * Turns the build-time brand constants into text for web pages: escaped values for placeholders
 * and a script element holding them as JSON. The functions without a BrandValues argument pass the
 * constants to the explicit forms, so both run the same code.
 */
#include "base/brandops.h"

#include <nlohmann/json.hpp>

#include "base/brand.h"
#include "base/json.h"
#include "base/text.h"

namespace zv {

// Each input character is looked at once and the output is never rescanned, so the "&" of an added
// entity is not escaped again.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

BrandValues currentBrand() {
  return BrandValues{std::string(brand::kName),   std::string(brand::kSlug),
                     std::string(brand::kDomain), std::string(brand::kURL),
                     std::string(brand::kEmail),  std::string(brand::kBinary),
                     std::string(brand::kDataDir)};
}

std::string brandLogoSuffixFor(std::string_view name, std::string_view domain) {
  std::string word = toLower(name);
  if (word.empty()) return {};
  // The dot makes the match end at a label boundary: "zorvane." does not start "zorvanex.com". For
  // "zorvane.dev" the word is 8 long, so substr(7) keeps the dot and gives ".dev".
  word.push_back('.');
  if (!hasPrefix(domain, word)) return {};
  return std::string(domain.substr(word.size() - 1));
}

std::string brandLogoSuffix() {
  return brandLogoSuffixFor(brand::kName, brand::kDomain);
}

std::string brandPageFor(const BrandValues& b, std::string_view page) {
  struct Placeholder {
    std::string_view key;
    std::string value;
  };
  const Placeholder ph[] = {
      {"{{BRAND_NAME}}", htmlEscape(b.name)},
      {"{{BRAND_TLD}}", htmlEscape(brandLogoSuffixFor(b.name, b.domain))},
      {"{{BRAND_URL}}", htmlEscape(b.url)},
  };
  std::string out;
  out.reserve(page.size());
  size_t i = 0;
  while (i < page.size()) {
    size_t next = page.find("{{", i);
    if (next == std::string_view::npos) break;
    out.append(page.substr(i, next - i));
    bool hit = false;
    for (const auto& p : ph) {
      if (page.substr(next, p.key.size()) == p.key) {
        out += p.value;
        i = next + p.key.size();
        hit = true;
        break;
      }
    }
    // An unknown "{{" gives up just one brace, so a placeholder starting at the second is still
    // found: "{{{BRAND_NAME}}" becomes "{Zorvane".
    if (!hit) {
      out.push_back('{');
      i = next + 1;
    }
  }
  // Copies the tail after the last match; when i equals page.size(), substr() returns an empty
  // view and does not throw.
  out.append(page.substr(i));
  return out;
}

std::string brandPage(std::string_view page) {
  return brandPageFor(currentBrand(), page);
}

std::string brandScriptTagFor(const BrandValues& b) {
  Json o = Json::object();  // keys in ascending order, as for a map
  o["binary"] = b.binary;
  o["data_dir"] = b.dataDir;
  o["domain"] = b.domain;
  o["email"] = b.email;
  o["name"] = b.name;
  o["slug"] = b.slug;
  o["url"] = b.url;
  return "<script>window.BRAND=" + encodeJSON(o) + ";</script>";
}

std::string brandScriptTag() {
  return brandScriptTagFor(currentBrand());
}

std::string injectBrand(std::string_view page) {
  std::string tag = brandScriptTag();
  constexpr std::string_view kHead = "<head>";
  auto p = page.find(kHead);
  // The search is exact, so "<HEAD>" and a head tag with attributes also take this path.
  if (p == std::string_view::npos) return tag + std::string(page);
  std::string out;
  out.reserve(page.size() + tag.size());
  out.append(page.substr(0, p + kHead.size()));
  out += tag;
  out.append(page.substr(p + kHead.size()));
  return out;
}

}  // namespace zv
