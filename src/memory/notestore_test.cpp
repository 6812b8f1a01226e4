/*
 * Runs the notes store against project databases and checks what it leaves behind: stored notes,
 * timeline events, history entries and keys on disk. The fixture makes a fresh store for each call
 * and reads notes back through List, so the checks see what a later caller would see. The first
 * case needs no store and holds two JSON readers against each other. The last two set up their own
 * environment, for a full database and for a knowledge file that is already held.
 */
#include "memory/notestore.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "base/text.h"
#include "kv/kv.h"
#include "memory/note.h"
#include "memory/testing/projectfixture.h"
#include "projects/datadir.h"
#include "projects/dbfile.h"
#include "projects/registry.h"
#include "projects/testing/helpers.h"
#include "projects/timeline.h"

namespace zv::memory {
namespace {

using projects::testing::ForeignLock;
using projects::testing::ProjectsEnv;

class NoteStoreTest : public testing::ProjectFixture {
 protected:
  // Each call gives a separate store with its own mutex, so state passes between calls only
  // through the database.
  NoteStore store() { return NoteStore::of(sdb_); }

  Note add(const std::string& title, std::vector<CheckItem> checklist = {},
           const std::string& content = "body") {
    auto r =
        addNoteShared(sdb_, title, "", content, "md", "todo", "agent-a", {}, std::move(checklist));
    EXPECT_TRUE(r.isOk()) << r.message();
    return r.isOk() ? r->note : Note{};
  }

  // Finds the note by comparing ids over the whole list, independent of the search in findNote
  // that the store's own changes rely on.
  std::optional<Note> get(const std::string& id) {
    for (Note& n : store().List(0)) {
      if (n.ID == id) return n;
    }
    return std::nullopt;
  }

  // The note's timeline events, oldest first.
  std::vector<projects::Event> events(const std::string& id) {
    projects::EventFilter f;
    f.ObjectID = id;
    auto evs = projects::listEvents(sdb_, f);
    // Relies on listEvents giving the newest first; the indices used in the tests count from the
    // creation.
    std::reverse(evs.begin(), evs.end());
    return evs;
  }

  std::vector<std::string> actions(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : events(id))
      out.push_back(e.Action);
    return out;
  }

