// Team chat through its handlers with the team state set in process: the
// channel names, access, paging, read marks, groups, the channel list, the
// sharing keys of a post and the check of received messages.
#include "teamrt/chatapi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/account.h"
#include "base/httprecorder.h"
#include "base/statedir.h"
#include "projects/registry.h"
#include "projects/testing/helpers.h"
#include "team/chat.h"
#include "team/outbox.h"
#include "team/pfactive.h"
#include "team/runtime.h"
#include "teamrt/install.h"
#include "teamrt/testing/env.h"

namespace zv::teamrt {
namespace {

using nlohmann::json;
using testing::member;
using testing::project;
using testing::TeamEnv;
using testing::teamOf;
using namespace std::chrono_literals;

using Handler = void (*)(web::Response&, web::Request&);

// The body is parsed without exceptions, so a reply that is not JSON becomes a discarded value and
// fails the later comparison instead of throwing out of the test.
struct Answer {
  int status;
  json body;
};

// Calls the handler directly, so the path in the target picks nothing here; the query part is what
// reaches the handler. With a null body, setBody is not called at all.
Answer call(Handler h, const std::string& method, const std::string& target,
            const json& body = nullptr) {
  web::Request r = web::Request::make(method, target);
  // A JSON string is sent as its raw text, other values are dumped. This lets a test send a body
  // that is not an object, such as [1], or one it has already serialised, without a second layer
  // of quotes.
  if (!body.is_null()) r.setBody(body.is_string() ? body.get<std::string>() : body.dump());
  web::TestResponse w;
  h(w, r);
  return {w.status(), json::parse(w.body, nullptr, false)};
}

// The query form of a text.
std::string esc(const std::string& s) {
  std::string out;
  // The byte is taken as unsigned because std::isalnum is undefined for negative values and the
  // hex form needs 00 to FF. A space becomes %20 and the bar between two e-mails %7C, so " TEAM "
  // is sent as %20TEAM%20.
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '@' || ch == '.' || ch == ':' || ch == '-')
      out += static_cast<char>(ch);
    else
      out += fmt::format("%{:02X}", ch);
  }
  return out;
}

