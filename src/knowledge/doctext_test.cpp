/*
 * Checks the doc texts against exact expected output. The first tests build Doc values by hand,
 * with fixed times and event IDs, so that pages, rows and briefs can be compared character by
 * character. The DocHeadTest cases write real docs through docSet into a fixture's store, because
 * docHeadFor and docSectionsForBrief load from there. A change to the wording or spacing of a
 * rendered text has to be repeated in the strings here.
 */
#include "knowledge/doctext.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "knowledge/testing/memoryfixture.h"

namespace zv::knowledge {
namespace {

using Lines = std::vector<std::string>;

TEST(DocValueLines, Forms) {
  // The cases follow the branches of docValueLines: text keeps its outer spaces and loses the CR,
  // list items are trimmed, an object prints as indented JSON, null gives no lines, and a blank
  // text comes back with its quotes.
  struct Case {
    std::string raw;
    Lines want;
  } cases[] = {
      {R"("  one\r\ntwo  ")", {"one", "two"}},
      {R"(["a", "  b "])", {"- a", "- b"}},
      {R"([{"title":"Use a rope","why":"fast inserts"}])", {"- Use a rope — fast inserts"}},
      {R"([{"title":"Same","content":"Same"}])", {"- Same"}},
      {R"([{"name":" n ","desc":" d "}])", {"- n — d"}},
      {R"([{"a": 1,  "b": [2, 3]}, 7, ""])", {R"(- {"a":1,"b":[2,3]})", "- 7", R"(- "")"}},
      {R"({"k":"v"})", {"{", R"(  "k": "v")", "}"}},
      {"42", {"42"}},
      {"null", {}},
      {R"("   ")", {R"("   ")"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(docValueLines(c.raw), c.want) << c.raw;
  EXPECT_EQ(docValueText(R"(["a","b"])"), "- a\n- b");
}

// offset is in seconds, so the default 3600 is UTC+1. The rendered hours depend on it: kT1 is
// 12:00 UTC and prints as 13:00.
OffsetTime at(int64_t unixSec, int offset = 3600) {
  return OffsetTime{fromUnixSeconds(unixSec), offset};
}

// value is raw JSON, so a text must bring its own quotes.
DocSection section(std::string name, std::string value, int version, std::string by, int64_t t,
                   std::string ev) {
  DocSection s;
  s.Name = std::move(name);
  s.Value = std::move(value);
  s.Version = version;
  s.By = std::move(by);
  s.At = at(t);
  s.EventID = std::move(ev);
  return s;
}

// 2026-03-10 13:00 and 14:30 in UTC+1.
constexpr int64_t kT1 = 1773144000, kT2 = 1773149400;

// The history holds the three states a version line can show: superseded, current and retracted.
// The traps section has no author, which exercises the "?" in its place.
Doc fixtureDoc() {
  Doc d;
  d.Topic = "Editor.Move";
  d.Title = "Cursor movement";
  d.Sections = {
      section("summary", R"("Moves the cursor.\nBy word and line.")", 2, "claude", kT2, "ev_2"),
      section("traps", R"(["CRLF counts as one"])", 1, "", kT1, "ev_1")};
  d.Updated = at(kT2);
  d.UpdatedBy = "claude";
  d.Changes = 3;
  // The run of spaces and the line feed are there on purpose: the history line must show the old
  // value on one line as "Moves the cursor".
  DocSection old = section("summary", R"("Moves   the\ncursor")", 1, "codex", kT1, "ev_1");
  old.SupersededBy = "ev_2";
  DocSection gone = section("flow", "", 1, "codex", kT1, "ev_3");
  gone.Retracted = true;
  gone.Reason = "moved to rules";
  // Listed oldest first by hand, since renderDocText prints the history in the order it finds it.
  // The current sections are repeated here as their own latest versions.
  d.History = {old, d.Sections[1], gone, d.Sections[0]};
  return d;
}

TEST(DocPage, Golden) {
  const Doc d = fixtureDoc();
  // The whole page is compared, so blank lines, the two spaces before each bracket and the missing
  // final line feed all count.
  EXPECT_EQ(renderDocText(&d, true), R"(DOC Editor.Move — Cursor movement
(2 section(s), last change 2026-03-10 14:30 by claude, 3 change(s); one section is replaced by memory_set{payload:{doc:{topic:"Editor.Move", sections:{<name>:…}}}})

## summary  (v2, 2026-03-10 14:30 by claude)
Moves the cursor.
By word and line.

## traps  (v1, 2026-03-10 13:00 by ?)
- CRLF counts as one

## HISTORY (every version, oldest first)
summary v1 2026-03-10 13:00 by codex [ev_1] superseded by ev_2: Moves the cursor
traps v1 2026-03-10 13:00 by ? [ev_1] CURRENT
flow v1 2026-03-10 13:00 by codex [ev_3] RETRACTED: moved to rules
summary v2 2026-03-10 14:30 by claude [ev_2] CURRENT)");
  const std::string plain = renderDocText(&d, false);
  EXPECT_EQ(plain.find("## HISTORY"), std::string::npos);
  EXPECT_NE(plain.back(), '\n');
  EXPECT_EQ(renderDocText(nullptr, true), "");

  // Just the first of the two summary lines is used, and the same text reappears in the index line
  // below.
  EXPECT_EQ(docSummaryLine(d), "Moves the cursor.");
  auto rows = docIndexRows({d});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Sections, (Lines{"summary", "traps"}));
  // Rows carry the full time with its stored offset, while the index text shows the date alone.
  EXPECT_EQ(docIndexRowToJson(rows[0])["updated"], "2026-03-10T14:30:00+01:00");
  EXPECT_EQ(renderDocIndexText({d}, "Editor"),
            "DOCS INDEX — docs under Editor (1), generated from the docs; one doc: "
            "memory_get{topic:\"<topic>\"}\n"
            "- Editor.Move: Moves the cursor.  [summary/traps, 2026-03-10 by claude]");
  EXPECT_EQ(renderDocIndexText({}, ""), "");
}

TEST(DocBrief, SectionsByTaskWords) {
  Doc d;
  d.Topic = "Editor.Move";
  d.Sections = {section("summary", R"("moves")", 1, "a", kT1, "e"),
                section("flow", R"("the cursor walks words")", 1, "a", kT1, "e"),
                section("traps", R"("CRLF")", 1, "a", kT1, "e"),
                section("files", R"("cursor.go")", 1, "a", kT1, "e")};
  // Reduces the chosen sections to their names, so each check covers both selection and order.
  auto names = [&](const Lines& texts) {
    Lines out;
    for (const auto& s : docSectionsForBriefOf(d, texts))
      out.push_back(s.Name);
    return out;
  };
  EXPECT_EQ(names({}), (Lines{"summary", "traps"}));
  // flow and files match through their text. traps is gone because there are words now and none of
  // them occurs in it.
  EXPECT_EQ(names({"fix the CURSOR"}), (Lines{"summary", "flow", "files"}));
  // "crlf" finds "CRLF" because both sides are lower-cased. The flow text contains "the", so its
  // absence here relies on queryTokens not returning that word.
  EXPECT_EQ(names({"the crlf bug"}), (Lines{"summary", "traps"}));
  auto s = docSectionsForBriefOf(d, {})[0];
  EXPECT_EQ(s.At, "2026-03-10");
  EXPECT_EQ(docBriefSectionToJson(s).dump(),
            R"({"name":"summary","text":"moves","version":1,"by":"a","at":"2026-03-10"})");

  // 1000 characters are over the 900-byte cap, so 100 are cut and the pointer follows; the short
  // "moves" above came through whole.
  d.Sections[0].Value = "\"" + std::string(1000, 'x') + "\"";
  const std::string cut = docSectionsForBriefOf(d, {})[0].Text;
  EXPECT_EQ(cut,
            std::string(900, 'x') + "… (memory_get{topic:\"Editor.Move\"} has the whole section)");
}

DocHeadArgs headArgs(std::string topic, std::string kind = "", std::string id = "") {
  DocHeadArgs a;
  a.topic = std::move(topic);
  a.kind = std::move(kind);
  a.id = std::move(id);
  return a;
}

class DocHeadTest : public testing::MemoryFixture {
 protected:
  // Joins the JSON by hand: topic must need no escaping, and sections is a raw JSON object. A
  // failed ASSERT leaves this helper only, not the test that called it.
  void set(const std::string& topic, const std::string& sections) {
    const std::string raw = R"({"topic":")" + topic + R"(","sections":)" + sections + "}";
    auto p = docPayloadFromRaw(raw, "", "", "");
    ASSERT_TRUE(p.isOk()) << p.message();
    auto r = docSet(nullptr, sdb_, root_, "claude", false, p.value());
    ASSERT_TRUE(r.isOk()) << r.message();
  }
};

TEST_F(DocHeadTest, RetractedDocIndexAndGuards) {
  set("Editor.Move", R"({"summary":"moves","flow":"walks"})");
  set("Editor.Move", R"({"summary":null,"flow":null})");
  set("Editor.Move.Words", R"({"summary":"by word"})");

  // Editor.Move has no current sections after its second write, so the page counts 0 sections and
  // lives on its history alone.
  const std::string hist = docHeadFor(sdb_, headArgs("Editor.Move", "history"));
  EXPECT_NE(hist.find("(0 section(s), last change "), std::string::npos) << hist;
  EXPECT_NE(hist.find("## HISTORY (every version, oldest first)"), std::string::npos);
  EXPECT_NE(hist.find("RETRACTED"), std::string::npos);

  // "recent" does not ask for history, so the retracted doc is passed over and the one doc below
  // it is listed.
  const std::string other = docHeadFor(sdb_, headArgs("Editor.Move", "recent"));
  EXPECT_EQ(other.rfind("DOCS INDEX — docs under Editor.Move (1)", 0), 0u) << other;
  EXPECT_NE(other.find("- Editor.Move.Words: by word"), std::string::npos);

  const std::string idx = docHeadFor(sdb_, headArgs("docs.index"));
  // The count is 1 although two topics were written, because a doc without current sections is not
  // listed.
  EXPECT_EQ(idx.rfind("DOCS INDEX — every doc (1)", 0), 0u) << idx;
  EXPECT_TRUE(hasSuffix(idx,
                        "\n(Docs.Index is generated: the hand-written index records under "
                        "this topic are history)"));

  // docs.index gives text in a plain request, as just shown, so an empty answer for it here must
  // come from the brief, id or events guard. The blank topic and "Nope", with no doc at or below
  // it, cover the remaining empty answers.
  DocHeadArgs events = headArgs("docs.index");
  events.events = true;
  for (const DocHeadArgs& a : {headArgs("docs.index", " Brief "), headArgs("docs.index", "", "m_1"),
                               events, headArgs("  "), headArgs("Nope")})
    EXPECT_EQ(docHeadFor(sdb_, a), "") << a.topic << "/" << a.kind;

  // With no task words the summary alone is carried; an unknown topic gives an empty list, not an
  // error.
  EXPECT_EQ(docSectionsForBrief(sdb_, "Editor.Move.Words", {}).size(), 1u);
  EXPECT_TRUE(docSectionsForBrief(sdb_, "Nope", {}).empty());
}

}  // namespace
}  // namespace zv::knowledge