  size_t noteCount() {
    size_t n = 0;
    (void)sdb_->knowledge()->view([&](kv::Tx& tx) -> Status {
      // Counts stored values, not distinct ids, so a merge that wrote one note under a second key
      // would show up as 2.
      if (kv::Bucket* b = tx.bucket(kNotesBucket)) n = b->entries();
      return Status::ok();
    });
    return n;
  }
};

// The stored form is read by a fast reader that leaves anything unusual to
// the tree reader: both give the same note, or the same refusal.
TEST(NoteRecord, FastAndTreeReadersAgree) {
  // The reference path, parsing to a tree and converting that. The cases below state no expected
  // note; they only require decodeNote to agree with this path.
  auto tree = [](std::string_view text) -> Result<Note> {
    auto j = parseJSON(text);
    if (!j) return j.status();
    Note n;
    Status st = noteFromJson(*j, n);
    if (!st.isOk()) return st;
    return n;
  };
  Note full;
  full.ID = "n_1700000000000000000";
  full.Title = "Title \"quoted\" \xC3\xA9";
  full.Desc = "desc";
  full.Content = std::string(300, 'c') + "\n\ttab";
  full.Format = "md";
  full.Kind = "decision";
  full.Src = "agent";
  full.Files = {"a.go", "b/c.go"};
  full.Checklist = {{"one", true}, {"two", false}};
  // The second anchor holds a zero line and empty strings, so that default values are part of the
  // round trip as well.
  full.Anchors = {{"a.go", 12, "Run", "abc"}, {"b.go", 0, "", ""}};
  full.Symbols = {"Run"};
  full.Keywords = {"k"};
  full.Tags = {"t1", "t2"};
  full.Session = "s1";
  full.Task = "T-1";
  full.Done = true;
  full.Submitted = true;
  // One time has a fraction of a second in the machine's zone, while CreatedAt has whole seconds
  // and a fixed offset of 3600 seconds, so both ways of writing a time are covered.
  full.SubmittedAt = localOffsetTime(fromUnixNano(1700000000123456789));
  full.CreatedAt = OffsetTime{fromUnixNano(1700000000000000000), 3600};
  full.UpdatedAt = full.CreatedAt;
  full.Author = "dev@example.com";
  // Besides a full and an empty note, these hold what two readers could take differently: keys in
  // another case, a repeated key, null in place of values and elements, 12.0 for an integer, wrong
  // types, unknown nested keys, invalid UTF-8, a value that is no object and a text cut short.
  const std::string texts[] = {
      encodeNote(full),
      encodeNote(Note{}),
      R"({"id":"n_1","Title":"other case","title":"lower"})",
      R"({"id":"n_1","title":"one","title":"two"})",
      R"({"id":"n_1","files":["a",null],"checklist":[null,{"text":"x","done":true}]})",
      R"({"id":"n_1","anchors":[{"file":"a","line":12.0}]})",
      R"({"id":"n_1","anchors":[{"file":"a","line":"12"}]})",
      R"({"id":"n_1","anchors":["a"]})",
      R"({"id":"n_1","done":1})",
      R"({"id":"n_1","created_at":"yesterday"})",
      R"({"id":"n_1","created_at":null,"title":null,"tags":null})",
      R"({"id":"n_1","tags":"t"})",
      R"({"id":"n_1","extra":{"nested":[1,2,{"x":null}]},"title":"x"})",
      "{\"id\":\"n_1\",\"title\":\"bad \xFF utf-8\"}",
      R"(["not","an","object"])",
      R"({"id":)",
  };
  for (const std::string& text : texts) {
    Result<Note> want = tree(text);
    Result<Note> got = decodeNote(text);
    // Stops here on disagreement, because the next step reads the value of both results.
    ASSERT_EQ(got.isOk(), want.isOk()) << text;
    if (want.isOk()) {
      EXPECT_TRUE(*got == *want) << text;
    } else {
      // The refusals have to match in their wording too, so a caller cannot tell which reader
      // answered.
      EXPECT_EQ(got.message(), want.message()) << text;
    }
  }
  EXPECT_TRUE(*decodeNote(encodeNote(full)) == full);
  // Encoding the decoded note again gives the same bytes, so a rewrite without changes leaves the
  // stored value as it was.
  EXPECT_EQ(encodeNote(*decodeNote(encodeNote(full))), encodeNote(full));
}

TEST_F(NoteStoreTest, CreationNormalisesKindAndFormatAndRefusesHTML) {
  // Each row pairs the given format and kind with the stored ones. Blanks and capitals are
  // normalised, while the unknown "docx" and "whatever" fall back to "md" and "note" without an
  // error.
  struct Case {
    const char* format;
    const char* kind;
    const char* wantFormat;
    const char* wantKind;
  } cases[] = {
      {"", "", "md", "note"},
      {" Mermaid ", "  DECISION ", "mermaid", "decision"},
      {"docx", "whatever", "md", "note"},
      {"text", "fact", "text", "fact"},
  };
  for (const auto& c : cases) {
    auto r = addNoteShared(sdb_, "  T  ", " d ", "  raw  ", c.format, c.kind, "src", {}, {});
    ASSERT_TRUE(r.isOk()) << r.message();
    EXPECT_EQ(r->note.Format, c.wantFormat);
    EXPECT_EQ(r->note.Kind, c.wantKind);
    EXPECT_EQ(r->note.Title, "T");
    EXPECT_EQ(r->note.Desc, "d");
    // Title and description are trimmed, but the content keeps its blanks.
    EXPECT_EQ(r->note.Content, "  raw  ");
    EXPECT_TRUE(hasPrefix(r->note.ID, "n_"));
    EXPECT_EQ(r->note.CreatedAt, r->note.UpdatedAt);
    auto stored = get(r->note.ID);
    ASSERT_TRUE(stored);
    // The returned note was built before the author stamp, so this equality also shows that the
    // stamp added no author in this project.
    EXPECT_EQ(*stored, r->note);
    EXPECT_EQ(actions(r->note.ID), std::vector<std::string>{"created"});
  }
  // Taken after the successful cases; every refusal below must leave this number unchanged.
  const size_t before = noteCount();

  auto html = addNoteShared(sdb_, "T", "", "<b>x</b>", "  HTML ", "note", "", {}, {});
  ASSERT_FALSE(html.isOk());
  EXPECT_TRUE(
      hasPrefix(html.message(), "format=html is currently disabled: an html note is inert"));
  // Neither an input with an empty name nor a named submit button counts as a control, so the page
  // ends up without fields and is refused.
  auto form = addNoteShared(sdb_, "T", "",
                            "<form><input name=\"\"><input type=submit name=s>"
                            "<script>x</script></form>",
                            "HtmlForm", "form", "", {}, {});
  ASSERT_FALSE(form.isOk());
  EXPECT_TRUE(hasPrefix(form.message(), "format=htmlform needs at least one named control"));
  auto blank = addNoteShared(sdb_, "   ", "", "x", "md", "note", "", {}, {});
  ASSERT_FALSE(blank.isOk());
  EXPECT_EQ(blank.message(), "note title is required");
  auto none = addNoteShared(nullptr, "T", "", "x", "md", "note", "", {}, {});
  EXPECT_EQ(none.message(), "no project store");
  EXPECT_EQ(noteCount(), before);
}

TEST_F(NoteStoreTest, UpdateAppliesTheChangeSetAndTracksHistory) {
  Note n = add("Title");
  // Anchors and symbols as a fact card would have them.
  ASSERT_TRUE(store()
                  .mutateAs(n.ID, "",
                            [](Note& x) {
                              x.Anchors = {FactAnchor{"a.cpp", 3, "f", ""}};
                              x.Symbols = {"f"};
                              return true;
                            })
                  .isOk());
  // Mixes names that Update reads with three it ignores: format, kind and tags must keep their old
  // values. The symbols equal the stored ones, yet giving them still clears the anchors.
  Json changes = {{"title", "   "},   {"desc", "  new desc "}, {"content", "b<o>dy"},
                  {"done", true},     {"symbols", {"f"}},      {"keywords", {"k1", "k2"}},
                  {"format", "text"}, {"kind", "fact"},        {"tags", {"x"}}};
  auto r = store().Update(n.ID, "agent-b", changes);
  ASSERT_TRUE(r.isOk()) << r.message();
  ASSERT_TRUE(r->has_value());
  const Note& u = **r;
  EXPECT_EQ(u.Title, "");
  EXPECT_EQ(u.Desc, "new desc");
  EXPECT_EQ(u.Content, "b<o>dy");
  EXPECT_TRUE(u.Done);
  EXPECT_TRUE(u.Anchors.empty());
  EXPECT_EQ(u.Symbols, std::vector<std::string>{"f"});
  EXPECT_EQ(u.Keywords, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(u.Format, "md");
  EXPECT_EQ(u.Kind, "todo");
  EXPECT_TRUE(u.Tags.empty());
  EXPECT_GT(u.UpdatedAt.time, n.UpdatedAt.time);
  EXPECT_EQ(get(n.ID), u);

  auto evs = events(n.ID);
  // The creation, the direct mutateAs above and the Update make three events, so the last one has
  // index 2.
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[2].Action, "closed");
  EXPECT_EQ(evs[2].Agent, "agent-b");
  EXPECT_EQ(evs[2].Kind, "todo");
  // The event describes the state before the change: four bytes of "body", not yet done, under the
  // old title.
  EXPECT_EQ(parseJSON(evs[2].DiffJSON).value(),
            Json::parse(R"({"content_len":4,"done":false,"title":"Title"})"));

  auto hist = NoteHistoryStore::of(sdb_).ListForNote(n.ID);
  ASSERT_EQ(hist.size(), 4u);  // newest first: done, content, desc, title
  EXPECT_EQ(hist[0].Field, "done");
  EXPECT_EQ(hist[0].Old, "false");
  EXPECT_EQ(hist[0].New, "true");
  EXPECT_EQ(hist[0].DiffText, "");
  EXPECT_EQ(hist[1].Field, "content");
  // From "body" to "b<o>dy" only the two angle brackets are new. They appear escaped inside the
  // spans, so note text cannot be read as markup in the diff.
  EXPECT_EQ(hist[1].DiffText,
            "b<span class=\"hist-added\">&lt;</span>o<span class=\"hist-added\">&gt;</span>dy");
  EXPECT_EQ(hist[2].Field, "desc");
  EXPECT_EQ(hist[3].Field, "title");
  EXPECT_EQ(hist[3].Old, "Title");
  EXPECT_EQ(hist[3].New, "");
  EXPECT_EQ(hist[3].Actor, "agent-b");
  // Written as i + 1 < size, so an empty list does not wrap the unsigned bound. Neighbouring
  // entries lie one nanosecond apart because a single change wrote them all.
  for (size_t i = 0; i + 1 < hist.size(); ++i) {
    EXPECT_EQ(hist[i].Timestamp.time - hist[i + 1].Timestamp.time, std::chrono::nanoseconds(1));
    EXPECT_EQ(hist[i].ID, "nh_" + std::to_string(unixNano(hist[i].Timestamp.time)));
  }

  // The same values again still rewrite the note; nothing changed, no history.
  auto again = store().Update(n.ID, "agent-b", Json{{"desc", "new desc"}});
  ASSERT_TRUE(again.isOk() && again->has_value());
  EXPECT_EQ(actions(n.ID).back(), "updated");
  EXPECT_EQ(NoteHistoryStore::of(sdb_).ListForNote(n.ID).size(), 4u);

  // An unknown id is a successful call with an empty result, not an error.
  auto missing = store().Update("n_1", "x", Json{{"desc", "d"}});
  ASSERT_TRUE(missing.isOk());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(NoteStoreTest, HTMLFormContentIsSanitisedAndKeepsAnswers) {
  auto r =
      addNoteShared(sdb_, "Form", "", R"~(<form><input name="a"><input name="b"><script>x</script>
<input type="submit"></form>)~",
                    " HtmlForm ", "form", "agent-a", {}, {});
  ASSERT_TRUE(r.isOk()) << r.message();
  EXPECT_EQ(r->note.Format, "htmlform");
  // What is stored is a JSON document with the markup and the answers side by side. The form tag,
  // the script and the submit button are gone from the markup.
  EXPECT_EQ(get(r->note.ID)->Content,
            R"~({"html":"<input name=\"a\"><input name=\"b\">\n","answers":{}})~");