// One team "t1" with project "p1" in a local folder; me is me@x.io.
class Chat {
 public:
  // The runtime is installed first, then one entry of its services table is replaced and the table
  // set again, so the other services stay as installed. The replacement captures this, so the
  // object must stay in place while handlers can publish.
  explicit Chat(const std::string& role = "owner") {
    EXPECT_TRUE(installTeamRuntime(env.projects().services()).isOk());
    root = env.makeRoot("proj");
    setAccountUserID("42");
    setAccountEmail("me@x.io");
    setRole(role);
    projects::TeamServices ts = projects::teamServicesTable();
    // Keeps just the kind of each event and sends nothing, which lets a test compare counts before
    // and after a call to see whether it published.
    ts.publishTeamEvent = [this](const std::string&, const std::string& kind,
                                 const nlohmann::ordered_json&) {
      std::lock_guard lk(mu);
      published.push_back(kind);
      return projects::TeamShareResult{true, false, "", ""};
    };
    projects::setTeamServices(ts);
  }
  size_t publishedCount() {
    std::lock_guard lk(mu);
    return published.size();
  }
  // The role is given both to the team record and to the default member 42. Of the five default
  // members three are active (me, ann, bob); gone is removed and new is invited. An empty list
  // selects these defaults, so a test that needs a team without members has to call
  // setTeamsFromMine itself.
  void setRole(const std::string& role, std::vector<TeamMember> members = {}) {
    if (members.empty())
      members = {member("42", "Me@X.io", role), member("7", "ann@x.io", "member"),
                 member("8", "bob@x.io", "admin"), member("9", "gone@x.io", "member", "removed"),
                 member("10", "new@x.io", "member", "invited")};
    TeamInfo t = teamOf("t1", "Team One", role, {project("p1", root)});
    t.members = std::move(members);
    setTeamsFromMine({t}, {});
  }
  projects::SessionsDBPtr store() {
    // A failed lookup is recorded as a test failure and yields null, so callers that use the
    // pointer rely on the lookup having worked.
    Result<projects::SessionsDBPtr> s = projects::sdbRegistryGet(root);
    EXPECT_TRUE(s) << s.message();
    return s ? *s : nullptr;
  }
  Answer post(const std::string& channel, const std::string& text) {
    return call(apiTeamChatPost, "POST", "/api/teams/chat",
                {{"team_id", "t1"}, {"project_id", "p1"}, {"channel", channel}, {"text", text}});
  }
  // The query is appended as it stands, so callers escape reserved characters themselves, through
  // esc or by writing %7C.
  Answer list(const std::string& query) {
    return call(apiTeamChatList, "GET", "/api/teams/chat?team_id=t1&project_id=p1&" + query);
  }
  json channels() {
    Answer a =
        call(apiTeamChatChannels, "GET", "/api/teams/chat/channels?team_id=t1&project_id=p1");
    EXPECT_EQ(a.status, 200) << a.body.dump();
    return a.body;
  }
  Answer group(const json& members, const std::string& name = "Crew") {
    return call(apiTeamChatGroupCreate, "POST", "/api/teams/chat/group",
                {{"team_id", "t1"}, {"project_id", "p1"}, {"name", name}, {"members", members}});
  }
  // A message of another person stored as a received one would be.
  void receive(const std::string& author, const std::string& channel, const std::string& text,
               SysTime at) {
    // Writes straight to the store, past the post handler: no access check, no published event and
    // no moved read mark. Author and time are stored as the test chooses them, which is how a
    // message can lie ahead of the clock.
    team::TeamChatMessage m;
    m.teamID = "t1";
    m.projectID = "p1";
    m.author = author;
    m.channel = channel;
    m.text = text;
    m.createdAt = at;
    // A fatal assertion in a void helper returns from the helper alone; the calling test goes on.
    ASSERT_TRUE(team::putChatMessage(store(), &m).isOk());
  }
  json row(const std::string& channel) {
    const json all = channels();
    for (const json& r : all["channels"])
      if (r["channel"] == channel) return r;
    // Null means the channel is not listed for me, which tests compare with nullptr to show that a
    // row is hidden.
    return nullptr;
  }

  TeamEnv env;
  std::string root;
  std::mutex mu;
  std::vector<std::string> published;  // guarded by mu
};

TEST(TeamChat, ChannelNames) {
  Chat c;
  struct Case {
    std::string channel;
    int status;
    std::string canonical;
  } cases[] = {
      {"", 200, "team"},
      {" TEAM ", 200, "team"},
      {"dm:ANN@x.io|me@x.io", 200, "dm:ann@x.io|me@x.io"},
      {"DM: me@x.io | Ann@X.io ", 200, "dm:ann@x.io|me@x.io"},
      {"group:", 400, ""},
      {"group:a/b", 400, ""},
      {"dm:me@x.io|ME@x.io", 400, ""},
      {"dm:me@x.io", 400, ""},
      {"general", 400, ""},
  };
  for (const Case& k : cases) {
    Answer a = c.list("channel=" + esc(k.channel));
    EXPECT_EQ(a.status, k.status) << k.channel << " " << a.body.dump();
    if (k.status == 200) {
      EXPECT_EQ(a.body["channel"], k.canonical) << k.channel;
    } else {
      EXPECT_EQ(a.body["error"],
                "channel must be \"team\", \"dm:<email>|<email>\" or \"group:<id>\"")
          << k.channel;
    }
  }
}

