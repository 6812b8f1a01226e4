/*
 * Pins the exact texts and choices of memory_get at three levels. Plain tests check the block,
 * brief, journal-body and argument helpers on literal inputs; a null-store test runs the whole
 * call without a project; the fixture tests save memories through memorySet and read them back
 * through memoryGet as JSON, so decoding and the choice of answer are covered too. Some tests
 * install seams, which are shared by the whole process, and the fixture clears them after each
 * test.
 */
#include "knowledge/memoryget.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>

#include "base/json.h"
#include "base/text.h"
#include "base/version.h"
#include "knowledge/briefseams.h"
#include "knowledge/memoryset.h"
#include "knowledge/resume.h"
#include "knowledge/testing/codefixture.h"
#include "memory/journal.h"
#include "projects/registry.h"

namespace zv::knowledge {
namespace {

// ---- pure pieces ----------------------------------------------------------

TEST(BriefSeamsText, AssembleBriefCutsWithinTheBudgetLessSixty) {
  // budget 100: room 40; "aaaaaaaaaa" (10) + "\n" fits three times (33), the
  // fourth line would reach 44 > 40.
  std::vector<std::string> lines(5, std::string(10, 'a'));
  // The 60 bytes held back leave room for the last line: the kept rows take 33 bytes and the
  // marker 49, so the text is 82 bytes, within the budget of 100. The marker names the budget, not
  // the room.
  EXPECT_EQ(assembleBrief(lines, 100),
            "aaaaaaaaaa\naaaaaaaaaa\naaaaaaaaaa\n"
            "\xE2\x80\xA6 TRUNCATED: 2 rows omitted (budget 100 chars)\n");
  EXPECT_EQ(assembleBrief({"x", "y"}, 0), "x\ny\n");  // budget below 1 is 4000
  // No rows means no text at all, not a marker with a count of 0.
  EXPECT_EQ(assembleBrief({}, 100), "");
  // With the budget at 4000 the room is 3940, and the row needs 4001 with its newline. A row that
  // does not fit is dropped whole, never split, so the marker stands alone.
  EXPECT_EQ(assembleBrief({std::string(4000, 'z')}, -5),
            "\xE2\x80\xA6 TRUNCATED: 1 rows omitted (budget 4000 chars)\n");
}

TEST(BriefSeamsText, BlockHasFifteenLinesWithTheStamp) {
  const struct {
    const char* version;
    const char* stamp;
  } cases[] = {{"4.17.0", "4.17"}, {"v5.2.9", "5.2"}, {"4", "4.14"}, {"", "4.14"}};
  // The stamp is the first two parts of the version without a leading v: "v5.2.9" gives "5.2". A
  // version with no second part, such as "4", or an empty one gives the fixed "4.14".
  for (const auto& c : cases)
    EXPECT_EQ(agentsBlockStamp(c.version), c.stamp) << c.version;
  const std::string b = agentsBlockText("4.17");
  EXPECT_NE(b.back(), '\n');
  std::vector<std::string> lines;
  // Splits on newlines and keeps the piece after the last one, so 15 lines mean 14 newlines. A
  // newline at the end of the block would show up as an empty sixteenth line.
  for (size_t at = 0;;) {
    size_t nl = b.find('\n', at);
    lines.push_back(b.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[0], "## Zorvane project memory");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2].rfind("Zorvane 4.17 (MCP server \"zorvane\"): every tool takes root = ", 0),
            0u);
  EXPECT_EQ(lines[9],
            "- Decisions {what, why}: correct an earlier one with supersedes:[\"<id>\"], withdraw "
            "with op:\"retract\" and a reason; never delete.");
  EXPECT_EQ(lines[14],
            "- Zorvane computes the numbers (steps, reads, tokens, cost) from the Timeline, which "
            "records every tool call and every Read: do not write them, and say honestly what "
            "Zorvane could not do.");
  // After the heading, the blank line and the introduction, the remaining twelve lines are one
  // bullet each. A bullet wrapped over two lines would fail here.
  for (size_t i = 3; i < 15; ++i)
    EXPECT_EQ(lines[i].rfind("- ", 0), 0u) << i;
}

TEST(BriefSeamsText, ReportFromJournalBody) {
  const struct {
    const char* body;
    const char* want;
    std::optional<std::string> report;
  } cases[] = {
      {R"({"topic":"A","report":{"vote":8},"type":"checkpoint"})",
       R"({"topic":"A","type":"checkpoint"})", R"({"vote":8})"},
      {R"({"topic":"A","payload":{"status":"s","report":{"vote":3}}})",
       R"({"topic":"A","payload":{"status":"s"}})", R"({"vote":3})"},
      // The top level wins; the payload's own report stays.
      {R"({"Report":{"v":1},"payload":{"report":2}})", R"({"payload":{"report":2}})", R"({"v":1})"},
      {R"({"topic":"A","report":null})", R"({"topic":"A"})", std::nullopt},
      {R"({"topic":"A"})", R"({"topic":"A"})", std::nullopt},
      {R"([1,2])", R"([1,2])", std::nullopt},
      {"not json", "not json", std::nullopt},
  };
  // The report key is taken out of the body ignoring letter case, at the top level first and then
  // inside the payload. A null report is removed as well but yields no report. Text that is not a
  // JSON object comes back unchanged.
  for (const auto& c : cases) {
    JournalBodyReport r = reportFromJournalBody(c.body);
    EXPECT_EQ(r.body, c.want) << c.body;
    EXPECT_EQ(r.report, c.report) << c.body;
  }
}

TEST(MemoryGetArgsDecode, IllTypedFieldsAreSkippedAndTheRestRead) {
  MemoryGetArgs a = decodeMemoryGetArgs(
      R"({"Topic":"  Editor.Move ","limit":"7","events":"yes","QUERY":" a b ","brief_block":true,)"
      R"("start_source":"resume","start_seconds_since":12.5,"start_cache_expired":"no","_session":"s1"})");
  EXPECT_EQ(a.Topic, "Editor.Move");
  EXPECT_EQ(a.Query, "a b");
  // "limit" came as the string "7" and "events" as "yes"; neither is converted, so both keep their
  // zero values.
  EXPECT_EQ(a.Limit, 0);
  EXPECT_FALSE(a.Events);
  EXPECT_TRUE(a.BriefBlock);
  EXPECT_EQ(a.Start.Source, "resume");
  EXPECT_EQ(a.Start.SecondsSince, 12.5);
  // The string "no" is not a boolean. The optional stays empty, which keeps "not said" apart from
  // a plain false.
  EXPECT_FALSE(a.Start.CacheExpired.has_value());
  EXPECT_EQ(a.Session, "s1");
  for (const char* bad : {"", "nonsense", "[1]", "null"}) {
    MemoryGetArgs b = decodeMemoryGetArgs(bad);
    EXPECT_TRUE(resumeIsPlain(b)) << bad;
  }
}

TEST(MemoryGetArgsDecode, PlainAndFull) {
  const struct {
    const char* args;
    bool plain, full;
  } cases[] = {
      {"{}", true, false},
      {R"({"agent":"ann","_session":"s","limit":3,"intent":"x","author":"me"})", true, false},
      {R"({"kind":" FULL "})", false, true},
      {R"({"kind":"all"})", false, false},
      {R"({"topic":"A"})", false, false},
      {R"({"since":"2h"})", false, false},
      {R"({"brief":true})", false, false},
      {R"({"start_source":"startup"})", false, false},
      {R"({"id":"m_1"})", false, false},
  };
  // Plain means that nothing in the call shapes the resume: agent, session, limit, intent and
  // author leave it plain. Decoding does not trim kind, so " FULL " counts as full only because
  // resumeFullWanted itself ignores blanks and letter case. Plain and full are not opposites: kind
  // "all" is neither.
  for (const auto& c : cases) {
    MemoryGetArgs a = decodeMemoryGetArgs(c.args);
    EXPECT_EQ(resumeIsPlain(a), c.plain) << c.args;
    EXPECT_EQ(resumeFullWanted(a), c.full) << c.args;
  }
}

TEST(MemoryGetNoStore, EveryFormAnswersText) {
  const struct {
    const char* args;
    const char* part;
  } cases[] = {
      {"{}", "\nIn your last memory_set"},
      {R"({"query":"x"})", "no memory matches."},
      {R"({"id":"m_1"})", "no record with id m_1 "},
      {R"({"events":true})", "timeline: "},
      {R"({"brief":true,"topic":"A"})", ""},
      {R"({"brief_block":true})", "## Zorvane project memory\n"},
  };
  // The row with an empty part matches any text, even an empty answer, so it checks only that the
  // call returns with null stores.
  for (const auto& c : cases) {
    std::string out = memoryGet(nullptr, nullptr, "", c.args);
    EXPECT_NE(out.find(c.part), std::string::npos) << c.args << "\n" << out;
  }
}

// ---- memory_get over a fixture project -------------------------------------

class MemoryGetTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on with an empty
  // sdb_.
  void SetUp() override {
    auto h = projects::sdbRegistryGet(fx_.root());
    ASSERT_TRUE(h.isOk()) << h.message();
    sdb_ = h.value();
  }
  // The seams outlive a test, and some of the lambdas capture its local variables by reference.
  // Without this reset, a later call could reach variables that are gone.
  void TearDown() override { setBriefSeams({}); }