  // A person's answers, then an agent rewrites the page bare: the answer of
  // the field that remains is kept, the other one goes with its field.
  auto set = store().mutateAs(r->note.ID, "", [](Note& n) {
    // An empty text from htmlFormSetField means it was accepted. Had either answer been refused,
    // the change would be declined and the check below would fail.
    return htmlFormSetField(n, "a", "x").empty() && htmlFormSetField(n, "b", "y").empty();
  });
  ASSERT_TRUE(set.isOk() && set->has_value());
  auto up = store().Update(r->note.ID, "agent-b",
                           Json{{"content", "<p>new</p><input name=a onfocus=alert(1)>"}});
  ASSERT_TRUE(up.isOk() && up->has_value()) << up.message();
  EXPECT_EQ((*up)->Content, R"~({"html":"<p>new</p><input name=\"a\">","answers":{"a":"x"}})~");
  // A page with no control at all is stored too (only creation refuses it).
  auto bare = store().Update(r->note.ID, "agent-b", Json{{"content", "<p>gone</p>"}});
  ASSERT_TRUE(bare.isOk() && bare->has_value());
  // The answer to "a" went with its field. As answers are carried over only from the current
  // content, a later page that names "a" again would start without it.
  EXPECT_EQ(get(r->note.ID)->Content, R"~({"html":"<p>gone</p>","answers":{}})~");
}

