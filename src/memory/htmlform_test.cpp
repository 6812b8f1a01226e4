/*
 * Checks the sanitiser, its CSS and image filters, and the reading, writing and editing of stored
 * content by comparing exact results. The first two tests run tables of input and expected output,
 * so a new rule usually needs just a new row. The content tests often build their input with
 * encodeHTMLFormDoc and read results back with the parser, so a fault in either of these can show
 * up in several tests.
 */
#include "memory/htmlform.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zv::memory {
namespace {

// what labels the row in a failure message; fields lists the expected names in page order, since
// the vectors are compared element by element.
struct SanitizeCase {
  const char* what;
  const char* in;
  const char* out;
  std::vector<std::string> fields;
};

// The less obvious rows depend on the order of decoding. In "u&#92;72l(x)" the tokenizer turns the
// reference into a backslash, then the CSS filter reads \72 as "r" and refuses "url(x)". By
// contrast "url&#40;x.png)" is already a plain url() when the filter sees it, so it becomes "none"
// and the style stays. In the row with an end tag inside a style element, only the style end tag
// closes it, and the filter removes the "<" in between.
TEST(HTMLFormSanitize, Table) {
  const SanitizeCase cases[] = {
      {"form wrapper and submit input vanish",
       R"~(<form><input name="a" type="text"><input type="submit"></form>)~",
       R"~(<input name="a" type="text">)~",
       {"a"}},
      {"self-closing non-void element is closed", "<div/>", "<div></div>", {}},
      {"void element without slash", "<br/>", "<br>", {}},
      {"stray end tag stays", "</div>", "</div>", {}},
      {"script dropped with its content", "<script>alert(1)</script><p>x</p>", "<p>x</p>", {}},
      {"nested svg dropped whole", "<svg><svg></svg><p>y</p></svg>z", "z", {}},
      {"relative href removed", R"~(<a href="page.html">p</a>)~", "<a>p</a>", {}},
      {"in-page href kept as written",
       R"~(<a href=" #top">t</a>)~",
       R"~(<a href=" #top">t</a>)~",
       {}},
      {"png data image kept",
       R"~(<img src="data:image/png;base64,iVBORw0K Gg==">)~",
       R"~(<img src="data:image/png;base64,iVBORw0K Gg==">)~",
       {}},
      {"svg data image loses src",
       R"~(<img src="data:image/svg+xml;base64,PHN2Zz4=" alt="a">)~",
       R"~(<img alt="a">)~",
       {}},
      {"url() in a style attribute becomes none",
       R"~(<p style="color:red;background:url(x.png)">)~",
       R"~(<p style="color:red;background:none">)~",
       {}},
      {"expression() removes the style", R"~(<p style="width:expression(1)">)~", "<p>", {}},
      {"escaped url removes the style", R"~(<p style="background:u\72l(x)">)~", "<p>", {}},
      {"url( written with a reference becomes none",
       R"~(<p style="background:url&#40;x.png)">)~",
       R"~(<p style="background:none">)~",
       {}},
      {"CSS escape written with a reference removes the style",
       R"~(<p style="background:u&#92;72l(x)">)~",
       "<p>",
       {}},
      {"button gets a button type",
       "<button>OK</button>",
       R"~(<button type="button">OK</button>)~",
       {}},
      {"submit button becomes a button",
       R"~(<button type="submit" name="go">OK</button>)~",
       R"~(<button type="button" name="go">OK</button>)~",
       {}},
      {"field names once each, button input gives none",
       R"~(<input name=a><input name=b><select name=a></select><input name=c type=button><textarea name=""></textarea>)~",
       R"~(<input name="a"><input name="b"><select name="a"></select><input name="c" type="button"><textarea name=""></textarea>)~",
       {"a", "b"}},
      {"upper-case tags and attributes",
       R"~(<DIV CLASS="x" OnClick="e()"><INPUT NAME=Q TYPE=TEXT></DIV>)~",
       R"~(<div class="x"><input name="Q" type="text"></div>)~",
       {"Q"}},
      {"references in text written back escaped",
       "a &lt;b&gt; &amp; \"q\" 'r'",
       "a &lt;b&gt; &amp; &#34;q&#34; &#39;r&#39;",
       {}},
      {"style element holding an end tag",
       "<style>p{}</p>q{}</style><p>x</p>",
       "<style>p{}/p>q{}</style><p>x</p>",
       {}},
      {"refused style element keeps empty content",
       "<style>a{background:url(x)}b{x:expression(1)}</style>",
       "<style></style>",
       {}},
      {"style element url() becomes none",
       "<style>a{background:url('x.png')}</style>",
       "<style>a{background:none}</style>",
       {}},
      {"textarea content is text",
       "<textarea name=t><b>x</b></textarea>",
       R"~(<textarea name="t">&lt;b&gt;x&lt;/b&gt;</textarea>)~",
       {"t"}},
      {"refused input type removes the input only",
       R"~(<label>f<input type="file" name="f"></label>)~",
       "<label>f</label>",
       {}},
      {"unknown and dropped attributes",
       R"~(<p onclick="x" data-x="1" id="i" title="a&quot;b">)~",
       R"~(<p id="i" title="a&#34;b">)~",
       {}},
      {"href only on a, src only on img",
       R"~(<p href="#x" src="data:image/png;base64,AA==">)~",
       "<p>",
       {}},
      {"name only on fields and buttons",
       R"~(<p name="n"><output name="o"></output>)~",
       "<p><output></output>",
       {}},
      {"comments and doctype vanish",
       "<!DOCTYPE html><!-- c --><p>x<!-- <script> --></p>",
       "<p>x</p>",
       {}},
      {"self-closing dropped element drops nothing more", "<script/><p>x</p>", "<p>x</p>", {}},
      {"drop ends at its own end tag", "<object><p>a</object>b</p>", "b</p>", {}},
      {"input cut off at the end is dropped", R"~(<p>a</p><input name="x)~", "<p>a</p>", {}},
      {"carriage return written as a reference",
       "<p title=\"a&#13;b\">",
       R"~(<p title="a&#13;b">)~",
       {}},
  };
  for (const auto& c : cases) {
    // Names the row in each failure below. The EXPECT checks do not stop the loop, so one run
    // reports every failing row.
    SCOPED_TRACE(c.what);
    SanitizedHTMLForm got = sanitizeHTMLForm(c.in);
    EXPECT_EQ(got.html, c.out);
    EXPECT_EQ(got.fields, c.fields);
  }
}

// Runs the CSS filter by itself, without the tokenizer, so the inputs hold plain characters
// instead of HTML references.
TEST(HTMLFormSanitize, CSSFilter) {
  struct Case {
    const char* in;
    // Passed as inStyleElement; the last two rows differ in this alone and show that "<" is
    // removed just for a style element.
    bool element;
    const char* out;
  };
  // An empty expected text means that the whole CSS was refused. In the behavior row the url()
  // first becomes "none", yet the property name still causes the refusal. In "e\78pression(1)" the
  // p ends the hex number, 0x78 is "x", and the decoded "expression(" is found.
  const Case cases[] = {
      {"color:red", false, "color:red"},
      {"color:/* c */red", false, "color:red"},
      {"@import 'x.css'; color:red", false, " color:red"},
      {"background:URL ( \"x\" )", false, "background:none"},
      {"background:url(data:image/png;base64,AAAA)", false,
       "background:url(data:image/png;base64,AAAA)"},
      {"background:image-set(\"x.png\" 1x)", false, ""},
      {"behavior: url(x.htc)", false, ""},
      {"x:javascript:alert(1)", false, ""},
      {"-moz-binding:x", false, ""},
      {"@namespace x", false, ""},
      {"a:e\\78pression(1)", false, ""},
      {"a:e\\000078 pression(1)", false, ""},
      {"a:exp/**/ression(1)", false, ""},
      {"a:exp\\2f**\\2fression(1)", false, ""},
      {"a{b:c}<x", true, "a{b:c}x"},
      {"a{b:c}<x", false, "a{b:c}<x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitizeHTMLFormCSS(c.in, c.element), c.out);
  }
}

TEST(HTMLFormSanitize, DataImage) {
  // Upper case in the head and white space around the address are both accepted.
  EXPECT_TRUE(htmlFormDataImage(" DATA:image/PNG;base64,abc+/= \n"));
  // An empty body after the comma passes, while the last case below has no comma at all and fails.
  EXPECT_TRUE(htmlFormDataImage("data:image/webp;base64,"));
  EXPECT_FALSE(htmlFormDataImage("data:image/png,abc"));
  // The percent sign lies outside the base64 characters, so percent-encoded data is not accepted.
  EXPECT_FALSE(htmlFormDataImage("data:image/png;base64,ab%c"));
  EXPECT_FALSE(htmlFormDataImage("data:image/png;base64"));
}

// The first input has spaces around the object and its answers in the order b, a; the encoded text
// has neither the spaces nor that order.
TEST(HTMLFormContent, ParseAndEncode) {
  auto p = parseHTMLFormContent(R"~( {"html": "<p>", "answers": {"b": 1, "a": "x"}} )~");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.html, "<p>");
  ASSERT_TRUE(p.answers);
  EXPECT_EQ(encodeHTMLFormDoc(p.html, *p.answers), R"~({"html":"<p>","answers":{"a":"x","b":1}})~");
  // Null answers read as none, yet null html still leaves the content ok, as the next line shows.
  EXPECT_FALSE(htmlFormAnswersOf(R"~({"html": null, "answers": null})~"));
  EXPECT_TRUE(parseHTMLFormContent(R"~({"html": null})~").ok);
  // In turn: text that holds braces but does not begin with one, no html key, html that is a
  // number, answers that are a list, and JSON that does not parse.
  for (const char* bad : {"<p>{}</p>", R"~({"answers": {}})~", R"~({"html": 1})~",
                          R"~({"html": "x", "answers": []})~", "{broken"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseHTMLFormContent(bad).ok);
  }
}

TEST(HTMLFormContent, NormaliseFiltersAndKeepsAnswers) {
  // Only field names keep answers; a long text is cut.
  std::string big(70000, 'x');
  // z names no control and must go; the 70000 bytes of t must come back as 65536.
  auto n = normalizeHTMLFormContent(encodeHTMLFormDoc("<input name=a><textarea name=t></textarea>",
                                                      Json{{"a", "x"}, {"z", 1}, {"t", big}}),
                                    std::nullopt);
  auto got = parseHTMLFormContent(n.content);
  ASSERT_TRUE(got.ok && got.answers);
  // Exactly two answers are left, which proves that z was removed and not merely ignored.
  EXPECT_EQ(got.answers->size(), 2u);
  EXPECT_EQ((*got.answers)["a"], "x");
  EXPECT_EQ((*got.answers)["t"].get<std::string>().size(), kHTMLFormMaxAnswer);
  EXPECT_EQ(n.fields, (std::vector<std::string>{"a", "t"}));

  // A bare page (or htmlform JSON without answers) keeps the previous
  // answers of the fields that remain; answers {} clears them.
  Json previous = {{"a", "1"}, {"b", "2"}};
  // The first page is bare markup and the second is JSON without answers; both have to end in the
  // same stored text, with b gone because its control is not on the page.
  for (const char* page : {"<form><input name=a></form>", R"~({"html": "<input name=a>"})~"}) {
    SCOPED_TRACE(page);
    auto kept = normalizeHTMLFormContent(page, previous);
    EXPECT_EQ(kept.content, R"~({"html":"<input name=\"a\">","answers":{"a":"1"}})~");
  }
  // Here answers is present though empty, so previous must not be used, not even for the field a
  // that remains.
  auto cleared =
      normalizeHTMLFormContent(R"~({"html": "<input name=a>", "answers": {}})~", previous);
  EXPECT_EQ(cleared.content, R"~({"html":"<input name=\"a\">","answers":{}})~");

  // Values: lists keep their texts, objects and null are dropped.
  auto vals = normalizeHTMLFormContent(
      encodeHTMLFormDoc("<input name=a><input name=b><input name=c><input name=d>",
                        Json{{"a", Json::array({"x", 1, "y"})},
                             {"b", true},
                             {"c", Json::object()},
                             {"d", nullptr}}),
      std::nullopt);
  // Comparing from the answers key to the end leaves the html part out. Fields c and d are missing
  // altogether instead of being stored as null. If the key were absent, find would give npos and
  // substr would throw, failing the test.
  EXPECT_EQ(vals.content.substr(vals.content.find("\"answers\"")),
            R"~("answers":{"a":["x","y"],"b":true}})~");
}

