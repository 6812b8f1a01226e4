/*
 * Drives memorySet from JSON arguments to answer text, then checks what the call left in the
 * stores: records, journal, notes, code maps, documents and timeline events. The fixture holds a
 * code project and its session database; a test sends arguments through call, takes the new id out
 * of the answer and reads the record and its events back by that id. Updates, closes and
 * retractions therefore follow a create in the same test. One test installs a fault hook to stop a
 * create at a chosen step and must clear it again. The last two tests need no database and check
 * decoding and the payload helpers directly.
 */
#include "knowledge/memoryset.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <set>
#include <thread>

#include "knowledge/codemap.h"
#include "knowledge/docs.h"
#include "knowledge/level1.h"
#include "knowledge/testing/codefixture.h"
#include "knowledge/testing/memoryset.h"
#include "kv/kv.h"
#include "memory/journal.h"
#include "memory/notestore.h"
#include "memory/records.h"
#include "memory/supersede.h"
#include "projects/registry.h"
#include "projects/timeline.h"

namespace zv::knowledge {
namespace {

// An em dash as its three UTF-8 bytes with a blank on both sides. Expected texts are compared byte
// for byte, so the blanks count.
const std::string kDash = " \xE2\x80\x94 ";

class MemorySetTest : public ::testing::Test {
 protected:
  // The handle is looked up by the fixture's root, the same root that call passes on. A fatal
  // failure here keeps the test body from running with a null handle.
  void SetUp() override {
    auto h = projects::sdbRegistryGet(fx_.root());
    ASSERT_TRUE(h.isOk()) << h.message();
    sdb_ = h.value();
  }

  Result<std::string> call(const std::string& args) {
    return memorySet(fx_.store(), sdb_, fx_.root(), args);
  }
  // Encodes and goes through the text overload, so tests that build a Json value still cover the
  // decoding of the arguments.
  Result<std::string> call(const Json& args) { return call(encodeJSON(args)); }
  // The id of the head line "memory saved: <id> — …".
  static std::string savedID(const std::string& answer) {
    std::smatch m;
    // Anchored at the start and to the word "saved": "memory saved: m_12 — x" gives "m_12", while
    // "memory updated: m_12 — x" or a doc answer gives "".
    std::regex re("^memory saved: (m_[0-9]+)");
    return std::regex_search(answer, m, re) ? m[1].str() : "";
  }
  // A missing record fails the test but does not stop it: the caller goes on with an empty Memory,
  // and the id in the message tells which lookup failed.
  memory::Memory stored(const std::string& id) {
    std::optional<memory::Memory> m = memory::getMemory(sdb_, id);
    EXPECT_TRUE(m) << id;
    return m.value_or(memory::Memory{});
  }
  std::vector<memory::Note> notes() { return memory::NoteStore::of(sdb_).List(); }
  // The event listing comes newest first; inserting at the front turns it round, so expectations
  // read in the order things happened.
  std::vector<std::string> actions(const std::string& id) {
    projects::EventFilter f;
    f.ObjectID = id;
    std::vector<std::string> out;
    for (const projects::Event& e : projects::listEvents(sdb_, f))
      out.insert(out.begin(), e.Action);
    return out;
  }

