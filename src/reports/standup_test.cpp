// Standup reports: the store and its marker, generation from a small
// timeline, sharing and receiving, and the four manager routes with a team
// installed through the team seams.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/civildate.h"
#include "base/hash.h"
#include "base/httprecorder.h"
#include "base/settings.h"
#include "base/statedir.h"
#include "entry/testing/accountstub.h"
#include "kv/kv.h"
#include "memory/journal.h"
#include "memory/records.h"
#include "projects/managermeta.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"
#include "reports/agentreports.h"
#include "reports/standup.h"
#include "reports/testing/rows.h"
#include "reports/testing/standup.h"
#include "tasks/managerview.h"
#include "tasks/store.h"
#include "tasks/taskroutes.h"
#include "tasks/teamtasks.h"
#include "tasks/testing/clock.h"
#include "team/devicekp.h"
#include "team/testing/seams.h"
#include "teamrt/manager.h"

namespace zv::reports {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kOwner = "own@x.io";
constexpr const char* kAdmin = "adm@x.io";
constexpr const char* kAnn = "ann@x.io";
constexpr const char* kBob = "bob@x.io";

// The local instant of a day and a time of day.
SysTime local(std::string_view day, std::chrono::nanoseconds sinceMidnight = 0ns) {
  // The offset is elapsed time, not wall-clock time: on a 25-hour day, midnight plus 24h 30min is
  // 23:30 of the same day. The parsed day is dereferenced unchecked, so callers must pass a valid
  // YYYY-MM-DD.
  return localMidnight(*parseCivilDate(day)) + sinceMidnight;
}

// Derives the id from day and member through reportID, so a test can look the report up by those
// two. updatedAt keeps its zero value; tests about which copy is newer must set it.
Report report(std::string day, std::string member) {
  Report r;
  r.day = std::move(day);
  r.memberEmail = std::move(member);
  r.id = reportID(r.day, r.memberEmail);
  r.projectID = "tp1";
  return r;
}

// The private half is raw bytes and the public half base64 text, the forms openSealedReport takes
// them in.
struct StandupDevice {
  std::string priv, pubB64;
};
StandupDevice newStandupDevice() {
  StandupDevice d;
  // An X25519 private key is 32 bytes; the public half is then computed from it, so the two always
  // belong together.
  d.priv = randomBytes(32);
  d.pubB64 = base64Encode(*x25519Public(d.priv));
  return d;
}
TeamReportKey key(const StandupDevice& d, std::string role, std::string email,
                  bool orgAdmin = false) {
  TeamReportKey k;
  // Must come before the next line: once email has been moved from, the user id could no longer be
  // built from it.
  k.userID = "u-" + email;
  k.email = std::move(email);
  k.role = std::move(role);
  k.orgAdmin = orgAdmin;
  k.pubkey = d.pubB64;
  return k;
}

// Sets TZ for the test's life and puts it back.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // Copied into a string at once, because the pointer getenv returns may stop being valid when
    // setenv replaces the variable.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // A TZ that was unset before is removed again instead of being set to "", since the C library
  // treats the two differently. tzset makes it read the restored value.
  ~ZoneGuard() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which the destructor needs to tell from an empty value.
  std::optional<std::string> old_;
};

// Project "p1" at root_, team "team1" with project "tp1" when installed,
// this person me_, the task clock at now_.
class Standup : public testing::ReportsTest {
 protected:
  // The base class goes first because root_ and sdb_ come from it. The installed lambdas capture
  // the fixture and read its fields on each call, so a test changes the person, the time or the
  // keys by assigning a field, without installing anything again.
  void SetUp() override {
    ReportsTest::SetUp();
    // The directory of the projects state file has to exist before the project list is updated.
    std::filesystem::create_directories(
        std::filesystem::path(stateFile("zorvane.projects.json")).parent_path());
    projectsUpdate([&](const std::vector<AppProject>&) {
      return std::vector<AppProject>{{"p1", "Proj", root_, false}};
    });
    projects::TimelineServices tl;
    // Read at call time: assigning me_ switches who this machine belongs to from the next call on.
    tl.teamAuthorIdentity = [this] { return me_; };
    projects::setTimelineServices(tl);
    installTeam(true);
    tasks::setTaskClock([this] { return now_; });
    SharingSeams s;
    // A non-empty keysError makes the key fetch fail with that text; otherwise the current keys
    // are returned, so a test can alter either between two publishes.
    s.teamReportKeys = [this](std::string_view) -> Result<std::vector<TeamReportKey>> {
      if (!keysError.empty()) return Status::error(keysError);
      return keys;
    };
    setSharingSeams(s);
    installStandups();
  }
  // The hooks are process-wide and their lambdas point at this fixture, so each is replaced by an
  // empty one before the object goes away. The project list is emptied before the base class tears
  // down what it set up.
  void TearDown() override {
    setSharingSeams({});
    setStandupSeams({});
    tasks::setManagerReportRoutes({});
    tasks::setTeamReportAppliers({});
    projects::setTeamServices({});
    projects::setTimelineServices({});
    team::setDeviceReportKey({});
    tasks::setTaskClock({});
    projectsUpdate([](const std::vector<AppProject>&) { return std::vector<AppProject>{}; });
    ReportsTest::TearDown();
  }

  // Replaces the whole set of team services. With false, the two lookups stay empty, so the
  // project belongs to no team, while publishing is still recorded.
  void installTeam(bool withTeam) {
    projects::TeamServices ts;
    if (withTeam) {
      ts.teamProjectForRoot =
          [this](const std::string& r) -> std::optional<projects::TeamProjectRef> {
        // The local project is "p1" but its team project is "tp1"; reports carry the team
        // project's id.
        if (r == root_) return projects::TeamProjectRef{"team1", "tp1"};
        return std::nullopt;
      };
      ts.teamByID = [this](const std::string& id) -> std::optional<projects::TeamInfo> {
        if (id != "team1") return std::nullopt;
        projects::TeamInfo t;
        t.teamID = "team1";
        // The user id "U-Ann" is in mixed case on purpose: an event written by "U-ANN" must still
        // be credited to this member.
        t.members = {{"u-own", kOwner, "owner", "active", "Olga"},
                     {"u-adm", kAdmin, "admin", "active", ""},
                     {"U-Ann", kAnn, "member", "active", "Ann"},
                     {"u-bob", kBob, "member", "active", ""},
                     {"u-m7", "member7@x.io", "member", "active", ""}};
        // The role follows me_ at the moment of the call. An identity that matches no member
        // leaves the role empty, which is how the stranger in the listing test is turned away.
        for (const projects::TeamMember& m : t.members)
          if (m.Email == me_) t.role = m.Role;
        return t;
      };
    }
    // The payload is recorded before the answer is returned, so published also holds events that
    // publishAnswer then reports as refused or queued.
    ts.publishTeamEvent = [this](const std::string&, const std::string& kind,
                                 const nlohmann::ordered_json& payload) {
      published.push_back({kind, payload});
      return publishAnswer;
    };
    projects::setTeamServices(ts);
  }