TEST(TeamChat, ProjectStoreRefusals) {
  Chat c;
  struct Case {
    std::string query;
    int status;
    std::string error;
  } cases[] = {
      {"team_id=t1", 400, "team_id and project_id required"},
      {"team_id=nope&project_id=p1", 403, "not a member of that team"},
      {"team_id=t1&project_id=unmapped", 409, "this project has no folder on this machine yet"},
  };
  for (const Case& k : cases) {
    Answer a = call(apiTeamChatList, "GET", "/api/teams/chat?" + k.query);
    EXPECT_EQ(a.status, k.status) << k.query;
    EXPECT_EQ(a.body, json({{"error", k.error}})) << k.query;
  }
  // Text is trimmed before the check, so spaces alone count as missing.
  Answer blank = c.post("team", "   ");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body["error"], "team_id, project_id and text required");
  // The body is valid JSON but an array, which is refused just as unparsable text would be
  // expected to be: the handler needs an object.
  EXPECT_EQ(call(apiTeamChatRead, "POST", "/api/teams/chat/read", json("[1]")).body["error"],
            "invalid body");
  // The text alone is 1048576 bytes, so with its surrounding fields the body passes 1 MiB and is
  // refused. The 70000-byte text below is accepted, which pins that the limit is not as low as 64
  // KiB.
  std::string big =
      json({{"team_id", "t1"}, {"project_id", "p1"}, {"text", std::string(1048576, 'x')}}).dump();
  EXPECT_EQ(call(apiTeamChatPost, "POST", "/api/teams/chat", json(big)).status, 400);
  std::string fits =
      json({{"team_id", "t1"}, {"project_id", "p1"}, {"text", std::string(70000, 'y')}}).dump();
  EXPECT_EQ(call(apiTeamChatPost, "POST", "/api/teams/chat", json(fits)).status, 200);
}

TEST(TeamChat, AccessOfGroupsAndDirectChannels) {
  Chat c;
  // The owner creates a group without being asked into it: it holds me.
  Answer g = c.group({"ann@x.io"});
  ASSERT_EQ(g.status, 200) << g.body.dump();
  const std::string channel = g.body["channel"];
  const std::string id = g.body["group"]["id"];
  EXPECT_EQ(channel, "group:" + id);
  // A group me is not in: stored as received from another admin.
  team::TeamChatGroup other;
  // Stored directly because the create route adds its caller to the members, and this case needs a
  // group that me is not in.
  other.id = "g2";
  other.teamID = "t1";
  other.name = "Others";
  other.members = {"ann@x.io", "bob@x.io"};
  other.createdBy = "bob@x.io";
  other.createdAt = c.env.now();
  ASSERT_TRUE(team::putChatGroup(c.store(), "p1", other).isOk());
  // An owner may read and write in a group without being a member of it. The same channel is
  // refused further down once me is a plain member.
  EXPECT_EQ(c.post("group:g2", "owner speaks").status, 200);
  EXPECT_EQ(c.list("channel=group:g2").body["messages"].size(), 1u);
  EXPECT_EQ(c.list("channel=group:nope").status, 404);
  // Another pair's direct channel is refused even to the owner.
  Answer dm = c.list("channel=dm:ann@x.io%7Cbob@x.io");
  // The owner's reach covers groups but not direct channels: being one of the two parties is
  // required whatever the role.
  EXPECT_EQ(dm.status, 403);
  EXPECT_EQ(dm.body["error"], "this direct channel is not yours");
  // A party who left.
  Answer left = c.post("dm:me@x.io|gone@x.io", "hello?");
  EXPECT_EQ(left.status, 404);
  EXPECT_EQ(left.body["error"], "gone@x.io is not an active member of this team");
  EXPECT_EQ(c.post("dm:me@x.io|ann@x.io", "hi ann").status, 200);

  // Closing: read still works, a post is refused, closing again publishes nothing.
  auto close = [&] {
    // The id is sent with spaces around it to show that it is trimmed. No project id is given, so
    // the group has to be found from the team and its own id.
    return call(apiTeamChatGroupClose, "POST", "/api/teams/chat/group/close",
                {{"team_id", "t1"}, {"group_id", " g2 "}});
  };
  Answer closed = close();
  ASSERT_EQ(closed.status, 200) << closed.body.dump();
  EXPECT_TRUE(closed.body["group"].contains("closed_at"));
  // Taken after the first close, so an equal count later proves that the second close sent no
  // event.
  const size_t published = c.publishedCount();
  Answer again = close();
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body["group"], closed.body["group"]);
  EXPECT_EQ(c.publishedCount(), published);
  EXPECT_EQ(c.list("channel=group:g2").status, 200);
  Answer post = c.post("group:g2", "late");
  EXPECT_EQ(post.status, 409);
  EXPECT_EQ(post.body["error"], "this group is closed");
  EXPECT_EQ(c.row("group:g2")["closed"], true);

  // A member is refused groups it is not in and the group routes.
  c.setRole("member", {member("42", "me@x.io", "member"), member("7", "ann@x.io", "member"),
                       member("8", "bob@x.io", "owner")});
  Answer notIn = c.list("channel=group:g2");
  EXPECT_EQ(notIn.status, 403);
  EXPECT_EQ(notIn.body["error"], "you are not in this group");
  EXPECT_EQ(c.list("channel=" + channel).status, 200);
  // The role is refused before the contents matter: the member list here is empty, yet the answer
  // is 403.
  Answer create = c.group({});
  EXPECT_EQ(create.status, 403);
  EXPECT_EQ(create.body["error"], "only the team owner or an admin can create a group");
  EXPECT_EQ(close().body["error"], "only the team owner or an admin can close a group");
  EXPECT_EQ(c.row("group:g2"), nullptr);
}

