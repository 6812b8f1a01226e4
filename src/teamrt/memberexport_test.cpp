/*
 * Drives the manager view's member list and member export from the request down to the stored
 * records and compares the answers field by field. One fixture builds a small team, writes records
 * straight into the project's stores and calls the route handler in process, without a socket. The
 * roster and the account are set before any request, and replacing the roster half-way through a
 * test changes what the same caller may see. Archives are judged by independent zip readers, JSON
 * answers by parsing and re-encoding them. The last test repeats the export over a real server,
 * because only there can a client disappear while the body is being sent.
 */
#include "teamrt/memberexport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/account.h"
#include "base/hash.h"
#include "base/httprecorder.h"
#include "base/loopbackhttp.h"
#include "base/statedir.h"
#include "base/testing/localzone.h"
#include "base/testing/poll.h"
#include "knowledge/codemap.h"
#include "kv/kv.h"
#include "memory/journal.h"
#include "memory/notehistory.h"
#include "memory/notestore.h"
#include "memory/records.h"
#include "platform/process.h"
#include "platform/testing/require.h"
#include "projects/timeline.h"
#include "tasks/managerview.h"
#include "tasks/store.h"
#include "tasks/taskroutes.h"
#include "teamrt/install.h"
#include "teamrt/managermembers.h"
#include "teamrt/testing/env.h"
#include "teamrt/testing/zippeers.h"
#include "usage/store.h"
#include "web/projectrouter.h"
#include "web/server.h"
#include "web/testing/rawsocket.h"

namespace zv::teamrt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::member;
using testing::project;
using testing::TeamEnv;
using testing::teamOf;

// The team clock's now: 2025-03-01T09:30:00Z.
const SysTime kNow = fromUnixSeconds(1740821400);

// Steps are exact 24-hour spans before kNow, not calendar days: daysAgo(1) is
// 2025-02-28T09:30:00Z. The tests use 40 days for events that must fall outside the 30-day
// activity window.
SysTime daysAgo(int days) {
  return kNow - std::chrono::hours(24 * days);
}

// python3's zipfile over the archive: testzip, then per entry its name,
// method, time and text.
const char* kReadMemberZip = R"(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    infos = z.infolist()
    print(json.dumps({"bad": z.testzip(),
                      "names": [i.filename for i in infos],
                      "methods": sorted({i.compress_type for i in infos}),
                      "times": sorted({"%04d-%02d-%02d %02d:%02d:%02d" % i.date_time for i in infos}),
                      "texts": {i.filename: z.read(i).decode("utf-8") for i in infos}}))
)";

// All three programs are needed; with one missing, the tests that read archives are skipped rather
// than failed.
bool peersFound() {
  return !platform::findExecutable("python3").empty() &&
         !platform::findExecutable("unzip").empty() && !platform::findExecutable("zipinfo").empty();
}

// One answer in two readings: raw holds the exact bytes, body their parsed form. For a zip answer
// body is a discarded value, so is_object() is false and only raw is of use.
struct ExportAnswer {
  int status = 0;
  json body;
  std::string raw;
  std::vector<std::string> disposition;
  bool aborted = false;
};