TEST_F(NoteStoreTest, ActionsOfDoneCheckAndSubmit) {
  Note n = add("List", {{"one", false}, {"two", false}});
  auto s = store();
  ASSERT_TRUE(s.Check(n.ID, 0, true).value().has_value());
  // The two indices just outside a list of two items. Declined ticks must not show up in the list
  // of actions further down either.
  for (int64_t bad : {int64_t(-1), int64_t(2)}) {
    auto r = s.Check(n.ID, bad, true);
    ASSERT_TRUE(r.isOk());
    EXPECT_FALSE(r->has_value());
  }
  // Ticking the second of two items completes the list, and Check closes the note by itself.
  auto last = s.Check(n.ID, 1, true).value();
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->Done);
  auto done = s.SetDone(n.ID, true).value();
  ASSERT_TRUE(done);
  auto first = s.Submit(n.ID).value();
  auto second = s.Submit(n.ID).value();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(second->Submitted);
  // A repeated submission is accepted and moves the time forward.
  EXPECT_GT(second->SubmittedAt.time, first->SubmittedAt.time);
  // In order: creation, the first tick, the tick that closes, SetDone on a note already done, the
  // first submission and the repeated one. Only real transitions earn "closed" and "answered".
  EXPECT_EQ(actions(n.ID), (std::vector<std::string>{"created", "updated", "closed", "updated",
                                                     "answered", "updated"}));
  // None of these calls names an actor, so the source of the note stands in as the agent.
  for (const auto& e : events(n.ID))
    EXPECT_EQ(e.Agent, "agent-a");
  // Untracked changes leave no history.
  EXPECT_TRUE(NoteHistoryStore::of(sdb_).ListForNote(n.ID).empty());
  // Unticking reopens.
  auto open = s.Check(n.ID, 0, false).value();
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->Done);
}