TEST(TeamChat, PagingBySeqAndLimit) {
  Chat c;
  for (int i = 1; i <= 205; ++i) {
    // Gives each post its own time, as the test clock stands still until it is advanced.
    c.env.advance(1s);
    ASSERT_EQ(c.post("team", "m" + std::to_string(i)).status, 200);
  }
  ASSERT_EQ(c.post("dm:me@x.io|ann@x.io", "private").status, 200);
  struct Case {
    std::string query;
    size_t count;
    std::string first;
  } cases[] = {
      {"", 200, "m6"},
      {"limit=0", 200, "m6"},
      {"limit=x", 200, "m6"},
      {"limit=1000", 205, "m1"},
      {"since_seq=204", 2, "m204"},
      {"since_seq=204&limit=1", 1, "m205"},
      {"since_seq=bad&limit=3", 3, "m203"},
  };
  // A page holds the newest messages, oldest first. With 205 posts and the default of 200 it
  // starts at m6; a limit of 0 or one that is not a number falls back to that default. since_seq
  // includes its own number, so 204 gives m204 and m205, and adding limit=1 keeps the later one.
  // An unreadable since_seq is ignored.
  for (const Case& k : cases) {
    Answer a = c.list(k.query);
    ASSERT_EQ(a.status, 200) << k.query;
    ASSERT_EQ(a.body["messages"].size(), k.count) << k.query;
    EXPECT_EQ(a.body["messages"][0]["text"], k.first) << k.query;
  }
  Answer a = c.list("limit=1");
  // Sequence numbers run across all channels of the store: 205 team posts and one direct message
  // make 207 the next number. The direct message is left out of the team page, whose last entry is
  // still 205.
  EXPECT_EQ(a.body["next_seq"], 207);
  EXPECT_EQ(a.body["applied_seq"], 0);
  EXPECT_EQ(a.body["messages"][0]["seq"], 205);
  EXPECT_EQ(a.body["messages"][0]["author"], "me@x.io");
}