// Project "p1" is the folder of team "t1"'s project "tp1"; this machine is
// me@x.io, the owner. Ann (user id 7) is a member, bob an admin, cat removed.
class MemberViews : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(installTeamRuntime(env.projects().services()).isOk());
    // The folder of the project list's state file is made before projectsUpdate runs, so the list
    // has a place to go.
    std::filesystem::create_directories(
        std::filesystem::path(stateFile("zorvane.projects.json")).parent_path());
    root = env.makeRoot("proj");
    projectsUpdate([&](const std::vector<AppProject>&) {
      return std::vector<AppProject>{{"p1", "Shop API", root, false}};
    });
    setAccountUserID("42");
    setAccountEmail("me@x.io");
    setRole("owner");
  }
  // Replaces the whole team, so a test may call it again to change this account's role between two
  // requests. The mixed-case addresses are deliberate: answers are expected to show them in lower
  // case. root must already be set, as the team project is bound to that folder.
  void setRole(const std::string& role) {
    TeamInfo t = teamOf("t1", "Team One", role, {project("tp1", root)});
    t.members = {member("42", "Me@X.io", role), member("7", "Ann@X.io", "member"),
                 member("8", "bob@x.io", "admin"), member("9", "cat@x.io", "member", "removed")};
    t.allowedDomains = {"x.io"};
    setTeamsFromMine({t}, {});
  }
  projects::SessionsDBPtr sdb() { return web::projectHandles().sdb("p1"); }

  void addEvent(const std::string& id, SysTime ts, const std::string& author,
                const std::string& agent, const std::string& kind = "file",
                const std::string& action = "edited", const std::string& summary = "") {
    // The event goes in raw with its own id, time and author, so a test can place it at a chosen
    // moment under a chosen spelling of the author. An empty summary cannot be stored through this
    // helper; it becomes "edit " plus the id.
    projects::Event ev;
    ev.ID = id;
    ev.TS = ts;
    ev.Author = author;
    ev.Agent = agent;
    ev.Kind = kind;
    ev.Action = action;
    ev.ObjectID = "src/" + id + ".go";
    ev.Summary = summary.empty() ? "edit " + id : summary;
    // A failed ASSERT leaves only this helper, not the test that called it. The test is then
    // marked failed but runs on.
    ASSERT_TRUE(
        sdb()
            ->knowledge()
            ->update([&](kv::Tx& tx) -> Status { return projects::putEventRawTx(tx, ev).status(); })
            .isOk());
  }
  void addTask(const std::string& id, const std::string& assignee, const std::string& status) {
    tasks::Task t;
    t.ID = id;
    t.Key = "K-" + id;
    t.Title = "task " + id;
    t.AssigneeEmail = assignee;
    t.Status = status;
    ASSERT_TRUE(tasks::putTaskRaw(sdb(), t).isOk());
  }
  // Reads the audit events back from the timeline; the tests use their number to tell finished
  // exports from refused or cut ones.
  std::vector<projects::Event> audits() {
    projects::EventFilter f;
    f.Kind = "audit";
    return projects::listEvents(sdb(), f);
  }
  ExportAnswer call(const std::string& rest) {
    web::Request r = web::Request::make("GET", "/api/project/p1/manager/" + rest);
    r.remoteAddr = "127.0.0.1:5000";
    web::TestResponse w;
    const std::string path = rest.substr(0, rest.find('?'));
    tasks::routeManager(w, r, "p1", path);
    ExportAnswer a;
    a.status = w.status();
    a.raw = w.body;
    // The last argument turns parse exceptions off, since a zip body is no JSON and must not end
    // the test.
    a.body = json::parse(w.body, nullptr, false);
    a.disposition = w.headerValues("Content-Disposition");
    a.aborted = w.streamAborted;
    return a;
  }
  // The temporary stream is closed at the end of its statement, so all bytes are in the file
  // before another process opens it. Each call overwrites the same file, which lies beside the
  // project folder and not in it.
  std::string saveZip(const std::string& bytes) {
    const std::string path = root + "/../export.zip";
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Ann's records: under her e-mail and her user id, with a lock, a memory,
  // a note with history, a checkpoint, a code map, tasks, a report and usage.
  void annRecords() {
    // Three spellings of one author follow: the user id, the address with a blank and capitals,
    // and the plain address. All three must be matched to ann, while bob's e4 must stay out of her
    // export.
    addEvent("e1", daysAgo(40), "7", "codex");
    addEvent("e2", daysAgo(2), " Ann@X.io", "claude", "file", "edited", "=SUM(A1)");
    addEvent("e3", daysAgo(1), "ann@x.io", "claude", "lock", "acquired");
    addEvent("e4", daysAgo(1), "bob@x.io", "aider");
    memory::Memory m;
    m.ID = "m_1";
    m.TS = OffsetTime{daysAgo(3), 0};
    m.Author = "7";
    // The tag in the summary shows later whether HTML characters are escaped in the package.
    m.Summary = "ann's memory <b>";
    m.Status = "open";
    ASSERT_TRUE(memory::putMemory(sdb(), m).isOk());
    memory::Note n;
    n.ID = "n_1";
    n.Title = "ann's note";
    n.Kind = "note";
    n.Format = "markdown";
    n.Author = "ann@x.io";
    n.CreatedAt = OffsetTime{daysAgo(3), 0};
    ASSERT_TRUE(memory::NoteStore::of(sdb()).putRaw(n).isOk());
    memory::NoteHistoryStore h = memory::NoteHistoryStore::of(sdb());
    // Entry 0 is dated three days back and entry 1 two days back, so "v0" is the older one and
    // must come first in the note's history.
    for (int i = 0; i < 2; ++i) {
      memory::NoteHistoryEntry e;
      e.ID = "nh_" + std::to_string(i);
      e.NoteID = "n_1";
      e.Timestamp = OffsetTime{daysAgo(3 - i), 0};
      e.Field = "title";
      e.New = "v" + std::to_string(i);
      ASSERT_TRUE(h.putRaw(e).isOk());
    }
    memory::JournalEvent j;
    j.ID = "ev_1";
    j.TS = OffsetTime{daysAgo(2), 0};
    j.Topic = "shop";
    j.Type = "checkpoint";
    j.Payload = R"({"summary":"halfway"})";
    j.Author = "ann@x.io";
    ASSERT_TRUE(memory::JournalStore(sdb()).PutRaw(j).isOk());
    knowledge::CodeMapEntry cm;
    cm.ID = "cm_1";
    cm.Key = "$cart";
    cm.Label = "cart";
    cm.Status = "done";
    cm.Author = "7";
    cm.CreatedAt = OffsetTime{daysAgo(2), 0};
    ASSERT_TRUE(sdb()
                    ->knowledge()
                    ->update([&](kv::Tx& tx) { return knowledge::codemapApplyRemoteTx(tx, cm); })
                    .isOk());
    // The assignee's capitals must not matter: t1 and t2 both count for ann, t3 belongs to bob.
    addTask("t1", "ANN@x.io", "in_progress");
    addTask("t2", "ann@x.io", "done");
    addTask("t3", "bob@x.io", "todo");
    // The source returns the reports of the whole project, so the export itself has to pick the
    // member's. Only r1 may remain, although its address is written with a capital.
    setMemberReportsSource([](const projects::SessionsDBPtr&) {
      return std::vector<Json>{Json{{"id", "r1"}, {"member_email", "Ann@x.io"}},
                               Json{{"id", "r2"}, {"member_email", "bob@x.io"}}};
    });
    addUsage("ann@x.io");
  }
  // Adds a single daily usage row. Such a row is shown in an export but is not part of its total,
  // and alone it does not make an address known.
  void addUsage(const std::string& who) {
    usage::UsageDaily d;
    d.Day = "2025-02-27";
    d.Member = who;
    d.Tool = "claude_code";
    d.Model = "m";
    d.Tokens.Input = 5;
    ASSERT_TRUE(sdb()
                    ->knowledge()
                    ->update([&](kv::Tx& tx) { return usage::usageAddDailyTx(tx, {d}); })
                    .isOk());
  }

  TeamEnv env;
  std::string root;
};