  StandupContext ctx() {
    StandupContext c;
    c.sdb = sdb_;
    c.projectID = "tp1";
    c.me = me_;
    c.roster = {{"u-own", kOwner, "Olga"}, {"U-Ann", kAnn, "Ann"}, {"u-bob", kBob, ""}};
    return c;
  }
  // Stores one timeline event with the caller's own time. The ASSERT inside a helper leaves only
  // the helper, so a failed write marks the test as failed but does not stop it.
  void event(std::string author, std::string kind, std::string action, std::string object,
             std::string summary, SysTime ts, std::string agent = "") {
    projects::Event ev;
    // A fresh id per event keeps events with the same object or time from overwriting one another.
    ev.ID = "e" + std::to_string(++seq_);
    ev.TS = ts;
    ev.Author = std::move(author);
    ev.Agent = std::move(agent);
    ev.Kind = std::move(kind);
    ev.Action = std::move(action);
    ev.ObjectID = std::move(object);
    ev.Summary = std::move(summary);
    ASSERT_TRUE(projects::putEventRaw(sdb_, ev).isOk());
  }
  void putTask(std::string key, std::string status = "open", int64_t planned = 0,
               std::vector<tasks::CheckItem> checklist = {}) {
    tasks::Task t;
    // The id is built while key still holds its text; the title below reads t.Key because key has
    // been moved from by then.
    t.ID = "tk_" + key;
    t.Key = std::move(key);
    t.Title = "Task " + t.Key;
    t.Status = std::move(status);
    t.PlannedPct = planned;
    t.Checklist = std::move(checklist);
    t.Source = "zorvane";
    ASSERT_TRUE(tasks::putTaskRaw(sdb_, t).isOk());
  }
  // The pointer refers into the vector passed in, so the vector must outlive it; nullptr when the
  // member has no report.
  const Report* find(const std::vector<Report>& rs, std::string_view member) {
    for (const Report& r : rs)
      if (r.memberEmail == member) return &r;
    return nullptr;
  }

  struct Answer {
    int status = 0;
    json body;
  };
  // Sends one request straight to the manager router. `rest` is the path below "manager/" without
  // the query, which is passed separately and added only to the URL.
  Answer call(const std::string& as, const std::string& method, const std::string& rest,
              const std::string& body = "", const std::string& query = "") {
    // The identity stays in force after the call, so direct store calls that follow act as this
    // person too.
    me_ = as;
    web::Request r = web::Request::make(
        method, "/api/project/p1/manager/" + rest + (query.empty() ? "" : "?" + query));
    r.remoteAddr = "127.0.0.1:5000";
    r.setBody(body);
    web::TestResponse w;
    // Moves the clock on before each request, so what two requests record never carries the same
    // time. The event list checked after generating depends on this for its newest-first order.
    now_.time += 1ms;
    tasks::routeManager(w, r, "p1", rest);
    // Parsing without exceptions turns an answer that is not JSON into a discarded value, so the
    // test fails on its expectations instead of on a throw.
    return Answer{w.status(), json::parse(w.body, nullptr, false)};
  }

  std::string me_ = kOwner;
  // Noon local time on 10 March. With no marker stored, the default range therefore starts on 4
  // March.
  OffsetTime now_{local("2026-03-10", 12h), 0};
  std::vector<TeamReportKey> keys;
  std::string keysError;
  // By default an event counts as shared and not queued, with no reason or message.
  projects::TeamShareResult publishAnswer{true, false, "", ""};
  std::vector<std::pair<std::string, nlohmann::ordered_json>> published;
  int seq_ = 0;
};

// ---- Store -------------------------------------------------------------------