  // Declared before sdb_ and so destroyed after it: the test lets go of its database handle before
  // the fixture goes away.
  testing::CodeFixture fx_;
  projects::SessionsDBPtr sdb_;
};

TEST_F(MemorySetTest, AnswersAndRefusalsOfTheCall) {
  struct Case {
    std::string args;
    // Ids differ from run to run, so for a success this is the tail of the answer after the id.
    // For an error it is the whole message, except the bare "invalid arguments: ", which is only a
    // prefix.
    std::string want;  // the answer, or the error when error is set
    bool error;
  };
  const std::string routeNone = "\n  (payload kept verbatim; no well-known keys to route)";
  // The rows fix the edge cases of decoding: empty text counts as no arguments, op is trimmed and
  // matched ignoring case, a null payload is the same as none, and a summary inside the payload
  // wins over the top-level one. An unknown id is quoted with its blanks as received.
  const Case cases[] = {
      {"",
       "summary is required (one line: what this memory is about)" + kDash + "nothing was saved",
       true},
      {R"({"op":"  Add ","summary":"added"})", kDash + "added" + routeNone, false},
      {R"({"op":"Bogus","summary":"s"})",
       "unknown op \"Bogus\" for memory_set" + kDash +
           "valid: create (default) | update | close | retract",
       true},
      {R"({"summary":"null payload","payload":null})", kDash + "null payload" + routeNone, false},
      {R"({"summary":"s","payload":[1]})", "payload must be a JSON object: json: not an object",
       true},
      {R"({"summary":"top","payload":{"summary":"inner"}})", kDash + "inner" + routeNone, false},
      {R"({"summary":"s","files":"a.go"})", "invalid arguments: ", true},
      {R"({"op":"update"})",
       "op=update needs the memory id (memory_get lists them)" + kDash + "nothing was changed",
       true},
      {R"({"op":"update","id":"m_nope","payload":{"a":1}})", "memory \"m_nope\" not found", true},
      {R"({"op":"close","id":"  m_none"})", "memory \"  m_none\" not found", true},
  };
  for (const Case& c : cases) {
    Result<std::string> r = call(c.args);
    if (c.error) {
      ASSERT_FALSE(r) << c.args << " answered " << (r ? *r : "");
      // What follows the prefix is the JSON reader's own wording, which this test does not pin
      // down.
      if (c.want == "invalid arguments: ") {
        EXPECT_EQ(r.message().rfind(c.want, 0), 0u) << r.message();
      } else {
        EXPECT_EQ(r.message(), c.want) << c.args;
      }
      continue;
    }
    ASSERT_TRUE(r) << c.args << ": " << r.message();
    EXPECT_FALSE(savedID(*r).empty()) << *r;
    EXPECT_NE(r->find(c.want), std::string::npos) << *r;
    // The distance from the match to the end equals the length of the wanted text only when the
    // match is the tail, so an unexpected extra line fails here.
    EXPECT_EQ(r->size() - r->find(c.want), c.want.size()) << "no line after: " << *r;
  }
}

TEST_F(MemorySetTest, SummaryIsCutAndTheCapCountsTheStoredBytesWithTheReport) {
  // 250 bytes are cut to 200 and the three-byte ellipsis is added after the cut, so the stored
  // summary has 203 bytes.
  Result<std::string> r = call(Json{{"summary", std::string(250, 's')}});
  ASSERT_TRUE(r) << r.message();
  memory::Memory m = stored(savedID(*r));
  const std::string cut = std::string(200, 's') + "\xE2\x80\xA6";
  EXPECT_EQ(m.Summary, cut);
  // The record's field and the payload's "summary" key have to carry the same cut text; lists read
  // one, readers of the payload the other.
  EXPECT_EQ(getStringCI(parseJSON(m.Payload).value(), "summary"), cut);

  // {"report":"r","summary":"s","x":"…"} as stored.
  const size_t frame = std::string(R"({"report":"r","summary":"s","x":""})").size();
  // The value x is the only part that varies, so the encoded size is the 35 bytes of the frame
  // plus the stored length of x.
  auto withX = [&](const std::string& x) {
    return Json{{"summary", "s"}, {"payload", Json{{"x", x}, {"report", "r"}}}};
  };
  // 35 + 16349 = 16384 bytes, exactly the cap, which is still accepted.
  Result<std::string> fits = call(withX(std::string(16384 - frame, 'a')));
  ASSERT_TRUE(fits) << fits.message();
  memory::Memory big = stored(savedID(*fits));
  // The report counted towards the cap above although it is taken out before the record is stored.
  EXPECT_EQ(parseJSON(big.Payload).value().contains("report"), false) << "the report is not stored";
  EXPECT_NE(fits->find("\n  ! report: end-of-work reports are not recorded yet"), std::string::npos)
      << *fits;

  const std::string capText = " bytes, the cap is 16384" + kDash +
                              "split it into more memories or move long text into a note "
                              "(notes_set) and reference its id; nothing was saved";
  // One byte more, 35 + 16350 = 16385, is refused, and the message gives the measured size.
  Result<std::string> over = call(withX(std::string(16384 - frame + 1, 'a')));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.message(), "payload is 16385" + capText);
  // "<" is stored as a six-byte escape.
  Result<std::string> lt = call(withX(std::string(16384 - frame - 1, 'a') + "<"));
  ASSERT_FALSE(lt);
  // 16348 letters plus six bytes for "<" plus the frame of 35 make 16389. Counting the raw text
  // instead would give 16384 and let it pass.
  EXPECT_EQ(lt.message(), "payload is 16389" + capText);
}

TEST_F(MemorySetTest, CreateRoutesEachPieceInStepOrder) {
  // Good and bad items are mixed on purpose. The decision with only a why has no title and yields
  // neither a note nor a line; the second fact and the second code map each yield a problem line;
  // "t-1" repeats "T-1" in another case.
  Json args = {
      {"summary", "work on the store"},
      {"topic", "Store.Read"},
      {"next", "write the tests"},
      {"files", {"store/store.go"}},
      {"decisions",
       {Json{{"title", "keep Get"}, {"why", "callers use it"}}, Json{{"why", "only a why"}}}},
      {"todos", {Json{{"title", "add Put"}, {"text", "add Put"}}}},
      {"facts",
       {Json{{"text", "Get reads one record"}},
        Json{{"text", "anchored outside"},
             {"anchors", {Json{{"file", "store/store.go"}, {"line", 2}}}}}}},
      {"codemaps",
       {Json{{"label", "store reads"}, {"symbols", {"Store.Get"}}},
        Json{{"label", "empty"}, {"files", {"store/none.go"}}}}},
      {"task", "T-1"},
      {"tasks", {"t-1", "T-2"}}};
  Result<std::string> r = call(args);
  ASSERT_TRUE(r) << r.message();
  const std::string id = savedID(*r);
  std::vector<std::string> lines;
  // The bound is <= so that an answer ending in a newline gives one more, empty line, which the
  // count below then rejects.
  for (size_t at = 0; at <= r->size();) {
    size_t nl = r->find('\n', at);
    lines.push_back(r->substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  // The lines that confirm a written piece come first, in step order, and the problems follow
  // together: the refused fact stands after the code map even though facts are handled earlier.
  // Patterns without a closing $ leave the rest of the line open.
  const std::vector<std::string> want = {
      "^memory saved: m_[0-9]+ \xE2\x80\x94 work on the store$",
      R"(^  \+ checkpoint ev_[0-9]+ on Store\.Read \(1 files named\)$)",
      R"(^  \+ decision n_[0-9]+: keep Get$)",
      R"(^  \+ todo n_[0-9]+: add Put$)",
      R"(^  \+ fact n_[0-9]+ \(0 symbols\): Get reads one record$)",
      R"(^  \+ codemap \$stor\.read \(1 symbols\)$)",
      "^  ! fact: anchor store/store.go:2 is not inside a symbol",
      "^  ! codemap empty: no symbol found in store/none.go \xE2\x80\x94 name the symbols$",
      "^  ! task T-1 is not a task of this project yet \xE2\x80\x94 kept on the memory as given$",
      "^  ! task T-2 is not a task of this project yet",
  };
  // Fatal, because the loop below indexes lines by the positions of want.
  ASSERT_EQ(lines.size(), want.size()) << *r;
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_TRUE(std::regex_search(lines[i], std::regex(want[i]))) << lines[i];

  memory::Memory m = stored(id);
  EXPECT_EQ(m.Topic, "Store.Read");
  // The first spelling of a key is kept, so "t-1" vanishes into "T-1". Keys that name no task stay
  // on the record all the same.
  EXPECT_EQ(m.Tasks, (std::vector<std::string>{"T-1", "T-2"}));
  EXPECT_EQ(m.Children["journal"].size(), 1u);
  EXPECT_EQ(m.Children["notes"].size(), 3u);
  EXPECT_EQ(m.Children["codemaps"].size(), 1u);
  // The checkpoint's status is the summary; the todo's body is empty.
  memory::JournalEvent cp = memory::JournalStore(sdb_).List("Store.Read").back();
  Json cpp = parseJSON(cp.Payload).value();
  EXPECT_EQ(cpp["status"], "work on the store");
  // The checkpoint is written before the record yet names it, so the record's id has to be fixed
  // before the first piece is stored.
  EXPECT_EQ(cpp["memory"], id);
  EXPECT_EQ(cpp["next"], "write the tests");
  for (const memory::Note& n : notes()) {
    if (n.Kind == "todo") EXPECT_EQ(n.Content, "");
    if (n.Kind == "decision") EXPECT_EQ(n.Content, "keep Get\n\nWhy: callers use it");
  }
  // The pieces log their events under their own ids; the record's id sees just its own creation.
  EXPECT_EQ(actions(id), std::vector<std::string>{"created"});
}

TEST_F(MemorySetTest, CodeMapItemsReplaceByLabelRestoreRetractedAndRefuseAnObject) {
  Json item = {{"label", "store reads"}, {"symbols", {"Store.Get"}}};
  Result<std::string> a = call(Json{{"summary", "one"}, {"codemaps", {item}}});
  ASSERT_TRUE(a) << a.message();
  std::vector<CodeMapEntry> maps = CodeMapStore::of(sdb_)->ListAll();
  ASSERT_EQ(maps.size(), 1u);
  // A copy, since maps is read anew after the second create and the old id and key are compared
  // with the new ones.
  const CodeMapEntry first = maps[0];
  // Marked directly in the store, so the next create meets a map that is retracted and has the
  // same label: it must reuse the map and lift the mark in one write.
  ASSERT_TRUE(codemapRetractMark(sdb_, fx_.root(), first.ID, nowTime(), "t", "gone", "m_1"));

  item["symbols"] = {"Store.Get", "Helper"};
  Result<std::string> b = call(Json{{"summary", "two"}, {"codemaps", {item}}});
  ASSERT_TRUE(b) << b.message();
  EXPECT_NE(b->find("  + codemap $stor.read (2 symbols)"), std::string::npos) << *b;
  maps = CodeMapStore::of(sdb_)->ListAll();
  ASSERT_EQ(maps.size(), 1u) << "the same label replaces the map";
  EXPECT_EQ(maps[0].ID, first.ID);
  EXPECT_EQ(maps[0].Key, first.Key);
  EXPECT_FALSE(maps[0].Retracted) << "the write restores a retracted map";
  EXPECT_EQ(maps[0].Symbols.size(), 2u);

  // Here the value is the object itself, not an array around it. The create still succeeds and
  // reports the code maps as a problem line.
  Result<std::string> c = call(Json{{"summary", "three"}, {"codemaps", item}});
  ASSERT_TRUE(c);
  EXPECT_NE(c->find("\n  ! codemaps: must be an array of {label, files, symbols, summary}"),
            std::string::npos)
      << *c;
  // Named only by a key.
  Result<std::string> d = call(Json{
      {"summary", "four"}, {"codemaps", {Json{{"key", "$only.key"}, {"symbols", {"Helper"}}}}}});
  ASSERT_TRUE(d);
  // Without a label, the key less its leading "$" serves as one.
  EXPECT_EQ(CodeMapStore::of(sdb_)->ListAll().back().Label, "only.key");
}

TEST_F(MemorySetTest, UpdateMergesCloseIsOnceAndDocRoutes) {
  Result<std::string> r = call(Json{{"summary", "base"}, {"payload", {{"a", 1}}}});
  ASSERT_TRUE(r);
  const std::string id = savedID(*r);

  Result<std::string> same = call(Json{{"op", "update"}, {"id", id}, {"payload", {{"a", 1}}}});
  ASSERT_TRUE(same) << same.message();
  // The list in brackets names only keys whose value changed, so sending the same value again
  // leaves it empty.
  EXPECT_EQ(*same, "memory updated: " + id + kDash + "base (keys: )");
  EXPECT_FALSE(stored(id).UpdatedAt.isZero()) << "an update that changes nothing still stamps";

  // Top-level summary and decisions are folded into the payload, and "a" from the create must
  // survive the merge.
  Result<std::string> up = call(Json{{"op", "update"},
                                     {"id", id},
                                     {"summary", "renamed"},
                                     {"decisions", {"only in the payload"}}});
  ASSERT_TRUE(up) << up.message();
  EXPECT_EQ(*up, "memory updated: " + id + kDash + "renamed (keys: decisions, summary)");
  memory::Memory m = stored(id);
  EXPECT_EQ(m.Summary, "renamed");
  Json p = parseJSON(m.Payload).value();
  EXPECT_EQ(p["a"], 1);
  EXPECT_EQ(p["decisions"][0], "only in the payload");
  EXPECT_TRUE(m.Children.empty()) << "an update routes nothing";

  // A doc next to op close is ignored: the record closes, once.
  Json close = {{"op", "close"}, {"id", id}, {"payload", {{"doc", {{"topic", "X"}}}}}};
  Result<std::string> c1 = call(close);
  ASSERT_TRUE(c1) << c1.message();
  EXPECT_EQ(*c1, "memory closed: " + id + kDash + "renamed");
  Result<std::string> c2 = call(close);
  ASSERT_TRUE(c2);
  // Closing again gives the same answer as the first time and, as the event list below shows, logs
  // nothing more.
  EXPECT_EQ(*c2, *c1);
  EXPECT_EQ(stored(id).Status, "closed");
  // The two "updated" entries include the update that changed no value, since it stamps the record
  // too.
  EXPECT_EQ(actions(id), (std::vector<std::string>{"created", "updated", "updated", "closed"}));

  // A doc payload with other keys: the doc is written, the others named.
  Result<std::string> doc = call(
      Json{{"topic", "Auth.Login"},
           {"payload",
            {{"doc", {{"sections", {{"rules", {"one"}}}}}}, {"open", {"x"}}, {"summary", "s"}}}});
  // The doc object has no topic of its own, so the top-level one names the document.
  ASSERT_TRUE(doc) << doc.message();
  EXPECT_TRUE(
      std::regex_search(*doc, std::regex(R"(^doc Auth\.Login created \(ev_[0-9]+\): rules)")))
      << *doc;
  // Only "open" is named as left out; "summary" next to a doc is not reported as lost.
  EXPECT_NE(doc->find("\n  ! keys next to doc are not stored (open): send them in their own "
                      "memory_set"),
            std::string::npos)
      << *doc;
  // Written as "Auth.Login" and loaded in lower case, so the lookup has to ignore the case of
  // topics.
  EXPECT_TRUE(loadDoc(sdb_, "auth.login", false));
}

TEST_F(MemorySetTest, StampsConfirmsAndRetractsThroughTheTrustMarks) {
  Result<std::string> r =
      call(Json{{"summary", "with a decision"},
                {"_session", "cc-0000abcd"},
                {"task", "T-7"},
                {"decisions", {"keep Get"}},
                {"codemaps", {Json{{"label", "store reads"}, {"symbols", {"Store.Get"}}}}}});
  ASSERT_TRUE(r) << r.message();
  const std::string id = savedID(*r);
  memory::Memory m = stored(id);
  // The ids of the pieces are taken from the record's children; at() throws when a piece was not
  // written, which fails the test at once.
  const std::string note = m.Children["notes"].at(0);
  const std::string map = m.Children["codemaps"].at(0);
  for (const memory::Note& n : notes()) {
    if (n.ID != note) continue;
    // Session and task come from the create's own arguments and are stamped on the note, not only
    // on the record.
    EXPECT_EQ(n.Session, "cc-0000abcd");
    EXPECT_EQ(n.Task, "T-7");
  }

  // An update whose id is a note's confirms that note instead of merging a payload.
  Result<std::string> confirmed = call(Json{{"op", "update"}, {"id", note}, {"agent", "ann"}});
  ASSERT_TRUE(confirmed) << confirmed.message();
  EXPECT_EQ(*confirmed, "confirmed " + note +
                            " by ann (current again; to change it: supersedes or "
                            "op:\"retract\" with a reason)");
  EXPECT_EQ(l1Get(sdb_, note).ConfirmedBy, "ann");

  // The same by a code map's id; with no agent given, the answer names none.
  Result<std::string> cm = call(Json{{"op", "update"}, {"id", map}});
  ASSERT_TRUE(cm) << cm.message();
  EXPECT_EQ(*cm, "codemap confirmed $stor.read: store reads (1 symbols)");

  Result<std::string> gone =
      call(Json{{"op", "retract"}, {"id", id}, {"payload", {{"reason", "wrong"}}}});
  ASSERT_TRUE(gone) << gone.message();
  // The trace is a record created by this call, so its number is left out of the comparison.
  EXPECT_EQ(gone->rfind("retracted: " + id + kDash + "wrong (trace m_", 0), 0u) << *gone;
  // A retraction shows in the supersede index, where something now hides the id.
  EXPECT_FALSE(memory::loadSupersedeIndex(sdb_).hiderOf(id).empty());
  // An empty op with a retraction payload retracts too.
  Result<std::string> again =
      call(Json{{"payload", {{"op", "retract"}, {"id", note}, {"reason", "old"}}}});
  ASSERT_TRUE(again) << again.message();
  EXPECT_EQ(again->rfind("retracted: " + note, 0), 0u) << *again;
}

// A create writes its record and every piece it routes (checkpoint, notes,
// facts, code maps) with their timeline events in one write transaction: a
// put that fails at any step leaves none of them.
TEST_F(MemorySetTest, AFailedWriteOfACreateLeavesNoHalfRecord) {
  // Counts keys with a cursor inside a read transaction. A bucket that does not exist yet counts
  // as zero, so this also works before the first create.
  auto count = [&](std::string_view bucket) {
    size_t n = 0;
    EXPECT_TRUE(sdb_->knowledge()
                    ->view([&](kv::Tx& tx) -> Status {
                      kv::Bucket* b = tx.bucket(bucket);
                      if (b == nullptr) return Status::ok();
                      auto cur = b->cursor();
                      for (bool ok = cur->first(); ok; ok = cur->next())
                        ++n;
                      return Status::ok();
                    })
                    .isOk());
    return n;
  };
  // A snapshot of the sizes of all the stores a create writes to; the defaulted comparison lets
  // one check cover them together.
  struct Written {
    size_t memories, journal, notes, codemaps, events;
    bool operator==(const Written&) const = default;
  };
  projects::EventFilter allEvents;
  // Far above what this test logs, so the limit cannot flatten the difference between two counts.
  allEvents.Limit = 100000;
  auto written = [&] {
    return Written{count(memory::kMemoriesBucket), memory::JournalStore(sdb_).List("").size(),
                   notes().size(), CodeMapStore::of(sdb_)->ListAll().size(),
                   projects::listEvents(sdb_, allEvents).size()};
  };
  // Clears the hook on any way out, a failed ASSERT included. Otherwise it would stay installed
  // for later tests and refer to locals that are gone.
  struct Reset {
    ~Reset() { setMemorySetFault({}); }
  } reset;
  const Written before = written();
  auto args = [](const std::string& summary) {
    return Json{{"summary", summary},
                {"topic", "Store.Read"},
                {"next", "write the tests"},
                {"decisions", {Json{{"title", "keep Get"}}}},
                {"todos", {Json{{"title", "add Put"}}}},
                {"facts", {Json{{"text", "Get reads one record"}}}},
                {"codemaps", {Json{{"label", "store reads"}, {"symbols", {"Store.Get"}}}}}};
  };
  for (const std::string step :
       {"checkpoint", "decision", "todo", "fact", "codemap", "memory", "event"}) {
    std::vector<std::string> seen;
    // Called with the name of a step as the create reaches it; an error returned here stands for a
    // failed write at that step.
    setMemorySetFault([step, &seen](std::string_view at) {
      seen.emplace_back(at);
      return at == step ? Status::error("disk full") : Status::ok();
    });
    Result<std::string> r = call(args("lost " + step));
    ASSERT_FALSE(r) << step << " answered " << *r;
    EXPECT_EQ(r.message(), "disk full") << step;
    // The last name seen is the failing one, so the create stopped there and did not go on to
    // later steps.
    EXPECT_EQ(seen.back(), step);
    // The later the step, the more has to be undone: at "event" the checkpoint, notes, code map
    // and record have already been put, and still no count may differ.
    EXPECT_EQ(written(), before) << step;
  }
  std::vector<std::string> steps;
  setMemorySetFault([&](std::string_view at) {
    // Repeats in a row are folded, so the list gives the order of the steps whatever the number of
    // writes in each.
    if (steps.empty() || steps.back() != at) steps.emplace_back(at);
    return Status::ok();
  });
  Result<std::string> r = call(args("kept"));
  ASSERT_TRUE(r) << r.message();
  // Each piece's record and its event, then the record and its event.
  EXPECT_EQ(steps, (std::vector<std::string>{"checkpoint", "decision", "todo", "fact", "codemap",
                                             "memory", "event"}));
  const std::string id = savedID(*r);
  // One event for each piece and one for the record: 1 checkpoint + 3 notes + 1 code map + 1
  // record = 6.
  EXPECT_EQ(written(), (Written{before.memories + 1, before.journal + 1, before.notes + 3,
                                before.codemaps + 1, before.events + 6}));
  EXPECT_EQ(actions(id), std::vector<std::string>{"created"});
  memory::Memory m = stored(id);
  EXPECT_EQ(m.Children["journal"].size(), 1u);
  EXPECT_EQ(m.Children["notes"].size(), 3u);
  EXPECT_EQ(m.Children["codemaps"].size(), 1u);
}

// Two items of one create that name the same map write it once: the later
// one finds the earlier as if it were stored already.
TEST_F(MemorySetTest, OneCreateNamingAMapTwiceWritesItOnce) {
  const Json item = {{"label", "store reads"}, {"symbols", {"Store.Get"}}};
  const size_t before = CodeMapStore::of(sdb_)->ListAll().size();
  Result<std::string> r = call(Json{{"summary", "twice"}, {"codemaps", {item, item}}});
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(CodeMapStore::of(sdb_)->ListAll().size(), before + 1);
  memory::Memory m = stored(savedID(*r));
  // Children are listed per item, not per distinct map, so the one id stands there twice.
  ASSERT_EQ(m.Children["codemaps"].size(), 2u);
  EXPECT_EQ(m.Children["codemaps"][0], m.Children["codemaps"][1]);
  // The second item takes the update path, which only happens if it sees the first one's write
  // within the same create.
  EXPECT_EQ(actions(m.Children["codemaps"][0]), (std::vector<std::string>{"created", "updated"}));
}

// Notes built within one clock tick keep ids of their own.
TEST_F(MemorySetTest, ManyNotesOfOneCreateKeepTheirOwnIDs) {
  Json decisions = Json::array();
  for (int i = 0; i < 50; ++i)
    decisions.push_back(Json{{"title", "decision " + std::to_string(i)}});
  const size_t before = notes().size();
  // Fifty notes in one call are built fast enough to share a clock reading, so an id made from the
  // time alone would repeat.
  Result<std::string> r = call(Json{{"summary", "many"}, {"decisions", decisions}});
  ASSERT_TRUE(r) << r.message();
  // Notes sharing an id would overwrite each other and leave fewer than 50 new ones; the set below
  // checks the same for the ids the record lists.
  EXPECT_EQ(notes().size(), before + 50);
  memory::Memory m = stored(savedID(*r));
  const std::vector<std::string>& children = m.Children["notes"];
  EXPECT_EQ(std::set<std::string>(children.begin(), children.end()).size(), 50u);
}

TEST_F(MemorySetTest, TwoUpdatesAtOnceKeepBothKeys) {
  Result<std::string> r = call(Json{{"summary", "shared"}});
  ASSERT_TRUE(r);
  const std::string id = savedID(*r);
  // A lost update depends on timing, so the race is run twenty times on one record, with new keys
  // in each round.
  for (int round = 0; round < 20; ++round) {
    const std::string ka = "a" + std::to_string(round), kb = "b" + std::to_string(round);
    // Were the record read outside the write transaction, both threads could merge into the same
    // old payload and the later write would drop the other's key.
    std::thread t1([&] {
      EXPECT_TRUE(call(Json{{"op", "update"}, {"id", id}, {"payload", {{ka, 1}}}}));
    });
    std::thread t2([&] {
      EXPECT_TRUE(call(Json{{"op", "update"}, {"id", id}, {"payload", {{kb, 2}}}}));
    });
    t1.join();
    t2.join();
    Json p = parseJSON(stored(id).Payload).value();
    // Fatal, so the first round that loses a key ends the test and prints the payload as it was
    // then.
    ASSERT_TRUE(p.contains(ka) && p.contains(kb)) << round << ": " << p.dump();
  }
}

// The tool hands over the arguments its caller decoded already: the record
// keeps the same bytes as when the text is decoded here (escapes, number
// forms and blanks of the raw members as received, free keys folded in).
TEST(MemorySetPieces, ArgumentsDecodedOnceReadAsTheText) {
  // Encoded as a JSON array so that item boundaries count: ["a","b"] and ["a,b"] stay different.
  auto join = [](const std::vector<std::string>& v) { return encodeJSON(Json(v)); };
  // Flattens all members into one list for a single comparison. A member added to MemorySetArgs
  // has to be added here too, or a difference in it goes unnoticed.
  auto fields = [&](const MemorySetArgs& a) {
    return std::vector<std::string>{
        a.Op,   a.ID,      a.Agent,      a.Payload,    a.Summary,     a.Topic,      a.Status,
        a.Next, a.Traps,   a.Decisions,  a.Facts,      a.Todos,       a.Codemaps,   a.Report,
        a.Task, a.Session, join(a.Open), join(a.Done), join(a.Files), join(a.Tasks)};
  };
  const char* texts[] = {
      R"({"summary":"caf\u00e9 <b>","payload":{"n":1.0,"big":1e5,"s":"\u003c"}})",
      R"({ "Summary" : "x" , "zz" : [ 1 , 2 ] , "doc" : {"title":"t"} })",
      R"({"summary":"x","payload":{"a":1},"extra":{"deep":{"k":"\u2028"}}})",
      R"({"summary":"x","open":["a","b"],"files":["f.go"],"traps":["t"],"_session":"s1"})",
      R"({"summary":"x","payload":"not an object","more":true})",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    Result<MemorySetArgs> fromText = decodeMemorySetArgs(t);
    Result<Json> parsed = parseJSON(t);
    ASSERT_TRUE(parsed);
    Result<MemorySetArgs> fromParsed =
        decodeMemorySetArgs(t, std::make_shared<const Json>(std::move(*parsed)));
    // Both ways must agree on success as well as on the value; a text that is refused has to give
    // the same message.
    ASSERT_EQ(fromText.isOk(), fromParsed.isOk());
    if (!fromText) {
      EXPECT_EQ(fromText.message(), fromParsed.message());
      continue;
    }
    EXPECT_EQ(fields(*fromText), fields(*fromParsed));
  }
  // A type error is the same refusal either way.
  const char* bad = R"({"summary":5})";
  Result<MemorySetArgs> a = decodeMemorySetArgs(bad);
  Result<MemorySetArgs> b = decodeMemorySetArgs(bad, std::make_shared<const Json>(*parseJSON(bad)));
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(a.message(), b.message());
}

TEST(MemorySetPieces, TaskKeysAndReport) {
  // Values are raw JSON text, hence the inner quotes. The blanks around T-1 are trimmed, but "t-1"
  // is kept next to it: duplicates are dropped by mergeTaskKeys, not here.
  PayloadObject obj = {{"task", R"(" T-1 ")"}, {"tasks", R"(["t-1","T-2"])"}, {"report", "null"}};
  EXPECT_EQ(payloadTaskKeys(obj), (std::vector<std::string>{"T-1", "t-1", "T-2"}));
  // Traced: "x" stays first, "T-1" is added from the tasks found, "t-1" and "X" are dropped as
  // repeats ignoring case, and "T-2" is added.
  EXPECT_EQ(mergeTaskKeys({"x"}, {{"T-1", "one"}}, {"t-1", "X", "T-2"}),
            (std::vector<std::string>{"x", "T-1", "T-2"}));
  EXPECT_FALSE(reportExtract(obj)) << "a null report is none";
  // The key is removed even when its value counts as no report, so a null never reaches the stored
  // payload.
  EXPECT_EQ(obj.count("report"), 0u);
  obj["report"] = R"({"vote":8})";
  // The report comes back as the raw text that was put in.
  EXPECT_EQ(reportExtract(obj).value_or(""), R"({"vote":8})");
}

}  // namespace
}  // namespace zv::knowledge
