/*
 * Sends doc changes as JSON text through docPayloadFromRaw and docSet into a project store built
 * per test, then reads them back with loadDoc, listDocs and docEvents. The number of journal
 * events is the evidence for whether a change stored anything: an unchanged or refused change must
 * leave it as it was. Within a test the steps build on one another, so moving one alters the
 * versions and counts that later steps expect. The last test needs no store and checks the pure
 * helpers for names, ranks and JSON equality.
 */
#include "knowledge/docs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "index/testing/env.h"
#include "memory/journal.h"
#include "projects/registry.h"

namespace zv::knowledge {
namespace {

class DocsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = projects::sdbRegistryGet(env_.root());
    ASSERT_TRUE(h.isOk()) << h.message();
    sdb_ = h.value();
  }

  // A payload that fails to parse and a change that docSet refuses come back the same way, as a
  // failed result, so callers check one message whichever layer refused. The change is written for
  // real (dry run false) under the author "ann" and without an index store.
  Result<DocSetResult> set(const std::string& topic, const std::string& docJSON,
                           const std::string& op = "") {
    Result<DocPayload> p = docPayloadFromRaw(docJSON, topic, op, "");
    if (!p) return p.status();
    return docSet(nullptr, sdb_, env_.root(), "ann", false, *p);
  }
  size_t docEventCount() { return docEvents(sdb_).size(); }

  index::testing::IndexEnv env_;
  projects::SessionsDBPtr sdb_;
};

TEST_F(DocsTest, SameValuesAreUnchangedAndEmptyValuesRetractOnlyWhatTheDocHas) {
  // Section names are stored in lower case, so "Rules" is reported as "rules". Changed comes back
  // sorted by name, not in the order sent.
  Result<DocSetResult> first =
      set("Auth.Login", R"({"sections":{"Rules":["a","b"],"flow":{"x":1,"y":[1,2]},"n":1}})");
  ASSERT_TRUE(first) << first.message();
  EXPECT_TRUE(first->Created);
  EXPECT_EQ(first->Changed, (std::vector<std::string>{"flow", "n", "rules"}));
  // rfind with position 0 tests for a prefix; the rest of the event ID differs from run to run.
  EXPECT_EQ(first->Text.rfind("doc Auth.Login created (ev_", 0), 0u) << first->Text;

  // Other spacing, key order and 1.0 for 1: nothing is stored.
  Result<DocSetResult> same = set(
      "auth.login", R"({"sections":{"rules":[ "a", "b" ],"flow":{"y":[1,2.0],"x":1},"n":1.0}})");
  ASSERT_TRUE(same) << same.message();
  EXPECT_EQ(same->Text, "doc Auth.Login unchanged (sections already current: flow, n, rules)");
  EXPECT_TRUE(same->EventID.empty());
  EXPECT_EQ(docEventCount(), 1u);

  // null and "" retract sections the doc has; a missing one is dropped.
  Result<DocSetResult> gone = set("Auth.Login", R"({"sections":{"n":null,"flow":"","nope":null}})");
  ASSERT_TRUE(gone) << gone.message();
  // Retracted keeps the order of the request, n before flow, unlike the sorted Changed list.
  EXPECT_EQ(gone->Retracted, (std::vector<std::string>{"n", "flow"}));
  EXPECT_NE(gone->Text.find("): -n, -flow"), std::string::npos) << gone->Text;
  Result<DocSetResult> none = set("Auth.Login", R"({"sections":{"nope":null}})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->EventID.empty()) << "retracting what the doc lacks stores nothing";
  // Two events so far: the creation and the retraction of n and flow. The "nope" request added
  // none.
  EXPECT_EQ(docEventCount(), 2u);

  std::optional<Doc> d = loadDoc(sdb_, "AUTH.LOGIN", false);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Topic, "Auth.Login") << "spelled as first written";
  ASSERT_EQ(d->Sections.size(), 1u);
  EXPECT_EQ(d->Sections[0].Name, "rules");
}