// Events are matched to rows by address or user id, and an empty author means this machine's
// account. The owner's recent count staying at 1 shows that a8, authored by "local", is not added
// to a1.
TEST_F(MemberViews, MembersWithAgentsActivityAndTasks) {
  addEvent("a1", daysAgo(1), "", "claude");                           // this machine's own
  addEvent("a2", daysAgo(40), "7", "codex");                          // ann by user id, old
  addEvent("a3", daysAgo(2), " Ann@X.io", "codex");                   // ann by e-mail
  addEvent("a4", daysAgo(3), "ann@x.io", "Dashboard (Chrome)");       // no agent
  addEvent("a5", daysAgo(3), "ann@x.io", "claude", "task", "moved");  // no agent either
  addEvent("a6", daysAgo(5), "cat@x.io", "aider");                    // removed: former
  addEvent("a7", daysAgo(6), "zed@y.io", " gpt ");                    // never a member
  addEvent("a8", daysAgo(1), "local", "claude");                      // no row
  addEvent("a9", daysAgo(1), "99", "claude");                         // a user id: no row
  addTask("t1", "ANN@x.io", "in_progress");
  addTask("t2", "ann@x.io", "done");
  addTask("t3", "zed@y.io", "todo");

  ExportAnswer a = call("members");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["team_id"], "t1");
  EXPECT_EQ(a.body["team_name"], "Team One");
  EXPECT_EQ(a.body["me"], "me@x.io");
  EXPECT_EQ(a.body["can_change_roles"], true);
  EXPECT_EQ(a.body["allowed_domains"], json::array({"x.io"}));
  // Expected rows in answer order. Ann's 3 recent events are a3, a4 and a5, since a2 is 40 days
  // old; her last activity is a3, two days back. Of her two tasks t2 is done, which leaves one
  // open. Bob has no events and so shows the zero time. Zed is no member, so his task t3 is not
  // counted in his row.
  struct Row {
    std::string email, status;
    std::vector<std::string> agents;
    std::string last;
    int recent, tasks, open;
  } want[] = {
      {"me@x.io", "active", {"claude"}, formatRFC3339NanoUTC(daysAgo(1)), 1, 0, 0},
      {"bob@x.io", "active", {}, "0001-01-01T00:00:00Z", 0, 0, 0},
      {"ann@x.io", "active", {"codex", "codex"}, formatRFC3339NanoUTC(daysAgo(2)), 3, 2, 1},
      {"cat@x.io", "former", {"aider"}, formatRFC3339NanoUTC(daysAgo(5)), 1, 0, 0},
      {"zed@y.io", "former", {" gpt "}, formatRFC3339NanoUTC(daysAgo(6)), 1, 0, 0},
  };
  const json& rows = a.body["members"];
  // The size is asserted before the loop because indexing a const JSON array past its end is
  // undefined.
  ASSERT_EQ(rows.size(), std::size(want)) << rows.dump(1);
  for (size_t i = 0; i < std::size(want); ++i) {
    const Row& w = want[i];
    SCOPED_TRACE(w.email);
    EXPECT_EQ(rows[i]["email"], w.email);
    EXPECT_EQ(rows[i]["status"], w.status);
    EXPECT_EQ(rows[i]["agents"], json(w.agents));
    EXPECT_EQ(rows[i]["last_activity"], w.last);
    EXPECT_EQ(rows[i]["events_30d"], w.recent);
    EXPECT_EQ(rows[i]["tasks"], w.tasks);
    EXPECT_EQ(rows[i]["open_tasks"], w.open);
    // Former rows carry nothing of a member record.
    EXPECT_EQ(rows[i].contains("role"), w.status != "former");
    EXPECT_EQ(rows[i].contains("user_id"), w.status != "former");
  }

  // Admins only.
  setRole("member");
  // Same account and data as above; only the role differs, so the refusal can come from nothing
  // else.
  ExportAnswer refused = call("members");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body["message"], "The Manager is for the team owner and admins.");
}

