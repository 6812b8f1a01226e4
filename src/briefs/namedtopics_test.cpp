/*
 * Checks how topic names are found in a text, resolved against stored topics, built into records
 * and rendered. The plain tests need no storage, while the fixture tests write journal events and
 * memories to the database and read them back through the functions under test. Both writers raise
 * the shared clock_ by one for each record, so the order of the calls is the order of age that the
 * assertions depend on.
 */
#include "briefs/namedtopics.h"

#include <gtest/gtest.h>

#include "base/agentname.h"
#include "knowledge/testing/memoryfixture.h"
#include "memory/journal.h"
#include "memory/records.h"
#include "memory/supersede.h"

namespace zv::briefs {
namespace {

using Strings = std::vector<std::string>;

// Each case pairs a text with its candidates in order. In the fifth, app.config.json falls out for
// its last part alone. In the seventh, 1.2 has no letter to start from, while v1.2 has one and
// stays.
TEST(NamedTopics, Candidates) {
  struct Case {
    std::string text;
    Strings want;
  } cases[] = {
      {"see auth.login and src/auth.go", {"auth.login"}},
      {"https://docs.example.com/a.b/c.d and mail ann@mail.example.org", {}},
      {"Auth.Login then auth.login and AUTH.LOGIN", {"Auth.Login"}},
      {"billing.* and billing and billing.Invoice.v2.", {"billing.*", "billing.Invoice.v2"}},
      {"README.md, notes.txt, app.config.json, ui.Panel", {"ui.Panel"}},
      {"x.y/z and p.q\\r but m.n", {"m.n"}},
      {"editor.move_fast editor.move-fast 1.2 v1.2",
       {"editor.move_fast", "editor.move-fast", "v1.2"}},
      {"auth.* and a.b.* but not .* or x. or *", {"auth.*", "a.b.*"}},
      {"", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(briefTopicCandidates(c.text), c.want) << c.text;
  // Adding or removing an extension means changing this number too.
  EXPECT_EQ(briefTopicExtensions().size(), 32u);
}

class NamedTopicsTest : public knowledge::testing::MemoryFixture {
 protected:
  // Id and time both come from the clock, so ids are unique and each record is one nanosecond
  // newer than the one before it. The id is returned for tests that compare or supersede it.
  std::string event(const std::string& topic, const std::string& type, const std::string& payload,
                    const std::string& actor = "ann") {
    memory::JournalEvent e;
    e.ID = "ev_" + std::to_string(++clock_);
    e.TS = localOffsetTime(fromUnixNano(clock_));
    e.Topic = topic;
    e.Type = type;
    e.Payload = payload;
    e.Actor = actor;
    EXPECT_TRUE(memory::JournalStore(sdb_).PutRaw(e).isOk());
    return e.ID;
  }
  // Uses the same clock as event, so a memory written after an event is also newer than it.
  std::string mem(const std::string& topic, const std::string& summary,
                  const std::string& payload = "", const std::string& agent = "bob") {
    memory::Memory m;
    m.ID = "m_" + std::to_string(++clock_);
    m.TS = localOffsetTime(fromUnixNano(clock_));
    m.Topic = topic;
    m.Summary = summary;
    m.Status = "open";
    m.Agent = agent;
    m.Payload = payload;
    EXPECT_TRUE(memory::putMemory(sdb_, m).isOk());
    return m.ID;
  }
  BriefNamedTopic build(const std::string& topic) {
    // The index is loaded anew for each build, so a record written just before the call can
    // already hide others.
    return buildNamedTopic(sdb_, memory::loadSupersedeIndex(sdb_), topic);
  }
  // Repeats the format of the code under test in local time, so the expected text does not depend
  // on the machine's time zone.
  static std::string minute(int64_t ns) {
    return formatInOffset(localOffsetTime(fromUnixNano(ns)), "%Y-%m-%d %H:%M");
  }
};

TEST_F(NamedTopicsTest, WildcardTakesFourSubtopicsByActivityThenItself) {
  // Written in rising order of age rank: billing is the oldest and billing.e the newest, which
  // leaves billing.a as the fifth sub-topic and outside the limit.
  event("billing", "decision", R"({"decision":"a"})");
  for (const char* t : {"billing.a", "billing.b", "billing.c", "billing.d", "billing.e"})
    event(t, "decision", R"({"decision":"x"})");
  // Shares the leading letters but has no dot after them, so a plain prefix comparison would
  // wrongly let it in.
  event("billingx", "decision", R"({"decision":"not under billing"})");
  // Newest first: e, d, c, b; then billing itself.
  EXPECT_EQ(briefNamedTopics(sdb_, "work on billing.*"),
            (Strings{"billing.e", "billing.d", "billing.c", "billing.b", "billing"}));
  // An exact topic alone; case ignored, spelled as stored.
  EXPECT_EQ(briefNamedTopics(sdb_, "see Billing.A"), (Strings{"billing.a"}));
  // A name with no topic of its own takes its sub-topics; one with neither, nothing.
  event("pay.card", "decision", R"({"decision":"x"})");
  // A single name without a dot is no candidate of a text, so this path is reached only by calling
  // the resolver directly.
  EXPECT_EQ(briefResolveTopics(sdb_, {"Pay"}), (Strings{"pay.card"}));
  EXPECT_TRUE(briefNamedTopics(sdb_, "nothing.here").empty());
  EXPECT_TRUE(briefResolveTopics(nullptr, {"billing"}).empty());
  EXPECT_TRUE(briefResolveTopics(sdb_, {}).empty());
  // Topics already taken still count towards the four.
  EXPECT_EQ(briefResolveTopics(sdb_, {"billing.e", "billing.*"}),
            (Strings{"billing.e", "billing.d", "billing.c", "billing.b", "billing"}));
}

TEST_F(NamedTopicsTest, AtMostEightTopics) {
  std::string text;
  for (int i = 0; i < 10; ++i) {
    std::string t = "mod" + std::to_string(i) + ".part";
    event(t, "decision", R"({"decision":"x"})");
    text += t + " ";
  }
  Strings got = briefNamedTopics(sdb_, text);
  ASSERT_EQ(got.size(), 8u);
  // The order is that of the text and not of activity: mod9.part is the newest topic, yet it is
  // one of the two left out.
  EXPECT_EQ(got.front(), "mod0.part");
  EXPECT_EQ(got.back(), "mod7.part");
}

TEST_F(NamedTopicsTest, BuildFromCheckpointDecisionsAndMemories) {
  event("auth.login", "checkpoint", R"({"status":"old","next":"n0"})");
  // event raises the clock before using it, so this is the time the next checkpoint will carry.
  const int64_t at = clock_ + 1;
  const std::string cp =
      event("Auth.Login", "checkpoint",
            R"({"status":"half done","next":"wire the form","traps":["t1","t2","t3","t4","t5"]})",
            "cc-0123abcd");
  // Newer than the checkpoint above, so it would win if sub-topics were not filtered out.
  event("auth.login.sub", "checkpoint", R"({"status":"sub status"})");
  // The oldest of three decisions, pushed out by the two that follow.
  event("auth.login", "decision", R"({"decision":"use tokens"})");
  const std::string d2 = event("auth.login", "decision", R"({"decision":"no cookies"})");
  const std::string d3 = event("auth.login", "decision", R"({"decision":"newest"})");
  event("auth.login.sub", "decision", R"({"decision":"of the sub-topic"})");
  // Although this is the newest record, its next step, trap and decision find their places filled
  // by the journal; only its rules get in.
  mem("auth.login", "memory summary",
      R"({"next":"m next","rules":["r1","r2","r3"],"traps":["mt"],"decisions":["md"]})");

  BriefNamedTopic t = build("auth.login");
  EXPECT_EQ(t.Topic, "auth.login");
  EXPECT_EQ(t.Status, "half done");
  EXPECT_EQ(t.Next, "wire the form");
  EXPECT_EQ(t.At, minute(at));
  EXPECT_EQ(t.By, agentDisplayName("cc-0123abcd"));
  // The checkpoint's first two traps; none from the memory once two are held.
  ASSERT_EQ(t.Traps.size(), 2u);
  EXPECT_EQ(t.Traps[0].Text, "t1");
  EXPECT_EQ(t.Traps[0].Source, "checkpoint " + cp);
  // The two newest decisions of the topic itself, newest first, with ids.
  ASSERT_EQ(t.Decisions.size(), 2u);
  EXPECT_EQ(t.Decisions[0].ID, d3);
  EXPECT_EQ(t.Decisions[0].Source, "journal");
  EXPECT_EQ(t.Decisions[1].ID, d2);
  // Looks for the word alone, so the exact wording from journalEventText is not fixed here.
  EXPECT_NE(t.Decisions[0].Text.find("newest"), std::string::npos);
  // Rules from the memory, two at most.
  ASSERT_EQ(t.Rules.size(), 2u);
  EXPECT_EQ(t.Rules[0].Text, "r1");
  // rfind with position 0 tests for a prefix; the rest of the source is the generated id.
  EXPECT_EQ(t.Rules[0].Source.rfind("memory m_", 0), 0u);
}

TEST_F(NamedTopicsTest, SupersededCheckpointAndSubtopicMemoryDoNotCount) {
  const std::string cp = event("net", "checkpoint", R"({"status":"stale"})");
  // Its summary must not become the status of net, which has no other visible record once the
  // checkpoint is hidden.
  mem("net.client", "of the sub-topic");
  // A later memory that supersedes the checkpoint hides it.
  mem("other", "hides", R"({"supersedes":[")" + cp + R"("]})");
  BriefNamedTopic t = build("net");
  EXPECT_EQ(t.Status, "");
  EXPECT_TRUE(t.Decisions.empty() && t.Rules.empty() && t.Traps.empty());
  EXPECT_EQ(renderNamedTopics({t}), (Strings{"", std::string(kNamedTopicsHeader), "### net",
                                             "(no record on this topic yet)"}));
}

TEST_F(NamedTopicsTest, MemoryFeedsStatusNextAndDecisionObjects) {
  const int64_t at = clock_ + 1;
  // The summary is cut to 170 bytes with the ellipsis added on top. Two decisions are held after
  // "plain", so the loop ends before it reaches 42.
  const std::string m = mem(
      "ui", std::string(300, 's'),
      R"({"next":"  go on  ","traps":["a","b","c"],"decisions":[{"title":"Pick A","content":"because B\nmore"},"plain",42]})",
      "ann");
  BriefNamedTopic t = build("ui");
  EXPECT_EQ(t.Status, std::string(170, 's') + "…");
  EXPECT_EQ(t.Next, "go on");
  EXPECT_EQ(t.At, minute(at));
  EXPECT_EQ(t.By, "ann");
  ASSERT_EQ(t.Decisions.size(), 2u);
  // Only the first line of the content follows the title; "more" is on the second line.
  EXPECT_EQ(t.Decisions[0].Text, "Pick A — because B");
  EXPECT_EQ(t.Decisions[0].ID, "");
  EXPECT_EQ(t.Decisions[0].Source, "memory " + m);
  EXPECT_EQ(t.Decisions[1].Text, "plain");
  EXPECT_EQ(t.Traps.size(), 2u);
}

TEST(NamedTopics, Render) {
  EXPECT_TRUE(renderNamedTopics({}).empty());
  BriefNamedTopic a;
  a.Topic = "auth.login";
  a.Status = "half";
  a.Next = "form";
  a.At = "2024-03-15 12:00";
  a.By = "ann";
  // One decision with an id and one without, to cover both endings of the line.
  a.Decisions = {BriefItem{"ev_1", "tokens", "journal", {}, false, "", {}, {}},
                 BriefItem{"", "no cookies", "memory m_1", {}, false, "", {}, {}}};
  a.Rules = {BriefItem{"", "r", "memory m_1", {}, false, "", {}, {}}};
  a.Traps = {BriefItem{"", "t", "checkpoint ev_2", {}, false, "", {}, {}}};
  BriefNamedTopic b;
  b.Topic = "ui";
  b.By = "bob";  // By without At is not shown
  // Not enough to count as a record, so the topic still gets the placeholder line.
  b.Next = "only a next step";
  EXPECT_EQ(
      renderNamedTopics({a, b}),
      (Strings{"", std::string(kNamedTopicsHeader), "### auth.login — 2024-03-15 12:00 by ann",
               "status: half", "next: form", "• decision: tokens [ev_1]", "• decision: no cookies",
               "• rule: r", "⚠ t", "### ui", "(no record on this topic yet)"}));
}

}  // namespace
}  // namespace zv::briefs
