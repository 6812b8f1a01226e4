/*
 * Checks the brand texts as exact strings, first with the built-in values and then with hostile
 * ones that need escaping in HTML and in JSON.
 */
#include "base/brandops.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

// The keys stand in ascending order, so a new brand key has to be put at its sorted place here.
const std::string kTag =
    "<script>window.BRAND={\"binary\":\"zorvane\",\"data_dir\":\".zorvane\",\"domain\":"
    "\"zorvane.dev\",\"email\":\"hello@zorvane.dev\",\"name\":\"Zorvane\",\"slug\":\"zorvane\","
    "\"url\":\"https://zorvane.dev\"};</script>";

TEST(Brand, ScriptTagAndInjection) {
  EXPECT_EQ(brandScriptTag(), kTag);
  // Of the two "<head>" tags only the first receives the script.
  EXPECT_EQ(injectBrand("<html><head><title>x</title></head><head></html>"),
            "<html><head>" + kTag + "<title>x</title></head><head></html>");
  for (std::string page : {"<html><HEAD></HEAD></html>", "<html><head lang=\"en\"></head>", ""})
    EXPECT_EQ(injectBrand(page), kTag + page) << page;
}

TEST(Brand, LogoSuffixAndPages) {
  EXPECT_EQ(brandLogoSuffix(), ".dev");
  EXPECT_EQ(brandLogoSuffixFor("Zorvane", "zorvane.co.uk"), ".co.uk");
  EXPECT_EQ(brandLogoSuffixFor("Zorvane", "example.com"), "");
  EXPECT_EQ(brandLogoSuffixFor("Zorvane", "zorvanex.com"), "");
  EXPECT_EQ(brandLogoSuffixFor("", "zorvane.dev"), "");
  EXPECT_EQ(brandPage("{{BRAND_NAME}}{{BRAND_TLD}} at {{BRAND_URL}} {{OTHER}} {{"),
            "Zorvane.dev at https://zorvane.dev {{OTHER}} {{");

  BrandValues b = currentBrand();
  b.name = "A<b>&'\"";
  b.domain = "a<b>&'\".io";
  // Replaced text is not scanned again.
  b.url = "{{BRAND_NAME}}";
  EXPECT_EQ(brandPageFor(b, "[{{BRAND_NAME}}|{{BRAND_TLD}}|{{BRAND_URL}}]"),
            "[A&lt;b&gt;&amp;&#39;&#34;|.io|{{BRAND_NAME}}]");
  std::string tag = brandScriptTagFor(b);
  EXPECT_NE(tag.find("\"name\":\"A\\u003cb\\u003e\\u0026'\\\"\""), std::string::npos) << tag;
  EXPECT_EQ(htmlEscape("<&>'\""), "&lt;&amp;&gt;&#39;&#34;");
}

}  // namespace
}  // namespace zv
