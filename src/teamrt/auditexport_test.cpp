// The team audit archive: its entries read back by python3's zipfile, unzip
// and zipinfo; the refusals; the audit events after a whole download and none
// after a client that hangs up, on a real loopback server.
#include "teamrt/auditexport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "base/account.h"
#include "base/hash.h"
#include "base/httprecorder.h"
#include "base/testing/poll.h"
#include "kv/kv.h"
#include "memory/journal.h"
#include "memory/note.h"
#include "memory/notehistory.h"
#include "memory/notestore.h"
#include "memory/records.h"
#include "platform/testing/require.h"
#include "projects/registry.h"
#include "projects/timeline.h"
#include "teamrt/install.h"
#include "teamrt/testing/env.h"
#include "teamrt/testing/zippeers.h"
#include "usage/store.h"
#include "web/server.h"

namespace zv::teamrt {
namespace {

using nlohmann::json;
using testing::member;
using testing::project;
using testing::TeamEnv;
using testing::teamOf;
using namespace testing::zippeers;
using namespace std::chrono_literals;

// Stores all events in one transaction, so a failure on one of them leaves none behind; with 20000
// events it also spares as many commits.
Status putEvents(const projects::SessionsDBPtr& sdb, const std::vector<projects::Event>& evs) {
  return sdb->knowledge()->update([&](kv::Tx& tx) -> Status {
    for (const projects::Event& ev : evs)
      if (Result<bool> r = projects::putEventRawTx(tx, ev); !r) return r.status();
    return Status::ok();
  });
}

// sec is an offset from a fixed base time, so tests set the order of events with small numbers.
projects::Event event(const std::string& id, int64_t sec, const std::string& kind,
                      const std::string& action, const std::string& summary = "s") {
  projects::Event ev;
  ev.ID = id;
  ev.TS = fromUnixSeconds(1740000000 + sec);
  ev.Kind = kind;
  ev.Action = action;
  ev.Summary = summary;
  return ev;
}

// The planted events have other kinds, so what this finds was recorded by the export itself.
std::vector<projects::Event> auditEvents(const projects::SessionsDBPtr& sdb) {
  projects::EventFilter f;
  f.Kind = "audit";
  return projects::listEvents(sdb, f);
}

// Gives each test a team runtime, a signed-in account and two project folders with open databases.
// Tests plant records through sdbA and sdbB, run the handler with download, and read the archive
// back with entries.
class AuditExport : public ::testing::Test {
 protected:
  void SetUp() override {
    // The outside tools are looked for first, so a machine without them skips before anything is
    // set up.
    peers = findPeers();
    if (peers.python.empty()) ZV_SKIP_MISSING("python3") << "reads the archive";
    if (peers.unzip.empty() || peers.zipinfo.empty())
      ZV_SKIP_MISSING("unzip") << "checks the archive";
    ASSERT_TRUE(installTeamRuntime(env.projects().services()).isOk());
    setAccountUserID("42");
    setAccountEmail("me@x.io");
    rootA = env.makeRoot("a");
    rootB = env.makeRoot("b");
    // The handles come from the same registry call the export uses, so both work on the same
    // databases.
    sdbA = projects::sdbRegistryGet(rootA).value();
    sdbB = projects::sdbRegistryGet(rootB).value();
    dir = env.projects().tmp().sub("out");
    std::filesystem::create_directories(dir);
  }
  // Team "t1", "Crew <&>" with the two folders and one project kept elsewhere.
  TeamInfo crew(const std::string& role) {
    // The projects are listed out of id order on purpose, and "remote" has no folder, so the sort
    // and the row without a local copy are both exercised.
    TeamInfo t = teamOf("t1", "Crew <&>", role,
                        {project("tp-b", rootB), project("remote"), project("tp-a", rootA)});
    // Members are out of order too, and one is removed, to show that sorting happens and nobody is
    // dropped.
    t.members = {member("7", "zed@x.io", "member"), member("42", "Me@x.io", role),
                 member("9", "old@x.io", "member", "removed"), member("8", "ann@x.io", "admin")};
    // The three names need different CSV handling: a leading "=" the guard must catch, a comma
    // with quote marks, and a line break inside a cell.
    t.members[0].Name = "=SUM(A1)";
    t.members[2].Name = " Old, \"Timer\"";
    t.members[3].Name = "Ann\nB";
    return t;
  }
  // The archive of a TestResponse, written to <dir>/<name>.
  std::string download(const std::string& teamID, const std::string& name,
                       web::TestResponse* out = nullptr) {
    web::Request r = web::Request::make("GET", "/api/teams/" + teamID + "/audit/export");
    r.remoteAddr = "127.0.0.1:5000";
    web::TestResponse w;
    // Calls the handler directly with the id, so neither the route nor a socket takes part; the
    // streamed bytes end up in w.body.
    apiTeamAuditExport(w, r, teamID);
    // EXPECT and not ASSERT, since an ASSERT can only be used in a function that returns void.
    EXPECT_EQ(w.status(), 200) << w.body;
    EXPECT_TRUE(w.streamed);
    EXPECT_FALSE(w.streamAborted);
    const std::string path = dir + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
    // closed before a reader opens it.
    std::ofstream(path, std::ios::binary) << w.body;
    if (out) *out = w;
    return path;
  }
  std::map<std::string, std::string> entries(const std::string& path,
                                             std::vector<std::string>* order = nullptr) {
    json z = readWithPython(peers, path, true);
    EXPECT_TRUE(z["bad"].is_null());
    // The map loses the archive's order, so a caller that cares about it passes a vector for the
    // names.
    std::map<std::string, std::string> out;
    for (const json& e : z["entries"]) {
      out[e["name"]] = e["text"];
      if (order) order->push_back(e["name"]);
    }
    return out;
  }