TEST_F(Standup, StoreListsByDayThenMemberAndWritesEmptyListsAsLists) {
  // The ids sort by day ascending in the bucket, so a list returned in plain key order would not
  // match the expected one, which has the newest day first.
  for (const char* day : {"2026-03-04", "2026-03-05"})
    for (const char* m : {"member2", "member1"})
      ASSERT_TRUE(putReport(sdb_, report(day, m)).isOk());
  (void)sdb_->update("reports", [](kv::Tx& tx) -> Status {
    // Written past putReport, since that can only store valid JSON. One unreadable value must be
    // left out of the list without hiding the other four.
    return (*tx.createBucketIfNotExists("reports"))->put("r_broken", "{not json");
  });
  std::vector<std::string> got;
  for (const Report& r : listReports(sdb_))
    got.push_back(r.day + " " + r.memberEmail);
  EXPECT_EQ(got, (std::vector<std::string>{"2026-03-05 member1", "2026-03-05 member2",
                                           "2026-03-04 member1", "2026-03-04 member2"}));
  // The manager views read the same list, as stored JSON.
  std::vector<std::string> viewed;
  // A second reader of the same bucket; the two must agree on the order and on leaving out the
  // broken value.
  for (const Json& r : teamrt::managerReports(sdb_))
    viewed.push_back(r["day"].get<std::string>() + " " + r["member_email"].get<std::string>());
  EXPECT_EQ(viewed, got);
  EXPECT_EQ(reportID("2026-03-05", "Member7"), "r_20260305_member7");
  // An unreadable report looks the same to the caller as an absent one.
  EXPECT_FALSE(getReport(sdb_, "r_broken"));
  // Both halves of the precondition share one message: here the id is empty, on the next line the
  // store is null.
  EXPECT_EQ(putReport(sdb_, Report{}).message(), "report without store or id");
  EXPECT_EQ(putReport(nullptr, report("2026-03-05", "x")).message(), "report without store or id");

  Report r = report("2026-03-05", "member1");
  // Only the first seven fields are given, so the line is unconfirmed, with an actual percentage
  // of 0 and a zero confirmation time. The omission checks below rely on those defaults.
  r.tasks.push_back({"tk_1", "T-1", "One", "open", 10, 10, "planned"});
  const json j = json::parse(encodeJSON(reportToJson(r)));
  // An empty list must be written as [] and not as null or left out, so readers can iterate
  // without a check.
  for (const char* k : {"agents", "done", "next", "blockers"})
    EXPECT_TRUE(j[k].is_array() && j[k].empty()) << k;
  EXPECT_FALSE(j.contains("files"));
  EXPECT_FALSE(j.contains("ai_summary"));
  EXPECT_FALSE(j.contains("member_name"));
  // A zero time is still written, as the first instant of year 1, whereas an actual percentage of
  // 0 is left out.
  EXPECT_EQ(j["tasks"][0]["confirmed_at"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(j["tasks"][0].contains("actual_pct"));
  EXPECT_EQ(json::parse(encodeJSON(reportToJson(report("d", "m"))))["tasks"], json::array());
  // Round trip through the store keeps every field.
  r.agentWork = Json{{"session", {{"steps", 3}}}, {"vote", 8}};
  r.kind = "agent_session";
  ASSERT_TRUE(putReport(sdb_, r).isOk());
  // Comparing the encoded forms covers each field that is serialised, including the nested agent
  // payload, without naming them one by one.
  EXPECT_EQ(encodeJSON(reportToJson(*getReport(sdb_, r.id))), encodeJSON(reportToJson(r)));
}

TEST_F(Standup, TheMarkerOnlyMovesForward) {
  // Six days before 10 March is 4 March, so a first default range covers seven days counting both
  // ends.
  EXPECT_EQ(reportsFromDay(sdb_, local("2026-03-10", 1h)), "2026-03-04");
  setReportsLastGenerated(sdb_, "2026-03-10");
  Json first;
  ASSERT_TRUE(projects::getManagerMeta(sdb_, "reports_last", first));
  EXPECT_EQ(first["day"], "2026-03-10");
  // An earlier day and the same day are both ignored. Comparing the whole record with the first
  // one shows that its "at" is not refreshed either.
  for (const char* day : {"2026-03-09", "2026-03-10"}) {
    setReportsLastGenerated(sdb_, day);
    Json now;
    ASSERT_TRUE(projects::getManagerMeta(sdb_, "reports_last", now));
    EXPECT_EQ(now, first) << day;
  }
  setReportsLastGenerated(sdb_, "2026-03-11");
  EXPECT_EQ(reportsLastDay(sdb_), "2026-03-11");
  // A stored marker wins however old it is: on 30 April the range still starts at 11 March, with
  // no six-day limit applied.
  EXPECT_EQ(reportsFromDay(sdb_, local("2026-04-30")), "2026-03-11");
  EXPECT_EQ(projects::putManagerMeta(nullptr, "k", Json(1)).message(), "no project store");
}

// ---- Generation --------------------------------------------------------------

TEST_F(Standup, RangesCountCalendarDays) {
  // The length is the end day minus the start day. 3 April is day 93 of the year, so from 1
  // January the difference is 92 and the range is accepted; 4 April makes it 93 and is refused.
  struct Case {
    const char *from, *to, *error;
  } cases[] = {
      {"2026-01-01", "2026-04-03", ""},
      {"2026-01-01", "2026-04-04", "at most 92 days at a time"},
      {"2026-03-02", "2026-03-01", "the end day is before the start day"},
      {"2026-3-1", "2026-03-02", "from: parsing day \"2026-3-1\": want the form YYYY-MM-DD"},
      {"2026-03-01", "tomorrow", "to: parsing day \"tomorrow\": want the form YYYY-MM-DD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + ".." + c.to);
    Result<std::vector<Report>> got = generateReports(ctx(), c.from, c.to, now_);
    // Success is mapped to the empty string so accepted and refused ranges fit in one table.
    EXPECT_EQ(got.isOk() ? "" : got.message(), c.error);
  }
  // From here on the local days follow a zone with daylight saving; the cases above do not depend
  // on the zone.
  ZoneGuard rome("Europe/Rome");
  // 92 days across the autumn change (92 × 24 + 1 hours) are accepted, 93
  // across the spring one refused.
  EXPECT_TRUE(generateReports(ctx(), "2026-07-25", "2026-10-25", now_).isOk());
  // The spring change takes an hour away: 93 × 24 − 1 = 2231 hours, which whole division by 24
  // would count as 92 days and let through. Counting calendar days refuses it.
  EXPECT_EQ(generateReports(ctx(), "2026-01-01", "2026-04-04", now_).message(),
            "at most 92 days at a time");
  // The 25-hour day ends at the next local midnight.
  event(kAnn, "todo", "closed", "td1", "late work", local("2026-10-25", 24h + 30min));
  event(kAnn, "todo", "closed", "td2", "next day", local("2026-10-26", 10min));
  Result<std::vector<Report>> got = generateReports(ctx(), "2026-10-25", "2026-10-25", now_);
  ASSERT_TRUE(got.isOk()) << got.message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].done, (std::vector<std::string>{"todo closed: late work"}));
}

TEST_F(Standup, GenerationBuildsOneReportPerMemberAndDay) {
  const std::string day = "2026-03-05";
  putTask("T-12", "done");
  // Three of four items are ticked, so the proposal is 3 × 100 / 4 = 75. The checklist takes
  // precedence over the planned 40.
  putTask("T-7", "open", 40, {{"a", true}, {"b", true}, {"c", true}, {"d", false}});
  // With no checklist and a status other than done, the proposal falls back to the planned 30.
  putTask("T-9", "open", 30);
  // A memory named by a checkpoint appears through the checkpoint only.
  memory::Memory m;
  m.ID = "m_1";
  m.TS = OffsetTime{local(day, 9h), 0};
  m.Summary = "the memory's own summary";
  m.Topic = "parser";
  // Lower case on purpose: the task is stored as "T-7" and has to be found all the same.
  m.Tasks = {"t-7"};
  ASSERT_TRUE(memory::putMemory(sdb_, m).isOk());
  memory::JournalEvent cp;
  cp.ID = "ev_1";
  cp.TS = OffsetTime{local(day, 9h + 1min), 0};
  cp.Topic = "parser";
  cp.Type = "checkpoint";
  // "done" feeds the report's done list, "next" its next list and "traps" its blockers. The status
  // text appears in none of the expected lists, because the checkpoint names what was done.
  cp.Payload = R"({"memory":"m_1","status":"parser half done","done":["wrote the lexer"],)"
               R"("next":"write the tests","traps":["CI is slow"]})";
  ASSERT_TRUE(memory::JournalStore(sdb_).PutRaw(cp).isOk());

  const SysTime t = local(day, 10h);
  // The author is a user id in another case than the roster's "U-Ann"; the event must end up under
  // the member's email address.
  event("U-ANN", "memory", "created", "m_1", "memory event", t, "Claude");
  // "Dashboard (ann)" is not an agent and must not appear in the report's agents.
  event(kAnn, "journal", "checkpoint", "ev_1", "checkpoint", t + 1s, "Dashboard (ann)");
  // No memory is stored under this id, so the report falls back to the event's own summary.
  event(kAnn, "memory", "created", "m_gone", "from the event itself", t + 2s);
  // The character before T-12 is a "-", which the key pattern does not accept there, so this names
  // no T-12.
  event(kAnn, "todo", "closed", "td", "clean X-T-12 leftovers", t + 3s);
  // b.go is edited twice with a.go in between: the files list keeps each name once, in the order
  // of the first edit, while file_edits counts all three.
  event(kAnn, "file", "edited", "b.go", "", t + 4s);
  event(kAnn, "file", "edited", "a.go", "", t + 5s);
  event(kAnn, "file", "edited", "b.go", "", t + 6s);
  // Counts both as a lock and as a refusal, but adds nothing to the blockers.
  event(kAnn, "lock", "refused", "a.go", "", t + 7s);
  event(kAnn, "team", "joined", "", "skipped kind", t + 8s, "Claude");
  // After the key a "-" is accepted, unlike before it, so "T-12-fix" does name T-12.
  event(kBob, "todo", "closed", "td2", "T-12-fix landed", t + 9s, "Codex");
  // The task event's text is reworded for the done list to "T-9 moved: open → review" and counted
  // under tasks_moved.
  event(kBob, "task", "updated", "tk_T-9", "T-9 status open → review", t + 10s);
  event("carl@x.io", "lock", "acquired", "c.go", "", t + 11s);
  // An event without an author is credited to the person generating, here the owner.
  event("", "todo", "closed", "td3", "me too", t + 12s);
  // 31 items against a limit of 30: items 0 to 29 fill the list and item 30 is dropped.
  for (int i = 0; i < 31; ++i)
    event("dora@x.io", "todo", "closed", "d" + std::to_string(i), "item " + std::to_string(i),
          t + 20s + std::chrono::seconds(i));
  // Equal to the first item but for case, and arriving when the list is already full, so it must
  // not show up either.
  event("dora@x.io", "todo", "closed", "dx", "ITEM 0", t + 60s);
  // One day after the range, so it must not add to the report of 5 March.
  event(kAnn, "todo", "closed", "td9", "another day", local("2026-03-06", 1h));

  Result<std::vector<Report>> got = generateReports(ctx(), day, day, now_);
  ASSERT_TRUE(got.isOk()) << got.message();
  std::vector<std::string> order;
  for (const Report& r : *got)
    order.push_back(r.memberEmail);
  // Carl only took a lock: no report.
  EXPECT_EQ(order, (std::vector<std::string>{kAnn, kBob, "dora@x.io", kOwner}));

  const Report& ann = *find(*got, kAnn);
  EXPECT_EQ(ann.id, "r_20260305_ann@x.io");
  EXPECT_EQ(ann.projectID, "tp1");
  EXPECT_EQ(ann.memberName, "Ann");
  EXPECT_EQ(ann.agents, (std::vector<std::string>{"Claude"}));
  // The entries follow the time of their events. The stored memory's own summary is missing,
  // because its checkpoint already speaks for it.
  EXPECT_EQ(ann.done, (std::vector<std::string>{"wrote the lexer", "from the event itself",
                                                "todo closed: clean X-T-12 leftovers"}));
  EXPECT_EQ(ann.next, (std::vector<std::string>{"write the tests"}));
  EXPECT_EQ(ann.blockers, (std::vector<std::string>{"CI is slow"}));
  EXPECT_EQ(ann.files, (std::vector<std::string>{"b.go", "a.go"}));
  // The memory that is shown only through its checkpoint still counts: m_1 and m_gone make two.
  EXPECT_EQ(ann.counts, (std::map<std::string, int64_t>{{"memories", 2},
                                                        {"checkpoints", 1},
                                                        {"todos_closed", 1},
                                                        {"file_edits", 3},
                                                        {"locks", 1},
                                                        {"lock_refusals", 1}}));
  // T-7 from the memory's task list; X-T-12 names no T-12.
  ASSERT_EQ(ann.tasks.size(), 1u);
  EXPECT_EQ(ann.tasks[0].key, "T-7");
  EXPECT_EQ(ann.tasks[0].proposedPct, 75);
  EXPECT_EQ(ann.tasks[0].basis, "checklist 3/4");
  EXPECT_EQ(ann.generatedBy, kOwner);
  EXPECT_EQ(ann.generatedAt, now_);

  const Report& bob = *find(*got, kBob);
  EXPECT_EQ(bob.agents, (std::vector<std::string>{"Codex"}));
  ASSERT_EQ(bob.tasks.size(), 2u);
  // T-9 comes first although the event naming T-12 is the earlier one.
  EXPECT_EQ(bob.tasks[0].key, "T-9");
  EXPECT_EQ(bob.tasks[0].basis, "planned");
  EXPECT_EQ(bob.tasks[0].proposedPct, 30);
  EXPECT_EQ(bob.tasks[1].key, "T-12");
  EXPECT_EQ(bob.tasks[1].basis, "done");
  // A done task is proposed at 100 whatever was planned; here the planned value is 0.
  EXPECT_EQ(bob.tasks[1].proposedPct, 100);
  EXPECT_EQ(bob.done,
            (std::vector<std::string>{"todo closed: T-12-fix landed", "T-9 moved: open → review"}));
  EXPECT_EQ(bob.counts.at("tasks_moved"), 1);

  EXPECT_EQ(find(*got, "dora@x.io")->done.size(), 30u);
  EXPECT_EQ(find(*got, "dora@x.io")->done.back(), "todo closed: item 29");
  EXPECT_EQ(find(*got, kOwner)->done, (std::vector<std::string>{"todo closed: me too"}));
}

TEST_F(Standup, RegeneratingKeepsConfirmationsOfTasksStillTouched) {
  const std::string day = "2026-03-05";
  putTask("T-12");
  putTask("T-9");
  Report old = report(day, kAnn);
  // An earlier confirmation of 60 percent by the admin, made at 20:00 that day. Both task lines
  // get it, so the only difference between them is whether the day's events still name the task.
  ReportTask t12{"tk_T-12", "T-12",    "",   "open", 0,
                 0,         "planned", true, 60,     OffsetTime{local(day, 20h), 0},
                 kAdmin};
  ReportTask t9 = t12;
  t9.taskID = "tk_T-9";
  t9.key = "T-9";
  old.tasks = {t9, t12};
  ASSERT_TRUE(putReport(sdb_, old).isOk());
  // Names T-12 only. Generating finds the stored report under the same id and carries its
  // confirmation over to that line; T-9 gets no line any more, and its confirmation goes with it.
  event(kAnn, "todo", "closed", "td", "finished T-12 today", local(day, 10h));
  Result<std::vector<Report>> got = generateReports(ctx(), day, day, now_);
  ASSERT_TRUE(got.isOk());
  ASSERT_EQ(got->size(), 1u);
  ASSERT_EQ((*got)[0].tasks.size(), 1u);
  const ReportTask& line = (*got)[0].tasks[0];
  EXPECT_EQ(line.key, "T-12");
  EXPECT_TRUE(line.confirmed);
  EXPECT_EQ(line.actualPct, 60);
  EXPECT_EQ(line.confirmedBy, kAdmin);
  // The original confirmation time is kept, not replaced by the time of generating.
  EXPECT_EQ(line.confirmedAt, t12.confirmedAt);
}

// ---- Sharing -------------------------------------------------------------------

TEST_F(Standup, PublishingSealsForOwnersAdminsAndTheMemberOnly) {
  const StandupDevice own1 = newStandupDevice(), own2 = newStandupDevice(),
                      adm = newStandupDevice(), ann = newStandupDevice(), bob = newStandupDevice();
  // Six keys give four recipients: two devices of the owner, the admin's, and the member's despite
  // the different case of the address. The other member may not read the report, and the last
  // entry repeats a public key already in the list.
  keys = {key(own1, "owner", kOwner),     key(own2, "owner", kOwner), key(adm, "admin", kAdmin),
          key(ann, "member", "ANN@X.io"), key(bob, "member", kBob),   key(own1, "owner", "dup")};
  Report r = report("2026-03-05", kAnn);
  r.done = {"shipped"};
  projects::TeamShareResult res = publishReport(root_, "team1", r);
  EXPECT_TRUE(res.shared);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].first, "report_sealed");
  SealedReport env = *sealedReportFromJson(published[0].second);
  EXPECT_EQ(env.recipients.size(), 4u);
  for (const StandupDevice* d : {&own1, &own2, &adm, &ann}) {
    Result<Report> got = openSealedReport("team1", d->priv, d->pubB64, env);
    ASSERT_TRUE(got.isOk()) << got.message();
    EXPECT_EQ(got->done, r.done);
  }
  // Checked as its own kind of failure, because receivers ignore an envelope meant for others
  // quietly but log other failures.
  EXPECT_TRUE(isNotARecipient(openSealedReport("team1", bob.priv, bob.pubB64, env).status()));

  // Nobody who may read it has a device; a failed key fetch.
  keys = {key(bob, "member", kBob)};
  EXPECT_EQ(publishReport(root_, "team1", r).message,
            "Saved here, not shared: no recipient key: nobody who may read this report has a "
            "registered device.");
  // "AAAA" decodes to three bytes, not the 32 of an X25519 key. The owner may read the report, but
  // the key cannot be used, which gives a different message from having no reader at all.
  keys = {key(StandupDevice{"", "AAAA"}, "owner", kOwner)};
  EXPECT_EQ(publishReport(root_, "team1", r).message,
            "Saved here, not shared: no usable recipient key.");
  keysError = "HTTP 503: down";
  res = publishReport(root_, "team1", r);
  EXPECT_EQ(res.reason, "publish_error");
  // Nothing is queued when the keys cannot be read: without them there is no envelope to send
  // later.
  EXPECT_FALSE(res.shared || res.queued);
  // The event log's refusal comes back unchanged, and reshare lists it.
  keysError.clear();
  keys = {key(own1, "owner", kOwner)};
  publishAnswer = {false, false, "link_down", "the link is down"};
  ASSERT_TRUE(putReport(sdb_, r).isOk());
  auto [shared, failed] = reshareReports(root_, "team1", sdb_);
  EXPECT_EQ(shared, 0);
  EXPECT_EQ(failed, (std::vector<std::string>{r.id + ": the link is down"}));
  // A queued event counts as shared, since it will go out without anyone sharing again; only
  // reports that are neither shared nor queued are listed as failed.
  publishAnswer = {false, true, "link_down", "queued"};
  std::tie(shared, failed) = reshareReports(root_, "team1", sdb_);
  EXPECT_EQ(shared, 1);
  EXPECT_TRUE(failed.empty());
}