  std::string get(const Json& args) {
    return memoryGet(fx_.store(), sdb_, fx_.root(), encodeJSON(args));
  }
  // Stores a memory; its id.
  std::string set(const Json& args) {
    // A failed save is reported but does not stop the test; the id is then empty.
    Result<std::string> r = memorySet(fx_.store(), sdb_, fx_.root(), encodeJSON(args));
    EXPECT_TRUE(r) << r.message();
    std::smatch m;
    std::regex re("memory saved: (m_[0-9]+)");
    // Needs a named string: the match holds iterators into it, and regex_search does not accept a
    // temporary.
    std::string s = r ? *r : "";
    return std::regex_search(s, m, re) ? m[1].str() : "";
  }
  static bool has(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
  }

  testing::CodeFixture fx_{false};
  projects::SessionsDBPtr sdb_;
};

TEST_F(MemoryGetTest, ResumeOfTheNewestOrOfTheTopicEndsWithTheReportLine) {
  const std::string empty = get(Json::object());
  EXPECT_TRUE(hasSuffix(empty, resumeReportLine())) << empty;
  const std::string a = set({{"summary", "alpha work"}, {"topic", "Alpha"}, {"next", "go on"}});
  const std::string b = set({{"summary", "beta work"}, {"topic", "Beta"}});
  const std::string all = get(Json::object());
  // rfind with position 0 can match only at the start, so this is a prefix test: the resume opens
  // with the newest memory.
  EXPECT_EQ(all.rfind("memory " + b + " [", 0), 0u) << all;
  EXPECT_FALSE(has(all, a));
  EXPECT_TRUE(hasSuffix(all, resumeReportLine()));
  const std::string alpha = get({{"topic", "Alpha"}});
  EXPECT_EQ(alpha.rfind("memory " + a + " [", 0), 0u) << alpha;
  EXPECT_TRUE(has(alpha, "alpha work"));
  // Arguments that do not decode are a call without arguments.
  EXPECT_EQ(memoryGet(fx_.store(), sdb_, fx_.root(), "{oops").rfind("memory " + b, 0), 0u);
}