// 30 calendar days back in local time: a daylight-saving change in between
// shortens the span by its hour instead of moving the wall-clock time.
TEST(ManagerActivityCutoff, LocalCalendarDays) {
  // The zone is fixed for this test because the cutoff follows local time. From 12:00+02:00 on 10
  // April, thirty calendar days back is 12:00+01:00 on 11 March, 719 hours earlier instead of 720;
  // across the autumn change it is 721.
  zv::testing::ScopedLocalZone berlin("Europe/Berlin");
  struct Case {
    int64_t now;
    std::chrono::seconds span;
  } cases[] = {
      {1744279200, 30 * 24h - 1h},  // 2025-04-10T12:00+02:00: back across the spring change
      {1731236400, 30 * 24h + 1h},  // 2024-11-10T12:00+01:00: back across the autumn change
      {1740826800, 30 * 24h},       // 2025-03-01T12:00+01:00: no change
  };
  for (const Case& c : cases) {
    // The extra 250 ms must survive in the cutoff: if it were cut to whole seconds, the span would
    // be 250 ms too long.
    const SysTime now = fromUnixSeconds(c.now) + 250ms;
    EXPECT_EQ(now - managerActivityCutoff(now), c.span) << c.now;
  }
}

TEST_F(MemberViews, ZipExportReadByThreeReaders) {
  if (!peersFound()) ZV_SKIP_MISSING("python3, unzip and zipinfo") << "they read the archive";
  annRecords();
  ExportAnswer a = call("member-export?email=ann@x.io");
  ASSERT_EQ(a.status, 200) << a.raw.substr(0, 200);
  // A status of 200 does not prove a whole archive, as the head is sent before the body. The abort
  // flag tells whether the stream broke off later.
  ASSERT_FALSE(a.aborted);
  const std::string zip = saveZip(a.raw);

  platform::ProcessResult py =
      testing::zippeers::runPeer({platform::findExecutable("python3"), "-c", kReadMemberZip, zip});
  ASSERT_EQ(py.exitCode, 0) << py.out;
  json z = json::parse(py.out);
  // testzip returns None when each entry's checksum fits, which arrives here as null.
  EXPECT_TRUE(z["bad"].is_null());
  const json names = {"events.json",      "events.csv",    "memories.json", "notes.json",
                      "checkpoints.json", "codemaps.json", "locks.json",    "tasks.json",
                      "reports.json",     "usage.json",    "manifest.json"};
  // The order of the names matters too: events.json is first because its walk does the counting,
  // and manifest.json is last because it needs the counts.
  EXPECT_EQ(z["names"], names);
  EXPECT_EQ(z["methods"], json::array({8}));  // all deflated
  // The script gathers the times into a set, so a size of one means that every entry carries the
  // same time.
  EXPECT_EQ(z["times"].size(), 1u);
  const json& t = z["texts"];

  json manifest = json::parse(t["manifest.json"].get<std::string>());
  // The layout names the manifest first, although it is stored last.
  EXPECT_EQ(manifest["layout"][0], "manifest.json");
  EXPECT_EQ(manifest["layout"].size(), 11u);
  EXPECT_EQ(manifest["chat_included"], false);
  EXPECT_EQ(manifest["email"], "ann@x.io");
  EXPECT_EQ(manifest["member"]["user_id"], "7");
  EXPECT_EQ(manifest["project_name"], "Shop API");
  EXPECT_EQ(manifest["team_id"], "t1");
  EXPECT_EQ(manifest["generated_by"], "me@x.io");
  EXPECT_EQ(manifest["generated_at"], "2025-03-01T09:30:00Z");
  // The total is 3 events + 1 memory + 1 note + 1 checkpoint + 1 code map + 2 tasks + 1 report =
  // 10. The lock is already among the events and usage rows are left out, so neither adds to it.
  const json counts = {{"events", 3},     {"memories", 1}, {"notes", 1}, {"checkpoints", 1},
                       {"codemaps", 1},   {"locks", 1},    {"tasks", 2}, {"reports", 1},
                       {"usage_rows", 1}, {"total", 10}};
  EXPECT_EQ(manifest["counts"], counts);

  json events = json::parse(t["events.json"].get<std::string>());
  EXPECT_EQ(events["scope"], "member");
  EXPECT_EQ(events["filters"], json({{"author", "ann@x.io"}}));
  ASSERT_EQ(events["count"], 3);
  // Events run from oldest to newest: e1 is 40 days old, e3 one day.
  EXPECT_EQ(events["events"][0]["id"], "e1");
  EXPECT_EQ(events["events"][2]["id"], "e3");
  const std::string csv = t["events.csv"];
  EXPECT_EQ(csv.substr(0, csv.find("\r\n")), "ts,author,agent,kind,action,object_id,summary");
  // The apostrophe put before the equals sign keeps a spreadsheet from running the text as a
  // formula.
  EXPECT_NE(csv.find(",'=SUM(A1)\r\n"), std::string::npos) << csv;
  // The author column keeps the stored value, here the user id 7, and does not turn it into the
  // address.
  EXPECT_NE(csv.find(projects::csvTime(daysAgo(40)) + ",7,codex,file,edited,"), std::string::npos)
      << csv;

  json notes = json::parse(t["notes.json"].get<std::string>());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["history"][0]["new"], "v0");  // oldest first
  EXPECT_EQ(notes[0]["history"][1]["new"], "v1");
  const std::string memories = t["memories.json"];
  EXPECT_NE(memories.find("\\u003cb\\u003e"), std::string::npos) << memories;
  EXPECT_EQ(memories.back(), '\n');
  EXPECT_EQ(memories.substr(0, 6), "[\n  {\n");
  json usage = json::parse(t["usage.json"].get<std::string>());
  EXPECT_EQ(usage["daily"].size(), 1u);
  // The lock event e3 is listed here as well as in events.json.
  EXPECT_EQ(json::parse(t["locks.json"].get<std::string>())[0]["id"], "e3");
  EXPECT_EQ(json::parse(t["reports.json"].get<std::string>())[0]["id"], "r1");
  json cp = json::parse(t["checkpoints.json"].get<std::string>());
  ASSERT_EQ(cp.size(), 1u);
  EXPECT_EQ(cp[0]["entry"]["id"], "ev_1");
  EXPECT_TRUE(cp[0]["checkpoint"].is_object());

  platform::ProcessResult ut =
      testing::zippeers::runPeer({platform::findExecutable("unzip"), "-t", zip});
  EXPECT_EQ(ut.exitCode, 0) << ut.out;
  EXPECT_NE(ut.out.find("No errors detected"), std::string::npos) << ut.out;
  platform::ProcessResult zi =
      testing::zippeers::runPeer({platform::findExecutable("zipinfo"), "-1", zip});
  EXPECT_EQ(zi.exitCode, 0) << zi.out;
  EXPECT_EQ(zi.out.substr(0, zi.out.find('\n')), "events.json");
  // Taking the text from the last "manifest" to the end also proves that no entry follows it.
  EXPECT_EQ(zi.out.substr(zi.out.rfind("manifest")), "manifest.json\n");

  // One audit event for the whole download.
  std::vector<projects::Event> au = audits();
  ASSERT_EQ(au.size(), 1u);
  EXPECT_EQ(au[0].Action, "exported");
  EXPECT_EQ(au[0].Summary, "member data exported (ann@x.io, zip): 10 records");
  json params = json::parse(au[0].DiffJSON);
  EXPECT_EQ(params, json({{"export", "member"},
                          {"scope", "member"},
                          {"member", "ann@x.io"},
                          {"format", "zip"},
                          {"count", 10}}));
  ASSERT_EQ(a.disposition.size(), 1u);
  // The blank in the project name and the at sign in the address both become dashes in the file
  // name.
  EXPECT_NE(a.disposition[0].find("filename=\"zorvane-member-Shop-API-ann-"), std::string::npos)
      << a.disposition[0];
}