TEST_F(Standup, TheKeyFetchReadsTheTeamServiceThroughTheRequestHelper) {
  entry::accounttest::AccountStub stub;
  ASSERT_TRUE(stub.running()) << "the python3 stub did not start";
  ServiceTarget target;
  target.baseURL = stub.url();
  target.publicKeyHex = stub.publicKey();
  const StandupDevice d = newStandupDevice();
  stub.route("GET /team/report-keys", {{"payload",
                                        {{"ok", true},
                                         {"keys",
                                          {{{"user_id", "u1"},
                                            {"email", kOwner},
                                            {"role", "owner"},
                                            {"org_admin", false},
                                            {"hardware_id", "hw"},
                                            {"pubkey", d.pubB64}}}}}}});
  // The space and the "&" must be escaped in the query: a bare "&" would end the team id and start
  // another parameter.
  Result<std::vector<TeamReportKey>> got = fetchTeamReportKeysAt(target, "team 1&x");
  ASSERT_TRUE(got.isOk()) << got.message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].pubkey, d.pubB64);
  EXPECT_EQ((*got)[0].hardwareID, "hw");
  EXPECT_EQ(stub.received().back()["path"], "/team/report-keys?team_id=team%201%26x");

  stub.route("GET /team/report-keys", {{"payload", {{"ok", true}, {"keys", "not a list"}}}});
  // Starts from the installed seams and swaps only the key fetch, so publishReport now goes
  // through the real request and its parsing. "keys" is a string here, which must be reported as a
  // malformed response, not taken as an empty list.
  SharingSeams s = sharingSeams();
  s.teamReportKeys = [target](std::string_view t) { return fetchTeamReportKeysAt(target, t); };
  setSharingSeams(s);
  projects::TeamShareResult res = publishReport(root_, "team1", report("2026-03-05", kAnn));
  EXPECT_EQ(res.reason, "publish_error");
  EXPECT_EQ(res.message,
            "Saved here, not shared: the recipients' keys could not be read from the site "
            "(team/report-keys: malformed response). Generate again, or use \"Share reports "
            "again\", when the connection is back.");
  // Without a service address the request fails before anything is sent.
  EXPECT_FALSE(fetchTeamReportKeysAt(ServiceTarget{}, "team1").isOk());
}