TEST_F(NoteStoreTest, DeleteRecordsTheStoredNote) {
  Note n = add("Gone");
  EXPECT_TRUE(store().DeleteAs(n.ID, "agent-c"));
  EXPECT_FALSE(get(n.ID));
  EXPECT_FALSE(store().DeleteAs(n.ID, "agent-c"));
  auto evs = events(n.ID);
  // The second, failed deletion must not add an event, so only the creation and one deletion
  // remain.
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1].Action, "deleted");
  EXPECT_EQ(evs[1].Agent, "agent-c");
  EXPECT_EQ(evs[1].Summary, "Gone");
  // The event holds the whole note as it was stored, so its content can still be read after the
  // deletion.
  EXPECT_EQ(parseJSON(evs[1].DiffJSON).value(), noteToJson(n));
}

TEST_F(NoteStoreTest, TeamCopiesAreMergedNewerFirst) {
  Note n = add("Local", {}, "local text");
  auto s = store();

  // An older copy gives way and leaves its content in the history.
  Note older = n;
  older.Content = "older text";
  older.Author = "bob@team";
  // Five seconds behind the stored copy, so the local text stays and the received copy goes into
  // the history as the loser.
  older.UpdatedAt = localOffsetTime(n.UpdatedAt.time - std::chrono::seconds(5));
  ASSERT_TRUE(s.ApplyRemote(older).isOk());
  EXPECT_EQ(get(n.ID)->Content, "local text");
  auto hist = NoteHistoryStore::of(sdb_).ListForNote(n.ID);
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].Field, "superseded");
  EXPECT_EQ(hist[0].Old, "older text");
  EXPECT_EQ(hist[0].New, "local text");
  EXPECT_EQ(hist[0].Actor, "bob@team");
  EXPECT_EQ(hist[0].Author, "bob@team");
  EXPECT_EQ(hist[0].DiffText,
            "<span class=\"hist-added\">l</span>o<span class=\"hist-added\">ca</span>l<span "
            "class=\"hist-removed\">der</span> text");

  // An equal time replaces, kept under the stored key, exactly as received.
  Note equal = n;
  equal.Title = "Remote";
  equal.Content = "local text";
  ASSERT_TRUE(s.ApplyRemote(equal).isOk());
  EXPECT_EQ(get(n.ID), equal);
  EXPECT_EQ(noteCount(), 1u);
  // Only the title differed: the entry's diff has no span.
  hist = NoteHistoryStore::of(sdb_).ListForNote(n.ID);
  ASSERT_EQ(hist.size(), 2u);
  EXPECT_EQ(hist[0].Old, hist[0].New);
  EXPECT_EQ(hist[0].DiffText, "local text");

  // A copy without UpdatedAt is compared by its CreatedAt.
  Note noUpdate = n;
  noUpdate.Title = "No update time";
  noUpdate.UpdatedAt = OffsetTime{};
  // An hour past the stored version, so the copy wins by this time alone. The changed CreatedAt
  // would also give it another key, but the count of 1 below shows that the stored key was kept.
  noUpdate.CreatedAt = localOffsetTime(n.CreatedAt.time + std::chrono::hours(1));
  ASSERT_TRUE(s.ApplyRemote(noUpdate).isOk());
  EXPECT_EQ(get(n.ID)->Title, "No update time");
  EXPECT_EQ(noteCount(), 1u);

  // A new copy without CreatedAt is stored under its time of arrival.
  Note fresh;
  fresh.ID = "n_42";
  fresh.Title = "Fresh";
  fresh.Format = "md";
  fresh.Kind = "note";
  // Read before the call, so the arrival time the store fills in can only be equal or later.
  SysTime before = nowTime();
  ASSERT_TRUE(s.ApplyRemote(fresh).isOk());
  auto got = get("n_42");
  ASSERT_TRUE(got);
  EXPECT_GE(got->CreatedAt.time, before);
  EXPECT_EQ(noteKey(*got).substr(0, 8), dayKey(got->CreatedAt.time));

  // Nothing without an id; no event for any team copy.
  Note noID;
  EXPECT_EQ(s.ApplyRemote(noID).message(), "remote note has no id");
  EXPECT_EQ(actions(n.ID), std::vector<std::string>{"created"});
  EXPECT_TRUE(events("n_42").empty());
}

