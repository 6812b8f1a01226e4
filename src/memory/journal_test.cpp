#include "memory/journal.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>

#include "index/store.h"
#include "kv/kv.h"
#include "projects/datadir.h"
#include "projects/registry.h"
#include "projects/testing/helpers.h"
#include "projects/timeline.h"

namespace zv::memory {
namespace {

using projects::testing::ForeignLock;
using projects::testing::mdbKeys;
using projects::testing::ProjectsEnv;

// A project with open databases, in the Rome zone.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Europe/Rome", 1);
    tzset();
    root_ = env_.makeRoot("proj");
    sdb_ = projects::sdbRegistryGet(root_).value();
    projects::TeamServices ts;
    ts.publishTeamEvent = [this](const std::string& root, const std::string& kind, const Json& p) {
      published_.push_back(kind + "|" + getStringCI(p, "id"));
      return projects::TeamShareResult{false, true, "offline", "queued"};
    };
    projects::setTeamServices(ts);
  }
  void TearDown() override {
    projects::setTeamServices({});
    unsetenv("TZ");
    tzset();
  }
  JournalEvent raw(const std::string& id, const std::string& topic, const std::string& ts) {
    JournalEvent e;
    e.ID = id;
    e.Topic = topic;
    e.Type = "fact";
    e.TS = *parseOffsetTime(ts);
    return e;
  }

  ProjectsEnv env_;
  std::string root_;
  projects::SessionsDBPtr sdb_;
  std::vector<std::string> published_;
};

TEST(TopicMatches, Table) {
  struct Case {
    const char* topic;
    bool want;
  };
  for (const Case& c :
       {Case{"Editor", true}, Case{"editor.Move", true}, Case{"EDITOR.Move.Undo", true},
        Case{"EditorX", false}, Case{"Edit", false}}) {
    EXPECT_EQ(topicMatches(c.topic, "Editor"), c.want) << c.topic;
  }
  EXPECT_TRUE(topicMatches("anything", ""));
}

TEST_F(JournalTest, AppendListsUnderParentTopicRecordsAndPublishes) {
  JournalStore js(sdb_);
  JournalEvent a;
  a.Topic = "Editor.Move";
  a.Type = "checkpoint";
  a.Payload = R"({"status": "half <done>", "memory": "m_1"})";
  a.Actor = "claude";
  auto r = js.AppendShared(a);
  ASSERT_TRUE(r.isOk()) << r.message();
  EXPECT_TRUE(r->queued);
  EXPECT_EQ(r->reason, "offline");
  EXPECT_EQ(a.ID, "ev_" + std::to_string(unixNano(a.TS.time)));
  JournalEvent b;
  b.Topic = "EditorX";
  b.Type = "decision";
  ASSERT_TRUE(js.AppendShared(b).isOk());

  auto under = JournalStore(sdb_).List("Editor");
  ASSERT_EQ(under.size(), 1u);
  EXPECT_EQ(under[0].ID, a.ID);
  EXPECT_EQ(under[0].Payload, R"({"status":"half \u003cdone\u003e","memory":"m_1"})");
  EXPECT_EQ(JournalStore(sdb_).List("").size(), 2u);
  EXPECT_EQ(published_, (std::vector<std::string>{"journal|" + a.ID, "journal|" + b.ID}));

  projects::EventFilter f;
  f.ObjectID = a.ID;
  auto evs = projects::listEvents(sdb_, f);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Kind, "journal");
  EXPECT_EQ(evs[0].Action, "checkpoint");
  EXPECT_EQ(evs[0].Summary, "Editor.Move: half <done>");
}