TEST_F(Standup, AReceivedCopyReplacesTheStoredOneOnlyWhenNewer) {
  Report stored = report("2026-03-05", kAnn);
  stored.updatedAt = OffsetTime{local("2026-03-06", 8h), 0};
  stored.done = {"stored"};
  ASSERT_TRUE(putReport(sdb_, stored).isOk());
  Report same = stored;
  // Equal times with different content: the stored copy stays, so receiving the same report again
  // changes nothing.
  same.done = {"same time"};
  ASSERT_TRUE(storeRemoteReport(sdb_, "team1", same).isOk());
  EXPECT_EQ(getReport(sdb_, stored.id)->done, stored.done);
  Report later = stored;
  later.done = {"one second later"};
  later.updatedAt.time += 1s;
  ASSERT_TRUE(storeRemoteReport(sdb_, "team1", later).isOk());
  EXPECT_EQ(getReport(sdb_, stored.id)->done, later.done);
  // The owner's machine moves the marker; a member's does not.
  EXPECT_EQ(reportsLastDay(sdb_), "2026-03-05");
  me_ = kBob;
  // updatedAt is zero here, yet the report is kept: with no stored copy there is nothing to
  // compare it with.
  Report bobs = report("2026-03-07", kBob);
  ASSERT_TRUE(storeRemoteReport(sdb_, "team1", bobs).isOk());
  EXPECT_TRUE(getReport(sdb_, bobs.id));
  EXPECT_EQ(reportsLastDay(sdb_), "2026-03-05");
  // A member keeps plain reports about themself only.
  ASSERT_TRUE(applyRemoteReport(sdb_, "team1", report("2026-03-08", kAnn)).isOk());
  EXPECT_FALSE(getReport(sdb_, reportID("2026-03-08", kAnn)));
  ASSERT_TRUE(applyRemoteReport(sdb_, "team1", report("2026-03-08", "BOB@x.io")).isOk());
  EXPECT_TRUE(getReport(sdb_, reportID("2026-03-08", "BOB@x.io")));
}