// The team apply of a batch stores a copy and the entry of the version that
// gave way in one transaction: an id too long for the history key fails the
// whole transaction with the store's error, and nothing is written.
TEST_F(NoteStoreTest, TeamCopyWithOverlongIdIsRefusedByTheStore) {
  Note local;
  // 502 bytes, still under the limit of 511 by itself; what the history key adds to the id takes
  // it over.
  local.ID = "n_" + std::string(500, '7');
  local.Title = "long";
  local.Content = "mine";
  local.CreatedAt = offsetNow();
  local.UpdatedAt = local.CreatedAt;
  ASSERT_TRUE(store().putRaw(local).isOk());  // the notes key is the time, not the id
  Note copy = local;
  copy.Content = "theirs";
  copy.UpdatedAt = localOffsetTime(local.UpdatedAt.time + std::chrono::seconds(1));
  Status st = sdb_->knowledge()->update([&](kv::Tx& tx) -> Status {
    // This put succeeds inside the transaction. Only the history write at the end fails, and
    // returning its error has to take the note back with it.
    auto pair = noteApplyRemoteTx(tx, copy);
    if (!pair) return pair.status();
    if (!pair->has_value()) return Status::error("no pair");
    auto e = supersededEntry(**pair);
    if (!e) return Status::error("no entry");
    return noteHistoryPutTx(tx, *e);
  });
  ASSERT_FALSE(st.isOk());
  EXPECT_NE(st.message().find("kv: key too long ("), std::string::npos) << st.message();
  EXPECT_NE(st.message().find("bytes, max 511)"), std::string::npos) << st.message();
  // The old content shows that the merged copy was rolled back and not left without its history
  // entry.
  EXPECT_EQ(get(local.ID)->Content, "mine");
  EXPECT_TRUE(NoteHistoryStore::of(sdb_).ListForNote(local.ID).empty());
}

