/*
 * Drives refusals through the memory and the project's timeline, then reads the recorded events
 * back and checks summary and detail. The fixture owns a clock that moves when a test adds to it,
 * so the ten-second rule is checked without waiting. Other cases build an event or a label
 * directly, without the memory, to pin down which code, pattern and text a refusal carries.
 */
#include "writes/lockevent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/testing/state_env.h"
#include "projects/datadir.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "writes/pipeline.h"
#include "writes/refusal.h"

namespace zv::writes {
namespace {

using namespace std::chrono_literals;

// Carries both the "code" and the "error" that select the fixed label, plus a message that must
// still reach the event's reason. Member order matters too, because one test compares this text
// byte for byte.
const std::string kTeamRefusal =
    R"({"code":"team_lock_unavailable","error":"realtime_unreachable","message":"Team sync is )"
    R"(offline: the write lock cannot be taken. Retry when the connection is back; read-only )"
    R"(tools keep working.","retry_after_seconds":2})";

// Gives each test its own project, services and refusal memory. Members are destroyed in reverse
// order, so the installed services outlive the environment and the database handle declared after
// them.
class LockEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    root = env.tmp().sub("proj");
    ::mkdir(root.c_str(), 0755);
    // Opens the sessions database of the same root that the tests pass to emitLockRefused, so
    // events() reads where the events were written.
    auto h = projects::sdbRegistryGet(root);
    ASSERT_TRUE(h.isOk()) << h.message();
    sdb = h.value();
  }
  void TearDown() override { sdb.reset(); }
  // Lock events of the project, oldest first.
  std::vector<projects::Event> events() {
    projects::EventFilter f;
    f.Kind = "lock";
    auto evs = projects::listEvents(sdb, f);
    // The tests index events in the order they were emitted, so the listing is turned round here.
    std::reverse(evs.begin(), evs.end());
    return evs;
  }
  Json detail(const projects::Event& ev) {
    auto v = parseJSON(ev.DiffJSON);
    EXPECT_TRUE(v.isOk()) << ev.DiffJSON;
    // A detail that does not parse is reported and becomes a null value, so the remaining checks
    // can still run.
    return v.isOk() ? v.value() : Json();
  }

  // The registries and data-folder state of each test are its own.
  projects::Services services_;
  projects::Services::Install installed_{services_};
  zv::testing::StateEnv env;
  std::string root;
  projects::SessionsDBPtr sdb;
  SysTime now = fromUnixSeconds(1'700'000'000);
  // The lambda reads the member through this, so "now += 9s" in a test is seen by the next admit
  // call.
  LockRefusalMemory memory{[this] { return now; }};
};

TEST_F(LockEvents, SameRefusalOncePerTenSeconds) {
  // The extra 250 ms gives the expiry a fraction, which the detail must keep as ".25".
  const SysTime until = now + 90s + 250ms;
  emitLockRefused(memory, root, "src/a.go", "B", "A", until,
                  LockRefusal{"refused: A is editing src/a.go"});
  now += 9s;
  // Nine seconds after the first, and spelled with a backslash: the lease key is the same for both
  // spellings, so this one is held back.
  emitLockRefused(memory, root, "src\\a.go", "B", "A", until, LockRefusal{"refused: again"});
  emitLockRefused(memory, root, "src/a.go", "C", "A", until, {});  // another agent
  now += 1s;
  // Exactly 10 s after the first event. An age of 10 s is no longer below the limit, so B is
  // admitted; the repeat at 9 s did not extend the wait.
  emitLockRefused(memory, root, "src/a.go", "B", "A", until, {});
  auto evs = events();
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0].Action, "refused");
  EXPECT_EQ(evs[0].ObjectID, "src/a.go");
  EXPECT_EQ(evs[0].Agent, "B");
  EXPECT_EQ(evs[0].Summary, "B was refused on src/a.go: held by A");
  Json d = detail(evs[0]);
  EXPECT_EQ(d["holder"], "A");
  EXPECT_EQ(d["until"], formatRFC3339Nano(until));
  EXPECT_NE(d["until"].get<std::string>().find(".25"), std::string::npos);
  EXPECT_EQ(d["reason"], "refused: A is editing src/a.go");
  // The refusal had no code, so the detail has no "code" member, although it does have a reason.
  EXPECT_EQ(d.find("code"), d.end());
  EXPECT_EQ(evs[1].Agent, "C");
  EXPECT_EQ(evs[2].Agent, "B");
  // B was restamped at 10 s and C was stamped at 9 s, which leaves two keys.
  EXPECT_EQ(memory.size(), 2u);
  // The clock is now at 20 s: B's stamp is 10 s old and C's 11 s, so admitting D sweeps out both.
  now += 10s;
  emitLockRefused(memory, root, "other.go", "D", "", SysTime{}, {});
  EXPECT_EQ(memory.size(), 1u);  // entries 10 s old were dropped
  // With no holder, no team object and no text, the summary ends after the file name.
  EXPECT_EQ(events().back().Summary, "D was refused on other.go");
}