TEST_F(Standup, ReceivedEnvelopesOpenWithThisDevicesKey) {
  const StandupDevice mine = newStandupDevice(), other = newStandupDevice();
  // Captures the local key pair by reference, so it must not be called once the test body has
  // ended; TearDown clears it.
  team::setDeviceReportKey([&] { return team::DeviceReportKey{mine.priv, mine.pubB64, {}}; });
  Report r = report("2026-03-05", kAnn);
  r.updatedAt = now_;
  // Takes the envelope's id apart from the report's own, so a test can seal a report under an id
  // it does not have. A single recipient device decides who can open it.
  auto seal = [&](const Report& rep, const std::string& envID, const StandupDevice& d) {
    SealedReport env =
        *sealEnvelopeFor(systemRandom, "team1", envID, rep.projectID, reportSealTags(),
                         encodeJSON(reportToJson(rep)), {key(d, "owner", kOwner)});
    return env;
  };
  // Addressed elsewhere: silently ignored.
  ASSERT_TRUE(applyRemoteSealedReport(sdb_, "team1", seal(r, r.id, other)).isOk());
  EXPECT_FALSE(getReport(sdb_, r.id));
  // A payload of another id is refused.
  SealedReport wrong = seal(r, "r_20260305_bob@x.io", mine);
  EXPECT_EQ(openSealedReport("team1", mine.priv, mine.pubB64, wrong).message(),
            "sealed report: the content does not match its envelope");
  // The envelope opens but its content belongs to another id. The applier still returns ok, and
  // nothing is stored under either id.
  ASSERT_TRUE(applyRemoteSealedReport(sdb_, "team1", wrong).isOk());
  EXPECT_FALSE(getReport(sdb_, "r_20260305_bob@x.io"));
  EXPECT_FALSE(getReport(sdb_, r.id));
  // Through the team event log: only an accepted owner or admin's event.
  const std::string payload = encodeJSON(sealedReportToJson(seal(r, r.id, mine)));
  // First a plain member's accepted event, then an admin's event that was not accepted. Both are
  // passed over with an ok status, so each condition is shown to be needed alone.
  ASSERT_TRUE(
      tasks::applyTeamEventPayload(sdb_, "team1", "report_sealed", kBob, true, payload).isOk());
  ASSERT_TRUE(
      tasks::applyTeamEventPayload(sdb_, "team1", "report_sealed", kAdmin, false, payload).isOk());
  EXPECT_FALSE(getReport(sdb_, r.id));
  // A payload that is not JSON is an error to the caller, unlike an envelope that merely cannot be
  // used.
  EXPECT_FALSE(
      tasks::applyTeamEventPayload(sdb_, "team1", "report_sealed", kAdmin, true, "{nope").isOk());
  ASSERT_TRUE(
      tasks::applyTeamEventPayload(sdb_, "team1", "report_sealed", kAdmin, true, payload).isOk());
  EXPECT_TRUE(getReport(sdb_, r.id));
  Report plain = report("2026-03-09", kBob);
  ASSERT_TRUE(tasks::applyTeamEventPayload(sdb_, "team1", "report", kOwner, true,
                                           encodeJSON(reportToJson(plain)))
                  .isOk());
  EXPECT_TRUE(getReport(sdb_, plain.id));
}

