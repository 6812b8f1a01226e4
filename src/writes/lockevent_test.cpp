#include "writes/lockevent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/testing/state_env.h"
#include "projects/datadir.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "writes/refusal.h"

namespace zv::writes {
namespace {

using namespace std::chrono_literals;

const std::string kTeamRefusal =
    R"({"code":"team_lock_unavailable","error":"realtime_unreachable","message":"Team sync is )"
    R"(offline: the write lock cannot be taken. Retry when the connection is back; read-only )"
    R"(tools keep working.","retry_after_seconds":2})";

class LockEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    root = env.tmp().sub("proj");
    ::mkdir(root.c_str(), 0755);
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
    std::reverse(evs.begin(), evs.end());
    return evs;
  }
  Json detail(const projects::Event& ev) {
    auto v = parseJSON(ev.DiffJSON);
    EXPECT_TRUE(v.isOk()) << ev.DiffJSON;
    return v.isOk() ? v.value() : Json();
  }

  // The registries and data-folder state of each test are its own.
  projects::Services services_;
  projects::Services::Install installed_{services_};
  zv::testing::StateEnv env;
  std::string root;
  projects::SessionsDBPtr sdb;
  SysTime now = fromUnixSeconds(1'700'000'000);
  LockRefusalMemory memory{[this] { return now; }};
};

TEST_F(LockEvents, SameRefusalOncePerTenSeconds) {
  const SysTime until = now + 90s + 250ms;
  emitLockRefused(memory, root, "src/a.go", "B", "A", until, "refused: A is editing src/a.go");
  now += 9s;
  emitLockRefused(memory, root, "src\\a.go", "B", "A", until, "refused: again");
  emitLockRefused(memory, root, "src/a.go", "C", "A", until, "");  // another agent
  now += 1s;
  emitLockRefused(memory, root, "src/a.go", "B", "A", until, "");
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
  EXPECT_EQ(d.find("code"), d.end());
  EXPECT_EQ(evs[1].Agent, "C");
  EXPECT_EQ(evs[2].Agent, "B");
  EXPECT_EQ(memory.size(), 2u);
  now += 10s;
  emitLockRefused(memory, root, "other.go", "D", "", SysTime{}, "");
  EXPECT_EQ(memory.size(), 1u);  // entries 10 s old were dropped
  EXPECT_EQ(events().back().Summary, "D was refused on other.go");
}

TEST_F(LockEvents, TeamLockRefusalAndBracketedCodes) {
  emitLockRefused(memory, root, "a.go", "B", "", SysTime{},
                  "code_edit: ⛔ team lock unavailable\n" + kTeamRefusal + "\n");
  emitLockRefused(memory, root, "secrets/key.pem", "B", "", SysTime{},
                  "REFUSED: [protected_path] secrets/key.pem is protected (*.pem). Nothing was "
                  "written.\nhint: ask the owner");
  emitLockRefused(memory, root, "big.bin", "B", "", SysTime{},
                  "code_edit: ⛔ [lfs_locked] big.bin is locked (by someone else)");
  auto evs = events();
  ASSERT_EQ(evs.size(), 3u);

  EXPECT_EQ(evs[0].Summary, "B could not write a.go: team link unavailable");
  Json d = detail(evs[0]);
  EXPECT_EQ(d["refusal"]["retry_after_seconds"], 2);
  EXPECT_EQ(d["refusal"]["code"], "team_lock_unavailable");
  EXPECT_EQ(d["reason"].get<std::string>().rfind("Team sync is offline", 0), 0u);
  EXPECT_EQ(d.find("until"), d.end());
  EXPECT_EQ(d.find("holder"), d.end());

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
  EXPECT_EQ(d.find("pattern"), d.end());  // "by someone else" has a blank
  EXPECT_EQ(d.find("protected"), d.end());
}

TEST(LockRefusalLabel, Cases) {
  EXPECT_EQ(lockRefusalLabel(Json{{"error", "realtime_unreachable"}}), "team link unavailable");
  EXPECT_EQ(lockRefusalLabel(Json{{"code", "team_lock_unavailable"}}), "team link unavailable");
  EXPECT_EQ(lockRefusalLabel(Json{{"code", "x"}, {"message", " first\nsecond"}}), "first");
  EXPECT_EQ(lockRefusalLabel(Json{{"message", ""}}), "refused");
  EXPECT_EQ(lockRefusalLabel(Json::object()), "refused");
}

TEST(RefusalText, TeamLockObjectAtALineStartOnly) {
  struct Case {
    const char* name;
    std::string text;
    bool found;
    std::string before;
  };
  const Case cases[] = {
      {"alone", kTeamRefusal, true, ""},
      {"last line after others", "code_edit: ⛔ no\nsecond line\n" + kTeamRefusal + "\n  ", true,
       "code_edit: ⛔ no\nsecond line\n"},
      {"mid-line", "refused: " + kTeamRefusal, false, ""},
      {"text after it", kTeamRefusal + "\nmore", false, ""},
      {"other code", R"({"code":"other","error":"realtime_unreachable"})", false, ""},
      {"malformed first, good later", "{oops\n" + kTeamRefusal, true, "{oops\n"},
      {"no object", "refused: nothing here", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseTeamLockRefusalIn(c.text);
    ASSERT_EQ(got.has_value(), c.found);
    if (!got) continue;
    EXPECT_EQ(got->before, c.before);
    EXPECT_EQ(got->object["message"].get<std::string>().rfind("Team sync is offline", 0), 0u);
    EXPECT_EQ(encodeJSON(got->object), kTeamRefusal);  // members kept in order
  }
}

TEST(RefusalText, CodesAndPatterns) {
  struct Case {
    const char* text;
    const char* code;
    const char* pattern;
  };
  const Case cases[] = {
      {"REFUSED: [protected_path] .env is protected (.env*)", "protected_path", ".env*"},
      {"⛔ [outside_team_paths] x (src/, docs/)", "outside_team_paths", ""},
      {"[Upper] [lower_ok] (a/b)", "lower_ok", "a/b"},
      {"no code (plain)", "", ""},
      {"nested ((inner.go)) text", "", "inner.go"},
      {"[x] first (one two) then (a.go)", "x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(refusalCode(c.text), c.code);
    EXPECT_EQ(refusalPattern(c.text), c.pattern);
  }
}

}  // namespace
}  // namespace zv::writes