TEST_F(DocsTest, RefusalsNameTheirCauseAndStoreNothing) {
  // Stores exactly one event, so the count of 1 after the loop shows that no refused case reached
  // the journal.
  ASSERT_TRUE(set("T", R"({"sections":{"summary":"s","rules":["r"]}})"));
  struct Case {
    std::string topic, doc, op, error;
  };
  const std::string nothing = " \xE2\x80\x94 nothing was saved";
  const Case cases[] = {
      {"T", R"({"sections":["rules"]})", "",
       "doc.sections is a list of names only with op=retract; to set sections send an object "
       "{\"rules\":[\xE2\x80\xA6]}" +
           nothing},
      {"T", R"({"sections":{")" + std::string(41, 'a') + R"(":1,"a b":2,"a/b":3}})", "",
       "invalid section name(s) [\"" + std::string(41, 'a') +
           "\" \"a b\" \"a/b\"]: one word, no spaces or slashes" + nothing},
      {"docs.index", R"({"sections":{"summary":"s"}})", "",
       "Docs.Index is generated from the docs (GET /docs): write the sections on the topic of "
       "each doc instead" +
           nothing},
      {"", R"({"sections":{"summary":"s"}})", "",
       "doc needs a topic (doc.topic or the memory's topic)" + nothing},
      {"T", R"({"title":"x"})", "",
       "doc needs sections ({\"summary\":\xE2\x80\xA6, \"rules\":[\xE2\x80\xA6], \xE2\x80\xA6}) or "
       "retract ([names])" +
           nothing},
  };
  // The full message is compared, so a change of wording in the docs layer must be made here too.
  // The name of 41 letters is one past the longest that normSectionName accepts.
  for (const Case& c : cases) {
    Result<DocSetResult> r = set(c.topic, c.doc, c.op);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.message(), c.error);
  }
  EXPECT_EQ(docEventCount(), 1u);

  // The same list with op retract retracts both names; a title alone is "title".
  Result<DocSetResult> r = set("T", R"({"sections":["rules","summary"]})", "retract");
  // This is the list that the first case refused; the op alone makes it valid.
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(r->Retracted, (std::vector<std::string>{"rules", "summary"}));
  Result<DocSetResult> t = set("T", R"({"title":"New title","sections":{}})");
  ASSERT_FALSE(t) << "no sections and no retraction";
  // Both sections were retracted above, so summary is put back first. The next request then
  // repeats the same value, and the title is the one difference left to report.
  ASSERT_TRUE(set("T", R"({"sections":{"summary":"back"}})"));
  Result<DocSetResult> title = set("T", R"({"title":"New title","sections":{"summary":"back"}})");
  ASSERT_TRUE(title) << title.message();
  EXPECT_NE(title->Text.find("): title"), std::string::npos) << title->Text;
  std::vector<memory::JournalEvent> evs = docEvents(sdb_);
  // Events come oldest first, so back() is the title change just made.
  EXPECT_EQ(getStringCI(parseJSON(evs.back().Payload).value(), "summary"), "doc: title");
}

TEST_F(DocsTest, VersionsAndHistoryFollowEveryChange) {
  ASSERT_TRUE(set("A.B", R"({"sections":{"rules":"one"}})"));
  ASSERT_TRUE(set("A.B", R"({"sections":{"rules":"two"}})"));
  ASSERT_EQ(listDocs(sdb_, "A").size(), 1u);
  // Built by hand because set() has no reason argument and fixes the author. The document names
  // neither op nor reason, so both come from the fallback arguments.
  Result<DocPayload> p = docPayloadFromRaw(R"({"sections":["rules"]})", "A.B", "retract", "old");
  ASSERT_TRUE(p);
  ASSERT_TRUE(docSet(nullptr, sdb_, env_.root(), "bob", false, *p));

  std::optional<Doc> d = loadDoc(sdb_, "A.B", true);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->Sections.empty());
  // Two writes and one retraction make three changes; a retraction takes a version number of its
  // own.
  EXPECT_EQ(d->Changes, 3);
  EXPECT_EQ(d->UpdatedBy, "bob");
  ASSERT_EQ(d->History.size(), 3u);
  std::vector<memory::JournalEvent> evs = docEvents(sdb_);
  ASSERT_EQ(evs.size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(d->History[i].Version, i + 1);
  // Each older version points to the event that replaced it: version 1 to the second event,
  // version 2 to the third.
  EXPECT_EQ(d->History[0].SupersededBy, evs[1].ID);
  EXPECT_EQ(d->History[1].SupersededBy, evs[2].ID);
  EXPECT_TRUE(d->History[2].Retracted);
  EXPECT_EQ(d->History[2].Reason, "old");
  EXPECT_TRUE(listDocs(sdb_, "A").empty()) << "a doc without current sections is not listed";
}

TEST(DocSections, NamesAndRanks) {
  EXPECT_EQ(normSectionName("  Rules "), "rules");
  EXPECT_EQ(normSectionName(std::string(40, 'a')), std::string(40, 'a'));
  // Forty characters is the longest name; an empty result means the name is not valid.
  EXPECT_EQ(normSectionName(std::string(41, 'a')), "");
  EXPECT_EQ(normSectionName("a\\b"), "");
  EXPECT_EQ(docSectionRank("summary"), 0);
  EXPECT_EQ(docSectionRank("superseded"), 7);
  // 8 is the rank of a name outside the known ones, placing it after "superseded" at 7.
  EXPECT_EQ(docSectionRank("other"), 8);
  // Equality goes by JSON value: spacing, key order and 1 against 1.0 do not count, but the text
  // "1" and the number 1 differ. docSet's "unchanged" answer in the first test shows the same
  // behaviour.
  EXPECT_TRUE(rawEqualJSON(R"({"a":1,"b":[1.0]})", R"({ "b" : [1], "a" : 1.0 })"));
  EXPECT_FALSE(rawEqualJSON(R"("1")", "1"));
  // The key must be exactly "doc" and its value an object; text under that key does not count.
  EXPECT_TRUE(payloadHasDoc(R"({"doc": {"topic":"x"}})"));
  EXPECT_FALSE(payloadHasDoc(R"({"doc": "text"})"));
  EXPECT_FALSE(payloadHasDoc(R"({"docs": {}})"));
}

}  // namespace
}  // namespace zv::knowledge