// ---- Routes --------------------------------------------------------------------

TEST_F(Standup, WithoutATeamEveryRouteAnswersNotATeamProject) {
  installTeam(false);
  for (auto [method, rest] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "reports"},
                                                        {"POST", "reports/generate"},
                                                        {"POST", "reports/reshare"},
                                                        {"POST", "reports/r_1/confirm"}}) {
    // The report "r_1" does not exist, yet the answer is 409 and not 404: the team check comes
    // before the lookup.
    Answer a = call(kOwner, method, rest, "{}");
    EXPECT_EQ(a.status, 409) << rest;
    EXPECT_EQ(a.body["error"], "not_team_project");
    EXPECT_EQ(a.body["message"],
              "The Manager works on team projects: this project does not belong to a team.");
  }
  // Other forms below reports are unknown manager endpoints.
  installTeam(true);
  // Needs the team back, otherwise the 409 would hide the 404. The last form is a valid path with
  // the wrong method.
  for (auto [method, rest] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "reports/weekly"},
                                                        {"POST", "reports/a/b/confirm"},
                                                        {"GET", "reports/r/confirm"}}) {
    Answer a = call(kOwner, method, rest);
    EXPECT_EQ(a.status, 404) << rest;
    EXPECT_EQ(a.body["error"], "unknown manager endpoint") << rest;
  }
}

TEST_F(Standup, ListingShowsAMemberTheirOwnReportsAndAManagerAny) {
  for (const char* day : {"2026-03-04", "2026-03-05"})
    for (const char* m : {kAnn, "member7@x.io"})
      ASSERT_TRUE(putReport(sdb_, report(day, m)).isOk());
  // A fifth report, of another kind, for the same member and day. It makes the default listing,
  // which leaves agent reports out, differ from kind=all.
  Report work = report("2026-03-05", kAnn);
  work.id = "as_x_ann@x.io";
  work.kind = "agent_session";
  ASSERT_TRUE(putReport(sdb_, work).isOk());

  // "me" stands for the caller. The count is 2 because the member's agent report is not a standup.
  Answer a = call(kAnn, "GET", "reports", "", "member=me");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["count"], 2);
  EXPECT_EQ(a.body["admin"], false);
  EXPECT_FALSE(a.body.contains("last_generated"));
  EXPECT_FALSE(a.body.contains("next_from"));
  for (const json& r : a.body["reports"])
    EXPECT_EQ(r["member_email"], kAnn);
  // Asking for someone else is refused openly instead of answered with an empty list.
  a = call(kAnn, "GET", "reports", "", "member=member7@x.io");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body["code"], "manager_admin_only");
  EXPECT_EQ(a.body["message"], "a member sees their own standups only");
  me_ = "stranger@x.io";
  EXPECT_EQ(call("stranger@x.io", "GET", "reports").body["message"],
            "not a member of this project's team");

  a = call(kAdmin, "GET", "reports", "", "member=Member7@x.io");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["count"], 2);
  EXPECT_EQ(a.body["days"], json({"2026-03-05", "2026-03-04"}));
  EXPECT_EQ(a.body["last_generated"], "");
  // No marker is stored, so the last day is empty while the next start is still worked out as six
  // days before the clock's 10 March.
  EXPECT_EQ(a.body["next_from"], "2026-03-04");
  // With a limit, the days cover only the reports returned, so the older day disappears.
  a = call(kAdmin, "GET", "reports", "", "limit=1");
  EXPECT_EQ(a.body["count"], 1);
  EXPECT_EQ(a.body["days"], json({"2026-03-05"}));
  // The day filter narrows the reports but not the days, so a day picker can still offer the
  // others.
  a = call(kAdmin, "GET", "reports", "", "day=2026-03-04");
  EXPECT_EQ(a.body["count"], 2);
  EXPECT_EQ(a.body["days"], json({"2026-03-05", "2026-03-04"}));
  a = call(kAdmin, "GET", "reports", "", "kind=agent");
  ASSERT_EQ(a.body["count"], 1);
  EXPECT_EQ(a.body["reports"][0]["kind"], "agent_session");
  EXPECT_EQ(call(kAdmin, "GET", "reports", "", "kind=all").body["count"], 5);
  EXPECT_EQ(call(kAdmin, "GET", "reports").body["count"], 4);
}