TEST_F(JournalTest, TimeBoundDeleteAndReceivedEvents) {
  JournalStore js(sdb_);
  JournalEvent e1 = raw("ev_1", "Editor", "2025-03-04T09:00:00+01:00");
  JournalEvent e2 = raw("ev_2", "editor.Move", "2025-03-04T10:00:00+01:00");
  JournalEvent e3 = raw("ev_3", "Editor.Move.Undo", "2025-03-04T11:00:00+01:00");
  for (auto* e : {&e1, &e2, &e3})
    ASSERT_TRUE(js.PutRaw(*e).isOk());
  // A bound equal to an event's time keeps it.
  auto upTo = js.List("Editor", e2.TS.time);
  ASSERT_EQ(upTo.size(), 2u);
  EXPECT_EQ(upTo[1].ID, "ev_2");

  // Received: an id already stored changes nothing; no id is refused; a zero time is now.
  JournalEvent again = raw("ev_2", "Other", "2025-05-01T00:00:00Z");
  ASSERT_TRUE(js.PutRaw(again).isOk());
  EXPECT_EQ(js.List("Other").size(), 0u);
  JournalEvent noID = raw("", "Editor", "2025-05-01T00:00:00Z");
  Status st = js.PutRaw(noID);
  EXPECT_EQ(st.message(), "remote journal event has no id");
  JournalEvent zero;
  zero.ID = "ev_peer";
  zero.Topic = "Peer";
  SysTime before = nowTime();
  ASSERT_TRUE(js.PutRaw(zero).isOk());
  auto peer = js.List("Peer");
  ASSERT_EQ(peer.size(), 1u);
  EXPECT_GE(peer[0].TS.time, before);

  // Deleting by an id that differs in case finds nothing.
  auto d = js.DeleteEvent("EV_1");
  ASSERT_TRUE(d.isOk());
  EXPECT_FALSE(*d);
  d = js.DeleteEvent("ev_1");
  EXPECT_TRUE(*d);
  JournalEvent e1b = raw("ev_1b", "Editor", "2025-03-04T09:30:00+01:00");
  ASSERT_TRUE(js.PutRaw(e1b).isOk());
  auto n = js.DeleteTopic("Editor");
  ASSERT_TRUE(n.isOk());
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(js.List("").size(), 1u);  // the peer's
}

TEST_F(JournalTest, KeysOnDiskUseTheLocalDate) {
  // 23:30 UTC is 00:30 of the next day in Rome.
  JournalStore js(sdb_);
  JournalEvent e = raw("ev_x", "T", "2025-01-09T23:30:00.000000001Z");
  ASSERT_TRUE(js.PutRaw(e).isOk());
  EXPECT_EQ(journalKey(e), "20250110:1736465400000000001");
  ASSERT_EQ(projects::closeRegisteredStores(root_), 1);
  sdb_.reset();
  auto keys = mdbKeys(root_ + "/.zorvane/knowledge.db", "journal");
  EXPECT_EQ(keys, (std::vector<std::string>{"20250110:1736465400000000001"}));
}

TEST_F(JournalTest, TxFormRunsInTheCallersTransaction) {
  JournalEvent e = raw("ev_t", "T", "2025-03-04T09:00:00+01:00");
  ASSERT_TRUE(sdb_->knowledge()
                  ->update([&](kv::Tx& tx) -> Status {
                    if (Status st = journalPutRawTx(tx, e); !st) return st;
                    return journalPutRawTx(tx, e);  // the same id again: nothing more
                  })
                  .isOk());
  EXPECT_EQ(JournalStore(sdb_).List("").size(), 1u);
}

TEST(JournalFallBack, StoresInSessionsDBWhenKnowledgeIsHeldElsewhere) {
  ProjectsEnv env;
  std::string root = env.makeRoot("held");
  ASSERT_TRUE(projects::ensureProjectDataDir(root).isOk());
  ForeignLock other(root + "/.zorvane/knowledge.db");
  ASSERT_TRUE(other.held());
  auto sdb = projects::OpenSessionsDB(root).value();
  ASSERT_FALSE(sdb->hasOwnKnowledge());
  JournalEvent e;
  e.ID = "ev_f";
  e.Topic = "T";
  e.TS = *parseOffsetTime("2025-03-04T09:00:00Z");
  ASSERT_TRUE(JournalStore(sdb).PutRaw(e).isOk());
  EXPECT_EQ(JournalStore(sdb).List("T").size(), 1u);
  ASSERT_TRUE(sdb->close().isOk());
  sdb.reset();
  EXPECT_EQ(mdbKeys(root + "/.zorvane/sessions.db", "journal").size(), 1u);
}

