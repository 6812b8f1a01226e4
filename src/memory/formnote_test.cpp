/*
 * Checks the form operations of NoteStore end to end: the tests store notes, run operations on
 * them and read back content, timeline events and answer history. A table covers one change or
 * refusal per row, with stored text and messages compared exactly. The other tests cover wrong
 * formats and unknown ids, a document nested 1500 groups deep, and eight threads writing to one
 * form. The factories patch, addNode, del and setField bind an operation's arguments, so that a
 * row can describe it before its note exists.
 */
#include "memory/formnote.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <thread>

#include "memory/notehistory.h"
#include "memory/notestore.h"
#include "memory/testing/projectfixture.h"
#include "projects/registry.h"
#include "projects/testing/helpers.h"
#include "projects/timeline.h"

namespace zv::memory {
namespace {

// Each store() call builds a new NoteStore over the fixture's sdb_, so threads in a test need not
// share a store object.
class FormNoteTest : public testing::ProjectFixture {
 protected:
  NoteStore store() { return NoteStore::of(sdb_); }

  // EXPECT_TRUE reports a failed add without ending the test, so an empty Note is returned in that
  // case. "agent-src" is the writer that the history test later expects on untracked changes.
  Note add(const std::string& content, const std::string& format = "form") {
    auto r = addNoteShared(sdb_, "Form", "", content, format, "form", "agent-src", {}, {});
    EXPECT_TRUE(r.isOk()) << r.message();
    return r.isOk() ? r->note : Note{};
  }

  // Reads the note through List instead of trusting an operation's result, so that comparing the
  // two shows whether the result is what was stored.
  Note get(const std::string& id) {
    for (Note& n : store().List(0)) {
      if (n.ID == id) return n;
    }
    ADD_FAILURE() << "no note " << id;
    return {};
  }