TEST(TeamChat, ReadMarksAndUnread) {
  Chat c;
  // The clock does not move in this test, so the post made below carries exactly this time.
  const SysTime t0 = c.env.now();
  c.receive("ann@x.io", "team", "one", t0 - 60s);
  c.receive("ANN@x.io", "team", "two", t0 - 30s);
  // Without a read-mark file every message of others is unread.
  EXPECT_EQ(c.row("team")["unread"], 2);
  // My own post marks the channel read up to it.
  ASSERT_EQ(c.post("team", "mine").status, 200);
  // The mark set by the post lies at t0, after both received messages (60 and 30 seconds earlier),
  // so the count drops from 2 to 0.
  json team = c.row("team");
  EXPECT_EQ(team["unread"], 0);
  EXPECT_EQ(team["last_text"], "mine");
  EXPECT_EQ(team["last_at"], formatRFC3339NanoUTC(t0));
  // A message ahead of the clock: the mark takes its time.
  const SysTime ahead = t0 + 3600s;
  c.receive("ann@x.io", "team", "from the future", ahead);
  EXPECT_EQ(c.row("team")["unread"], 1);
  Answer read = call(apiTeamChatRead, "POST", "/api/teams/chat/read",
                     {{"team_id", "t1"}, {"project_id", "p1"}, {"channel", " Team "}});
  ASSERT_EQ(read.status, 200) << read.body.dump();
  EXPECT_EQ(read.body["channel"], "team");
  EXPECT_EQ(read.body["read_at"], formatRFC3339NanoUTC(ahead));
  EXPECT_EQ(c.row("team")["unread"], 0);
  // The identity is normalised before the lookup, so another case and a trailing space find the
  // same mark.
  EXPECT_EQ(chatLastRead("ME@x.io ", "p1", "team"), ahead);
  // A mark never moves back.
  setChatLastRead("me@x.io", "p1", "team", t0);
  EXPECT_EQ(chatLastRead("me@x.io", "p1", "team"), ahead);

  // The file: one object, two-space indent, 0600.
  const std::string file = stateFile(chatReadFileName());
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  json marks = json::parse(ss.str(), nullptr, false);
  ASSERT_TRUE(marks.is_object()) << ss.str();
  EXPECT_EQ(marks["me@x.io|p1|team"], formatRFC3339NanoUTC(ahead));
  // Checks the raw text, since parsing would accept any indentation: the key must follow a line
  // break and two spaces.
  EXPECT_NE(ss.str().find("\n  \"me@x.io|p1|team\""), std::string::npos) << ss.str();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, here read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A later run reads the file once.
  {
    auto later = projects::testing::laterRun(c.env.projects());
    EXPECT_EQ(chatLastRead("me@x.io", "p1", "team"), ahead);
    // A channel without a mark gives the zero time, so each message of another person there counts
    // as unread.
    EXPECT_EQ(chatLastRead("me@x.io", "p1", "dm:ann@x.io|me@x.io"), SysTime{});
  }
}

TEST(TeamChat, UnreadableMarkFileCountsEverything) {
  Chat c;
  // The file is valid JSON but the mark is a number where a time string is expected. It must be
  // written before the first use of the marks, because the table is loaded once per run.
  std::ofstream(stateFile(chatReadFileName())) << R"({"me@x.io|p1|team": 5})";
  c.receive("ann@x.io", "team", "one", c.env.now() - 10s);
  EXPECT_EQ(c.row("team")["unread"], 1);
}

TEST(TeamChat, GroupMembers) {
  Chat c;
  Answer g = c.group({" ANN@x.io ", "ann@x.io", "", "me@x.io"}, "  Crew  ");
  ASSERT_EQ(g.status, 200) << g.body.dump();
  // Four entries shrink to two: both spellings of ann merge, the blank one is dropped, and me
  // comes first although it was given last.
  EXPECT_EQ(g.body["group"]["members"], json({"me@x.io", "ann@x.io"}));
  EXPECT_EQ(g.body["group"]["name"], "Crew");
  EXPECT_EQ(g.body["group"]["created_by"], "me@x.io");
  EXPECT_FALSE(g.body["group"].contains("closed_at"));
  // A removed member, an invited one and a stranger get the same answer, so having a record in the
  // team is not enough; the status must be active.
  for (const std::string who : {"gone@x.io", "new@x.io", "stranger@x.io"}) {
    Answer bad = c.group({"ann@x.io", who});
    EXPECT_EQ(bad.status, 404) << who;
    EXPECT_EQ(bad.body["error"], who + " is not an active member of this team");
  }
  // The refused requests each named ann, who is valid, beside the bad entry. One stored group
  // shows that a single bad member stops the whole creation.
  EXPECT_EQ(team::listChatGroups(c.store(), "p1").size(), 1u);
  EXPECT_EQ(c.group({}, "  ").body["error"], "name required");
}

