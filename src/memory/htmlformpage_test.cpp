#include "memory/htmlformpage.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>

#include "memory/notehistory.h"
#include "memory/notestore.h"
#include "projects/registry.h"
#include "projects/testing/helpers.h"

namespace zv::memory {
namespace {

// The nonces of a page: the one in the content policy and the one on the
// script element.
std::pair<std::string, std::string> nonces(const std::string& page) {
  std::smatch p, s;
  std::regex policy("script-src 'nonce-([^']*)'");
  std::regex script("<script nonce=\"([^\"]*)\">");
  std::pair<std::string, std::string> out;
  if (std::regex_search(page, p, policy)) out.first = p[1];
  if (std::regex_search(page, s, script)) out.second = s[1];
  return out;
}

TEST(HTMLFormPageTest, LayoutAndAnswersThatCannotCloseTheScript) {
  EXPECT_EQ(htmlFormPageAnswers(Json::object()), "{}");
  EXPECT_EQ(htmlFormPageAnswers(nullptr), "{}");
  EXPECT_EQ(htmlFormPageAnswers(Json{{"z", "</script><!--&"}, {"a", {"x\u2028", "y\u2029"}}}),
            R"({"a":["x\u2028","y\u2029"],"z":"\u003c/script\u003e\u003c!--\u0026"})");

  std::string page = htmlFormPage("<p>x</p>", R"({"a":1})", "abc");
  EXPECT_TRUE(page.starts_with(
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-"
      "Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; img-src data:; font-src "
      "data:; script-src 'nonce-abc'; connect-src 'none'; form-action 'none'; base-uri 'none'; "
      "frame-src 'none'; child-src 'none'; object-src 'none'; media-src 'none'; worker-src "
      "'none'\"><meta name=\"referrer\" content=\"no-referrer\"><style>html{color-scheme:light}"))
      << page.substr(0, 600);
  EXPECT_NE(page.find("</style><script nonce=\"abc\">var __ZVX_ANSWERS={\"a\":1};\n" +
                      std::string(htmlFormPageScript()) + "</script>"),
            std::string::npos);
  EXPECT_TRUE(page.ends_with("</script></head><body><p>x</p></body></html>"));
  // The script itself never ends its element early.
  EXPECT_NE(htmlFormPageScript().find("\"use strict\""), std::string_view::npos);
  EXPECT_EQ(htmlFormPageScript().find("</"), std::string_view::npos);
  EXPECT_EQ(htmlFormPageScript().find("<!--"), std::string_view::npos);
}

}  // namespace
}  // namespace zv::memory
