// The brand's values handed to web pages: the dashboard's script object
// window.BRAND and the placeholders of the server's own small pages.
//
// Thread-safety: pure functions over build-time constants.
#pragma once

#include <string>
#include <string_view>

namespace zv {

// HTML escaping of & ' < > " as &amp; &#39; &lt; &gt; &#34;.
std::string htmlEscape(std::string_view s);

// The part of brandDomain after the lower-cased brand name, beginning with its
// dot ("zorvane.dev" -> ".dev"); empty when the domain does not start so.
std::string brandLogoSuffix();
std::string brandLogoSuffixFor(std::string_view name, std::string_view domain);

// Replaces {{BRAND_NAME}}, {{BRAND_TLD}} and {{BRAND_URL}} (HTML-escaped) in one
// left-to-right pass.
std::string brandPage(std::string_view page);

// "<script>window.BRAND=" + the brand object + ";</script>".
std::string brandScriptTag();

// The script element placed right after the first "<head>", or in front of the
// page when there is none.
std::string injectBrand(std::string_view page);

// Forms with explicit values, for tests and other brands.
struct BrandValues {
  std::string name, slug, domain, url, email, binary, dataDir;
};
BrandValues currentBrand();
std::string brandPageFor(const BrandValues& b, std::string_view page);
std::string brandScriptTagFor(const BrandValues& b);

}  // namespace zv