TEST_F(NoteStoreTest, FindNoteMatchesTheWholeIdWhateverItsCharacters) {
  // A plain id also written in another note's text, a prefix of a longer id,
  // and ids the JSON encoder would escape ('"', '\\', a control character)
  // or that hold non-ASCII letters.
  const std::vector<std::string> ids = {"n_7", "n_77", "n_\"q\"", "n_a\\b", "n_\x01", "n_été"};
  SysTime at = nowTime();
  for (size_t i = 0; i < ids.size(); ++i) {
    Note n;
    n.ID = ids[i];
    n.Title = "t" + std::to_string(i);
    // Puts n_7 into every value, so the text filter of findNote excludes none of them when looking
    // for that id, and only the comparison of ids can pick the right note.
    n.Content = "see n_7 and n_\"q\"";
    // The key comes from the creation time, so a second between the notes gives each its own key.
    // With equal times one would overwrite another.
    n.CreatedAt = localOffsetTime(at + std::chrono::seconds(i));
    n.UpdatedAt = n.CreatedAt;
    ASSERT_TRUE(store().putRaw(n).isOk()) << ids[i];
  }
  (void)sdb_->knowledge()->view([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kNotesBucket);
    EXPECT_NE(b, nullptr);
    if (b == nullptr) return Status::ok();
    for (size_t i = 0; i < ids.size(); ++i) {
      auto r = findNote(*b, ids[i]);
      EXPECT_TRUE(r.isOk() && r->has_value()) << ids[i];
      if (!r.isOk() || !r->has_value()) continue;
      EXPECT_EQ((*r)->note.ID, ids[i]);
      EXPECT_EQ((*r)->note.Title, "t" + std::to_string(i));
    }
    // A prefix of every stored id and part of every value, yet equal to none of the ids.
    auto none = findNote(*b, "n_");
    EXPECT_TRUE(none.isOk() && !none->has_value());
    return Status::ok();
  });
}

TEST_F(NoteStoreTest, EightWritersTickOneChecklistWithoutLosingATick) {
  std::vector<CheckItem> items(8);
  for (size_t i = 0; i < items.size(); ++i)
    items[i].Text = "item " + std::to_string(i);
  Note n = add("Parallel", items);
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      // Each thread makes its own store, so the mutexes order nothing between them. Only the
      // re-read of the note inside the single write transaction keeps the ticks of the others.
      auto r = NoteStore::of(sdb_).Check(n.ID, i, true);
      if (r.isOk() && r->has_value()) ok.fetch_add(1);
    });
  }
  for (auto& t : ts)
    t.join();
  EXPECT_EQ(ok.load(), 8);
  auto got = get(n.ID);
  ASSERT_TRUE(got);
  for (const auto& c : got->Checklist)
    EXPECT_TRUE(c.Done) << c.Text;
  EXPECT_TRUE(got->Done);
  auto acts = actions(n.ID);
  // The writer that ticks the eighth open item is the one that sees Done turn true; the seven
  // before it record "updated".
  EXPECT_EQ(std::count(acts.begin(), acts.end(), "closed"), 1);
}

// Keys on disk: the local date of the creation time, under the zone in force.
TEST_F(NoteStoreTest, KeyCarriesTheLocalDateOfCreation) {
  const char* old = ::getenv("TZ");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv.
  std::string saved = old ? old : "";
  ::setenv("TZ", "Europe/Rome", 1);
  ::tzset();
  // 2024-03-09T23:00:30Z is 00:00:30 on March 10 in Rome.
  Note n;
  n.ID = "n_1710025230000000000";
  n.Title = "after midnight";
  // Has to follow tzset, since the offset is taken from the zone in force at this moment.
  n.CreatedAt = localOffsetTime(fromUnixNano(1710025230000000000));
  n.UpdatedAt = n.CreatedAt;
  Status st = store().putRaw(n);
  std::string json = encodeNote(n);
  // The zone is put back before the first ASSERT. A failing ASSERT leaves the test at once and
  // would otherwise leave Rome set for the tests after it.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  ASSERT_TRUE(st.isOk()) << st.message();
  EXPECT_NE(json.find(R"("created_at":"2024-03-10T00:00:30+01:00")"), std::string::npos) << json;
  // Closed first, because the keys are then read from the database file by its path.
  ASSERT_TRUE(sdb_->close().isOk());
  // The day part says March 10 although the UTC date is still March 9; the nanoseconds after the
  // colon do not depend on the zone.
  EXPECT_EQ(projects::testing::mdbKeys(root_ + "/.zorvane/knowledge.db", "notes"),
            std::vector<std::string>{"20240310:1710025230000000000"});
}

