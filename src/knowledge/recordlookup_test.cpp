/*
 * Checks how a record is found by its id and how the answer is rendered. The fixture opens one
 * registry database, and its helpers write rows with ids and nanosecond times chosen by the test,
 * so an id can sit in several stores at once or point at an object that was never written. The
 * lookup tests then follow a record from the JSON answer of recordByID to the response of
 * writeRecordByID and the text of renderRecordText. The journal text and folding tests need no
 * database and work on payload strings alone.
 */
#include "knowledge/recordlookup.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "index/testing/env.h"
#include "knowledge/codemap.h"
#include "memory/eventreaders.h"
#include "memory/notestore.h"
#include "memory/records.h"
#include "projects/registry.h"
#include "projects/timeline.h"

namespace zv::knowledge {
namespace {

class RecordLookupTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes googletest skip the test body, so the tests can use sdb_
  // without checking it again.
  void SetUp() override {
    auto h = projects::sdbRegistryGet(env_.root());
    ASSERT_TRUE(h.isOk()) << h.message();
    sdb_ = h.value();
    memory::installMemoryRecordReaders();
  }

  // The assertion sits in a void helper, so a failed write ends the helper and marks the test
  // failed, but the calling test still runs on. The same holds for the other writers below.
  void memoryRec(const std::string& id, int64_t ns, const std::string& payload = "{}") {
    memory::Memory m;
    m.ID = id;
    m.TS = localOffsetTime(fromUnixNano(ns));
    m.Agent = "ann";
    m.Summary = "s " + id;
    m.Status = "open";
    m.Payload = payload;
    ASSERT_TRUE(memory::putMemory(sdb_, m).isOk());
  }
  // Time is stored with offset 0 here, while the memory, note and code map helpers use the local
  // offset. The two files are what the "files:" line in PlainTexts is made of.
  void journal(const std::string& id, int64_t ns, const std::string& type = "fact",
               const std::string& payload = R"({"summary":"j"})") {
    memory::JournalEvent e;
    e.ID = id;
    e.TS = OffsetTime{fromUnixNano(ns), 0};
    e.Topic = "Editor.Move";
    e.Type = type;
    e.Payload = payload;
    e.Actor = "bob";
    e.Files = {{"src/a.go", ""}, {"src/b.go", ""}};
    ASSERT_TRUE(memory::JournalStore(sdb_).PutRaw(e).isOk());
  }
  // The kind set here is the first word of the rendered note: n_1 prints as "decision n_1 title
  // n_1".
  void note(const std::string& id, int64_t ns, const std::string& content = "") {
    memory::Note n;
    n.ID = id;
    n.Title = "title " + id;
    n.Kind = "decision";
    n.Format = "md";
    n.Content = content;
    n.CreatedAt = localOffsetTime(fromUnixNano(ns));
    ASSERT_TRUE(memory::NoteStore::of(sdb_).putRaw(n).isOk());
  }
  // The event's id and its object's id are separate arguments, and nothing checks that the object
  // exists. That lets a test write an event whose object is missing.
  void event(const std::string& id, const std::string& kind, const std::string& object) {
    projects::Event ev;
    ev.ID = id;
    ev.TS = fromUnixNano(5'000);
    ev.Kind = kind;
    ev.Action = "created";
    ev.ObjectID = object;
    ev.Summary = "made " + object;
    ASSERT_TRUE(projects::putEventRaw(sdb_, ev).isOk());
  }
  // The label contains the id, so two maps made here differ in label as well as in id.
  void codemap(const std::string& id) {
    CodeMapEntry m;
    m.ID = id;
    m.Label = "auth flow " + id;
    m.Key = labelToKey(m.Label);
    m.Status = "done";
    m.Symbols = {"Store.Get"};
    m.CreatedAt = localOffsetTime(fromUnixNano(7));
    ASSERT_TRUE(CodeMapStore::of(sdb_)->PutAs("ann", m).isOk());
  }
  // Returns "none" when nothing answers and "?" when an answer lacks its kind, so a failed
  // comparison tells the two cases apart.
  std::string kindOf(const std::string& id) {
    auto a = recordByID(nullptr, sdb_, id);
    return a ? a->value("kind", "?") : "none";
  }

  // Members are destroyed in reverse order, so the database handle goes before the environment
  // whose root it was opened for. Keep env_ declared first.
  index::testing::IndexEnv env_;
  projects::SessionsDBPtr sdb_;
};

TEST_F(RecordLookupTest, PrefixChoosesTheOrderOfTheStores) {
  // The same ids in several stores: the prefix decides which one answers.
  memoryRec("m_1", 1);
  note("m_1", 1);
  memoryRec("n_1", 2);
  note("n_1", 2);
  event("n_1", "note", "n_1");
  memoryRec("ev_1", 3);
  journal("ev_1", 3);
  event("ev_1", "journal", "ev_1");
  memoryRec("cm_1", 4);
  codemap("cm_1");
  event("e_1", "memory", "m_1");
  journal("e_1", 5);
  // No store owns the prefix "x_". With the id in both the journal and the memories, the journal
  // is expected to answer.
  journal("x_1", 6);
  memoryRec("x_1", 6);
  // From here on an id lives only in a store its prefix does not name. The prefix sets which store
  // is asked first, not which ones are asked: m_2 is still found as a note, n_5 as a memory and
  // m_3 as an event.
  note("m_2", 7);
  memoryRec("n_5", 8);
  event("m_3", "memory", "m_3");
  codemap("cm_2");
  struct Case {
    const char* id;
    const char* kind;
  };
  // The last entries fix the matching rule: surrounding blanks are ignored, but "m_" and "m_11" do
  // not find m_1, "M_1" fails on letter case, and an empty id finds nothing.
  const Case cases[] = {
      {"m_1", "memory"}, {"n_1", "note"},     {"ev_1", "journal"},   {"cm_1", "codemap"},
      {"e_1", "event"},  {"x_1", "journal"},  {"m_2", "note"},       {"n_5", "memory"},
      {"m_3", "event"},  {"cm_2", "codemap"}, {" \tm_1 ", "memory"}, {"m_", "none"},
      {"m_11", "none"},  {"M_1", "none"},     {"", "none"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kindOf(c.id), c.kind) << "'" << c.id << "'";
  // A code map is only looked for under its own prefix.
  Json cm = *recordByID(nullptr, sdb_, "cm_2");
  EXPECT_EQ(cm["record"]["label"], "auth flow cm_2");
  // A null database gives no answer rather than a crash, even for an id that was written above.
  EXPECT_FALSE(recordByID(nullptr, nullptr, "m_1"));
}

TEST_F(RecordLookupTest, AnswersOfEachKind) {
  memoryRec("m_123", 10);
  journal("ev_20", 20, "checkpoint", R"({"status":"half","done":["a"],"memory":"m_123"})");
  event("e_abc", "memory", "m_123");
  event("e_gone", "memory", "m_404");

  Json m = *recordByID(nullptr, sdb_, "  m_123\n");
  EXPECT_EQ(m["id"], "m_123") << "the answer's id is trimmed";
  EXPECT_EQ(m["ok"], true);
  EXPECT_EQ(m["record"]["summary"], "s m_123");
  EXPECT_FALSE(recordByID(nullptr, sdb_, "m_12")) << "a prefix of a longer id names nothing";

  Json j = *recordByID(nullptr, sdb_, "ev_20");
  EXPECT_EQ(j["kind"], "journal");
  // The status leads without a label, the other keys follow as "key: value", and an array is shown
  // as JSON text.
  EXPECT_EQ(j["text"], "half — done: [\"a\"] — memory: m_123");
  EXPECT_EQ(j["checkpoint"]["status"], "half");

  Json e = *recordByID(nullptr, sdb_, "e_abc");
  EXPECT_EQ(e["kind"], "event");
  EXPECT_EQ(e["object"]["summary"], "s m_123") << "the event's resolved object";
  EXPECT_FALSE(e.contains("missing"));
  // The encoded text is searched, not the parsed object, because the check is about key order:
  // "id" must come first inside "record".
  const std::string enc = encodeJSON(e);
  EXPECT_NE(enc.find("\"record\":{\"id\":\"e_abc\""), std::string::npos) << enc;

  // A missing object leaves an explicit null plus "missing": true. The event whose object exists
  // must not carry the "missing" key at all.
  Json g = *recordByID(nullptr, sdb_, "e_gone");
  EXPECT_TRUE(g["object"].is_null());
  EXPECT_EQ(g["missing"], true);

  // A retraction of the memory marks the memory and the checkpoint naming it.
  memoryRec("m_900", 900, R"({"op":"retract","retracts":["m_123"],"reason":"wrong"})");
  // The same ids are looked up again after the retraction is written, so an answer kept from the
  // first lookup would fail here.
  m = *recordByID(nullptr, sdb_, "m_123");
  EXPECT_EQ(m["superseded_by"], "m_900");
  // rfind with position 0 can match only at the start, which makes this a "begins with" test. It
  // is used the same way further down.
  EXPECT_EQ(m["history_note"].get<std::string>().rfind("RETRACTED by ", 0), 0u);
  j = *recordByID(nullptr, sdb_, "ev_20");
  EXPECT_EQ(j["superseded_by"], "m_900") << "through the memory the checkpoint names";
}

TEST_F(RecordLookupTest, RetractedCodeMapCarriesItsOwnHistoryNote) {
  codemap("cm_5");
  // This memory claims to supersede the code map, so the last check of the test has something to
  // rule out.
  memoryRec("m_7", 7, R"({"supersedes":["cm_5"]})");
  const OffsetTime at{fromUnixSeconds(1'700'000'000), 3600};
  ASSERT_TRUE(codemapRetractMark(sdb_, env_.root(), "cm_5", at.time, "ann", "gone", "m_8"));
  Json a = *recordByID(nullptr, sdb_, "cm_5");
  EXPECT_EQ(a["kind"], "codemap");
  const std::string note = a["history_note"];
  // The compared part stops before the time, so the check does not depend on how the time is
  // written.
  EXPECT_EQ(note.rfind("RETRACTED by ann at ", 0), 0u) << note;
  EXPECT_NE(note.find(": gone (m_8); restore: memory_set{op:\"update\", id:\"cm_5\"}"),
            std::string::npos)
      << note;
  EXPECT_FALSE(a.contains("superseded_by")) << "code maps are never annotated as superseded";
}

TEST_F(RecordLookupTest, NotFoundAnswerRepeatsTheIdAsPassed) {
  RecordingResponse w;
  writeRecordByID(w, nullptr, sdb_, " m_9 ");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
  // The whole body is compared, including key order and the final line feed. The id is quoted with
  // its blanks, although the lookup itself ignores them, as the second half of the test shows with
  // the same padded id.
  EXPECT_EQ(w.body,
            "{\"code\":\"not_found\",\"error\":\"no record with id ' m_9 ' (ids are exact: m_… "
            "memory, ev_… journal event, n_… note, e_… timeline event). List what exists with "
            "/memory?since=24h, /events or memory_get{events:true}\",\"id\":\" m_9 \"}\n");
  memoryRec("m_9", 9);
  RecordingResponse ok;
  writeRecordByID(ok, nullptr, sdb_, " m_9 ");
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find("\"kind\":\"memory\""), std::string::npos);
}

TEST_F(RecordLookupTest, PlainTexts) {
  journal("ev_1", 1'700'000'000'000'000'000, "decision", R"({"b":"<x>","a":1})");
  note("n_1", 2, "body\ntext");
  note("n_2", 3, "  ");
  memoryRec("m_1", 4);
  // The expected time is formatted at run time, because the rendered text uses local time and
  // would differ between machines with different zones.
  const std::string when = formatLocal(fromUnixNano(1'700'000'000'000'000'000), "%Y-%m-%d %H:%M");
  // The payload is written with "b" before "a" but printed with sorted keys, an indent of two, and
  // "<x>" left unescaped.
  EXPECT_EQ(renderRecordText(*recordByID(nullptr, sdb_, "ev_1")),
            "journal ev_1 [decision] " + when +
                " topic=Editor.Move by bob\n{\n  \"a\": 1,\n  \"b\": \"<x>\"\n}\nfiles: src/a.go, "
                "src/b.go");
  EXPECT_EQ(renderRecordText(*recordByID(nullptr, sdb_, "n_1")),
            "decision n_1 title n_1\nbody\ntext");
  // Content of blanks alone counts as empty: only the heading line is left, with no line feed
  // after it.
  EXPECT_EQ(renderRecordText(*recordByID(nullptr, sdb_, "n_2")), "decision n_2 title n_2");
  const std::string mem = renderRecordText(*recordByID(nullptr, sdb_, "m_1"));
  // A memory has no text layout of its own and comes out as indented JSON. Only the beginning is
  // compared.
  EXPECT_EQ(mem.rfind("{\n  \"id\": \"m_1\",\n  \"kind\": \"memory\",\n  \"ok\": true,\n", 0), 0u)
      << mem;
}

TEST(JournalEventText, Payloads) {
  struct Case {
    const char* payload;
    const char* text;
  };
  // In the first case the title repeats the summary, "why" is blank and "z" is null, so all three
  // vanish and "A — n: 3" remains. In the second the summary is a number, so it loses its leading
  // place and is listed with its label after "a". In the last, "what" comes before "prossimo"
  // although the payload has them the other way round.
  const Case cases[] = {
      {R"({"summary": "A", "title": "A", "why": " ", "n": 3, "z": null})", "A — n: 3"},
      {R"({"summary": 5, "a": "x"})", "a: x — summary: 5"},
      {R"("x")", "x"},
      {"[1,2]", "[1,2]"},
      {"null", ""},
      {"", ""},
      {R"({"prossimo":"p","what":" w ","o":{"b":1,"a":2},"e":""})", "w — p — o: {\"a\":2,\"b\":1}"},
  };
  for (const Case& c : cases) {
    memory::JournalEvent e;
    e.Payload = c.payload;
    EXPECT_EQ(journalEventText(e), c.text) << c.payload;
  }
}

TEST(JournalFold, BodiesAndNotices) {
  // "Summary" and "why" move into the payload, where an existing "why" wins over the outer one.
  // Both are reported as folded, yet the notice names only "why"; it receives just the key names,
  // so it cannot tell whether a value was lost.
  auto f =
      foldJournalBody(R"({"topic": "a", "Summary": "s", "why": "w", "payload": {"why": "kept"}})");
  ASSERT_TRUE(f.isOk()) << f.message();
  EXPECT_EQ(f.value().body, R"({"payload":{"Summary":"s","why":"kept"},"topic":"a"})");
  EXPECT_EQ(f.value().folded, (std::vector<std::string>{"Summary", "why"}));
  EXPECT_EQ(journalFoldNotice(f.value().folded), (std::vector<std::string>{"why"}));

  // A payload that is a string becomes an object with the string under "text", so that "note" has
  // a place to go. "TYPE" stays outside: record keys are recognized in any letter case.
  f = foldJournalBody(R"({"payload": "hello", "note": {"k": [1, 2]}, "TYPE": "fact"})");
  ASSERT_TRUE(f.isOk());
  EXPECT_EQ(f.value().body, R"({"TYPE":"fact","payload":{"note":{"k":[1,2]},"text":"hello"}})");

  // The two blanks after the comma are deliberate: a body that was parsed and written again would
  // lose them.
  const std::string plain = R"({"topic": "a",  "Payload": null})";
  f = foldJournalBody(plain);
  ASSERT_TRUE(f.isOk());
  EXPECT_EQ(f.value().body, plain) << "nothing to fold: the body as it came";
  EXPECT_TRUE(f.value().folded.empty());

  // A null payload is replaced by an object once there is a key to fold, whereas the body above
  // kept its null because nothing had to move.
  f = foldJournalBody(R"({"x": 1, "payload": null})");
  ASSERT_TRUE(f.isOk());
  EXPECT_EQ(f.value().body, R"({"payload":{"x":1}})");
  EXPECT_FALSE(foldJournalBody("[1]").isOk());
  EXPECT_TRUE(isJournalRecordKey("Root"));
  EXPECT_EQ(journalRecordKeys().size(), 10u);
  EXPECT_EQ(journalTextKeys().size(), 14u);
}

}  // namespace
}  // namespace zv::knowledge