TEST_F(MemoryGetTest, ListingCountsLimitsAndHidesSuperseded) {
  const std::string first = set({{"summary", "store reads one"}, {"topic", "Store"}});
  EXPECT_EQ(get({{"query", "store reads"}}).rfind("1 memory, newest first\n", 0), 0u);
  for (int i = 0; i < 6; ++i)
    set({{"summary", "store reads more " + std::to_string(i)}});
  // Seven memories match by now, one plus six. Limit 20 lists all 7 but limit 50 lists 5, so a
  // limit that is too high is not lowered to the highest allowed one; it gives a short listing.
  const std::string fifty = get({{"query", "store reads"}, {"limit", 50}});
  EXPECT_EQ(fifty.rfind("5 memories, newest first\n", 0), 0u) << fifty;
  EXPECT_EQ(get({{"query", "store reads"}, {"limit", 20}}).rfind("7 memories", 0), 0u);
  // Only the first card shows its payload.
  const std::string two = get({{"query", "store reads"}, {"limit", 2}});
  // A payload is printed as JSON from the start of a line, so each newline followed by a brace
  // counts as one payload.
  size_t payloads = 0;
  for (size_t at = two.find("\n{"); at != std::string::npos; at = two.find("\n{", at + 1))
    ++payloads;
  EXPECT_EQ(payloads, 1u) << two;
  EXPECT_NE(two.back(), '\n');

  const std::string newer =
      set({{"summary", "store reads corrected"}, {"payload", {{"supersedes", {first}}}}});
  // The word "one" matters: a wider query would also find the newer memory, whose payload names
  // the old id itself.
  EXPECT_FALSE(has(get({{"query", "store reads one"}}), first));
  const std::string hist = get({{"query", "store reads one"}, {"kind", "history"}});
  EXPECT_TRUE(has(hist, "memory " + first)) << hist;
  EXPECT_TRUE(has(hist, "SUPERSEDED by " + newer)) << hist;

  const std::string none = get({{"query", "nothing like this"}});
  EXPECT_EQ(none, "no memory matches.");
  // A time bound alone makes a listing too.
  EXPECT_EQ(get({{"since", "1h"}, {"limit", 1}}).rfind("1 memory, newest first", 0), 0u);
}

