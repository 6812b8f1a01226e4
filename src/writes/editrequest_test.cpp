/*
 * Checks the edit-request functions as pure calls on values: choosing the mode, decoding the JSON
 * arguments, applying anchored edits in memory and naming the backup run. Refusals are mostly
 * compared as whole texts, because agents act on their wording, so a changed word in the
 * implementation shows up here. The size checks build texts of 32 MiB and then grow or move them,
 * so the order of the statements inside those tests matters.
 */
#include "writes/editrequest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::writes {
namespace {

// The em dash as its UTF-8 bytes, so the expected texts do not depend on how this source file is
// encoded.
const std::string kDash = "\xE2\x80\x94";
// The shared end of the mode refusals; a case supplies the reason in front of it and the hint
// behind it. It reads kDash while being initialised, so it has to stay below it.
const std::string kModeTail =
    " " + kDash +
    " pick exactly ONE mode per call: (1) ANCHORED: file + edits:[{old,new,expect?}] for "
    "surgical changes; (2) SYMBOL: symbol (+file to disambiguate) + content = the full new "
    "symbol source; (3) WHOLE FILE: file + content " +
    kDash +
    " creation only, or pass base_hash (the hash of the file's current content; a missing or "
    "stale one is refused and the refusal states the current hash) to consciously replace an "
    "existing file. Nothing was written.";

// Expect 0 counts as 1 in each of these edits. With n = 0 the list is empty, which the mode choice
// takes as no edits passed.
std::vector<AnchoredEdit> nEdits(size_t n) {
  return std::vector<AnchoredEdit>(n, AnchoredEdit{"a", "b", 0});
}

// Tests both sides of each limit: the largest accepted value first, then one step more.
TEST(EditMode, Limits) {
  EXPECT_EQ(resolveEditMode("a.go", "", std::nullopt, nEdits(1000), "").mode, "anchored");
  EXPECT_EQ(resolveEditMode("a.go", "", std::nullopt, nEdits(1001), "").refusal,
            "code_edit: 1001 edits in one call exceeds the limit of 1000 " + kDash +
                " nothing was written. Split the change into several calls.");

  // Large texts are built once and never copied (the refusal reads sizes only).
  std::optional<std::string> big(std::in_place);
  // Room for the extra byte is reserved at once, so the push_back below does not move 32 MiB to a
  // new buffer.
  big->reserve(kMaxEditBytes + 1);
  big->assign(kMaxEditBytes, 'x');
  EXPECT_EQ(resolveEditMode("a.go", "", big, {}, "").mode, "whole");
  // 33554432 + 1 = 33554433 bytes, the number the refusal has to state.
  big->push_back('x');
  EXPECT_EQ(resolveEditMode("a.go", "", big, {}, "").refusal,
            "code_edit: 'content' is 33554433 bytes, over the 33554432-byte limit " + kDash +
                " nothing was written.");
  // Whatever the mode: the size is refused before the mode conflict.
  EXPECT_EQ(resolveEditMode("", "Sym", big, nEdits(1), "")
                .refusal.rfind("code_edit: 'content' is 33554433", 0),
            0u);

  // Edit 1 sits exactly on the limit (16 MiB + 16 MiB), while edits 2 and 3 are both past it. A
  // refusal naming edit 2 shows that the first offender is reported, counted from 0.
  std::vector<AnchoredEdit> edits = nEdits(4);
  edits[1].Old.assign(kMaxEditBytes / 2, 'o');
  edits[1].New.assign(kMaxEditBytes / 2, 'n');  // exactly the limit: fine
  // This leaves big in a moved-from state, so nothing after this line may read it.
  edits[2].Old = std::move(*big);               // one byte over
  edits[3].Old.assign(kMaxEditBytes, 'o');
  // Here only the sum is too large: 32 MiB of old text plus one byte of new text.
  edits[3].New = "n";
  EXPECT_EQ(resolveEditMode("a.go", "", std::nullopt, edits, "").refusal,
            "code_edit: edit 2 is over the 33554432-byte limit " + kDash + " nothing was written.");
}

// Each row holds the inputs, then either the expected mode or the reason and hint of a refusal; an
// empty reason marks a row that must be accepted. The rows also fix what counts as given: a blank
// file or symbol does not, an empty content does, yet a blank content is not enough for a symbol.
TEST(EditMode, Reasons) {
  // The two contents that must stay apart: none is an argument that was not sent, empty is one
  // sent as an empty text.
  const std::optional<std::string> none;
  const std::optional<std::string> empty = std::string();
  struct Case {
    std::string file, symbol;
    std::optional<std::string> content;
    size_t edits;
    std::string raw;
    std::string mode, reason, after;
  } cases[] = {
      {"a.go", "", none, 1, "", "anchored", "", ""},
      {"a.go", "Sym", none, 1, "", "", "both 'edits' and 'symbol' were passed", ""},
      {"a.go", " ", empty, 1, "", "", "both 'edits' and 'content' were passed", ""},
      {" ", "", none, 2, "", "", "'edits' needs 'file'", ""},
      {"", "Sym", std::string("func X() {}"), 0, "", "symbol", "", ""},
      {"a.go", "Sym", std::string(" \n"), 0, "", "",
       "'symbol' needs 'content' (the full new source of the symbol)", ""},
      {"a.go", "Sym", none, 0, "", "",
       "'symbol' needs 'content' (the full new source of the symbol)", ""},
      {"a.go", " ", empty, 0, "", "whole", "", ""},
      {"", "", std::string("x"), 0, "", "", "'content' needs 'file'", ""},
      {"", "", none, 0, "", "", "none of edits/symbol/content was passed", ""},
      {"", "", none, 0, "not json", "", "none of edits/symbol/content was passed", ""},
      // Keys sorted by byte value; the hint is about the first misspelt key.
      {"", "", none, 0, R"({"path":"a.go","contents":"x"})", "",
       "none of edits/symbol/content was passed (your call carried: contents, path)",
       " You sent 'contents': the field is called 'content' " + kDash +
           " resend the same call with that name."},
      // A misspelling whose correct key is present gives no hint about it.
      {"a.go", "", none, 0, R"({"file":"a.go","path":"b","name":"x","agent":"o"})", "",
       "none of edits/symbol/content was passed (your call carried: agent, file, name, path)",
       " You sent 'name': the field is called 'symbol' " + kDash +
           " resend the same call with that name."},
      {"", "", none, 0, R"({"b":1,"a":2})", "",
       "none of edits/symbol/content was passed (your call carried: a, b)", ""},
  };
  for (const Case& c : cases) {
    // The raw text feeds just the list of keys and the hint; a row whose raw text carries a path
    // and contents still ends with no mode chosen.
    EditMode m = resolveEditMode(c.file, c.symbol, c.content, nEdits(c.edits), c.raw);
    EXPECT_EQ(m.mode, c.mode) << c.reason;
    if (c.reason.empty()) {
      EXPECT_EQ(m.refusal, "");
    } else {
      // The order is part of the check: reason, shared tail, and the hint last.
      EXPECT_EQ(m.refusal, "code_edit: " + c.reason + kModeTail + c.after);
    }
  }
}

// An empty content arrives as a present empty string and selects the whole-file mode, while null
// leaves it unset and lets the edits decide.
TEST(EditMode, ParseKeepsAbsentAndEmptyContentApart) {
  auto a = parseEditRequest(R"({"file":"a.go","content":"","base_hash":" h1 ","agent":"o"})");
  ASSERT_TRUE(a.isOk());
  ASSERT_TRUE(a->Content.has_value());
  EXPECT_EQ(*a->Content, "");
  EXPECT_EQ(a->BaseHash, "h1");
  EXPECT_EQ(resolveEditMode(*a).mode, "whole");

  // The capital in "File" exercises the key match without regard to letter case. If null counted
  // as a content, this request would be refused as a conflict with its edits.
  auto b = parseEditRequest(
      R"({"File":"a.go","content":null,"edits":[{"old":"x","new":"y","expect":2}],"run_id":"r"})");
  ASSERT_TRUE(b.isOk());
  EXPECT_FALSE(b->Content.has_value());
  EXPECT_EQ(b->File, "a.go");
  ASSERT_EQ(b->Edits.size(), 1u);
  EXPECT_EQ(b->Edits[0].Expect, 2);
  EXPECT_EQ(b->RunID, "r");
  EXPECT_EQ(resolveEditMode(*b).mode, "anchored");

  // Neither key is a known field, so the hint can come only from Raw, which has to equal the text
  // received.
  const std::string raw = R"({"path":"a.go","contents":"x"})";
  auto c = parseEditRequest(raw);
  ASSERT_TRUE(c.isOk());
  EXPECT_EQ(c->Raw, raw);
  EXPECT_NE(resolveEditMode(*c).refusal.find("You sent 'contents'"), std::string::npos);

  // An empty text decodes, but an array, a number as content, a text as edits and a fractional
  // expect are errors, not values to convert.
  EXPECT_TRUE(parseEditRequest("").isOk());
  EXPECT_FALSE(parseEditRequest("[1]").isOk());
  EXPECT_FALSE(parseEditRequest(R"({"content":5})").isOk());
  EXPECT_FALSE(parseEditRequest(R"({"edits":"x"})").isOk());
  EXPECT_FALSE(parseEditRequest(R"({"edits":[{"old":"a","expect":1.5}]})").isOk());
}

TEST(AnchoredEdits, ResultCappedLikeAWholeFileWrite) {
  // 1000 anchors of one byte, each grown past the cap's thousandth part.
  const std::string text(1000, 'a');
  // 33554432 / 1000 + 1 = 33555 bytes, so 1000 replacements would give 33555000 bytes, 568 over
  // the cap.
  const std::string big(kMaxEditBytes / 1000 + 1, 'b');
  // Expect equals the 1000 anchors present, so the count check passes and the size is what
  // refuses.
  auto r = applyAnchoredEdits(text, {{"a", big, 1000}});
  ASSERT_FALSE(r.isOk());
  EXPECT_NE(r.status().message().find("would exceed 33554432 bytes"), std::string::npos);
  // Exactly at the cap is still allowed, and shrinking a larger text is too.
  EXPECT_EQ(applyAnchoredEdits("a", {{"a", std::string(kMaxEditBytes, 'c'), 1}})->size(),
            kMaxEditBytes);
  // With "e" appended the text is the cap plus 3 bytes; "de" becoming "f" takes one off and leaves
  // the cap plus 2.
  const std::string huge(kMaxEditBytes + 2, 'd');
  EXPECT_EQ(applyAnchoredEdits(huge + "e", {{"de", "f", 1}})->size(), kMaxEditBytes + 2);
}

TEST(AnchoredEdits, Apply) {
  // An ASSERT inside a lambda leaves the lambda alone, so the later checks of the test still run.
  auto expectErr = [](std::string_view text, std::vector<AnchoredEdit> e, const std::string& msg) {
    auto r = applyAnchoredEdits(text, e);
    ASSERT_FALSE(r.isOk());
    EXPECT_EQ(r.status().message(), msg);
  };
  // Expect 0 is read as 1 but "a" occurs twice, so the edit is refused instead of changing the
  // first match.
  expectErr("aXa", {{"a", "b", 0}},
            "edit 0: expected 1 occurrence(s) of the given 'old' text, found 2 " + kDash +
                " nothing was written. Re-read the file (the text may have changed, or your "
                "snippet may be under- or over-specific) and retry with an exact, unique anchor or "
                "the right 'expect'");
  EXPECT_EQ(applyAnchoredEdits("aXa", {{"a", "b", 2}}).value(), "bXb");
  EXPECT_EQ(applyAnchoredEdits("aXa", {{"X", "Y", -3}}).value(), "aYa");
  // Non-overlapping occurrences: "aaa" holds "aa" once.
  EXPECT_EQ(applyAnchoredEdits("aaa", {{"aa", "b", 1}}).value(), "ba");
  // The second edit's anchor exists only after the first was applied.
  EXPECT_EQ(applyAnchoredEdits("one two", {{"one", "three", 0}, {"three two", "done", 0}}).value(),
            "done");
  // Edit 0 would succeed, yet the call as a whole fails and hands back no half-edited text.
  expectErr("one", {{"one", "two", 0}, {"", "x", 0}},
            "edit 1: 'old' is empty " + kDash + " every edit needs the exact current text to find");
  // "one" stands in the given text but is gone once edit 0 has run, hence found 0.
  expectErr("one", {{"one", "two", 0}, {"one", "x", 0}},
            "edit 1: expected 1 occurrence(s) of the given 'old' text, found 0 " + kDash +
                " nothing was written. Re-read the file (the text may have changed, or your "
                "snippet may be under- or over-specific) and retry with an exact, unique anchor or "
                "the right 'expect'");
  // Byte for byte: CR LF is kept, and an anchor with LF alone does not match it.
  const std::string crlf = "a\r\nb\r\n\tc \r\n";
  EXPECT_EQ(applyAnchoredEdits(crlf, {{"b\r\n\tc ", "B\r\n\tC ", 0}}).value(),
            "a\r\nB\r\n\tC \r\n");
  EXPECT_FALSE(applyAnchoredEdits(crlf, {{"b\n", "x", 0}}).isOk());
}

TEST(BackupRun, SyntheticAndGiven) {
  EXPECT_EQ(syntheticRunID("  Otter_6475 ", "20261215"), "agent-otter-6475-20261215");
  // One character of two bytes becomes a single "-", so the three dashes come from the prefix, the
  // character and the date.
  EXPECT_EQ(syntheticRunID("\xC3\xA9", "20261215"), "agent---20261215");
  // This form takes today's date, so the test checks the prefix and the length of eight more
  // characters, not the digits.
  std::string today = syntheticRunID("x");
  ASSERT_EQ(today.size(), std::string("agent-x-").size() + 8);
  EXPECT_EQ(today.rfind("agent-x-", 0), 0u);
  BackupRun given = resolveBackupRun("  run-1 ", "otter");
  EXPECT_EQ(given.runID, "run-1");
  EXPECT_EQ(given.owner, "otter");
  EXPECT_EQ(resolveBackupRun(" ", "otter").runID.rfind("agent-otter-", 0), 0u);
}

}  // namespace
}  // namespace zv::writes