  // Declared first and so destroyed last: the database handles below are released before the
  // environment goes.
  TeamEnv env;
  Peers peers;
  std::string rootA, rootB, dir;
  projects::SessionsDBPtr sdbA, sdbB;
};

TEST_F(AuditExport, PathOfTheRoute) {
  // Several cases sit at the edges: an id with a slash or a backslash, an empty id, a trailing
  // slash, and a path whose head and tail would share one slash. A blank in the id is accepted.
  struct Case {
    std::string path, team;
  } cases[] = {{"/api/teams/t1/audit/export", "t1"}, {"/api/teams/a/b/audit/export", ""},
               {"/api/teams//audit/export", ""},     {"/api/teams/a\\b/audit/export", ""},
               {"/api/teams/t1/audit/export/", ""},  {"/api/team/t1/audit/export", ""},
               {"/api/teams/audit/export", ""},      {"/api/teams/x y/audit/export", "x y"}};
  for (const Case& c : cases)
    EXPECT_EQ(teamAuditTeamID(c.path), c.team) << c.path;
}

TEST_F(AuditExport, SafeSegmentsAndFolders) {
  // ".-." keeps its "-" because the trim removes only "." and "_". The literal with \x01 is split
  // in two since "\x01b" would be read as the single character 0x1b.
  struct Case {
    std::string id, segment;
  } cases[] = {{"../x y", "x_y"},
               {"..", "project"},
               {"", "project"},
               {"a.b-c_d", "a.b-c_d"},
               {"_.x._", "x"},
               {"x//\\y", "x_y"},
               {"é", "project"},
               {"a\x01"
                "b",
                "a_b"},
               {".-.", "-"}};
  for (const Case& c : cases)
    EXPECT_EQ(auditSafeSegment(c.id), c.segment) << c.id;
  // "x/y" comes first and gets the plain name, so even the id that is literally "x_y" must take
  // the suffix.
  AuditFolders f;
  EXPECT_EQ(f.take("x/y"), "x_y");
  EXPECT_EQ(f.take("x_y"), "x_y-" + sha256Hex("x_y").substr(0, 8));
  EXPECT_EQ(f.take("x y"), "x_y-" + sha256Hex("x y").substr(0, 8));
  EXPECT_EQ(f.take("other"), "other");
}

TEST_F(AuditExport, JSONListsMatchTheWholeEncoding) {
  // The list writer writes element by element what the encoder gives whole.
  json cases[] = {json::array(), json::array({1}),
                  json::array({{{"a", "<b>"}, {"c", {1, 2}}}, "x&y", json::object()})};
  for (const json& c : cases) {
    std::string path = dir + "/l.zip";
    {
      // The stream lives in this block, so the file is complete when it is read back. It is
      // declared before the ZipStream, which writes to it and is destroyed first.
      std::ofstream f(path, std::ios::binary);
      ZipStream zip(
          [&](std::string_view p) {
            f.write(p.data(), static_cast<std::streamsize>(p.size()));
            return true;
          },
          nowTime());
      // Each element is turned into a Json by itself through its text, and the list is put
      // together from them again.
      std::vector<Json> items;
      for (const json& e : c)
        items.push_back(Json::parse(e.dump()));
      ASSERT_TRUE(writeAuditJSON(zip, "whole.json", Json(items)).isOk());
      ASSERT_TRUE(zip.close().isOk());
    }
    std::string whole = entries(path)["whole.json"];
    EXPECT_EQ(whole, auditJSONText(Json::parse(c.dump())));
    EXPECT_EQ(whole.back(), '\n');
  }
  // Spelled out by hand, so the indent, the escapes and the final line end are checked against
  // fixed text and not against the encoder.
  EXPECT_EQ(auditJSONText(Json::parse(R"({"a":["<>&"]})")),
            "{\n  \"a\": [\n    \"\\u003c\\u003e\\u0026\"\n  ]\n}\n");
}

TEST_F(AuditExport, TheArchive) {
  setTeamsFromMine({crew("owner")}, {});
  // Of these four, a2 and a3 belong in locks.json: a lock event and a failed file event. a1 also
  // carries characters that must come out escaped.
  ASSERT_TRUE(
      putEvents(sdbA, {event("a1", 1, "note", "created", "<b>"), event("a2", 2, "lock", "acquired"),
                       event("a3", 3, "file", "failed"), event("a4", 4, "file", "edited")})
          .isOk());
  ASSERT_TRUE(putEvents(sdbB, {event("b1", 1, "task", "created")}).isOk());
  memory::Note older;
  older.ID = "n_1";
  older.Title = "first";
  older.CreatedAt = {fromUnixSeconds(1740000001), 0};
  memory::Note newer = older;
  newer.ID = "n_2";
  newer.Title = "second";
  newer.CreatedAt = {fromUnixSeconds(1740000009), 0};
  memory::NoteStore notes = memory::NoteStore::of(sdbA);
  // The newer note is stored first, so the order expected later does not follow from the order of
  // writing.
  ASSERT_TRUE(notes.putRaw(newer).isOk());
  ASSERT_TRUE(notes.putRaw(older).isOk());
  memory::NoteHistoryStore history = memory::NoteHistoryStore::of(sdbA);
  // Two changes one second apart, v0 to v1 and v1 to v2, both on n_1; n_2 stays without history.
  for (int i = 0; i < 2; ++i) {
    memory::NoteHistoryEntry h;
    h.ID = "nh_" + std::to_string(i);
    h.NoteID = "n_1";
    h.Timestamp = {fromUnixSeconds(1740000100 + i), 0};
    h.Field = "title";
    h.Old = "v" + std::to_string(i);
    h.New = "v" + std::to_string(i + 1);
    ASSERT_TRUE(history.putRaw(h).isOk());
  }
  for (int i = 0; i < 2; ++i) {
    memory::Memory m;
    m.ID = "m_" + std::to_string(i);
    m.TS = {fromUnixSeconds(1740000000 + i), 0};
    m.UpdatedAt = m.TS;
    m.Summary = "memory " + std::to_string(i);
    m.Status = "open";
    ASSERT_TRUE(memory::putMemory(sdbA, m).isOk());
  }
  memory::JournalStore journal(sdbA);
  memory::JournalEvent cp;
  cp.ID = "ev_1";
  cp.TS = {fromUnixSeconds(1740000050), 0};
  cp.Topic = "work";
  cp.Type = "checkpoint";
  cp.Payload = R"({"status":"half way","next":"tests"})";
  ASSERT_TRUE(journal.PutRaw(cp).isOk());
  // Differs from the checkpoint in id, time and type but keeps its payload, so only the type can
  // keep it out of checkpoints.json.
  memory::JournalEvent other = cp;
  other.ID = "ev_2";
  other.TS = {fromUnixSeconds(1740000060), 0};
  other.Type = "decision";
  ASSERT_TRUE(journal.PutRaw(other).isOk());
  usage::UsageDaily day;
  day.Day = "2025-02-19";
  day.Member = "me@x.io";
  day.Tool = "claude";
  day.Model = "m";
  day.Sessions = 2;
  ASSERT_TRUE(sdbA->knowledge()
                  ->update([&](kv::Tx& tx) { return usage::usageAddDailyTx(tx, {day}); })
                  .isOk());

  web::TestResponse w;
  const std::string path = download("t1", "crew.zip", &w);
  EXPECT_EQ(w.header("Content-Type"), "application/zip");
  const std::string disposition = w.header("Content-Disposition");
  // The characters "<&>" of the team name must not reach the file name; only "Crew" is left of it.
  EXPECT_NE(disposition.find("-team-audit-Crew-"), std::string::npos) << disposition;
  EXPECT_NE(disposition.find(".zip\""), std::string::npos) << disposition;

  // Order, Deflate and one time on every entry, as three readers see them.
  json brief = readWithPython(peers, path, false);
  // Method 8 is Deflate in the zip format. The list holds distinct values, so one element means
  // that no entry was merely stored.
  EXPECT_EQ(brief["methods"], json::array({8}));
  EXPECT_EQ(brief["times"].size(), 1u);
  expectUnzipTest(peers, path);
  std::vector<std::string> info = zipinfoLines(peers, path);
  // Three entries at the head, eight for each of two projects, and the manifest: 3 + 16 + 1 = 20.
  // "remote" adds none.
  ASSERT_EQ(info.size(), 20u);
  for (const std::string& line : info)
    EXPECT_NE(line.find(" defN "), std::string::npos) << line;
  std::vector<std::string> order;
  std::map<std::string, std::string> e = entries(path, &order);
  std::vector<std::string> want = {"members.json", "members.csv", "projects.json"};
  for (const char* seg : {"tp-a", "tp-b"})
    for (const char* f : {"events.json", "events.csv", "memories.json", "notes.json",
                          "codemaps.json", "checkpoints.json", "locks.json", "usage.json"})
      want.push_back(std::string("projects/") + seg + "/" + f);
  want.push_back("manifest.json");
  EXPECT_EQ(order, want);

  // Members in member order, removed ones kept; the CSV guarded and quoted.
  json members = json::parse(e["members.json"]);
  std::vector<std::string> emails;
  for (const json& m : members)
    emails.push_back(m["email"]);
  EXPECT_EQ(emails, (std::vector<std::string>{"Me@x.io", "ann@x.io", "old@x.io", "zed@x.io"}));
  EXPECT_EQ(members[3]["name"], "=SUM(A1)");
  // The name with "=" gets an apostrophe here, while members.json above keeps it unchanged. Quote
  // marks are doubled, and the line break stays inside its quoted cell.
  EXPECT_EQ(e["members.csv"],
            "email,name,role,status,invited_at,joined_at,removed_at\r\n"
            "Me@x.io,,owner,active,,,\r\n"
            "ann@x.io,\"Ann\nB\",admin,active,,,\r\n"
            "old@x.io,\" Old, \"\"Timer\"\"\",member,removed,,,\r\n"
            "zed@x.io,'=SUM(A1),member,active,,,\r\n");

  json projects = json::parse(e["projects.json"]);
  // "remote" has neither local_path nor folder: keys without a value are left out, not written
  // empty.
  EXPECT_EQ(projects, json::parse(R"([
    {"project_id":"remote","name":"remote","on_this_machine":false},
    {"project_id":"tp-a","name":"tp-a","on_this_machine":true,"local_path":")" +
                                  rootA +
                                  R"(","folder":"tp-a"},
    {"project_id":"tp-b","name":"tp-b","on_this_machine":true,"local_path":")" +
                                  rootB + R"(","folder":"tp-b"}])"));

  // One project's entries.
  json events = json::parse(e["projects/tp-a/events.json"]);
  EXPECT_EQ(events["count"], 4);
  // Searched in the raw text, because a parser would turn the escapes back into the characters.
  EXPECT_NE(e["projects/tp-a/events.json"].find("\\u003cb\\u003e"), std::string::npos);
  EXPECT_NE(e["projects/tp-a/events.csv"].find(",edited,"), std::string::npos)
      << e["projects/tp-a/events.csv"];
  json mem = json::parse(e["projects/tp-a/memories.json"]);
  ASSERT_EQ(mem.size(), 2u);
  EXPECT_EQ(mem[0]["id"], "m_0") << "oldest first";
  json n = json::parse(e["projects/tp-a/notes.json"]);
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0]["id"], "n_1");
  EXPECT_EQ(n[0]["history"].size(), 2u);
  EXPECT_EQ(n[0]["history"][0]["old"], "v0") << "oldest first";
  // A note without changes still has the key, with an empty list.
  EXPECT_EQ(n[1]["history"], json::array());
  // Needs ordered_json: the plain json type sorts keys, so the order in the file would be lost on
  // parsing.
  EXPECT_EQ(nlohmann::ordered_json::parse(e["projects/tp-a/notes.json"])[0].items().begin().key(),
            nlohmann::ordered_json(memory::noteToJson(older)).items().begin().key())
      << "the note's own keys first, in their order";
  json cps = json::parse(e["projects/tp-a/checkpoints.json"]);
  ASSERT_EQ(cps.size(), 1u);
  EXPECT_EQ(cps[0]["checkpoint"]["status"], "half way");
  EXPECT_EQ(cps[0]["entry"]["id"], "ev_1");
  EXPECT_EQ(cps[0].items().begin().key(), "checkpoint");
  json locks = json::parse(e["projects/tp-a/locks.json"]);
  ASSERT_EQ(locks.size(), 2u);
  EXPECT_EQ(locks[0]["id"], "a2");
  EXPECT_EQ(locks[1]["id"], "a3");
  json use = json::parse(e["projects/tp-a/usage.json"]);
  EXPECT_EQ(use["daily"].size(), 1u);
  EXPECT_EQ(use["plans"], json::array());
  std::vector<std::string> keys;
  // A named value and not a temporary in the loop head, because items() only refers to the object
  // it is called on.
  const nlohmann::ordered_json usage = nlohmann::ordered_json::parse(e["projects/tp-a/usage.json"]);
  for (auto& [k, v] : usage.items())
    keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"daily", "note", "plans"}));
  EXPECT_EQ(json::parse(e["projects/tp-b/codemaps.json"]), json::array());

  // The manifest: sorted keys, escaped layout, counts summed.
  const std::string& mtext = e["manifest.json"];
  EXPECT_NE(mtext.find("projects/\\u003cproject_id\\u003e/{events.json"), std::string::npos);
  EXPECT_NE(mtext.find("\"team_name\": \"Crew \\u003c\\u0026\\u003e\""), std::string::npos);
  nlohmann::ordered_json manifest = nlohmann::ordered_json::parse(mtext);
  std::vector<std::string> mk;
  for (auto& [k, v] : manifest.items())
    mk.push_back(k);
  EXPECT_TRUE(std::is_sorted(mk.begin(), mk.end()));
  // The number is fixed, so a key added to the manifest must be counted here as well.
  EXPECT_EQ(mk.size(), 12u);
  EXPECT_EQ(manifest["export"], "team_audit");
  EXPECT_EQ(manifest["chat_included"], false);
  EXPECT_EQ(manifest["generated_role"], "owner");
  EXPECT_EQ(manifest["generated_by"], "me@x.io");
  EXPECT_EQ(manifest["team_id"], "t1");
  const std::string at = manifest["generated_at"];
  // Twenty characters leave no room for a fraction of a second.
  EXPECT_EQ(at.size(), 20u) << at;
  // The plain type compares values without regard to order, which is checked by itself below. The
  // 5 events are 4 of tp-a plus 1 of tp-b.
  EXPECT_EQ(json::parse(manifest["counts"].dump()),
            json::parse(R"({"checkpoints":1,"codemaps":0,"events":5,"locks":2,"members":4,
              "memories":2,"note_history":2,"notes":2,"projects":3,"projects_on_this_machine":2,
              "usage_rows":1})"));
  std::vector<std::string> ck;
  for (auto& [k, v] : manifest["counts"].items())
    ck.push_back(k);
  EXPECT_TRUE(std::is_sorted(ck.begin(), ck.end()));
  ASSERT_EQ(manifest["projects"].size(), 3u);
  // A project without a folder still has all its counts, each 0.
  EXPECT_EQ(json::parse(manifest["projects"][0].dump()),
            json::parse(R"({"project_id":"remote","name":"remote","on_this_machine":false,
              "events":0,"memories":0,"notes":0,"note_history":0,"codemaps":0,"checkpoints":0,
              "locks":0,"usage_rows":0})"));
  EXPECT_EQ(manifest["projects"][2]["events"], 1);

  // One audit event in each exported project, naming both.
  for (const projects::SessionsDBPtr& sdb : {sdbA, sdbB}) {
    std::vector<projects::Event> audit = auditEvents(sdb);
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].Action, "exported");
    EXPECT_EQ(audit[0].ObjectID, "team_audit");
    // tp-b holds a single planted event, yet its audit event names 5, the total of the export.
    EXPECT_EQ(audit[0].Summary, "team audit exported (Crew <&>): 2 project(s), 5 events");
    EXPECT_EQ(json::parse(audit[0].DiffJSON),
              json::parse(R"({"count":5,"export":"team_audit","format":"zip","projects":2,
                "scope":"all","team_id":"t1"})"));
  }
}

