/*
 * Checks the retire stages to the second by moving a fake clock by hand over a fixture project
 * that is really indexed. RetireTest gives each test its own services object, project and timers.
 * Its pass() advances the time and calls retireCodemaps directly, while the scheduler and loop
 * tests capture the booked timers and fire them, which also covers the lookup by root. The last
 * tests plant marks or retractions themselves and check the review text and the memory_set
 * answers.
 */
#include "knowledge/retire.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "index/indexer.h"
#include "knowledge/codemap.h"
#include "knowledge/level1.h"
#include "knowledge/testing/codefixture.h"
#include "knowledge/testing/retire.h"
#include "memory/notestore.h"
#include "memory/supersede.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/timeline.h"

namespace zv::knowledge {
namespace {

using namespace std::chrono_literals;
constexpr std::chrono::hours kDay{24};

// Timers that fire only when the test says so.
struct FakeTimers {
  struct Pending {
    std::chrono::milliseconds delay;
    std::function<void()> fn;
  };
  // Stopping does nothing, and neither does destruction: startAfter drops its handle at once, and
  // the booked function must stay in pending.
  struct Handle : projects::TimerHandle {
    void stop() override {}
  };
  std::vector<Pending> pending;
  // Moves only when a test changes it; fire() does not add the delay of the timer it runs.
  SysTime now = fromUnixSeconds(1'780'000'000);  // 2026-05-28

  // The installed functions point to this object, so they must be taken out again before it is
  // destroyed; TearDown does that.
  void install() {
    RetireTimers t;
    t.now = [this] { return now; };
    t.after = [this](std::chrono::milliseconds d, std::function<void()> fn) {
      pending.push_back({d, std::move(fn)});
      return std::make_unique<Handle>();
    };
    setRetireTimers(std::move(t));
  }
  // Runs the oldest pending timer.
  void fire() {
    ASSERT_FALSE(pending.empty());
    // Taken out of the list before it runs, because a loop tick books its successor: that
    // push_back may reallocate the vector, which would destroy the function while it is running.
    Pending p = std::move(pending.front());
    pending.erase(pending.begin());
    p.fn();
  }
};

class RetireTest : public ::testing::Test {
 protected:
  // Opens the sessions database through the registry, so a pass that looks it up by root finds it
  // open.
  void SetUp() override {
    timers_.install();
    auto h = projects::sdbRegistryGet(fx_.root());
    ASSERT_TRUE(h.isOk()) << h.message();
    sdb_ = h.value();
  }
  void TearDown() override { setRetireTimers({}); }

  void settings(const std::string& json) { fx_.write(".zorvane/settings.json", json); }
  // Built anew from sdb_ on each call, so a test that replaces sdb_ reads the new database from
  // then on.
  CodeMapStore cms() { return *CodeMapStore::of(sdb_); }
  CodeMapEntry putMap(const std::string& id, const std::string& label,
                      std::vector<std::string> symbols) {
    CodeMapEntry m;
    m.ID = id;
    m.Label = label;
    m.Key = labelToKey(label);
    // Passes skip a map with another status, so without this no test would see it age.
    m.Status = "done";
    m.Symbols = std::move(symbols);
    m.CreatedAt = localOffsetTime(timers_.now);
    m.UpdatedAt = m.CreatedAt;
    EXPECT_TRUE(cms().PutAs("ann", m).isOk());
    return m;
  }
  // Takes the file behind Store.Get out of both the folder and the index, which makes maps and
  // notes naming it unresolvable.
  void deleteGoStore() {
    std::filesystem::remove(fx_.root() + "/store/store.go");
    fx_.reindex();
  }
  // The steps add up: pass(2 days - 1 s) followed by pass(1 s) puts the second pass exactly 2 days
  // after the one before them. Timers and registry play no part here.
  void pass(std::chrono::nanoseconds after) {
    timers_.now += after;
    retireCodemaps(fx_.store(), sdb_, fx_.root(), timers_.now);
  }
  // The actions of the object's timeline events, oldest first.
  std::vector<std::string> actions(const std::string& id) {
    projects::EventFilter f;
    f.ObjectID = id;
    std::vector<std::string> out;
    for (const auto& e : projects::listEvents(sdb_, f))
      out.insert(out.begin(), e.Action);
    return out;
  }
  std::string day(SysTime t) { return formatInOffset(localOffsetTime(t), "%Y-%m-%d"); }

