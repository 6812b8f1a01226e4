/*
 * Checks the htmlform page from its text outwards: first the exact layout and escaping with fixed
 * inputs, then whole pages built from notes, then answers saved through a real store. The first
 * two groups need no database and work on strings and a Note built in place. The fixture group
 * runs one note through a chain of changes, so each step there depends on the content and history
 * left by the one before.
 */
#include "memory/htmlformpage.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>

#include "memory/notehistory.h"
#include "memory/notestore.h"
#include "memory/testing/projectfixture.h"
#include "projects/registry.h"
#include "projects/testing/helpers.h"

namespace zv::memory {
namespace {

// The nonces of a page: the one in the content policy and the one on the
// script element.
std::pair<std::string, std::string> nonces(const std::string& page) {
  // The two searches are independent, and a part that is not found stays an empty string, so a
  // page lacking one nonce shows up as a mismatch in the caller's comparison.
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
  // nullptr becomes a JSON null, which is not an object, and takes the same early return as the
  // empty object.
  EXPECT_EQ(htmlFormPageAnswers(nullptr), "{}");
  // "z" is given first and "a" comes out first, which shows the sorting along with the escapes.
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
  // The script is pasted in unescaped, so a "</" or "<!--" inside it could change where the HTML
  // parser ends the element.
  EXPECT_EQ(htmlFormPageScript().find("</"), std::string_view::npos);
  EXPECT_EQ(htmlFormPageScript().find("<!--"), std::string_view::npos);
}

TEST(HTMLFormPageTest, PagesOfNotesAreSanitisedWithAFreshNonceEach) {
  Note n;
  n.ID = "n_5";
  // Mixed case and outer spaces still count as the htmlform format.
  n.Format = " HTMLForm ";
  // "zz" names no input in this markup, so the expected answers below hold "a" alone.
  n.Content = encodeHTMLFormDoc(R"(<input name="a"><input name="b">)",
                                Json{{"a", "</script><script>alert(1)</script>"}, {"zz", 1}});
  auto one = buildHTMLFormDoc(n);
  auto two = buildHTMLFormDoc(n);
  ASSERT_TRUE(one.isOk() && two.isOk()) << one.message();
  auto [p1, s1] = nonces(*one);
  auto [p2, s2] = nonces(*two);
  // 16 random bytes written in hex make 32 digits.
  EXPECT_TRUE(std::regex_match(p1, std::regex("[0-9a-f]{32}"))) << p1;
  EXPECT_EQ(p1, s1);
  EXPECT_EQ(p2, s2);
  EXPECT_NE(p1, p2);
  EXPECT_NE(
      one->find(
          R"(var __ZVX_ANSWERS={"a":"\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e"};)"),
      std::string::npos);
  EXPECT_TRUE(one->ends_with(R"(<body><input name="a"><input name="b"></body></html>)"));

  // Content that is not page JSON is the markup itself, sanitised, with no
  // answers; a page without answers holds {}.
  n.Content = R"(<form><script>alert(1)</script><input name="c" type="submit"><p>x</p></form>)";
  // The form wrapper, the script and the submit input are all expected to go, leaving only the
  // paragraph.
  auto bare = buildHTMLFormDoc(n);
  ASSERT_TRUE(bare.isOk());
  EXPECT_NE(bare->find("var __ZVX_ANSWERS={};\n"), std::string::npos);
  EXPECT_TRUE(bare->ends_with("<body><p>x</p></body></html>"));

  n.Format = "form";
  EXPECT_EQ(buildHTMLFormDoc(n).message(), "note n_5 has format 'form', not 'htmlform'");
}

class HTMLFormAnswersTest : public testing::ProjectFixture {
 protected:
  // Each call makes a new NoteStore over the same database, so what the tests see has gone through
  // storage and not through an object's memory.
  NoteStore store() { return NoteStore::of(sdb_); }
};

TEST_F(HTMLFormAnswersTest, AnswersReplaceTheSavedOnesAndAreTracked) {
  auto added =
      addNoteShared(sdb_, "Page", "", R"(<p>x</p><input name="a"><textarea name="b"></textarea>)",
                    "htmlform", "form", "agent", {}, {});
  ASSERT_TRUE(added.isOk()) << added.message();
  const std::string id = added->note.ID;
  // Gives "b" a saved value first, so the next step can show that it is dropped and not merged.
  // This is also the first history entry.
  ASSERT_TRUE(store().SetFormField(id, "p", "b", "old").isOk());

  // Only "a" survives: "z" has no input, and an object is not a usable value for "b". The old
  // value of "b" goes too, since the new set replaces the saved one whole.
  auto r =
      store().SetHTMLFormAnswers(id, "person", Json{{"a", "x<y"}, {"z", 1}, {"b", Json::object()}});
  ASSERT_TRUE(r.isOk()) << r.message();
  EXPECT_EQ(
      r->Content,
      R"({"html":"<p>x</p><input name=\"a\"><textarea name=\"b\"></textarea>","answers":{"a":"x<y"}})");
  auto hist = NoteHistoryStore::of(sdb_).ListForNote(id);
  // One entry for SetFormField and one for SetHTMLFormAnswers, the newest first.
  ASSERT_EQ(hist.size(), 2u);
  EXPECT_EQ(hist[0].Actor, "person");
  EXPECT_EQ(hist[0].Field, "content");
  EXPECT_EQ(hist[0].New, r->Content);

  // One field through the form operation: a bad value is refused, null clears.
  EXPECT_EQ(store().SetFormField(id, "p", "a", Json::object()).message(),
            "value for 'a' must be a string, number, boolean or list of strings");
  EXPECT_EQ(store().SetFormField(id, "p", "q", 1).message(),
            "unknown field 'q' — this page has inputs named: a, b");
  // Clearing the last answer leaves an empty answers object in place, and makes the third history
  // entry.
  auto cleared = store().SetFormField(id, "p", "a", nullptr);
  ASSERT_TRUE(cleared.isOk());
  EXPECT_TRUE(cleared->Content.ends_with(R"("answers":{}})"));

  // Refusals leave the note as it is.
  auto md = addNoteShared(sdb_, "Doc", "", "text", "md", "note", "agent", {}, {});
  ASSERT_TRUE(md.isOk());
  EXPECT_EQ(store().SetHTMLFormAnswers(md->note.ID, "p", Json::object()).message(),
            "note " + md->note.ID + " has format 'md', not 'htmlform'");
  // putRaw stores the damaged content under the same id, which the checked operations would not
  // produce.
  Note broken = added->note;
  broken.Content = "<p>not json</p>";
  ASSERT_TRUE(store().putRaw(broken).isOk());
  EXPECT_EQ(store().SetHTMLFormAnswers(id, "p", Json::object()).message(),
            "note " + id + " content is not valid htmlform JSON");
  auto missing = store().SetHTMLFormAnswers("n_0", "p", Json::object());
  EXPECT_TRUE(missing.isNotFound());
  EXPECT_EQ(missing.message(), "note not found: n_0");
  // Still the three entries of the successful changes: neither putRaw nor the refused calls added
  // one.
  EXPECT_EQ(NoteHistoryStore::of(sdb_).ListForNote(id).size(), 3u);
}

}  // namespace
}  // namespace zv::memory