TEST_F(AuditExport, RolesDormantTeamsAndOddProjects) {
  // No team: 404; a member: 403.
  {
    web::Request r = web::Request::make("GET", "/api/teams/zz/audit/export");
    web::TestResponse w;
    apiTeamAuditExport(w, r, "zz");
    EXPECT_EQ(w.status(), 404);
    EXPECT_EQ(json::parse(w.body), json({{"error", "unknown team"}}));
  }
  // The same team that yields an archive for an owner is refused for a plain member, so the role
  // alone decides here.
  setTeamsFromMine({crew("member")}, {});
  {
    web::Request r = web::Request::make("GET", "/api/teams/t1/audit/export");
    web::TestResponse w;
    apiTeamAuditExport(w, r, "t1");
    EXPECT_EQ(w.status(), 403);
    EXPECT_EQ(json::parse(w.body),
              json({{"error", "only the team owner or an admin can download the team audit"}}));
  }

  // A dormant team's owner still gets the archive; the project ids that share
  // a segment get two folders, and a folder the record no longer lists is
  // named by its id.
  const std::string rootC = env.makeRoot("c"), rootD = env.makeRoot("d"), rootE = env.makeRoot("e");
  // Three ids chosen for their segments: "x_y" and "x/y" both give "x_y", and ".." has nothing
  // left after the trim.
  TeamInfo t = teamOf("t2", "Gone", "owner",
                      {project("x_y", rootC), project("x/y", rootD), project("..", rootE)});
  // The first call replaces t1 by t2 and the second leaves no team, so both are dormant, which the
  // count of 2 confirms.
  setTeamsFromMine({t}, {});
  setTeamsFromMine({}, {});
  ASSERT_EQ(dormantTeams().size(), 2u);
  const std::string rootF = env.makeRoot("f");
  const std::string gone = dir + "/gone-folder";
  // A copy of the current table with one function replaced, so the other services keep working. It
  // adds two folders the team record does not list, one of which does not exist.
  projects::TeamServices ts = projects::teamServicesTable();
  ts.teamProjectRootsAny = [&](const std::string&) {
    return std::map<std::string, std::string>{
        {"x_y", rootC}, {"x/y", rootD}, {"..", rootE}, {"../x y", rootF}, {"zz", gone}};
  };
  projects::setTeamServices(ts);
  std::map<std::string, std::string> e = entries(download("t2", "gone.zip"));
  json projects = json::parse(e["projects.json"]);
  std::vector<std::pair<std::string, std::string>> rows;
  for (const json& p : projects)
    rows.push_back({p["project_id"], p.value("folder", "")});
  const std::string suffix = "-" + sha256Hex("x_y").substr(0, 8);
  // In byte order "/" comes before "_", so the ids sort as "..", "../x y", "x/y", "x_y", "zz".
  // "../x y" is the first to need "x_y" and gets it plain; the two after it take a suffix.
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{
                      {"..", "project"},
                      {"../x y", "x_y"},
                      {"x/y", "x_y-" + sha256Hex("x/y").substr(0, 8)},
                      {"x_y", "x_y" + suffix},
                      {"zz", "zz"}}));
  EXPECT_EQ(projects[1]["name"], "../x y");
  // "zz" was given a folder name in projects.json, but no entries were written under it.
  for (const auto& [id, folder] : rows)
    EXPECT_EQ(e.count("projects/" + folder + "/events.json"), id == "zz" ? 0u : 1u) << id;
  // A folder that is gone: listed, counted as not here, and not made anew.
  EXPECT_FALSE(std::filesystem::exists(gone));
  json manifest = json::parse(e["manifest.json"]);
  // Index 4 is "zz", last by id. Its missing directory turns the flag off in the manifest, which
  // leaves 4 projects of 5.
  EXPECT_EQ(manifest["projects"][4]["on_this_machine"], false);
  EXPECT_EQ(manifest["generated_role"], "owner");
  EXPECT_EQ(manifest["counts"]["projects_on_this_machine"], 4);
  EXPECT_EQ(manifest["counts"]["members"], 0);
  EXPECT_EQ(e["members.json"], "[]\n");
  EXPECT_EQ(e["members.csv"], "email,name,role,status,invited_at,joined_at,removed_at\r\n");
}