// One save feeds both halves of the listing: a memory with a topic and a next step also leaves a
// checkpoint record in the journal.
TEST_F(MemoryGetTest, QueryListingAddsJournalMatches) {
  set({{"summary", "move the editor"}, {"topic", "Editor.Move"}, {"next", "tests"}});
  const std::string out = get({{"query", "editor"}});
  EXPECT_TRUE(has(out, "\n\n1 journal record(s) (POST /set events")) << out;
  EXPECT_TRUE(has(out, "[checkpoint] Editor.Move")) << out;
}

TEST_F(MemoryGetTest, RecordByIDTimelineAndBlock) {
  const std::string id =
      set({{"summary", "record me"}, {"topic", "Rec"}, {"next", "n"}, {"payload", {{"x", 1}}}});
  const std::string rec = get({{"id", " " + id + " "}});
  EXPECT_EQ(rec.rfind("memory " + id + " [", 0), 0u) << rec;
  EXPECT_TRUE(has(rec, "\"x\": 1")) << rec;
  EXPECT_EQ(get({{"id", "m_404"}}),
            "no record with id m_404 (ids are exact; memory_get{query} or "
            "memory_get{events:true} to list what exists).");
  // The save above left a journal record under the same topic; the id form finds journal records
  // as well as memories.
  std::string evID = memory::JournalStore(sdb_).List("Rec").back().ID;
  EXPECT_TRUE(has(get({{"id", evID}}), evID));

  // Events win over kind "brief", and below brief_block wins over a topic, with nothing put in
  // front of the block.
  const std::string tl = get({{"events", true}, {"kind", "brief"}});
  EXPECT_EQ(tl.rfind("timeline: ", 0), 0u) << tl;
  EXPECT_EQ(get({{"brief_block", true}, {"topic", "Rec"}}),
            agentsBlockText(agentsBlockStamp(appVersion())));
}