// The JSON form is one document laid out as the indented encoder lays it out.
TEST_F(MemberViews, JsonExport) {
  annRecords();
  // Both parameters come with blanks and capitals; the address must be trimmed and lowered, and
  // the format read as json.
  ExportAnswer a = call("member-export?email=%20Ann@X.io%20&format=%20JSON");
  ASSERT_EQ(a.status, 200) << a.raw.substr(0, 300);
  ASSERT_TRUE(a.body.is_object()) << a.raw.substr(0, 300);
  // Parsing and encoding again gives the same bytes only if indentation, escapes and key order are
  // those of the encoder, even though the document was streamed in pieces.
  EXPECT_EQ(a.raw, encodeJSONIndent(Json::parse(a.raw), 2) + "\n");
  std::vector<std::string> keys;
  for (auto it = a.body.begin(); it != a.body.end(); ++it)
    keys.push_back(it.key());
  // nlohmann::json sorts keys; the raw text keeps the order.
  size_t at = 0;
  // Each search starts where the previous key was found, so a key out of order is not found. The
  // line feed and exactly two blanks restrict the match to top-level keys; the "events" inside
  // "counts" is indented deeper.
  for (const char* k :
       {"export", "scope",        "project_id",   "project_name", "team_id",  "email",
        "member", "generated_at", "generated_by", "app_version",  "note",     "counts",
        "events", "memories",     "notes",        "checkpoints",  "codemaps", "locks",
        "tasks",  "reports",      "usage",        "usage_plans"}) {
    size_t found = a.raw.find("\n  \"" + std::string(k) + "\": ", at);
    EXPECT_NE(found, std::string::npos) << k;
    if (found != std::string::npos) at = found;
  }
  EXPECT_EQ(a.body["email"], "ann@x.io");
  EXPECT_EQ(a.body["events"].size(), 3u);
  // The JSON form keeps the text as stored, without the apostrophe of the CSV.
  EXPECT_EQ(a.body["events"][1]["summary"], "=SUM(A1)");
  EXPECT_EQ(a.body["counts"]["total"], 10);
  EXPECT_EQ(a.body["usage_plans"], json::array());
  ASSERT_EQ(audits().size(), 1u);
  EXPECT_EQ(audits()[0].Summary, "member data exported (ann@x.io, json): 10 records");
}