TEST(HTMLFormContent, SetField) {
  Note n;
  n.ID = "n_1";
  n.Content = encodeHTMLFormDoc(R"~(<input name="a"><input name="b">)~", Json{{"a", "x"}});
  // Kept to show, after two successful edits, that setting answers leaves the page as it was.
  const std::string html = parseHTMLFormContent(n.Content).html;

  // The number 2 is dropped from the list and the call still succeeds; a is untouched.
  EXPECT_EQ(htmlFormSetField(n, "b", Json::array({"p", 2})), "");
  EXPECT_EQ(*htmlFormAnswersOf(n.Content), (Json{{"a", "x"}, {"b", Json::array({"p"})}}));
  EXPECT_EQ(htmlFormSetField(n, "a", nullptr), "");
  EXPECT_EQ(*htmlFormAnswersOf(n.Content), (Json{{"b", Json::array({"p"})}}));
  EXPECT_EQ(parseHTMLFormContent(n.Content).html, html);

  const std::string before = n.Content;
  // The double braces build the object {"k":1}, a kind of value that is refused.
  EXPECT_EQ(htmlFormSetField(n, "a", Json{{"k", 1}}),
            "value for 'a' must be a string, number, boolean or list of strings");
  // Field names are matched with their case, so "A" is not "a"; the message lists the names in
  // page order.
  EXPECT_EQ(htmlFormSetField(n, "A", "x"), "unknown field 'A' — this page has inputs named: a, b");
  // Neither of the two failed calls may have touched the content.
  EXPECT_EQ(n.Content, before);
  // A bare page is accepted by normalizeHTMLFormContent but not here, where the content has to be
  // htmlform JSON already.
  n.Content = "<input name=a>";
  EXPECT_EQ(htmlFormSetField(n, "a", "x"), "note n_1 content is not valid htmlform JSON");
}

}  // namespace
}  // namespace zv::memory