// A failed write transaction is an error, not a missing note.
TEST(NoteStoreFailure, FullMapAnswersTheError) {
  ProjectsEnv env;
  std::string root = env.makeRoot("full");
  kv::Options opts;
  // 1 << 20 bytes is 1 MiB, which the 4 MiB of content written below cannot fit into.
  opts.mapSize = 1 << 20;
  opts.noSync = true;
  auto db = projects::openDbFile(env.tmp().sub("small.db"), opts);
  ASSERT_TRUE(db.isOk()) << db.message();
  NoteStore s(db.value(), root);
  Note n;
  n.ID = "n_1";
  n.Title = "t";
  n.CreatedAt = offsetNow();
  ASSERT_TRUE(s.putRaw(n).isOk());
  auto r = s.mutateAs("n_1", "", [](Note& x) {
    x.Content = std::string(4 << 20, 'x');
    return true;
  });
  ASSERT_FALSE(r.isOk());
  // mutateAs puts the id in front and keeps the store's own text behind it.
  EXPECT_EQ(r.message(), "note n_1: kv: database full (map size 1 MiB)");
  // Runs after the failure on purpose: the store must still work and tell a missing note from a
  // failed write.
  auto missing = s.mutateAs("n_2", "", [](Note&) { return true; });
  ASSERT_TRUE(missing.isOk());
  EXPECT_FALSE(missing->has_value());
  ASSERT_EQ(s.List(0).size(), 1u);
  // The first note still has its empty content, so the failed transaction left nothing behind.
  EXPECT_EQ(s.List(0)[0].Content, "");
}

TEST(NoteStoreFallBack, NotesLiveInSessionsWhenKnowledgeIsHeld) {
  ProjectsEnv env;
  std::string root = env.makeRoot("p");
  ASSERT_TRUE(projects::ensureProjectDataDir(root).isOk());
  // Must be taken before the registry opens the project, and it stays held to the end of the test.
  // That makes the registry do without a knowledge database of its own.
  ForeignLock other(root + "/.zorvane/knowledge.db");
  ASSERT_TRUE(other.held());
  auto h = projects::sdbRegistryGet(root);
  ASSERT_TRUE(h.isOk()) << h.message();
  ASSERT_FALSE(h.value()->hasOwnKnowledge());
  auto r = addNoteShared(h.value(), "Fallback", "", "x", "md", "note", "", {}, {});
  ASSERT_TRUE(r.isOk()) << r.message();
  ASSERT_TRUE(NoteStore::of(h.value()).Update(r->note.ID, "a", Json{{"content", "y"}}).isOk());
  EXPECT_EQ(NoteStore::of(h.value()).List(0).size(), 1u);
  // Only the content changed, from "x" to "y", so one entry is expected, and the history works in
  // the fallback as well.
  EXPECT_EQ(NoteHistoryStore::of(h.value()).ListForNote(r->note.ID).size(), 1u);
  size_t inSessions = 0;
  (void)h.value()->sessions()->view([&](kv::Tx& tx) -> Status {
    // Looks into the sessions database directly, which proves where the note lies; List would find
    // it in either place.
    if (kv::Bucket* b = tx.bucket(kNotesBucket)) inSessions = b->entries();
    return Status::ok();
  });
  EXPECT_EQ(inSessions, 1u);
}

}  // namespace
}  // namespace zv::memory
