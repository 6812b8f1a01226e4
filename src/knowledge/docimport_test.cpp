/*
 * These tests write journal events through a fixture, run docImport over them and compare the
 * report rows with what loadDoc reads back from the same store. The hour given to put decides
 * which decision counts as older, so the order of hours matters more than the order of the calls.
 * Code maps go in through their own store and meet a topic by its comparison key. Dry runs are
 * checked for leaving no doc behind, real runs for the stored values.
 */
#include "knowledge/docimport.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "knowledge/codemap.h"
#include "knowledge/docs.h"
#include "knowledge/testing/codefixture.h"
#include "memory/journal.h"
#include "projects/registry.h"

namespace zv::knowledge {
namespace {

using std::chrono::hours;

class DocImportTest : public ::testing::Test {
 protected:
  // The handle comes from the registry under the fixture's root, the same root that run passes to
  // docImport, so events put here are the ones the import sees.
  void SetUp() override { sdb_ = projects::sdbRegistryGet(fx_.root()).value(); }

  // One journal event at base + offset hours.
  std::string put(const std::string& type, const std::string& topic, int hour,
                  const std::string& payload, std::vector<std::string> files = {}) {
    memory::JournalEvent e;
    e.ID = "ev_" + std::to_string(++seq_);
    // The sequence number is added as nanoseconds, so two events of the same hour still get
    // distinct times, in the order they were put. Hour 10 with sequence 3 is base +
    // 36,000,000,000,003 ns.
    e.TS = localOffsetTime(
        fromUnixNano(int64_t(1'700'000'000) * 1'000'000'000 + int64_t(hour) * 3'600'000'000'000 + seq_));
    e.Topic = topic;
    e.Type = type;
    e.Payload = payload;
    for (std::string& f : files)
      e.Files.push_back({std::move(f), ""});
    EXPECT_TRUE(memory::JournalStore(sdb_).PutRaw(e).isOk());
    return e.ID;
  }
  // Returns void because ASSERT_TRUE leaves the function by a plain return; a failure ends this
  // helper, and the test that called it carries on.
  void codemap(const std::string& label, std::vector<std::string> symbols) {
    CodeMapEntry m;
    m.ID = newCodeMapID();
    m.Label = label;
    CodeMapStore store = *CodeMapStore::of(sdb_);
    m.Key = uniqueCodeMapKey(&store, labelToKey(label), "");
    m.Status = "done";
    m.Symbols = std::move(symbols);
    m.CreatedAt = offsetNow();
    m.UpdatedAt = m.CreatedAt;
    ASSERT_TRUE(CodeMapStore::of(sdb_)->PutAs("", m).isOk());
  }
  DocImportReport run(bool dry, const std::string& prefix = "Flow.",
                      const std::vector<std::string>& topics = {}) {
    return docImport(fx_.store(), sdb_, fx_.root(), "ann", prefix, dry, topics);
  }
  std::string section(const std::string& topic, const std::string& name) {
    std::optional<Doc> d = loadDoc(sdb_, topic, false);
    if (!d) return "<no doc>";
    for (const DocSection& s : d->Sections)
      if (s.Name == name) return canonicalJSONText(s.Value).value();
    return "<none>";
  }

  testing::CodeFixture fx_;
  projects::SessionsDBPtr sdb_;
  int seq_ = 0;
};

TEST(CodemapTopicKey, DotsBlanksAndCase) {
  // The bytes C2 B7 are the middle dot in UTF-8. It becomes a dot while a blank just vanishes,
  // which is why "Flow Checkout" gives "flowcheckout" and does not equal "flow.checkout".
  const std::pair<std::string, std::string> cases[] = {
      {"Flow \xC2\xB7 Checkout", "flow.checkout"},
      {"flow.checkout", "flow.checkout"},
      {"Flow Checkout", "flowcheckout"},
      {"..Flow...Login.", "flow.login"},
      {"", ""},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(codemapTopicKey(in), want) << in;
}

TEST_F(DocImportTest, DecisionsMergePerSectionNewestWinsAndOnlyLiveDecisionsCount) {
  // The merge works per section: "summary" exists in both decisions and the later one wins, while
  // "rules" exists only in the older one and survives. "owner" is reported as ignored; "title" is
  // not, as it becomes the doc's title, trimmed to "Pay".
  const std::string a = put("decision", "Flow.Checkout", 10, R"({"summary":"old","rules":["r1"]})");
  const std::string b =
      put("decision", "Flow.Checkout", 11, R"({"summary":"new","owner":"bob","title":" Pay "})");
  // Superseded decision: its topic gets no row.
  const std::string gone = put("decision", "Flow.Gone", 9, R"({"summary":"x"})");
  // The superseding decision has a title but no section key, so neither of the two gives Flow.Gone
  // anything to import.
  put("decision", "Flow.Gone", 12, R"({"title":"t","supersedes":[")" + gone + R"("]})");
  // Checkpoints and facts are never imported, nor payloads without a section key.
  put("checkpoint", "Flow.Cp", 10, R"({"summary":"s","status":"x"})");
  put("fact", "Flow.Fact", 10, R"({"summary":"s"})");
  put("decision", "Flow.OnlyTitle", 10, R"({"title":"just a title"})");
  // The payload is an array, not an object, so the word "summary" in it is no section key.
  put("decision", "Flow.Bad", 10, R"(["summary"])");
  // Outside the prefix.
  put("decision", "Other.Topic", 10, R"({"summary":"s"})");

  // Trailing dots are dropped from the prefix, so "Flow..." is reported as "Flow".
  DocImportReport rep = run(true, "Flow...");
  EXPECT_EQ(rep.Prefix, "Flow");
  EXPECT_TRUE(rep.DryRun);
  ASSERT_EQ(rep.Rows.size(), 1u) << encodeJSON(docImportReportToJson(rep));
  const DocImportRow& r = rep.Rows[0];
  EXPECT_EQ(r.Topic, "Flow.Checkout");
  EXPECT_EQ(r.From, (std::vector<std::string>{a, b}));
  EXPECT_EQ(r.Status, "create");
  EXPECT_EQ(r.Ignored, (std::vector<std::string>{"owner"}));
  EXPECT_EQ(r.Changed, (std::vector<std::string>{"rules", "summary"}));
  EXPECT_EQ(rep.Text,
            "would import (dry run: nothing written; send dry_run:false to apply) 1 topic(s) "
            "under \"Flow\": 1 new doc(s), 0 updated, 0 unchanged, 0 error(s)");
  EXPECT_EQ(section("Flow.Checkout", "summary"), "<no doc>") << "a dry run writes nothing";

  DocImportReport real = run(false, "Flow");
  ASSERT_EQ(real.Created, 1);
  EXPECT_EQ(section("Flow.Checkout", "summary"), "\"new\"");
  EXPECT_EQ(section("Flow.Checkout", "rules"), "[\"r1\"]");
  EXPECT_EQ(loadDoc(sdb_, "Flow.Checkout", false)->Title, "Pay");

  // A second real run has nothing new.
  DocImportReport again = run(false);
  ASSERT_EQ(again.Rows.size(), 1u);
  EXPECT_EQ(again.Rows[0].Status, "unchanged");
  EXPECT_EQ(again.Rows[0].Unchanged, (std::vector<std::string>{"rules", "summary"}));
  EXPECT_EQ(again.Unchanged, 1);
  EXPECT_EQ(again.Text.rfind("imported 1 topic(s)", 0), 0u) << again.Text;
}

TEST_F(DocImportTest, TopicsOfOneKeyAreOneRowSpelledAsTheOldestAndTheFilterIgnoresCase) {
  const std::string older = put("decision", "flow.login", 8, R"({"summary":"a"})");
  const std::string newer = put("decision", "Flow.Login", 9, R"({"rules":["b"]})");
  put("decision", "Flow.Other", 9, R"({"summary":"o"})");
  // The filter entry differs from both spellings in case and has a trailing blank, yet must select
  // the topic. With an empty filter Flow.Other is a row too, and flow.login stays first by byte
  // order.
  for (const auto& filter : {std::vector<std::string>{"FLOW.LOGIN "}, std::vector<std::string>{}}) {
    DocImportReport rep = run(true, "Flow.", filter);
    ASSERT_EQ(rep.Rows.size(), filter.empty() ? 2u : 1u);
    EXPECT_EQ(rep.Rows[0].Topic, "flow.login");
    EXPECT_EQ(rep.Rows[0].From, (std::vector<std::string>{older, newer}));
  }
}

TEST_F(DocImportTest, FilesComeFromTheDecisionsAndAMatchingCodeMapUnlessASectionHasThem) {
  codemap("flow \xC2\xB7 login", {"Helper"});  // matches Flow.Login
  codemap("flow login", {"load_config"});      // "flowlogin": no match
  codemap("flow \xC2\xB7 own", {"Helper"});    // matches, but the topic has its own files
  // The blank path and the repeated one put the cleaning of the list to the test; web/app.js must
  // still come first.
  put("decision", "Flow.Login", 8, R"({"summary":"a"})", {"web/app.js", "", "web/app.js"});
  put("decision", "Flow.Own", 8, R"({"summary":"a","files":["mine.go"]})", {"web/app.js"});

  DocImportReport rep = run(false);
  ASSERT_EQ(rep.Rows.size(), 2u);
  EXPECT_EQ(rep.Rows[0].Topic, "Flow.Login");
  EXPECT_EQ(rep.Rows[0].Codemap, "$flow.\xC2\xB7.logi");
  Json files = parseJSON(section("Flow.Login", "files")).value();
  ASSERT_TRUE(files.is_array());
  // At least two files are needed to show that the matching map added something to the one path of
  // the decision.
  ASSERT_GE(files.size(), 2u) << files.dump();
  EXPECT_EQ(files[0], "web/app.js");
  for (const Json& f : files)
    EXPECT_NE(f.get<std::string>(), "py/parser.py") << files.dump();
  EXPECT_EQ(rep.Rows[1].Topic, "Flow.Own");
  // A "files" section in the decision switches the code map off for the topic altogether, so the
  // row names no map and the section holds mine.go alone, without web/app.js.
  EXPECT_TRUE(rep.Rows[1].Codemap.empty());
  EXPECT_EQ(section("Flow.Own", "files"), "[\"mine.go\"]");
}

TEST_F(DocImportTest, ARefusedTopicIsAnErrorRowAndTheOthersAreWritten) {
  // 20000 bytes of text exceed the 16384 byte cap on an encoded change, so docSet refuses this
  // topic. Flow.Big sorts before Flow.Small, which shows that the import goes on after an error.
  put("decision", "Flow.Big", 8, R"({"summary":")" + std::string(20000, 'x') + R"("})");
  put("decision", "Flow.Small", 8, R"({"summary":"fine"})");
  DocImportReport rep = run(false);
  ASSERT_EQ(rep.Rows.size(), 2u);
  EXPECT_EQ(rep.Rows[0].Status, "error");
  EXPECT_NE(rep.Rows[0].Error.find("the cap is 16384"), std::string::npos) << rep.Rows[0].Error;
  EXPECT_EQ(rep.Errors, 1);
  EXPECT_EQ(rep.Rows[1].Status, "create");
  EXPECT_EQ(section("Flow.Small", "summary"), "\"fine\"");

  // Without stores the report carries a text and no rows.
  DocImportReport none = docImport(nullptr, nullptr, "", "ann", "Flow.", false, {});
  EXPECT_EQ(none.Text, "journal store unavailable");
  EXPECT_TRUE(none.Rows.empty());
}

}  // namespace
}  // namespace zv::knowledge