TEST_F(MemoryGetTest, LeastBriefsSayTheyAreNotAvailable) {
  // With no seam installed, the agent brief is a short notice, not an empty answer.
  EXPECT_TRUE(has(get({{"kind", "brief"}}), "the agent brief is not available yet"));
  // A prompt brief with nothing to say is empty: the hook adds nothing.
  EXPECT_EQ(get({{"brief", true}, {"query", "fix the login"}, {"topic", "A"}}), "");
  // The installed prompt brief answers with the caller's query and name.
  BriefSeams s;
  s.promptMemoryBrief = [](const index::StorePtr&, const projects::SessionsDBPtr&,
                           const std::string&, std::string_view prompt, std::string_view agent) {
    return "fact: " + std::string(prompt) + " for " + std::string(agent);
  };
  setBriefSeams(s);
  EXPECT_EQ(get({{"brief", true}, {"query", "fix the login"}, {"agent", "ann"}}),
            "fact: fix the login for ann");
}

TEST_F(MemoryGetTest, SeamsShapeTheResume) {
  int marks = 0;
  BriefSeams s;
  s.usageBudgetNoticeAppend = [](const std::string&, std::string t) { return "USAGE\n\n" + t; };
  s.resumeServedMarkResume = [&](auto&&...) { ++marks; };
  s.resumeServedLookup = [](auto&&...) {
    return std::optional<ResumeMark>(ResumeMark{SysTime{}, "start", ""});
  };
  s.resumeAlreadyText = [](auto&&...) {
    return std::optional<std::string>("Already in your context");
  };
  setBriefSeams(s);
  // The lookup finds an earlier mark, so the short text replaces the resume. The exact match shows
  // that the usage notice is not put in front of it.
  EXPECT_EQ(get(Json::object()), "Already in your context");
  // A full call is not plain: the whole text, marked as served.
  std::string full = get({{"kind", "full"}});
  EXPECT_EQ(full.rfind("USAGE\n\n", 0), 0u);
  // Two resume calls but one mark: the short answer before did not count as serving the resume.
  EXPECT_EQ(marks, 1);
  // A topic call is not marked.
  get({{"topic", "A"}});
  EXPECT_EQ(marks, 1);
  // A session start marks "start" and answers the start text.
  std::string kind;
  s.resumeServedMark = [&](const std::string&, const ResumeReader& r, std::string_view k, SysTime) {
    kind = std::string(k) + ":" + r.agent;
  };
  s.memoryStartText = [](auto&&...) { return std::string("START"); };
  // The same seams object is installed again with two more functions, so the usage notice still
  // applies to the start text.
  setBriefSeams(s);
  EXPECT_EQ(get({{"start_source", "startup"}, {"agent", "ann"}}), "USAGE\n\nSTART");
  EXPECT_EQ(kind, "start:ann");
}

TEST_F(MemoryGetTest, LegacyCodeMemoryCutsTheResume) {
  // Starts as "-" so that a call heard with an empty root differs from no call heard.
  std::string heard = "-";
  BriefSeams s;
  s.legacyCodeMemoryCalled = [&](std::string_view, const std::string& root) { heard = root; };
  setBriefSeams(s);
  EXPECT_EQ(legacyCodeMemoryText("NOTICE", "{}", nullptr, nullptr, ""), "NOTICE");
  EXPECT_EQ(heard, "");
  const std::string small = legacyCodeMemoryText("NOTICE", "{}", fx_.store(), sdb_, fx_.root());
  EXPECT_EQ(small.rfind("NOTICE\n\n", 0), 0u);
  EXPECT_TRUE(hasSuffix(small, resumeReportLine()));
  EXPECT_EQ(heard, fx_.root());
  // A resume longer than the cut: 5500 bytes of it and the marker.
  set({{"summary", "long one"}, {"payload", {{"text", std::string(5900, 'q')}}}});
  const std::string cut = legacyCodeMemoryText("NOTICE", "{}", fx_.store(), sdb_, fx_.root());
  // The 8 is "NOTICE" plus two newlines, which do not count towards the cut: 8 + 5500 + 40 = 5548.
  // The long payload is plain ASCII, so the character boundary takes no byte off.
  EXPECT_EQ(cut.size(), 8 + kLegacyResumeCut + kLegacyCutMarker.size());
  EXPECT_TRUE(hasSuffix(cut, std::string(kLegacyCutMarker)));
}

}  // namespace
}  // namespace zv::knowledge