TEST_F(Standup, GeneratingStoresSharesMovesTheMarkerAndRecordsTheEvent) {
  const StandupDevice own = newStandupDevice();
  // One readable key is enough for both reports to be sealed and published.
  keys = {key(own, "owner", kOwner)};
  event(kAnn, "todo", "closed", "td", "fixed the build", local("2026-03-05", 10h));
  event(kBob, "todo", "closed", "td", "wrote docs", local("2026-03-09", 10h));
  // An empty body: from six days back (no marker yet) to today.
  Answer a = call(kOwner, "POST", "reports/generate", "");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["from"], "2026-03-04");
  EXPECT_EQ(a.body["to"], "2026-03-10");
  EXPECT_EQ(a.body["count"], 2);
  EXPECT_EQ(a.body["reports"][0]["member_email"], kBob);
  EXPECT_EQ(a.body["last_generated"], "2026-03-10");
  EXPECT_FALSE(a.body.contains("not_shared"));
  EXPECT_EQ(published.size(), 2u);
  EXPECT_TRUE(getReport(sdb_, reportID("2026-03-05", kAnn)));
  // The next default range starts at the marker; a range with nothing in it
  // still moves the marker and records its event.
  a = call(kOwner, "POST", "reports/generate", R"({"from":" 2026-03-20 ","to":"2026-03-21"})");
  ASSERT_EQ(a.status, 200);
  // An empty result is null and not [], so a client has to handle both.
  EXPECT_TRUE(a.body["reports"].is_null());
  EXPECT_EQ(a.body["count"], 0);
  EXPECT_EQ(a.body["last_generated"], "2026-03-21");
  projects::EventFilter f;
  f.Kind = "manager";
  std::vector<projects::Event> evs = projects::listEvents(sdb_, f);
  // Two events although the second run found nothing; the newest comes first, so index 0 is the
  // empty run.
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].Action, "generated");
  EXPECT_EQ(evs[0].ObjectID, "reports");
  EXPECT_EQ(evs[0].Summary,
            "standup reports generated 2026-03-20 → 2026-03-21: 0 report(s), 0 "
            "member(s)");
  EXPECT_EQ(json::parse(evs[0].DiffJSON),
            json::parse(R"({"from":"2026-03-20","members":0,"reports":0,"to":"2026-03-21"})"));
  EXPECT_EQ(evs[1].Summary,
            "standup reports generated 2026-03-04 → 2026-03-10: 2 report(s), 2 "
            "member(s)");
  // Refusals.
  a = call(kOwner, "POST", "reports/generate", R"({"from":"2026-01-01","to":"2026-04-04"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "at most 92 days at a time");
  EXPECT_EQ(call(kAnn, "POST", "reports/generate", "").body["message"],
            "The Manager is for the team owner and admins.");
  // Not shared: listed, the reports stay.
  keysError = "HTTP 503: down";
  // The key fetch now fails, but that does not fail the request: the report is stored and its id
  // listed with the reason.
  a = call(kOwner, "POST", "reports/generate", R"({"from":"2026-03-05","to":"2026-03-05"})");
  ASSERT_EQ(a.body["not_shared"].size(), 1u);
  // rfind with position 0 tests for a prefix, so the rest of the message is free to vary.
  EXPECT_EQ(a.body["not_shared"][0].get<std::string>().rfind("r_20260305_ann@x.io: Saved here", 0),
            0u);
}

TEST_F(Standup, ConfirmingATaskFromAReport) {
  putTask("T-12", "open", 20);
  Report r = report("2026-03-05", kAnn);
  r.tasks = {{"tk_T-12", "T-12", "Task T-12", "open", 20, 20, "planned"}};
  ASSERT_TRUE(putReport(sdb_, r).isOk());
  const std::string path = "reports/" + r.id + "/confirm";

  Answer a = call(kAdmin, "POST", path, R"({"task_id":"t-12","pct":150})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "pct must be 0-100");
  // A refused percentage must leave the stored report exactly as it was, so the range check has to
  // come before any write.
  EXPECT_EQ(encodeJSON(reportToJson(*getReport(sdb_, r.id))), encodeJSON(reportToJson(r)));
  // A "pct" of the wrong type spoils the whole body, so it gets the same answer as a missing task
  // id, although the id is there.
  struct Case {
    std::string path, body;
    int status;
    std::string error;
  } cases[] = {
      {path, "", 400, "task_id required"},
      {path, R"({"task_id":"  "})", 400, "task_id required"},
      {path, R"({"task_id":"T-12","pct":"x"})", 400, "task_id required"},
      {"reports/r_none/confirm", R"({"task_id":"T-12"})", 404, "report not found"},
      {path, R"({"task_id":"T-99"})", 404, "that task is not in this report"},
  };
  for (const Case& c : cases) {
    Answer b = call(kAdmin, "POST", c.path, c.body);
    EXPECT_EQ(b.status, c.status) << c.body;
    EXPECT_EQ(b.body["error"], c.error) << c.body;
  }

  // A copy received while the confirmation holds the report arrives after
  // it, and wins by its newer time.
  Report received = r;
  received.done = {"received meanwhile"};
  // Later than the clock's 10 March, so this copy is newer than anything the confirmation writes.
  received.updatedAt = OffsetTime{local("2026-04-01"), 0};
  // Declared outside the hook so it can be joined after the request. Joining inside the hook would
  // deadlock: the receiver waits for the reports lock that the confirmation holds until it has
  // written.
  std::thread receiver;
  std::atomic<bool> started{false};
  StandupSeams seams;
  seams.confirmBetweenReadAndWrite = [&] {
    receiver = std::thread([&] {
      started = true;
      (void)storeRemoteReport(sdb_, "team1", received);
    });
    // Waits only until the thread runs, not until it reaches the lock. Either way it cannot
    // compare or store before the confirmation lets go.
    while (!started)
      std::this_thread::yield();
  };
  setStandupSeams(seams);
  // Without "pct" the proposed 20 becomes the actual value; "t-12" finds the line by its key in
  // any case.
  a = call(kAdmin, "POST", path, R"({"task_id":"t-12"})");
  // Joined before the assertions: leaving the test with a joinable thread would end the process,
  // and the store check below needs the receiver to have finished.
  receiver.join();
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["report"]["tasks"][0]["confirmed"], true);
  EXPECT_EQ(a.body["report"]["tasks"][0]["actual_pct"], 20);
  EXPECT_EQ(a.body["report"]["tasks"][0]["confirmed_by"], kAdmin);
  EXPECT_EQ(a.body["task"]["actual_pct"], 20);
  // The answer above shows the confirmed line, while the store now holds the received copy, which
  // replaced it whole.
  EXPECT_EQ(getReport(sdb_, r.id)->done, received.done);
  // Cleared, or the next confirmation would start another receiver that nobody joins.
  setStandupSeams({});

  // This time the line is found by the task's id. The received copy carries the same task line, so
  // the report can still be confirmed.
  a = call(kAdmin, "POST", path, R"({"task_id":"tk_T-12","pct":55})");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["report"]["tasks"][0]["actual_pct"], 55);
  // The confirmation writes to the task itself as well as to the report.
  EXPECT_EQ(tasks::getTask(sdb_, "tk_T-12")->ActualPct, 55);
}

TEST_F(Standup, ResharingWithNothingStored) {
  Answer a = call(kOwner, "POST", "reports/reshare");
  ASSERT_EQ(a.status, 200);
  // With nothing to report, "failed" is null and not an empty list.
  EXPECT_EQ(a.body, json::parse(R"({"ok":true,"shared":0,"failed":null})"));
}

}  // namespace
}  // namespace zv::reports