  // The test's own run: the tables it keeps start empty.
  projects::Services run_;
  // Members are built in order and destroyed in reverse, so the services object is in place before
  // the fixture opens anything and is still there when the fixture goes away.
  projects::Services::Install installed_{run_};
  testing::CodeFixture fx_;
  FakeTimers timers_;
  projects::SessionsDBPtr sdb_;
};

TEST_F(RetireTest, MapGoesUnderReviewAfterUDaysAndIsArchivedAfterRDays) {
  settings(R"({"memory_unresolved_days":2,"codemap_retract_days":3})");
  putMap("cm_1", "store get", {"Store.Get"});
  deleteGoStore();
  const SysTime start = timers_.now;

  // The first finding only starts the count; with U = 2 the map is not under review yet.
  pass(0s);
  EXPECT_FALSE(l1Get(sdb_, "cm_1").MissingSince.isZero());
  EXPECT_TRUE(cms().Get("cm_1")->ReviewSince.isZero());
  pass(2 * kDay - 1s);
  EXPECT_TRUE(cms().Get("cm_1")->ReviewSince.isZero()) << "just under U days";
  // Exactly 2 days after the first finding: the limit is inclusive, so this pass sets the review
  // time.
  pass(1s);
  const SysTime reviewAt = timers_.now;
  EXPECT_EQ(cms().Get("cm_1")->ReviewSince.time, reviewAt);
  EXPECT_EQ(codemapReviewTag(*cms().Get("cm_1")),
            "[DA RIVEDERE since " + day(reviewAt) + ": no symbol found] ");
  const std::string text = codemapsReviewText(sdb_, timers_.now);
  EXPECT_EQ(text,
            "## DA RIVEDERE \u2014 1 code map(s) pointing at nothing\n- [cm_1] $stor.get store get "
            "\u2014 no symbol found since " +
                day(reviewAt) + "; retires by itself on " + day(reviewAt + 3 * kDay) +
                " (still valid? memory_set{op:\"update\", id, symbols?, keywords?} or "
                "memory_set{op:\"retract\", id, payload:{reason}})");

  // The R days count from the review time, not from the first finding, so one second short of 3
  // days must leave the map in place.
  pass(3 * kDay - 1s);
  EXPECT_FALSE(cms().Get("cm_1")->Retracted);
  pass(1s);
  auto gone = cms().Get("cm_1");
  ASSERT_TRUE(gone->Retracted);
  EXPECT_EQ(gone->Retracted->By, "zorvane");
  EXPECT_EQ(gone->Retracted->Reason, "auto: no symbol found since " + day(reviewAt));
  // Creation gives one event. Review and retirement give two each: "updated" for the write of the
  // map, then the event that names the stage.
  EXPECT_EQ(actions("cm_1"),
            (std::vector<std::string>{"created", "updated", "review", "updated", "archived"}));
  // The map has left the review block and is shown only as retired, with the day of retirement in
  // brackets.
  EXPECT_EQ(codemapsReviewText(sdb_, timers_.now),
            "## CODE MAPS RETIRED \u2014 1 (history: GET /codemap?history=1)\n- [cm_1] $stor.get "
            "store get \u2014 auto: no symbol found since " +
                day(reviewAt) + " (" + day(timers_.now) +
                "); restore: memory_set{op:\"update\", id:\"cm_1\"}");
  (void)start;
}

TEST_F(RetireTest, ZeroDaysReviewAtOnceAndNeverRetract) {
  settings(R"({"memory_unresolved_days":0,"codemap_retract_days":0})");
  putMap("cm_1", "store get", {"Store.Get"});
  memory::Note fact;
  fact.ID = "n_1";
  fact.Title = "Get is cheap";
  fact.Content = "reads a map";
  // A decision is not a fact, so this note is checked only because its tag makes it a trap, in
  // spite of the spaces and the capital letter.
  fact.Kind = "decision";
  fact.Tags = {" Trappola "};
  fact.Symbols = {"Store.Get", "Store.Put"};
  fact.CreatedAt = localOffsetTime(timers_.now);
  ASSERT_TRUE(memory::NoteStore::of(sdb_).putRaw(fact).isOk());
  deleteGoStore();

  // With U = 0 the first finding is already enough for review, for the map and the note alike.
  pass(0s);
  EXPECT_EQ(cms().Get("cm_1")->ReviewSince.time, timers_.now);
  EXPECT_EQ(l1Get(sdb_, "n_1").ReviewSince.time, timers_.now);
  const SysTime at = timers_.now;
  // Far beyond any usual limit: with R = 0 neither record may be retracted, however long the
  // review lasts.
  pass(400 * kDay);
  EXPECT_FALSE(cms().Get("cm_1")->Retracted);
  EXPECT_TRUE(memory::loadSupersedeIndex(sdb_).hiderOf("n_1").empty());
  // With R = 0 the lines carry no "retires by itself on" or "archived on" date. The note block
  // comes before the map block.
  const std::string text = codemapsReviewText(sdb_, timers_.now);
  EXPECT_EQ(
      text,
      "## DA RIVEDERE \u2014 1 trap(s)/fact(s) whose code is not found\n"
      "- [n_1] reads a map Get is cheap \u2014 no symbol found (Store.Get, Store.Put) since " +
          day(at) +
          " (still valid? memory_set{op:\"update\", id} confirms; supersedes / "
          "op:\"retract\" corrects)\n"
          "## DA RIVEDERE \u2014 1 code map(s) pointing at nothing\n"
          "- [cm_1] $stor.get store get \u2014 no symbol found since " +
          day(at) +
          " (still valid? memory_set{op:\"update\", id, symbols?, keywords?} or "
          "memory_set{op:\"retract\", id, payload:{reason}})");
  // The second pass finds the note still missing but does not announce its review again.
  EXPECT_EQ(actions("n_1"), std::vector<std::string>{"review"});
}

TEST_F(RetireTest, FoundSymbolsClearMarksAndNoPlacesCountAsResolving) {
  settings(R"({"memory_unresolved_days":0})");
  putMap("cm_1", "parser", {"JsonParser.parse"});
  // Marks are planted in both places, the level-1 state here and the entry below, since one pass
  // has to clear the two of them.
  l1Update(sdb_, "cm_1",
           [&](L1State& s) { s.MissingSince = localOffsetTime(timers_.now - 9 * kDay); });
  CodeMapEntry m = *cms().Get("cm_1");
  m.ReviewSince = localOffsetTime(timers_.now - kDay);
  ASSERT_TRUE(cms().PutAs("ann", m).isOk());
  pass(0s);
  EXPECT_TRUE(cms().Get("cm_1")->ReviewSince.isZero());
  EXPECT_TRUE(l1Get(sdb_, "cm_1").MissingSince.isZero());

  // Without a store the symbols give no place at all: not "all missing".
  index::ProofSource none;
  none.root = fx_.root();
  EXPECT_FALSE(codemapAllMissing(none, *cms().Get("cm_1")));
  index::ProofSource src;
  src.root = fx_.root();
  src.st = fx_.store();
  CodeMapEntry ghost = *cms().Get("cm_1");
  // The counterpart: with a store the unknown name does give a place to check, and it is not
  // found.
  ghost.Symbols = {"NoSuchThing"};
  EXPECT_TRUE(codemapAllMissing(src, ghost));
}

TEST_F(RetireTest, ScheduledPassesCoalesceAndKeepSixtySecondsApart) {
  for (int i = 0; i < 20; ++i)
    scheduleCodemapRetire(fx_.store());
  ASSERT_EQ(timers_.pending.size(), 1u);
  EXPECT_EQ(timers_.pending[0].delay, 10s);
  // The clock has to be moved by hand before firing, as the start time stored by the pass is what
  // the next delay is measured from.
  timers_.now += 10s;
  timers_.fire();
  timers_.now += 20s;
  scheduleCodemapRetire(fx_.store());
  ASSERT_EQ(timers_.pending.size(), 1u);
  // The last pass started 20 s ago, so 60 - 20 = 40 s remain, which is more than the usual 10 s.
  EXPECT_EQ(timers_.pending[0].delay, 40s);
  timers_.now += 40s;
  timers_.fire();
  // One second past the spacing, so the usual delay applies again.
  timers_.now += 61s;
  scheduleCodemapRetire(fx_.store());
  EXPECT_EQ(timers_.pending.at(0).delay, 10s);
  scheduleCodemapRetire(nullptr);
  EXPECT_EQ(timers_.pending.size(), 1u);
}

TEST_F(RetireTest, LoopStartsOncePerRootAndRunsEverySixHours) {
  settings(R"({"memory_unresolved_days":0})");
  putMap("cm_1", "store get", {"Store.Get"});
  deleteGoStore();
  startCodemapRetireLoop(fx_.root(), fx_.store());
  // The second call repeats the root and the third has none, so only the first books a timer.
  startCodemapRetireLoop(fx_.root(), fx_.store());
  startCodemapRetireLoop("", fx_.store());
  ASSERT_EQ(timers_.pending.size(), 1u);
  EXPECT_EQ(timers_.pending[0].delay, 30s);
  // This pass finds the store and database through the registry; U = 0 makes its effect visible
  // after one tick.
  timers_.fire();
  EXPECT_FALSE(cms().Get("cm_1")->ReviewSince.isZero());
  // The fired timer is gone and the tick has booked exactly one successor.
  ASSERT_EQ(timers_.pending.size(), 1u);
  EXPECT_EQ(timers_.pending[0].delay, std::chrono::milliseconds(6h));
}

// A project removed and added again keeps its started loop; its passes read
// the new index, not the store the loop started with.
TEST_F(RetireTest, LoopPassesReadTheCurrentIndexAfterTheProjectIsAddedAgain) {
  settings(R"({"memory_unresolved_days":0})");
  putMap("cm_1", "fresh thing", {"freshThing"});
  startCodemapRetireLoop(fx_.root(), fx_.store());
  // Closes both the symbol store and the sessions database, so the store handed to the loop above
  // is no longer the current one.
  ASSERT_EQ(projects::closeRegisteredStores(fx_.root()), 2);
  // freshThing exists only in the index built after the reopening. A pass on the old store would
  // find it missing and, with U = 0, put the map under review at once; the last checks rest on
  // that.
  fx_.write("web/fresh.js", "function freshThing() {\n  return 1;\n}\n");
  auto st = projects::registryGet(fx_.root());
  ASSERT_TRUE(st.isOk()) << st.message();
  ASSERT_TRUE(index::enrichAndSave(fx_.root(), *st).isOk());
  auto h = projects::sdbRegistryGet(fx_.root());
  ASSERT_TRUE(h.isOk());
  // cms() and l1Get read through sdb_, so it must point to the reopened database.
  sdb_ = h.value();
  startCodemapRetireLoop(fx_.root(), *st);
  ASSERT_EQ(timers_.pending.size(), 1u) << "the root's loop was already started";
  timers_.fire();
  auto m = cms().Get("cm_1");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->ReviewSince.isZero());
  EXPECT_TRUE(l1Get(sdb_, "cm_1").MissingSince.isZero());
}

TEST_F(RetireTest, RetiredBlockShowsOnlyTheDaemonsRecentRetractions) {
  putMap("cm_1", "mine", {"A"});
  putMap("cm_2", "theirs", {"B"});
  putMap("cm_3", "old", {"C"});
  // Of the three only cm_1 qualifies: cm_2 has the same reason text but another agent, and cm_3
  // was retired 15 days ago, one more than the 14 shown.
  ASSERT_TRUE(codemapRetractMark(sdb_, fx_.root(), "cm_1", timers_.now - 2 * kDay, "zorvane",
                                 "auto: gone", "m_1"));
  ASSERT_TRUE(
      codemapRetractMark(sdb_, fx_.root(), "cm_2", timers_.now - kDay, "ann", "auto: gone", "m_2"));
  ASSERT_TRUE(codemapRetractMark(sdb_, fx_.root(), "cm_3", timers_.now - 15 * kDay, "zorvane",
                                 "auto: gone", "m_3"));
  const std::string text = codemapsReviewText(sdb_, timers_.now);
  // rfind from position 0 checks that the text begins with this block, so no review block stands
  // before it.
  EXPECT_EQ(text.rfind("## CODE MAPS RETIRED \u2014 1 (", 0), 0u) << text;
  EXPECT_NE(text.find("[cm_1]"), std::string::npos);
  EXPECT_EQ(text.find("[cm_2]"), std::string::npos);
  EXPECT_EQ(text.find("[cm_3]"), std::string::npos);
  EXPECT_EQ(codemapsReviewText(nullptr, timers_.now), "");
}

TEST_F(RetireTest, MemorySetUpdateConfirmsOrRestoresAndRefusesWrongTypes) {
  putMap("cm_1", "store get", {"Store.Get", "Helper"});
  CodeMapEntry m = *cms().Get("cm_1");
  m.ReviewSince = localOffsetTime(timers_.now);
  ASSERT_TRUE(cms().PutAs("ann", m).isOk());

  struct Refusal {
    const char* key;
    const char* value;
    const char* error;
  };
  // Each value is valid JSON of a wrong shape: a bare string, a list holding a number, and an
  // object.
  for (const Refusal& r :
       {Refusal{"symbols", R"("Store.Get")", "symbols must be an array of names"},
        Refusal{"files", R"([1])", "files must be an array of paths"},
        Refusal{"keywords", R"({"a":1})", "keywords must be an array of words"}}) {
    CodemapConfirm c = codemapConfirmFromMemorySet(fx_.store(), sdb_, fx_.root(), "bob", "cm_1",
                                                   {{r.key, r.value}});
    EXPECT_TRUE(c.handled);
    EXPECT_EQ(c.status.message(), r.error);
    // The whole entry is compared, review time included, so a refusal may not even count as a
    // confirmation.
    EXPECT_EQ(*cms().Get("cm_1"), m) << "nothing changes";
  }

  // The new list replaces the two stored symbols, hence "1 symbols" in the answer, and the summary
  // loses its outer spaces.
  CodemapConfirm c = codemapConfirmFromMemorySet(
      fx_.store(), sdb_, fx_.root(), "bob", "cm_1",
      {{"symbols", R"(["Store.Get"])"}, {"summary", R"(" reads one ")"}});
  ASSERT_TRUE(c.status.isOk()) << c.status.message();
  EXPECT_EQ(c.text, "codemap confirmed $stor.get: store get (1 symbols)");
  EXPECT_TRUE(cms().Get("cm_1")->ReviewSince.isZero());
  EXPECT_EQ(cms().Get("cm_1")->Summary, "reads one");

  ASSERT_TRUE(codemapRetractMark(sdb_, fx_.root(), "cm_1", timers_.now, "ann", "gone", "m_1"));
  // An empty payload is enough to bring a retracted map back, and it keeps the symbol stored
  // before.
  c = codemapConfirmFromMemorySet(fx_.store(), sdb_, fx_.root(), "bob", "cm_1", {});
  EXPECT_EQ(c.text, "codemap restored $stor.get: store get (1 symbols)");
  // List() leaves out retracted maps, so finding one entry shows that the map is current again.
  EXPECT_EQ(cms().List().size(), 1u);

  // The first id fails on its prefix, the second has the right prefix but no map; both are left
  // for the caller to answer.
  for (const char* id : {"n_1", "cm_none"}) {
    c = codemapConfirmFromMemorySet(fx_.store(), sdb_, fx_.root(), "bob", id, {});
    EXPECT_FALSE(c.handled) << id;
    EXPECT_TRUE(c.text.empty());
  }
}

}  // namespace
}  // namespace zv::knowledge