// Events and lock events with texts of every kind (HTML characters, line
// and paragraph separators, controls, quotes, invalid UTF-8, a written
// "\ufffd", characters past the first plane, a diff) in the JSON form: the
// document is still laid out as the indented encoder lays out its values.
TEST_F(MemberViews, JsonExportOfEventsWithEveryKindOfText) {
  // The literal is split before "end" because a hex escape takes every hex digit that follows, and
  // the "e" would be read as part of it.
  const std::string texts[] = {"<b>&amp;</b>",
                               "line\xe2\x80\xa8para\xe2\x80\xa9"
                               "end",
                               std::string("nul\0tab\tcr\rlf\n\x1f", 17),
                               "say \"hi\" \\ back",
                               "bad \xff\xc3 utf8",
                               "written \\ufffd",
                               "\xf0\x9f\x98\x80 \xc3\xa9",
                               ""};
  int n = 0;
  // Eight texts in two kinds make 16 events. Even numbers are file events and odd ones lock
  // events, on which the index arithmetic below relies.
  for (const std::string& t : texts)
    for (const char* kind : {"file", "lock"}) {
      projects::Event ev;
      ev.ID = "t" + std::to_string(n);
      // The counter moves on here, after the id has used it. Every event gets a second of its own,
      // which fixes the order in the export.
      ev.TS = daysAgo(1) + std::chrono::seconds(n++);
      ev.Author = "ann@x.io";
      ev.Agent = t;
      ev.Kind = kind;
      ev.Action = "acquired";
      ev.ObjectID = t;
      ev.Summary = t.empty() ? "x" : t;
      ev.Session = t;
      // As n is already one ahead, t4, t9 and t14 get the diff. t9 is a lock event, so the diff is
      // also tried in the list of locks.
      if (n % 5 == 0) ev.DiffJSON = R"({ "a" : 1.50, "b" : [1e2, "<"] })";
      ASSERT_TRUE(sdb()
                      ->knowledge()
                      ->update([&](kv::Tx& tx) -> Status {
                        return projects::putEventRawTx(tx, ev).status();
                      })
                      .isOk());
    }
  ExportAnswer a = call("member-export?email=ann@x.io&format=json");
  ASSERT_EQ(a.status, 200) << a.raw.substr(0, 300);
  ASSERT_TRUE(a.body.is_object()) << a.raw.substr(0, 300);
  EXPECT_EQ(a.raw, encodeJSONIndent(Json::parse(a.raw), 2) + "\n");
  ASSERT_EQ(a.body["events"].size(), 16u);
  ASSERT_EQ(a.body["locks"].size(), 8u);
  // The lock made from text i is event 2i + 1, for example lock 5 is event 11. Both lists must
  // show the same event alike.
  for (size_t i = 0; i < 8; ++i)
    EXPECT_EQ(a.body["locks"][i], a.body["events"][2 * i + 1]) << i;
  EXPECT_EQ(a.body["events"][0]["summary"], "<b>&amp;</b>");
  // The stored text holds a real backslash followed by "ufffd"; it must come back as those
  // characters and not as the replacement character.
  EXPECT_EQ(a.body["events"][11]["summary"], "written \\ufffd");
}