TEST(TeamChat, ChannelRows) {
  Chat c;
  // Marks ann alone as present. Bob's row then has no "online" key at all, so a reader of the list
  // must take a missing key as false.
  noteTeamPresence("t1", "ann@x.io");
  ASSERT_EQ(c.group({"bob@x.io"}, "Ops").status, 200);
  json ch = c.channels();
  EXPECT_EQ(ch["me"], "me@x.io");
  std::vector<std::string> names;
  for (const json& r : ch["channels"])
    names.push_back(r["kind"].get<std::string>() + " " + r["channel"].get<std::string>());
  ASSERT_EQ(names.size(), 4u) << ch.dump();
  EXPECT_EQ(names[0], "team team");
  // The id is generated, so just the fixed twelve characters "group group:" are compared.
  EXPECT_EQ(names[1].substr(0, 12), "group group:");
  // Direct rows in member order: the admin first, then the member.
  EXPECT_EQ(names[2], "dm dm:bob@x.io|me@x.io");
  EXPECT_EQ(names[3], "dm dm:ann@x.io|me@x.io");
  EXPECT_EQ(ch["channels"][0]["name"], "Team One");
  EXPECT_EQ(ch["channels"][0]["members"], json({"me@x.io", "bob@x.io", "ann@x.io"}));
  EXPECT_EQ(ch["channels"][3]["online"], true);
  EXPECT_FALSE(ch["channels"][2].contains("online"));
  // The members list puts me first, while the channel name keeps the two e-mails sorted; neither
  // order can be derived from the other.
  EXPECT_EQ(ch["channels"][3]["members"], json({"me@x.io", "ann@x.io"}));
  // Only me active: the team row alone.
  c.setRole("owner",
            {member("42", "me@x.io", "owner"), member("7", "ann@x.io", "member", "removed")});
  json alone = c.channels();
  // With ann removed and bob gone from the list, the direct rows vanish. The group row stays,
  // because it comes from the store and me is in it.
  EXPECT_EQ(alone["channels"].size(), 2u);  // the team row and the group
  EXPECT_EQ(alone["channels"][0]["members"], json({"me@x.io"}));
}

// A team without a member list whose members cannot be fetched: no listing,
// unless the platform team transport (which never carries member lists) is
// the installed one; then the team channel with its unread count, no direct
// channels.
TEST(TeamChat, ChannelRowsWithoutAMemberList) {
  Chat c;
  // Set without setRole, which would fill in the default members.
  setTeamsFromMine({teamOf("t1", "Team One", "member", {project("p1", c.root)})}, {});
  c.receive("ann@x.io", "team", "hello", team::teamWallNow());
  Answer failed =
      call(apiTeamChatChannels, "GET", "/api/teams/chat/channels?team_id=t1&project_id=p1");
  EXPECT_EQ(failed.status, 502) << failed.body.dump();
  team::setPfActiveTeam(team::PfActiveTeam{});
  Answer listed =
      call(apiTeamChatChannels, "GET", "/api/teams/chat/channels?team_id=t1&project_id=p1");
  // Cleared right after the call and before the assertions, since a fatal one leaves the test
  // early and would carry this setting into later tests.
  team::setPfActiveTeam(std::nullopt);
  ASSERT_EQ(listed.status, 200) << listed.body.dump();
  const json rows = listed.body["channels"];
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["channel"], "team");
  EXPECT_EQ(rows[0]["unread"], 1);
}

TEST(TeamChat, PostWithoutTransportIsQueued) {
  Chat c;
  projects::TeamServices ts = projects::teamServicesTable();
  // Puts the real publisher back in place of the recorder that the constructor installed, so the
  // sharing result in the answer comes from the actual send path.
  ts.publishTeamEvent = team::publishTeamEvent;
  projects::setTeamServices(ts);
  Answer a = c.post("team", "  hello  ");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["ok"], true);
  EXPECT_EQ(a.body["message"]["text"], "hello");
  EXPECT_FALSE(a.body["message"].contains("thread_id"));
  EXPECT_EQ(a.body["message"]["seq"], 1);
  // The post succeeds and is stored with its number even though it reaches nobody: without a
  // transport it is neither shared nor queued, and the reason says why.
  EXPECT_EQ(a.body["shared"], false);
  EXPECT_EQ(a.body["queued"], false);
  EXPECT_EQ(a.body["queued_reason"], "no_transport");
  // With a transport but no team key here the event waits in the outbox.
  const team::TeamTransport saved = team::teamTransport();
  team::TeamTransport t = saved;
  // This publish would succeed, so the "no_key" result shows that the event is held back for want
  // of a key and not because sending failed.
  t.publish = [](const std::string&, const std::string&, const std::string&, int,
                 const std::string&) { return Status::ok(); };
  team::setTeamTransport(t);
  Answer down = c.post("team", "later");
  // Restored before the assertions so that a failing one cannot leave the changed transport
  // installed.
  team::setTeamTransport(saved);
  ASSERT_EQ(down.status, 200) << down.body.dump();
  EXPECT_EQ(down.body["shared"], false);
  EXPECT_EQ(down.body["queued"], true) << down.body.dump();
  EXPECT_EQ(down.body["queued_reason"], "no_key");
  EXPECT_FALSE(down.body.value("queued_message", "").empty());
  // Just the second post waits here; the first, made without a transport, was not added.
  EXPECT_EQ(team::teamOutboxPending(c.root), 1);
  EXPECT_EQ(down.body["message"]["seq"], 2);
}

