// Two daemons paired with one stand-in cloud (nats-server with both device
// keys, the node stand-in with its team log), one person signed in on each,
// one team project mapped on both. The admin's machine holds the team key
// and delivers it to the member's machine, which checks it against the
// team's verifier; a note written on the admin's machine is then applied on
// the member's.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "pfteam/testing/twodaemons.h"
#include "team/hierarchy.h"

namespace zv::pfteam {
namespace {

using nlohmann::json;
namespace dt = zv::entry::daemontest;
using testing::Side;
using testing::TwoDaemons;
using namespace std::chrono_literals;

// The team key of version 1 of team "t".
const std::string kTeamKey(32, 'k');

// The stand-in's answers: account 5 is the admin of team "t" (project
// "p-t"), account 6 its member, both with the key's verifier.
json teamListAnswers() {
  const json checks = json::array({{{"v", 1}, {"check", team::keyVerifier(kTeamKey)}}});
  auto record = [&](const std::string& role) {
    return json{{"team_id", "t"},   {"name", "Team"},       {"project_id", "p-t"}, {"role", role},
                {"key_version", 1}, {"share_mode", "push"}, {"key_checks", checks}};
  };
  auto list = [&](const std::string& role) {
    return json{{"ok", true}, {"error", ""}, {"teams", json::array({record(role)})}};
  };
  return {{"hb", {{"ok", true}, {"error", ""}, {"persons", json::array()}}},
          {"team_list:5", list("admin")},
          {"team_list:6", list("member")}};
}

TEST_F(TwoDaemons, KeysTravelAndANoteWrittenOnOneIsAppliedOnTheOther) {
  Side a, b;
  prepare(a, "d-a", 5);
  prepare(b, "d-b", 6);
  holdKey(a, "t", 1, kTeamKey);
  answers(teamListAnswers());
  startCloudFor({&a, &b});
  start(a);
  start(b);

  // The member's machine asks; the admin's delivers, sealed for the member's
  // device; the member's machine takes it (the note below opens with it).
  ASSERT_TRUE(dt::pollUntil([&] { return !requests("zv.42.d-a", "key_deliver").empty(); }, 60s))
      << cloudLog();
  const json asked = requests("zv.42.d-b", "key_request").front();
  EXPECT_EQ(asked["account_id"], 6);
  EXPECT_EQ(asked["key_version"], 1);
  const json delivered = requests("zv.42.d-a", "key_deliver").front();
  EXPECT_EQ(delivered["account_id"], 5);
  EXPECT_EQ(delivered["device_id"], "d-b");
  EXPECT_EQ(json::parse(delivered["envelope"].get<std::string>())["recipients"][0]["user_id"], "6");

  // A note written on the admin's machine is shared and applied on the member's.
  dt::CurlAnswer made =
      dt::curlRequest("POST", a.base() + "/api/project/p1/note?op=create",
                      R"({"title":"Shared across machines"})", {"X-Zorvane-Agent: ann"});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(json::parse(made.body).value("shared", false), true) << made.body;
  ASSERT_TRUE(dt::pollUntil(
      [&] {
        dt::CurlAnswer n = dt::curlRequest("GET", b.base() + "/api/project/p1/notes", "",
                                           {"X-Zorvane-Agent: bob"});
        return n.body.find("Shared across machines") != std::string::npos;
      },
      60s))
      << cloudLog();
  // The pushed events were applied with the cursor held; the catch-up that
  // followed moved it over all of them and acknowledged it.
  ASSERT_TRUE(dt::pollUntil(
      [&] {
        const size_t events = requests("zv.42.d-a", "team_event").size();
        for (const json& ack : requests("zv.42.d-b", "team_ack"))
          if (ack["seq"] == events && ack["account_id"] == 6) return true;
        return false;
      },
      60s))
      << cloudLog();
  const json published = requests("zv.42.d-a", "team_event").front();
  EXPECT_EQ(published["account_id"], 5);
  EXPECT_EQ(published["project_id"], "p-t");
  EXPECT_EQ(published["key_version"], 1);
}

// Both machines hold the team key; the admin signed in on A (account 5),
// the member on B (account 6).
class TeamPair : public TwoDaemons {
 protected:
  Side a, b;
  void SetUp() override {
    TwoDaemons::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    prepare(a, "d-a", 5);
    prepare(b, "d-b", 6);
    holdKey(a, "t", 1, kTeamKey);
    holdKey(b, "t", 1, kTeamKey);
    answers(teamListAnswers());
    startBothLocking(a, b);
  }
  // One MCP tool call on a side: the answer text.
  static std::string tool(const Side& s, const std::string& name, const json& args) {
    dt::McpAnswer r = dt::mcpCall(s.m->port(), {{name, args.dump()}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  }
  static std::string edit(const Side& s, const std::string& file, const std::string& text) {
    return tool(s, "code_edit",
                {{"root", s.root}, {"agent", "otter"}, {"file", file}, {"content", text}});
  }
  static std::string lock(const Side& s, const std::string& op, const std::string& path) {
    return tool(s, "code_lock", {{"root", s.root}, {"agent", "heron"}, {"op", op}, {"path", path}});
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// The refusal of a file another machine's agent holds: the holder named,
// the lapse clause with the lock's expiry in UTC.
const std::regex kHeldByA(
    "\xE2\x9B\x94 5 is editing src/shared\\.go right now \xE2\x80\x94 wait "
    "until they release the lock \xE2\x80\x94 if their machine has gone quiet the lock "
    "lapses by [0-9]{2}:[0-9]{2}:[0-9]{2} UTC \\(cooperative team lock\\)\\.");

TEST_F(TeamPair, ATeamLockHeldOnOneMachineRefusesTheOthersWrites) {
  const std::string held = lock(a, "acquire", "src/shared.go");
  ASSERT_EQ(held.find("\xE2\x9B\x94"), std::string::npos) << held;
  const std::string refused = edit(b, "src/shared.go", "package main\n// from B\n");
  EXPECT_TRUE(std::regex_search(refused, kHeldByA)) << refused;
  EXPECT_FALSE(std::filesystem::exists(b.root + "/src/shared.go"));

  // B's attempt took nothing from the holder: A's own agent still writes.
  const std::string own = tool(a, "code_edit",
                               {{"root", a.root},
                                {"agent", "kite"},
                                {"file", "src/other.go"},
                                {"content", "package main\n"}});
  EXPECT_EQ(own.find("\xE2\x9B\x94"), std::string::npos) << own;
  EXPECT_TRUE(std::filesystem::exists(a.root + "/src/other.go"));
  const std::string again = edit(b, "src/shared.go", "package main\n// from B\n");
  EXPECT_TRUE(std::regex_search(again, kHeldByA)) << again;

  // The claims' rows of the cloud's lock list are not team file locks.
  answer("lock_list", {{"ok", true},
                       {"error", ""},
                       {"locks",
                        {{{"path", ".zorvane-claims/box/c1/src/util.py"},
                          {"account_id", 5},
                          {"since", "2026-01-01T10:00:00Z"},
                          {"expires_at", "2099-01-01T10:00:00Z"}},
                         {{"path", "src/util.py"},
                          {"account_id", 5},
                          {"since", "2026-01-01T10:00:00Z"},
                          {"expires_at", "2099-01-01T10:00:00Z"}}}}});
  const std::string cookie = dt::signInCookie(b.m->stateDir(), b.base());
  ASSERT_FALSE(cookie.empty());
  dt::CurlAnswer listed =
      dt::curlRequest("GET", b.base() + "/api/teams/locks?team_id=t&project_id=p-t", "", {cookie});
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json rows = json::parse(listed.body)["locks"];
  ASSERT_EQ(rows.size(), 1u) << listed.body;
  EXPECT_EQ(rows[0]["path"], "src/util.py") << listed.body;
}

TEST_F(TeamPair, ALockOfAMachineThatWentQuietLapses) {
  // A time to live short next to the 40 s renewal, long next to two tool calls.
  const std::chrono::milliseconds ttl = zv::testing::waitBound(8000ms);
  answer("_lock_ttl_ms", ttl.count());
  const auto acquired = std::chrono::steady_clock::now();
  ASSERT_EQ(lock(a, "acquire", "src/shared.go").find("\xE2\x9B\x94"), std::string::npos);
  // Killed before it renews: nothing releases the lock but its time to live.
  a.d.reset();
  const std::string refused = edit(b, "src/shared.go", "package main\n// from B\n");
  EXPECT_TRUE(std::regex_search(refused, kHeldByA)) << refused;
  // The lock cannot lapse before its time to live has passed since it was
  // asked for, so the edits are tried from then on, each a tool client of
  // its own started a quarter of a second after the last.
  std::this_thread::sleep_until(acquired + ttl);
  std::string last = refused;
  ASSERT_TRUE(zv::testing::pollUntil(
      [&] {
        last = edit(b, "src/shared.go", "package main\n// from B\n");
        return last.find("\xE2\x9B\x94") == std::string::npos;
      },
      60s, 250ms))
      << last;
  EXPECT_EQ(read(b.root + "/src/shared.go"), "package main\n// from B\n");
}

TEST_F(TeamPair, WithTheCloudGoneWritesAreRefusedAndNothingIsWritten) {
  const std::string before = read(b.root + "/src/main.go");
  // The cloud's side stops answering while the link stays connected: the
  // lock cannot be taken and the write is refused.
  cloud.stop();
  const std::string unanswered = edit(b, "src/main.go", "package main\n// from B\n");
  EXPECT_EQ(unanswered.rfind("\xE2\x9B\x94", 0), 0u) << unanswered;
  EXPECT_EQ(read(b.root + "/src/main.go"), before);

  // The link itself is gone: the team-lock-unavailable object.
  nats.stop();
  ASSERT_TRUE(dt::pollUntil(
      [&] {
        dt::CurlAnswer c = dt::curlRequest("GET", b.base() + "/api/project/p1/collab");
        json j = json::parse(c.body, nullptr, false);
        return j.is_object() && !j.value("connected", true);
      },
      60s));
  const std::string refusal =
      R"({"code":"team_lock_unavailable","error":"realtime_unreachable","message":"Team sync is )"
      R"(offline: the write lock cannot be taken. Retry when the connection is back; read-only )"
      R"(tools keep working.","retry_after_seconds":30})";
  for (const std::string file : {"src/main.go", "src/new.go"}) {
    const std::string refused = edit(b, file, "package main\n// from B\n");
    EXPECT_NE(refused.find(refusal), std::string::npos) << file << ": " << refused;
  }
  EXPECT_EQ(read(b.root + "/src/main.go"), before);
  EXPECT_FALSE(std::filesystem::exists(b.root + "/src/new.go"));
  const std::string locked = lock(b, "acquire", "src/util.py");
  EXPECT_NE(locked.find(refusal), std::string::npos) << locked;
}

TEST_F(TeamPair, AChatMessagePostedOnOneMachineIsUnreadOnTheOther) {
  const std::string ca = dt::signInCookie(a.m->stateDir(), a.base());
  const std::string cb = dt::signInCookie(b.m->stateDir(), b.base());
  ASSERT_FALSE(ca.empty());
  ASSERT_FALSE(cb.empty());
  dt::CurlAnswer posted = dt::curlRequest(
      "POST", a.base() + "/api/teams/chat",
      json{{"team_id", "t"}, {"project_id", "p-t"}, {"text", "hello from A"}}.dump(),
      {ca, "Content-Type: application/json"});
  ASSERT_EQ(posted.status, 200) << posted.body;
  EXPECT_EQ(json::parse(posted.body).value("shared", false), true) << posted.body;
  const std::string q = "?team_id=t&project_id=p-t";
  dt::CurlAnswer listed;
  ASSERT_TRUE(dt::pollUntil(
      [&] {
        listed = dt::curlRequest("GET", b.base() + "/api/teams/chat" + q, "", {cb});
        return listed.body.find("hello from A") != std::string::npos;
      },
      60s))
      << listed.body << cloudLog();
  dt::CurlAnswer channels =
      dt::curlRequest("GET", b.base() + "/api/teams/chat/channels" + q, "", {cb});
  ASSERT_EQ(channels.status, 200) << channels.body;
  const json rows = json::parse(channels.body)["channels"];
  ASSERT_FALSE(rows.empty()) << channels.body;
  EXPECT_EQ(rows[0]["unread"], 1) << channels.body;
  // The poster's own message is not unread where it was written.
  dt::CurlAnswer own = dt::curlRequest("GET", a.base() + "/api/teams/chat/channels" + q, "", {ca});
  EXPECT_EQ(json::parse(own.body)["channels"][0]["unread"], 0) << own.body;
}

}  // namespace
}  // namespace zv::pfteam