TEST_F(JournalTest, AttachesAtMostTwentyIndexedPathsNamedInThePayload) {
  auto store = index::openStore(root_).value();
  std::vector<index::FileRecord> recs;
  std::string payload = "{\"text\": \"";
  for (int i = 0; i < 25; ++i) {
    index::FileRecord r;
    char p[32];
    std::snprintf(p, sizeof p, "src/f%02d.go", 24 - i);
    r.Path = p;
    r.Language = "go";
    r.Hash = "h";
    recs.push_back(r);
    payload += std::string(p) + " ";
  }
  payload += "\"}";
  ASSERT_TRUE(store->replaceFiles(recs).isOk());
  JournalEvent e;
  e.Payload = payload;
  attachJournalFiles(store, e);
  ASSERT_EQ(e.Files.size(), 20u);
  EXPECT_EQ(e.Files.front().Path, "src/f00.go");
  EXPECT_EQ(e.Files.back().Path, "src/f19.go");
  EXPECT_TRUE(e.Files.back().Hash.empty());
  EXPECT_TRUE(journalFileExists(store, root_, " src\\f24.go"));
  EXPECT_FALSE(journalFileExists(store, root_, "../etc/passwd"));
  EXPECT_FALSE(journalFileExists(store, root_, "  "));
  // An event that names a file gets nothing added.
  JournalEvent named;
  named.Payload = payload;
  named.Files = {{" docs\\a b.md ", ""}};
  attachJournalFiles(store, named);
  ASSERT_EQ(named.Files.size(), 1u);
  EXPECT_EQ(named.Files[0].Path, "docs/a b.md");
  ASSERT_TRUE(store->close().isOk());
}

TEST(CheckpointPayload, ItalianKeysAndTypes) {
  struct Case {
    const char* raw;
    const char* status;
    std::vector<std::string> done;
  };
  const Case cases[] = {
      {R"({"stato": "x", "fatto": ["a"]})", "x", {"a"}},
      {R"({"status": "", "stato": "x"})", "x", {}},
      {R"({"status": "y", "stato": "x"})", "y", {}},
      {R"({"status": 5, "done": ["d"]})", "", {"d"}},
      {R"("text")", "", {}},
      {"not json", "", {}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    CheckpointPayload p = decodeCheckpointPayload(c.raw);
    EXPECT_EQ(p.Status, c.status) << c.raw;
    EXPECT_EQ(p.Done, c.done) << c.raw;
  }
  EXPECT_EQ(encodeJSON(checkpointPayloadToJson(decodeCheckpointPayload(
                R"({"prossimo": "n", "trap_refs": [{"text": "t", "symbols": ["S"]}]})"))),
            R"({"status":"","done":[],"open":[],"traps":[],"next":"n",)"
            R"("trap_refs":[{"text":"t","symbols":["S"]}],"prossimo":"n"})");
}

TEST(EventTitle, Table) {
  struct Case {
    const char* payload;
    const char* want;
  };
  const Case cases[] = {
      {R"({"title": 5, "text": "hello"})", "hello"},
      {R"("just   a string")", R"("just a string")"},
      {"", "fact"},
      {R"({"summary": ""})", R"({"summary": ""})"},
  };
  for (const auto& c : cases) {
    JournalEvent e;
    e.Type = "fact";
    e.Payload = c.payload;
    EXPECT_EQ(eventTitle(e), c.want) << c.payload;
  }
}

TEST(AttachFiles, PathsAreCleanedAndNamedFilesKept) {
  JournalEvent e;
  e.Files = {{"  src\\b.cpp ", "h1"}, {"a.cpp", ""}};
  attachJournalFiles(nullptr, e);
  ASSERT_EQ(e.Files.size(), 2u);
  EXPECT_EQ(e.Files[0].Path, "a.cpp");
  EXPECT_EQ(e.Files[1].Path, "src/b.cpp");
  EXPECT_EQ(e.Files[1].Hash, "h1");
}

// Every stored text decodes to the same event, and the same error, whichever
// road the decoder takes: the texts the encoder writes and the ones it does
// not (other letter case, other types, broken UTF-8, trailing bytes).
TEST(JournalDecode, FastRoadAgreesWithTheTreeDecoder) {
  const std::string cases[] = {
      R"({"id":"ev_1","ts":"2025-03-04T09:00:00+01:00","topic":"Editor","type":"checkpoint","payload":{"status":"ok","next":"a \"b\""},"files":[{"path":"a.go","hash":"h1"},{"path":"b/c.go"}],"actor":"claude","author":"ann@x.io"})",
      R"({"id":"ev_2","ts":"2025-03-04T09:00:00.000000001Z","topic":"T","type":"note","payload":"just text"})",
      R"({"id":"ev_3","topic":"T","payload":[1, 2.50, {"k": null}] ,"files":null,"actor":null})",
      R"({"id":"ev_4","topic":"T","payload":12.0 ,"x":{"deep":[1,2]}})",
      R"({"id":"ev_5","topic":"T","payload": { "spaced" : true } })",
      R"({"ID":"ev_6","Topic":"upper case names"})",
      R"({"id":"ev_7","topic":"T","id":"ev_7b"})",
      R"({"id":"ev_8","ts":"not a time","topic":"T"})",
      R"({"id":7,"topic":"T"})",
      R"({"id":"ev_9","files":[{"PATH":"a.go"}]})",
      R"({"id":"ev_10","files":[null]})",
      R"({"id":"ev_11","files":"a.go"})",
      "{\"id\":\"ev_12\",\"topic\":\"bad \xff utf8\"}",
      R"({"id":"ev_13","topic":"caf\u00e9 \ud83d\ude00"})",
      R"({"id":"ev_14"} trailing)",
      R"([1,2])",
      "",
      R"({"id":"ev_15","payload":null,"topic":"T"})",
      R"({"id":"ev_16","payload":nul,"topic":"T"})",
      R"({"id":"ev_17","actor":nulx,"topic":"T"})",
      R"({"id":"ev_18","files":[{"path":nil}]})",
      R"({"id":"ev_19","files":nope})",
  };
  for (const std::string& text : cases) {
    JournalEvent fast, tree;
    Status fs = decodeJournalEvent(text, fast);
    Status ts = decodeJournalEventTree(text, tree);
    EXPECT_EQ(fs.isOk(), ts.isOk()) << text;
    EXPECT_EQ(encodeJournalEvent(fast), encodeJournalEvent(tree)) << text;
    EXPECT_EQ(fast.Payload, tree.Payload) << text;
  }
}