// ---- Received messages ----------------------------------------------------------------

TEST(TeamChat, ReceiveCheck) {
  Chat c;
  team::TeamChatGroup crew;
  crew.id = "crew";
  crew.members = {"me@x.io", "ann@x.io"};
  // The group lookup passed to the check knows "crew" alone and answers nothing for other ids,
  // which gives the case of a group not stored here.
  auto groups = [&](const std::string& id) -> std::optional<team::TeamChatGroup> {
    if (id == "crew") return crew;
    return std::nullopt;
  };
  struct Case {
    const char* name;
    bool members;  // the team record holds its member list
    // sender is the account id the message came from, author the name it claims. The check weighs
    // one against the other: sender 7 is ann, so a team message claiming bob is kept but stored as
    // ann's, and the unlisted sender 99 becomes "account 99".
    std::string sender, author, channel;
    bool kept;
    std::string stored;
  } cases[] = {
      {"dm from a party", true, "7", "ann@x.io", "dm:ann@x.io|me@x.io", true, "ann@x.io"},
      {"dm from a non-party", true, "8", "bob@x.io", "dm:ann@x.io|me@x.io", false, ""},
      {"dm impersonating a party", true, "8", "ann@x.io", "dm:ann@x.io|me@x.io", false, ""},
      {"dm of others without members", false, "8", "bob@x.io", "dm:ann@x.io|me@x.io", false, ""},
      {"impersonation rebound", true, "7", "bob@x.io", "team", true, "ann@x.io"},
      {"unknown sender rebound", true, "99", "bob@x.io", "team", true, "account 99"},
      {"kept without members", false, "7", "bob@x.io", "team", true, "bob@x.io"},
      {"agent author kept", true, "7", "agent", "team", true, "agent"},
      {"group member", true, "7", "ann@x.io", "group:crew", true, "ann@x.io"},
      {"group outsider", true, "10", "new@x.io", "group:crew", false, ""},
      {"group admin outsider", true, "8", "bob@x.io", "group:crew", true, "bob@x.io"},
      {"group outsider without members", false, "10", "new@x.io", "group:crew", true, "new@x.io"},
      {"group not stored here", true, "10", "new@x.io", "group:other", true, "new@x.io"},
  };
  // Without a member list the sender cannot be resolved, so a claimed author stands in the team
  // channel and in groups, but a direct message whose author is not a party is still dropped. With
  // the list, a group outsider is refused unless an admin, and a message for an unknown group is
  // kept.
  for (const Case& k : cases) {
    if (k.members) {
      // Each case sets the team anew, because the one before may have left it without members.
      c.setRole("owner");
    } else {
      TeamInfo t = teamOf("t1", "Team One", "owner", {project("p1", c.root)});
      setTeamsFromMine({t}, {});
    }
    // A fresh message per case, as the check may rewrite the author in place. A dropped message
    // has its author left unchecked.
    team::TeamChatMessage m;
    m.author = k.author;
    m.channel = k.channel;
    const bool kept = team::chatReceiveCheck("t1", k.sender, m, groups);
    EXPECT_EQ(kept, k.kept) << k.name;
    if (kept) EXPECT_EQ(m.author, k.stored) << k.name;
  }
}

}  // namespace
}  // namespace zv::teamrt