TEST_F(LockEvents, TeamLockRefusalAndTheGatesCodes) {
  // The fields are the gates' own: a text with other brackets in it names
  // no code and no pattern of its own.
  emitLockRefused(memory, root, "a.go", "B", "", SysTime{},
                  teamGateRefusal(projects::TeamWriteRefusal{Json::parse(kTeamRefusal)}));
  emitLockRefused(memory, root, "secrets/key.pem", "B", "", SysTime{},
                  {"REFUSED: [protected_path] secrets/key.pem is protected (*.pem). Nothing was "
                   "written.\nhint: ask the owner",
                   "protected_path",
                   "*.pem",
                   {}});
  emitLockRefused(
      memory, root, "big.bin", "B", "", SysTime{},
      {"code_edit: ⛔ [lfs_locked] big.bin is locked (by someone else)", "lfs_locked", "", {}});
  auto evs = events();
  ASSERT_EQ(evs.size(), 3u);

  // There is no holder, so the team branch rewrites the summary and uses the label instead of the
  // message.
  EXPECT_EQ(evs[0].Summary, "B could not write a.go: team link unavailable");
  Json d = detail(evs[0]);
  EXPECT_EQ(d["refusal"]["retry_after_seconds"], 2);
  EXPECT_EQ(d["refusal"]["code"], "team_lock_unavailable");
  EXPECT_EQ(d["reason"].get<std::string>().rfind("Team sync is offline", 0), 0u);
  // The zero time and the empty holder must be absent from the detail, not present as blank
  // values.
  EXPECT_EQ(d.find("until"), d.end());
  EXPECT_EQ(d.find("holder"), d.end());

  // The summary takes the first line of the text; the hint on the second line survives in the
  // reason, checked below.
  EXPECT_EQ(evs[1].Summary,
            "B was refused on secrets/key.pem: REFUSED: [protected_path] secrets/key.pem is "
            "protected (*.pem). Nothing was written.");
  d = detail(evs[1]);
  EXPECT_EQ(d["code"], "protected_path");
  EXPECT_EQ(d["file"], "secrets/key.pem");
  EXPECT_EQ(d["agent"], "B");
  EXPECT_EQ(d["pattern"], "*.pem");
  EXPECT_EQ(d["protected"], true);
  EXPECT_EQ(d["reason"].get<std::string>().find("\nhint: ask the owner") != std::string::npos,
            true);

  d = detail(evs[2]);
  EXPECT_EQ(d["code"], "lfs_locked");
  // An empty pattern is left out, and "protected" belongs to the protected_path code alone.
  EXPECT_EQ(d.find("pattern"), d.end());
  EXPECT_EQ(d.find("protected"), d.end());
}

TEST_F(LockEvents, ReadDenyRefusalsTakeTheRulesCodeNotTheTexts) {
  struct Case {
    const char* name;
    std::string rel;
    bool prefixed;  // the event's reason is "[protected_path] " and the text
  };
  // Paths holding bracketed words and dotted round brackets: neither is the
  // refusal's code or pattern.
  const Case cases[] = {
      {"rule without a code", "keys/[draft]/(old.one)/id_rsa", true},
      {"rule with its code", "app/[prod]/signing.properties", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The denial comes from the real rules for the path, so the test covers both a rule whose text
    // already shows its code and one whose text does not.
    WriteDenial d = writeDenial("code_edit", root, c.rel, false);
    ASSERT_FALSE(d.text.empty());
    LockRefusal r = readDenyRefusal(d);
    EXPECT_EQ(r.code, "protected_path");
    EXPECT_EQ(r.pattern, "");
    // The code is put in front when the rule's text lacks it and is not doubled when the text has
    // it.
    EXPECT_EQ(r.text, c.prefixed ? "[protected_path] " + d.text : d.text);
    // Built directly, so neither the clock nor the refusal memory has a say in this check.
    projects::Event ev = lockRefusedEvent(c.rel, "B", "", SysTime{}, r);
    Json dj = detail(ev);
    EXPECT_EQ(dj["code"], "protected_path");
    EXPECT_EQ(dj.find("pattern"), dj.end());
    EXPECT_EQ(dj["protected"], true);
    EXPECT_EQ(dj["reason"], r.text);
  }
  // The brackets in the text look like a pattern and a code, yet the code is the fixed one and the
  // pattern stays empty.
  LockRefusal p = protectedRefusal("REFUSED: x (a.b) [y]");
  EXPECT_EQ(p.text, "[protected_path] REFUSED: x (a.b) [y]");
  EXPECT_EQ(p.code, "protected_path");
  EXPECT_EQ(p.pattern, "");
}

TEST(LockRefusalLabel, Cases) {
  EXPECT_EQ(lockRefusalLabel(Json{{"error", "realtime_unreachable"}}), "team link unavailable");
  EXPECT_EQ(lockRefusalLabel(Json{{"code", "team_lock_unavailable"}}), "team link unavailable");
  // An unknown code falls through to the message, which loses its leading space and its second
  // line.
  EXPECT_EQ(lockRefusalLabel(Json{{"code", "x"}, {"message", " first\nsecond"}}), "first");
  // An empty message counts as none.
  EXPECT_EQ(lockRefusalLabel(Json{{"message", ""}}), "refused");
  EXPECT_EQ(lockRefusalLabel(Json::object()), "refused");
}

TEST(RefusalText, TheTeamGatesRefusalCarriesItsObjectAndItsText) {
  projects::TeamWriteRefusal gate{Json::parse(kTeamRefusal)};
  EXPECT_EQ(gate.text(), kTeamRefusal);  // the members in the order the answer showed them
  LockRefusal r = teamGateRefusal(gate);
  EXPECT_EQ(r.text, kTeamRefusal);
  // The object travels whole beside the text, so the label can be worked out from its fields
  // without parsing the text again.
  EXPECT_EQ(r.team, gate.fields);
  EXPECT_EQ(lockRefusalLabel(r.team), "team link unavailable");
}

}  // namespace
}  // namespace zv::writes