// Received events are checked against the stored ids through the id index:
// records written before the index existed count, a deleted event can come
// again, and of two stored copies of one id the one left still counts.
TEST_F(JournalTest, ReceivedIdsAreCheckedAgainstEveryStoredRecord) {
  auto db = sdb_->knowledge();
  auto putBare = [&](const JournalEvent& e) {
    ASSERT_TRUE(db->update([&](kv::Tx& tx) -> Status {
                    auto b = tx.createBucketIfNotExists(kJournalBucket);
                    if (!b) return b.status();
                    return (*b)->put(journalKey(e), encodeJournalEvent(e));
                  }).isOk());
  };
  JournalStore js(sdb_);
  auto count = [&](const std::string& topic) { return js.List(topic).size(); };

  // Written by an older program: no index yet.
  JournalEvent a = raw("ev_a", "Old", "2025-01-01T10:00:00Z");
  JournalEvent twin1 = raw("ev_twin", "Old", "2025-01-01T10:00:01Z");
  JournalEvent twin2 = raw("ev_twin", "Other", "2025-01-01T10:00:02Z");
  putBare(a);
  putBare(twin1);
  putBare(twin2);
  JournalEvent again = raw("ev_a", "Old", "2025-02-01T10:00:00Z");
  ASSERT_TRUE(js.PutRaw(again).isOk());
  EXPECT_EQ(count("Old"), 2u) << "a received id stored before the index was counted again";
  ASSERT_TRUE(js.Get("ev_a").has_value());
  EXPECT_EQ(js.Get("ev_a")->TS.time, a.TS.time);

  // A record added behind the index's back is seen on the next write.
  JournalEvent late = raw("ev_late", "Old", "2025-01-03T10:00:00Z");
  putBare(late);
  JournalEvent lateAgain = raw("ev_late", "Old", "2025-03-03T10:00:00Z");
  ASSERT_TRUE(js.PutRaw(lateAgain).isOk());
  EXPECT_EQ(count("Old"), 3u);

  // One of two copies deleted: the id is still stored.
  ASSERT_TRUE(js.DeleteEvent("ev_twin").value());
  JournalEvent twin3 = raw("ev_twin", "New", "2025-04-01T10:00:00Z");
  ASSERT_TRUE(js.PutRaw(twin3).isOk());
  EXPECT_EQ(count("New"), 0u);
  // Both gone (the other through its topic): it may come again.
  ASSERT_EQ(js.DeleteTopic("Other").value(), 1);
  ASSERT_TRUE(js.PutRaw(twin3).isOk());
  EXPECT_EQ(count("New"), 1u);
  ASSERT_TRUE(js.DeleteEvent("ev_a").value());
  EXPECT_FALSE(js.Get("ev_a").has_value());
  ASSERT_TRUE(js.PutRaw(again).isOk());
  EXPECT_EQ(js.Get("ev_a")->TS.time, again.TS.time);
}

}  // namespace
}  // namespace zv::memory