  // Filters by the note's id, so events of notes added by earlier table rows are not counted.
  std::vector<projects::Event> events(const std::string& id) {
    projects::EventFilter f;
    f.ObjectID = id;
    return projects::listEvents(sdb_, f);
  }
};

// A group g (a, and the group h holding c), a heading named title and a
// field named Total; answers for a, c, g, Total and a stray z.
constexpr const char* kTree =
    R"({"fields":[{"name":"g","type":"group","fields":[{"name":"a","type":"text"},)"
    R"({"name":"h","fields":[{"name":"c","type":"checkbox"}]}]},)"
    R"({"name":"title","type":"heading","text":"T"},{"name":"Total","type":"number"}],)"
    R"("answers":{"a":"x","c":true,"g":1,"Total":3,"z":"keep"},"css":".x{}"})";

using Op = std::function<Result<Note>(NoteStore&, const std::string& id)>;

// The lambda copies the pointers, not the text, which works because the arguments are string
// literals. The JSON is parsed when the operation runs.
Op patch(const char* name, const char* set) {
  return [=](NoteStore& s, const std::string& id) {
    return s.PatchFormNode(id, name, Json::parse(set));
  };
}
Op addNode(const char* parent, const char* node, int64_t pos) {
  return [=](NoteStore& s, const std::string& id) {
    return s.AddFormNode(id, parent, Json::parse(node), pos);
  };
}
Op del(const char* name) {
  return [=](NoteStore& s, const std::string& id) { return s.DeleteFormNode(id, name); };
}
// The value is JSON text: "null" clears the answer, and a string answer would need its own quotes
// inside.
Op setField(const char* name, const char* value) {
  return [=](NoteStore& s, const std::string& id) {
    return s.SetFormField(id, "person", name, Json::parse(value));
  };
}

TEST_F(FormNoteTest, OperationsChangeOneNodeOrAnswerAndRefuseWithExactTexts) {
  // The 17 keys in the order formNodeKeys sorts them, joined as the refusal prints them; a key
  // added there must be added here too.
  const std::string kAllowed =
      "collapsed, collapsible, columns, desc, gap, label, layout, level, minWidth, options, "
      "placeholder, required, size, style, text, type, variant";
  // Accepted rows compare the content byte for byte, so want is written with sorted keys and
  // escaped markup. For example, deleting g from kTree also removes the answers a, c and g, while
  // Total, the stray z and css remain.
  struct Case {
    const char* what;
    const char* content;
    Op op;
    // The stored content afterwards, or the refusal ("{id}" stands for the id).
    const char* want;
    bool refused;
  } cases[] = {
      {"add at the top of a form without fields", R"({"answers":{},"css":"b"})",
       addNode("", R"({"type":"text","name":"n"})", 0),
       R"({"answers":{},"css":"b","fields":[{"name":"n","type":"text"}]})", false},
      {"set on a form without fields", R"({"answers":{}})", setField("a", "1"),
       "unknown field 'a' — this form has: ", true},
      {"patch of name only", kTree, patch("a", R"({"name":"b"})"), nullptr,
       true},  // checked below against kAllowed
      {"patch of fields only", kTree, patch("g", R"({"fields":[]})"), nullptr, true},
      {"patch sets and removes", R"({"fields":[{"name":"a","label":"old","desc":"d"}]})",
       patch("a", R"({"label":"L","desc":null,"name":"zz","bogus":1})"),
       R"({"fields":[{"label":"L","name":"a"}]})", false},
      {"patch of an unknown node", kTree, patch("zz", R"({"label":"L"})"),
       "no node named 'zz' — declared names: g, a, h, c, title, Total", true},
      {"insert at 0", R"({"fields":[{"name":"a"},{"name":"b"}]})",
       addNode("", R"({"name":"n"})", 0), R"({"fields":[{"name":"n"},{"name":"a"},{"name":"b"}]})",
       false},
      {"insert at 1", R"({"fields":[{"name":"a"},{"name":"b"}]})",
       addNode("", R"({"name":"n"})", 1), R"({"fields":[{"name":"a"},{"name":"n"},{"name":"b"}]})",
       false},
      {"insert at n", R"({"fields":[{"name":"a"},{"name":"b"}]})",
       addNode("", R"({"name":"n"})", 2), R"({"fields":[{"name":"a"},{"name":"b"},{"name":"n"}]})",
       false},
      {"insert above n", R"({"fields":[{"name":"a"},{"name":"b"}]})",
       addNode("", R"({"name":"n"})", 9), R"({"fields":[{"name":"a"},{"name":"b"},{"name":"n"}]})",
       false},
      {"insert negative", R"({"fields":[{"name":"a"},{"name":"b"}]})",
       addNode("", R"({"name":"n"})", -1), R"({"fields":[{"name":"a"},{"name":"b"},{"name":"n"}]})",
       false},
      {"insert into a nested group", kTree, addNode("h", R"({"name":"d","type":"date"})", 0),
       R"({"answers":{"Total":3,"a":"x","c":true,"g":1,"z":"keep"},"css":".x{}","fields":[)"
       R"({"fields":[{"name":"a","type":"text"},{"fields":[{"name":"d","type":"date"},)"
       R"({"name":"c","type":"checkbox"}],"name":"h"}],"name":"g","type":"group"},)"
       R"({"name":"title","text":"T","type":"heading"},{"name":"Total","type":"number"}]})",
       false},
      {"insert into a field", kTree, addNode("a", R"({"name":"d"})", 0),
       "'a' is not a group — only groups can contain nodes", true},
      {"insert into a missing parent", kTree, addNode("q", R"({"name":"d"})", 0),
       "no node named 'q' to insert into", true},
      {"insert a name used deep down", kTree, addNode("", R"({"name":"c"})", 0),
       "a node named 'c' already exists — names must be unique across the whole form", true},
      {"insert a non-object", kTree, addNode("", R"("x")", 0), "node object is required", true},
      {"insert an unnamed node twice over", R"({"fields":[{"type":"divider"}]})",
       addNode("", R"({"type":"divider"})", 0),
       R"({"fields":[{"type":"divider"},{"type":"divider"}]})", false},
      {"delete a group with the answers below and its own", kTree, del("g"),
       R"({"answers":{"Total":3,"z":"keep"},"css":".x{}","fields":[)"
       R"({"name":"title","text":"T","type":"heading"},{"name":"Total","type":"number"}]})",
       false},
      {"delete a missing node", kTree, del("x"), "no node named 'x'", true},
      {"set a field deep in a group", kTree, setField("c", "false"),
       R"({"answers":{"Total":3,"a":"x","c":false,"g":1,"z":"keep"},"css":".x{}","fields":[)"
       R"({"fields":[{"name":"a","type":"text"},{"fields":[{"name":"c","type":"checkbox"}],)"
       R"("name":"h"}],"name":"g","type":"group"},{"name":"title","text":"T","type":"heading"},)"
       R"({"name":"Total","type":"number"}]})",
       false},
      {"null clears an answer", R"({"fields":[{"name":"a"}],"answers":{"a":1,"b":2}})",
       setField("a", "null"), R"({"answers":{"b":2},"fields":[{"name":"a"}]})", false},
      {"a named heading takes an answer", R"({"fields":[{"name":"t","type":"heading"}]})",
       setField("t", R"({"any":[1,"<b>"]})"),
       R"({"answers":{"t":{"any":[1,"\u003cb\u003e"]}},"fields":[{"name":"t","type":"heading"}]})",
       false},
      {"a group's name is not a field", kTree, setField("g", "1"),
       "unknown field 'g' — this form has: a, c, title, Total", true},
      {"names are case-sensitive", kTree, setField("total", "1"),
       "unknown field 'total' — this form has: a, c, title, Total", true},
      {"content that is not a form", "[1]", patch("a", R"({"label":"L"})"),
       "note {id} content is not valid form JSON", true},
      {"empty content", "", setField("a", "1"), "note {id} content is not valid form JSON", true},
      {"keys sorted, html escaped, numbers as doubles",
       R"({"z":{"y":1.50,"b":[{"k":"<&>","a":12345678901234567890}]},"fields":[{"type":"text","name":"a"}]})",
       setField("a", "2.0"),
       R"({"answers":{"a":2},"fields":[{"name":"a","type":"text"}],)"
       R"("z":{"b":[{"a":12345678901234567000,"k":"\u003c\u0026\u003e"}],"y":1.5}})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Note n = add(c.content);
    size_t eventsBefore = events(n.ID).size();
    NoteStore s = store();
    auto r = c.op(s, n.ID);
    Note stored = get(n.ID);
    if (c.refused) {
      // A failed ASSERT leaves the whole test function, so the rows after it are not run.
      ASSERT_FALSE(r.isOk());
      // A null want stands for the nothing-to-set refusal, whose text is built from kAllowed.
      std::string want = c.want ? c.want : "nothing to set — allowed keys: " + kAllowed;
      // The id is known only once the note is added, so it is filled in here; 4 is the length of
      // "{id}".
      if (auto p = want.find("{id}"); p != std::string::npos) want.replace(p, 4, n.ID);
      EXPECT_EQ(r.message(), want);
      // A refusal must leave no trace: the stored note equals the one added, and no event is
      // recorded.
      EXPECT_EQ(stored, n);
      EXPECT_EQ(events(n.ID).size(), eventsBefore);
      continue;
    }
    ASSERT_TRUE(r.isOk()) << r.message();
    EXPECT_EQ(r->Content, c.want);
    EXPECT_EQ(stored, r.value());
    auto evs = events(n.ID);
    // An accepted operation adds exactly one event, and since the newest comes first, front() is
    // that event.
    ASSERT_EQ(evs.size(), eventsBefore + 1);
    EXPECT_EQ(evs.front().Action, "updated");
  }
}

TEST_F(FormNoteTest, FormatsMissingNotesAndTheHistoryOfAnswers) {
  Note md = add("text", "md");
  EXPECT_EQ(store().PatchFormNode(md.ID, "a", Json{{"label", "x"}}).message(),
            "note " + md.ID + " has format 'md', not 'form'");
  EXPECT_EQ(store().SetFormField(md.ID, "p", "a", 1).message(),
            "note " + md.ID + " has format 'md', not 'form' — use op=update for free-form content");
  // No note has the id n_0, so the change is not run and all four operations end in the not-found
  // text of refusableChange.
  for (auto r : {store().PatchFormNode("n_0", "a", Json{{"label", "x"}}),
                 store().AddFormNode("n_0", "", Json{{"name", "x"}}, 0),
                 store().DeleteFormNode("n_0", "a"), store().SetFormField("n_0", "p", "a", 1)}) {
    EXPECT_TRUE(r.isNotFound());
    EXPECT_EQ(r.message(), "note not found: n_0");
  }

  // Setting an answer is a tracked content change by the actor; structural
  // operations are not tracked and name the note's writer.
  Note f = add(R"({"fields":[{"name":"a"}]})");
  // The order matters: the answer is set before the label, so the content in the history entry
  // checked below has no label yet.
  ASSERT_TRUE(store().SetFormField(f.ID, "person", "a", "yes").isOk());
  ASSERT_TRUE(store().PatchFormNode(f.ID, "a", Json{{"label", "A"}}).isOk());
  auto hist = NoteHistoryStore::of(sdb_).ListForNote(f.ID);
  // Two changes but one entry, since only the answer went through mutateTracked.
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].Field, "content");
  EXPECT_EQ(hist[0].Actor, "person");
  EXPECT_EQ(hist[0].New, R"({"answers":{"a":"yes"},"fields":[{"name":"a"}]})");
  auto evs = events(f.ID);
  ASSERT_EQ(evs.size(), 3u);  // newest first
  // Index 0 is the patch, 1 the answer and 2 the add. The patch passes an empty actor, so its
  // event names the writer given in add.
  EXPECT_EQ(evs[0].Agent, "agent-src");
  EXPECT_EQ(evs[1].Agent, "person");
}

TEST_F(FormNoteTest, DeepDocumentsAreWalkedWithoutRecursion) {
  // 1500 nested groups (3000 levels of JSON): the walks and the writer use
  // explicit stacks.
  std::string content;
  const int depth = 1500;
  // Each pass opens a group and its list, and the second loop closes them. With a depth of 1 the
  // text would be {"name":"g0","fields":[{"name":"leaf"}]}.
  for (int i = 0; i < depth; ++i)
    content += R"({"name":"g)" + std::to_string(i) + R"(","fields":[)";
  content += R"({"name":"leaf"})";
  for (int i = 0; i < depth; ++i)
    content += "]}";
  content = R"({"answers":{"leaf":7},"fields":[)" + content + "]}";
  Note n = add(content);
  auto r = store().PatchFormNode(n.ID, "leaf", Json{{"label", "deep"}});
  ASSERT_TRUE(r.isOk()) << r.message();
  // Removes g1000 to g1499 and the leaf, 501 nodes in all, and leaves g0 to g999.
  auto d = store().DeleteFormNode(n.ID, "g1000");
  ASSERT_TRUE(d.isOk()) << d.message();
  auto doc = formSpec(d.value());
  ASSERT_TRUE(doc.isOk());
  EXPECT_EQ(collectNodeNames((*doc)["fields"]).size(), 1000u);
  // g999 keeps an empty "fields" list and so still counts as a group, which leaves no leaf to
  // name.
  EXPECT_TRUE(collectFieldNames((*doc)["fields"]).empty());
  EXPECT_EQ((*doc)["answers"], Json::object());  // the leaf's answer went with it
}

TEST_F(FormNoteTest, ConcurrentWritersOnOneFormAllLand) {
  const int kThreads = 8;
  const int kRounds = 5;
  // Groups g0 to g7 hold one field each, f0 to f7, one pair per thread. No two threads touch the
  // same node or answer, yet all of them rewrite the same note content.
  Json doc = {{"fields", Json::array()}, {"answers", Json::object()}};
  for (int t = 0; t < kThreads; ++t) {
    doc["fields"].push_back(
        {{"name", "g" + std::to_string(t)},
         {"fields", Json::array({{{"name", "f" + std::to_string(t)}, {"type", "text"}}})}});
  }
  Note n = add(encodeJSON(doc));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string ts = std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        // Each call makes its own store value, as the callers do.
        const std::string r = std::to_string(i);
        if (!store().SetFormField(n.ID, "w" + ts, "f" + ts, "v" + r).isOk()) ++failures;
        if (!store().PatchFormNode(n.ID, "f" + ts, Json{{"label", "L" + r}}).isOk()) ++failures;
        // Names such as x3_2 are unique per thread and round, because a repeated name would be
        // refused; -1 appends to the group.
        if (!store().AddFormNode(n.ID, "g" + ts, Json{{"name", "x" + ts + "_" + r}}, -1).isOk())
          ++failures;
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(failures.load(), 0);
  auto got = formSpec(get(n.ID));
  ASSERT_TRUE(got.isOk());
  // Each thread runs its rounds in order, so v4 and L4 must be the final values; an older one
  // would mean that another writer undid an update.
  const std::string last = std::to_string(kRounds - 1);
  for (int t = 0; t < kThreads; ++t) {
    const std::string ts = std::to_string(t);
    EXPECT_EQ((*got)["answers"]["f" + ts], "v" + last);
    auto loc = findFormNode(*got, "f" + ts);
    ASSERT_TRUE(loc);
    EXPECT_EQ((*loc->node)["label"], "L" + last);
    auto g = findFormNode(*got, "g" + ts);
    ASSERT_TRUE(g);
    // The field present from the start plus five added nodes makes 6.
    EXPECT_EQ((*g->node)["fields"].size(), static_cast<size_t>(1 + kRounds));
  }
  // 8 threads with 5 rounds give 40 entries, one per SetFormField call; patches and inserts add
  // none.
  EXPECT_EQ(NoteHistoryStore::of(sdb_).ListForNote(n.ID).size(),
            static_cast<size_t>(kThreads * kRounds));
}

}  // namespace
}  // namespace zv::memory