// The four entries are members.json, members.csv, projects.json and manifest.json. The counts
// shrink to two keys, since the sums are omitted without projects instead of being shown as 0.
TEST_F(AuditExport, NoProjects) {
  TeamInfo t = teamOf("t3", "Empty", "admin");
  setTeamsFromMine({t}, {});
  std::map<std::string, std::string> e = entries(download("t3", "empty.zip"));
  EXPECT_EQ(e.size(), 4u);
  EXPECT_EQ(e["projects.json"], "[]\n");
  json manifest = json::parse(e["manifest.json"]);
  EXPECT_EQ(manifest["projects"], json::array());
  EXPECT_EQ(manifest["counts"], json({{"members", 0}, {"projects", 0}}));
  EXPECT_EQ(manifest["generated_role"], "admin");
}

// A client that reads the first bytes and hangs up: no audit event; a whole
// download on the same server records one per project.
TEST_F(AuditExport, HangUpRecordsNothing) {
  setTeamsFromMine({crew("owner")}, {});
  // Enough incompressible timeline that the archive cannot all sit in the
  // socket buffers.
  std::vector<projects::Event> evs;
  // Each summary is 128 hex digits, so 20000 of them are 2.56 million characters. A hex digit
  // carries four bits, so Deflate can save about half of that but not much more.
  for (int i = 0; i < 20000; ++i)
    evs.push_back(event("e" + std::to_string(i), i, "note", "created",
                        sha256Hex(std::to_string(i)) + sha256Hex("x" + std::to_string(i))));
  ASSERT_TRUE(putEvents(sdbA, evs).isOk());

  web::WebConfig cfg;
  cfg.port = "0";
  cfg.ipv6 = false;
  cfg.asService = true;
  cfg.signinFile = "";
  // Takes the id from the path as a route would, so this test runs the path parser and the handler
  // together.
  cfg.handler = [](web::Response& w, web::Request& r) {
    apiTeamAuditExport(w, r, teamAuditTeamID(r.path));
  };
  auto server = std::make_unique<web::WebServer>(cfg);
  web::WebStart s = server->start();
  ASSERT_EQ(s.outcome, web::WebStartOutcome::Bound) << s.error;
  // The port asked for was "0", so the real one has to be taken from the start result.
  const int port = std::stoi(s.port);

  // Opens a connection and sends one request; the caller owns the descriptor and closes it.
  // "Connection: close" lets the second client read until the end of the stream instead of working
  // out where the answer stops.
  auto connectTo = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string req =
        "GET /api/teams/t1/audit/export HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error, where a SIGPIPE would end
    // the test program.
    EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    return fd;
  };
  {
    int fd = connectTo();
    char buf[4096];
    std::string got;
    // Reads just past the headers, in pieces, since one recv need not return all of them. The rest
    // of the body stays unread when the socket is closed.
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<size_t>(n));
    }
    // The status is already 200 when the client leaves, so the failure can only show in the
    // missing end and the missing audit event.
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 200");
    ::close(fd);
  }
  std::string whole;
  {
    int fd = connectTo();
    char buf[65536];
    // Ends at 0, when the server closes, or at a negative error; the check of the last chunk below
    // tells the two apart.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      whole.append(buf, static_cast<size_t>(n));
    ::close(fd);
  }
  server->stop();  // every worker joined: both exports are over
  // The search starts five bytes before the end, so it matches only if the answer ends with the
  // closing chunk. For fewer than five bytes the start wraps to a huge position and nothing is
  // found.
  EXPECT_NE(whole.find("0\r\n\r\n", whole.size() - 5), std::string::npos) << "the last chunk";
  // Two downloads were started, so a count of 2 would mean that the broken one was recorded too.
  for (const projects::SessionsDBPtr& sdb : {sdbA, sdbB})
    EXPECT_EQ(auditEvents(sdb).size(), 1u) << "only the whole download is recorded";
}

}  // namespace
}  // namespace zv::teamrt
