// What the parse5 oracle (tests/htmltok) cannot show: the two departures from
// the standard, bytes a JavaScript string cannot carry, the comment and
// declaration tokens, and tags with many attributes.
#include "base/htmltok.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

// The token stream in a compact form: S<name k="v"/> E</name> T"text" C"data" D.
std::string render(std::string_view html) {
  std::string out;
  HtmlTokenizer tz(html);
  HtmlToken t;
  // One token object serves the whole stream, so a name, attribute or self-closing mark left over
  // from an earlier tag would show up in a later one.
  while (tz.next(t)) {
    if (!out.empty()) out.push_back(' ');
    switch (t.kind) {
      case HtmlTokenKind::StartTag:
        out += "S<" + t.name;
        for (const auto& a : t.attrs)
          out += " " + a.name + "=\"" + a.value + "\"";
        out += t.selfClosing ? "/>" : ">";
        break;
      case HtmlTokenKind::EndTag:
        out += "E</" + t.name + ">";
        break;
      case HtmlTokenKind::Text:
        out += "T\"" + t.text + "\"";
        break;
      case HtmlTokenKind::Comment:
        out += "C\"" + t.text + "\"";
        break;
      case HtmlTokenKind::Doctype:
        out += "D";
        break;
    }
  }
  return out;
}

TEST(HtmlTokenizer, Streams) {
  struct Case {
    const char* what;
    std::string in;
    const char* out;
  };
  // The first input is built with its length, 12, because a std::string made from the bare literal
  // would end at the NUL after "a". Its expected text is split before "b", since a hex escape
  // takes in every hex digit that follows and \xBDb would be read as one escape. In the UTF-8 row
  // each bad byte gives its own U+FFFD, so the cut-off sequence E2 82 gives two.
  const Case cases[] = {
      {"NUL in text and attributes", std::string("a\0b<p t='\0'>", 12),
       "T\"a\xEF\xBF\xBD"
       "b\" S<p t=\"\xEF\xBF\xBD\">"},
      {"invalid UTF-8", "a\xFF\xC3<p t=\"\xE2\x82\">",
       "T\"a\xEF\xBF\xBD\xEF\xBF\xBD\" S<p t=\"\xEF\xBF\xBD\xEF\xBF\xBD\">"},
      {"CR LF in text", "a\r\nb\rc", "T\"a\nb\nc\""},
      {"script content is raw text to its end tag", "<script><!--</script>-->x</script>",
       "S<script> T\"<!--\" E</script> T\"-->x\" E</script>"},
      {"self-closing raw-text tag does not switch", "<textarea/><b>x</b>",
       "S<textarea/> S<b> T\"x\" E</b>"},
      {"text around a comment and a declaration", "<!DOCTYPE html>a<!--c-->b",
       "D T\"a\" C\"c\" T\"b\""},
      {"CDATA is a comment", "<![CDATA[x]]>", "C\"[CDATA[x]]\""},
      {"unclosed comment is given", "a<!--b", "T\"a\" C\"b\""},
      {"a tag cut off is dropped, its text before kept", "a<p class=\"x", "T\"a\""},
      {"first of a repeated key wins", "<p A=1 a=2 b=3 B=4>", "S<p a=\"1\" b=\"3\">"},
      {"references decoded", "&lt;&#x1F600;&#150;&notin;",
       "T\"<\xF0\x9F\x98\x80\xE2\x80\x93\xE2\x88\x89\""},
  };
  for (const auto& c : cases) {
    // One assertion serves all rows, so the trace is what names the row that failed.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(render(c.in), c.out);
  }
}

TEST(HtmlTokenizer, ManyAttributesKeepTheFirstOfEachKey) {
  std::string html = "<p";
  for (int i = 0; i < 300; ++i)
    html += " k" + std::to_string(i) + "=" + std::to_string(i);
  // The repeats hit the first and the last key seen so far, and the new key comes after them: 300
  // + 1 makes 301, with k300 at index 300 directly behind k299.
  html += " k0=again k299=again k300=new>";
  HtmlTokenizer tz(html);
  HtmlToken t;
  ASSERT_TRUE(tz.next(t));
  ASSERT_EQ(t.attrs.size(), 301u);
  EXPECT_EQ(t.attrs[0].value, "0");
  EXPECT_EQ(t.attrs[299].value, "299");
  EXPECT_EQ(t.attrs[300].name, "k300");
  EXPECT_FALSE(tz.next(t));
}

// "amp" is listed with and without its semicolon, "notin" only with it. A name may also stand for
// two code points: "acE;" gives U+223E followed by U+0333.
TEST(HtmlTokenizer, NamedReferenceTable) {
  EXPECT_EQ(htmlNamedRef("amp;"), "&");
  EXPECT_EQ(htmlNamedRef("amp"), "&");
  EXPECT_EQ(htmlNamedRef("notin"), "");
  EXPECT_EQ(htmlNamedRef("CounterClockwiseContourIntegral;"), "\xE2\x88\xB3");
  EXPECT_EQ(htmlNamedRef("acE;"), "\xE2\x88\xBE\xCC\xB3");
}

}  // namespace
}  // namespace zv