TEST_F(MemberViews, ExportRefusalsAndEmptyMembers) {
  addUsage("gone@x.io");
  // Bad parameters give 400 and an unknown address 404. Belonging to the roster is enough for an
  // export, even with no records, as bob shows.
  struct Case {
    std::string query;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "email required"},
      {"email=ann", 400, "email required"},
      {"email=ann@x.io&format=tar", 400, "format must be zip or json"},
      // Usage rows alone count for nobody.
      {"email=gone@x.io&format=json", 404,
       "nobody with that email in this team or on this project's timeline"},
      {"email=nobody@x.io", 404,
       "nobody with that email in this team or on this project's timeline"},
      // A roster member without records gets an empty export.
      {"email=bob@x.io&format=json", 200, ""},
  };
  for (const Case& c : cases) {
    ExportAnswer a = call("member-export?" + c.query);
    EXPECT_EQ(a.status, c.status) << c.query;
    if (!c.error.empty()) EXPECT_EQ(a.body["error"], c.error) << c.query;
  }
  ExportAnswer bob = call("member-export?email=bob@x.io&format=json");
  EXPECT_EQ(bob.body["counts"]["total"], 0);
  EXPECT_EQ(bob.body["events"], json::array());
  EXPECT_EQ(bob.body["member"]["role"], "admin");
  // An e-mail that only authored events: no member record, yet an export.
  addEvent("q1", daysAgo(1), "a\"b\r\nx@y", "claude");
  // The query decodes to an address with a quote and a line break, and its capital X must still
  // match the stored lower-case author.
  ExportAnswer odd = call("member-export?email=a%22b%0D%0AX@y&format=json");
  ASSERT_EQ(odd.status, 200) << odd.raw;
  EXPECT_FALSE(odd.body.contains("member"));
  ASSERT_EQ(odd.disposition.size(), 1u);
  const std::string& d = odd.disposition[0];
  // A raw line break in the file name would end the header early and let the rest pass for another
  // header.
  EXPECT_EQ(d.find_first_of("\r\n"), std::string::npos);
  // The quote and the at sign each become a dash, and the CR LF pair leaves a single one.
  EXPECT_NE(d.find("filename=\"zorvane-member-Shop-API-a-b-x-"), std::string::npos) << d;

  // An empty author is this machine's own: in its export, in nobody else's.
  addEvent("q2", daysAgo(1), "", "claude");
  // (The audit events of the exports above are this machine's too.)
  json mine = call("member-export?email=Me@X.io&format=json").body["events"];
  ASSERT_TRUE(mine.is_array());
  // The event is looked for by id because the owner's export also holds the audit events of
  // earlier exports, so its total is no fixed small number.
  EXPECT_EQ(std::count_if(mine.begin(), mine.end(), [](const json& e) { return e["id"] == "q2"; }),
            1);
  EXPECT_EQ(call("member-export?email=bob@x.io&format=json").body["counts"]["events"], 0);

  setRole("admin");
  EXPECT_EQ(call("member-export?email=bob@x.io").status, 200);
  setRole("member");
  EXPECT_EQ(call("member-export?email=bob@x.io").status, 403);
}

// Over a real server: a client that hangs up part-way gets no whole archive
// and leaves no audit event; one that stays gets the archive and one event.
TEST_F(MemberViews, HangUpMidStreamRecordsNothing) {
  if (!peersFound()) ZV_SKIP_MISSING("python3, unzip and zipinfo") << "they read the archive";
  // The in-process tests call the manager routes directly; here the request travels through the
  // server, so the router and the planner routes must be installed before it starts.
  ASSERT_TRUE(web::installProjectRouter().isOk());
  ASSERT_TRUE(tasks::installPlannerRoutes().isOk());
  // Summaries that do not compress: the archive outgrows the sockets' buffers.
  ASSERT_TRUE(sdb()
                  ->knowledge()
                  ->update([&](kv::Tx& tx) -> Status {
                    // Each summary is 8 hashes of 64 hex digits, 512 bytes, or about 15 MB over
                    // all events. A hex digit carries only four bits, so deflate can save at most
                    // about half, and several megabytes are left to send.
                    for (int i = 0; i < 30000; ++i) {
                      projects::Event ev;
                      ev.ID = "h" + std::to_string(i);
                      ev.TS = daysAgo(2) + std::chrono::milliseconds(i);
                      ev.Author = "ann@x.io";
                      ev.Agent = "claude";
                      ev.Kind = "file";
                      ev.Action = "edited";
                      for (int k = 0; k < 8; ++k)
                        ev.Summary += sha256Hex(ev.ID + std::to_string(k));
                      auto r = projects::putEventRawTx(tx, ev);
                      if (!r) return r.status();
                    }
                    return Status::ok();
                  })
                  .isOk());
  web::WebConfig cfg;
  // Port 0 lets the system choose a free port; the one really bound is read from the start result.
  cfg.port = "0";
  cfg.asService = true;
  cfg.signinFile = "";
  web::WebServer server(cfg);
  web::WebStart st = server.start();
  ASSERT_EQ(st.outcome, web::WebStartOutcome::Bound) << st.error;
  const int port = std::stoi(st.port);
  const std::string target = "/api/project/p1/manager/member-export?email=ann@x.io";

  {
    const int fd = web::testing::rawConnect("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(web::testing::rawSendAll(
        fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"));
    // The answer's head and a first piece, then the client is gone.
    std::string got;
    const auto until = std::chrono::steady_clock::now() + zv::testing::waitBound(20s);
    // Stops once 1000 bytes have come in or rawFill gives up. The client leaves with most of the
    // archive still unsent.
    while (got.size() < 1000 && web::testing::rawFill(fd, got, until)) {
    }
    // Even the export that will be cut begins with 200, because the status goes out before the
    // body.
    EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK") << got.substr(0, 200);
    ::close(fd);
  }
  // The cut export ends without an audit event; a whole one records one.
  LoopbackAnswer whole = loopbackExchange({.port = port, .method = "GET", .target = target});
  ASSERT_TRUE(whole.complete);
  ASSERT_EQ(whole.status, 200);
  // The audit event is recorded after the last byte is streamed, so the client may hold the whole
  // archive before the event exists. Hence the wait instead of a direct check.
  ASSERT_TRUE(zv::testing::pollUntil([&] { return !audits().empty(); }, 20s));
  platform::ProcessResult py = testing::zippeers::runPeer(
      {platform::findExecutable("python3"), "-c", kReadMemberZip, saveZip(whole.body)});
  ASSERT_EQ(py.exitCode, 0) << py.out.substr(0, 300);
  EXPECT_TRUE(json::parse(py.out)["bad"].is_null());
  server.stop();
  // The wait above only shows that there is at least one event. Counted again after the server has
  // stopped, exactly one means that the cut export left none.
  EXPECT_EQ(audits().size(), 1u);
}

}  // namespace
}  // namespace zv::teamrt
