/*
 * Exercises the agent-change log end to end: records are written through the timeline, through
 * recordAgentChange or as ready-made lines, then read back, exported as CSV, served over the route
 * or uploaded. One fixture gives each test its own project folder and replaces the uploader's
 * wake-up with a counter. A second one builds on it with a fake team registry and a hub that
 * records its calls. Uploads run on the test's own thread, except in the test that drives the real
 * background task with a manual clock.
 */
#include "writes/audit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>

#include "base/clock.h"
#include "base/files.h"
#include "base/httprecorder.h"
#include "base/testing/poll.h"
#include "base/testing/state_env.h"
#include "projects/datadir.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"
#include "writes/testing/audit.h"

namespace zv::writes {
namespace {

using namespace std::chrono_literals;

// Starts with no team services, so a record belongs to no team until a test installs some.
class AuditLog : public ::testing::Test {
 protected:
  void SetUp() override {
    projects::setTeamServices({});
    // Without this hook a team record would start the process-wide uploader task, whose calls
    // would then run beside the test.
    setAgentAuditKick([this] { ++kicks; });
    root = env.tmp().sub("proj");
    ::mkdir(root.c_str(), 0755);
  }
  // The installed functions capture this fixture, so they must be dropped before it is destroyed.
  // An empty function puts the real wake-up back.
  void TearDown() override {
    projects::setTeamServices({});
    setAgentAuditKick({});
  }
  // Appends ready-made lines to the log.
  void appendLines(const std::string& text) {
    ::mkdir((root + "/.zorvane").c_str(), 0755);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next read. Append mode lets a test build a log from several calls.
    std::ofstream(agentAuditLogPath(root), std::ios::app) << text;
  }
  // Goes round recordAgentChange: nothing wakes the uploader, "at" stays empty, and the team is
  // whatever the caller names. IDs restart at ac_0 on each call, so they can repeat within one
  // log.
  void appendRecords(int n, const std::string& team) {
    std::string text;
    for (int i = 0; i < n; ++i) {
      AgentChange c;
      c.ID = "ac_" + std::to_string(i);
      c.TeamID = team;
      c.Path = "f" + std::to_string(i);
      text += encodeJSON(agentChangeToJson(c)) + "\n";
    }
    appendLines(text);
  }

  // The test's own run: the tables it keeps start empty.
  projects::Services run_;
  // Takes a reference to run_, so it must be declared after it; it is then also destroyed before
  // it.
  projects::Services::Install installed_{run_};
  zv::testing::StateEnv env;
  std::string root;
  int kicks = 0;
};

TEST_F(AuditLog, EditedEventsWithAnAgentAppendEditRows) {
  ASSERT_TRUE(installAgentAudit().isOk());
  auto h = projects::sdbRegistryGet(root);
  ASSERT_TRUE(h.isOk()) << h.message();
  projects::Event ev;
  ev.Kind = "file";
  ev.Action = "edited";
  ev.ObjectID = "src/a.go";
  projects::emitEvent(root, ev);  // no agent: nothing
  EXPECT_TRUE(readAgentChanges(root, "").empty());
  // Outer white space is dropped and the inner run becomes one space, giving "claude one".
  ev.Agent = "  claude   one ";
  projects::emitEvent(root, ev);
  auto recs = readAgentChanges(root, "");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Action, "edit");
  EXPECT_EQ(recs[0].Path, "src/a.go");
  EXPECT_EQ(recs[0].Agent, "claude one");
  EXPECT_EQ(recs[0].Approval, "none");
  EXPECT_EQ(recs[0].ApprovedBy, "");
  EXPECT_EQ(kicks, 0);  // no team project
}

TEST_F(AuditLog, RecordFieldsAndTheFile) {
  // The C++ literal holds a single backslash; the record stores it as '/'.
  recordAgentChange(root, "src\\old.go", "move", "a", "to src/new.go");
  // Both values exceed their limits. The agent is cut to 80 bytes and gains a three-byte UTF-8
  // ellipsis, 83 bytes in all; the detail, 305 bytes here, is cut to exactly 200 with no mark.
  recordAgentChange(root, "src/new.go", "copy", std::string(100, 'x'),
                    "from " + std::string(300, 'y'));
  recordAgentChange(root, "src/x.go", "edit", "   ", "");  // blank agent
  recordAgentChange("", "src/x.go", "edit", "a", "");      // no root
  auto recs = readAgentChanges(root, "");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].Path, "src/old.go");
  EXPECT_EQ(recs[0].Detail, "to src/new.go");
  EXPECT_EQ(recs[1].Detail.size(), 200u);
  EXPECT_EQ(recs[1].Detail.substr(0, 6), "from y");
  EXPECT_EQ(recs[1].Agent, std::string(80, 'x') + "\xE2\x80\xA6");
  for (const AgentChange& c : recs) {
    EXPECT_EQ(c.ID.size(), 19u);
    EXPECT_EQ(c.ID.substr(0, 3), "ac_");
    // The search starts at 3 because the underscore of the prefix is not a hex digit.
    EXPECT_EQ(c.ID.find_first_not_of("0123456789abcdef", 3), std::string::npos) << c.ID;
    EXPECT_EQ(c.At.size(), 20u) << c.At;
    EXPECT_EQ(c.At.back(), 'Z');
    EXPECT_EQ(c.Machine, machineHash());
    EXPECT_EQ(c.TeamID, "");
  }
  EXPECT_NE(recs[0].ID, recs[1].ID);
  EXPECT_EQ(machineHash().size(), 12u);
  struct stat st {};
  ASSERT_EQ(::stat(agentAuditLogPath(root).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Every line is one whole record with all 13 keys in order.
  std::ifstream f(agentAuditLogPath(root));
  std::string line;
  ASSERT_TRUE(std::getline(f, line));
  EXPECT_EQ(line.rfind(R"({"id":"ac_)", 0), 0u) << line;
  // The closing brace in the pattern proves that detail is the last key, and that empty strings
  // are still written out.
  EXPECT_NE(line.find(R"("approved_by":"","approval":"none","detail":"to src/new.go"})"),
            std::string::npos)
      << line;
}

// An approval serves one record: the edit of b.go leaves both waiting, the first edit of a.go uses
// up its own, and the second gets "none".
TEST_F(AuditLog, ApprovalIsTakenByTheNextRowOfItsPathOnly) {
  setAgentApproval(root, "src/a.go", "write", "ann@example.com");
  setAgentApproval(root, "", "commit", "bob@example.com");
  recordAgentChange(root, "src/b.go", "edit", "a", "");
  // Written with a backslash, yet it finds the approval noted under "src/a.go": the path is
  // normalised before the lookup.
  recordAgentChange(root, "src\\a.go", "edit", "a", "");
  recordAgentChange(root, "src/a.go", "edit", "a", "");
  recordAgentChange(root, "", "commit", "a", "abc123 fix");
  auto recs = readAgentChanges(root, "");
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].Approval, "none");
  EXPECT_EQ(recs[1].Approval, "write");
  EXPECT_EQ(recs[1].ApprovedBy, "ann@example.com");
  EXPECT_EQ(recs[2].Approval, "none");
  EXPECT_EQ(recs[2].ApprovedBy, "");
  EXPECT_EQ(recs[3].Approval, "commit");
  EXPECT_EQ(takeAgentApproval(root, "src/a.go"),
            std::make_pair(std::string("none"), std::string()));
}

TEST_F(AuditLog, ReadingSkipsBadLinesAndKeepsSinceInclusive) {
  // Between the two good records stand plain text, a JSON array, an object whose "at" is a number,
  // and an empty line; each is skipped alone. The ac_long line has 1,048,576 z's plus its JSON, so
  // it passes 1 MiB and ac_3 behind it is never reached.
  appendLines(R"({"id":"ac_1","at":"2026-01-01T10:00:00Z","path":"a"})"
              "\nnot json\n[1,2]\n"
              R"({"id":"ac_bad","at":5})"
              "\n\n"
              R"({"id":"ac_2","at":"2026-01-02T10:00:00Z","path":"b"})"
              "\n" +
              std::string("{\"id\":\"ac_long\",\"detail\":\"") + std::string(1 << 20, 'z') +
              "\"}\n" +
              R"({"id":"ac_3","at":"2026-01-03T10:00:00Z"})"
              "\n");
  auto all = readAgentChanges(root, "");
  ASSERT_EQ(all.size(), 2u);  // the long line ends the reading
  EXPECT_EQ(all[0].ID, "ac_1");
  EXPECT_EQ(all[0].Action, "");  // a missing key reads as empty
  EXPECT_EQ(all[1].ID, "ac_2");
  // Equals the time of ac_2 exactly, which pins the bound as inclusive. Text comparison orders
  // these times correctly because the format has a fixed width.
  auto since = readAgentChanges(root, "2026-01-02T10:00:00Z");
  ASSERT_EQ(since.size(), 1u);
  EXPECT_EQ(since[0].ID, "ac_2");
  EXPECT_TRUE(readAgentChanges(env.tmp().sub("none"), "").empty());
}

TEST_F(AuditLog, TeamProjectRecordsCarryTheTeamAndWakeTheUploader) {
  projects::TeamServices ts;
  ts.teamProjectForRoot = [this](const std::string& r) -> std::optional<projects::TeamProjectRef> {
    if (r != root) return std::nullopt;
    return projects::TeamProjectRef{"T1", "P1"};
  };
  // The registry id comes from the list entry with the same team and project, not from the lookup
  // by root.
  ts.p43List = [] {
    projects::AppProject43 p;
    p.team_id = "T1";
    p.project_id = "P1";
    p.registry_id = "R9";
    return std::vector<projects::AppProject43>{p};
  };
  projects::setTeamServices(ts);
  recordAgentChange(root, "a", "delete", "a", "");
  auto recs = readAgentChanges(root, "");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].TeamID, "T1");
  EXPECT_EQ(recs[0].ProjectID, "P1");
  EXPECT_EQ(recs[0].RegistryProjectID, "R9");
  EXPECT_EQ(kicks, 1);
}

TEST(AuditCSV, CellsAndQuoting) {
  // Only the first character counts: "a=b" stays as it is, while a lone "-" is prefixed.
  EXPECT_EQ(
      csvSafe({"=SUM(A1)", "-", "", "+1", "@x", "\tt", "\rr", "a=b", "'q"}),
      (std::vector<std::string>{"'=SUM(A1)", "'-", "", "'+1", "'@x", "'\tt", "'\rr", "a=b", "'q"}));
  AgentChange c;
  c.ID = "ac_1";
  c.Path = "a,b.go";
  c.Detail = "from \"x\"\nsecond";
  c.Agent = "=cmd";
  std::string csv = agentChangesCSV({c});
  // The apostrophe alone does not cause quoting, so '=cmd stands bare. The line feed in the detail
  // is kept inside its quotes, so this one record spans two text lines.
  EXPECT_EQ(csv,
            "id,at,team_id,project_id,registry_project_id,path,action,agent,actor,machine,"
            "approved_by,approval,detail\n"
            "ac_1,,,,,\"a,b.go\",,'=cmd,,,,,\"from \"\"x\"\"\nsecond\"\n");
}

TEST_F(AuditLog, RouteFindsTheProjectAndAnswersJSONOrCSV) {
  // These records name no team, yet the T1 query below returns both: the query picks the project,
  // and its log is answered without matching each record's team.
  appendRecords(2, "");
  projects::TeamServices ts;
  ts.teamRegistryProjects = [this] {
    // The folder is in the fourth field here and in the third in the upload fixture; either is
    // enough to find the project.
    return std::vector<projects::TeamRegistryProject>{{"T1", "P1", "", root}};
  };
  projects::setTeamServices(ts);
  {
    web::TestResponse w;
    auto r = web::Request::make("GET", "/api/teams/audit/agent-changes?team_id=T1&project_id=P1");
    apiAgentChanges(w, r);
    EXPECT_EQ(w.status(), 200);
    Json j = parseJSON(w.body).value();
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["records"].size(), 2u);
  }
  {
    web::TestResponse w;
    auto r = web::Request::make("GET", "/api/teams/audit/agent-changes?team_id=T1&project_id=P2");
    apiAgentChanges(w, r);
    EXPECT_EQ(w.status(), 404);
    EXPECT_EQ(w.body.find(R"("message":"no such project on this machine")") != std::string::npos,
              true)
        << w.body;
  }
}

// Upload: a recording hub and a fake team registry.
class AuditUpload : public AuditLog {
 protected:
  // The base must run first, since it clears the team services that install() sets.
  void SetUp() override {
    AuditLog::SetUp();
    install(true);
  }
  // Replaces the whole set of services, so a test can call it again to switch the policy.
  void install(bool auditUpload) {
    projects::TeamServices ts;
    ts.teamProjectForRoot =
        [this](const std::string& r) -> std::optional<projects::TeamProjectRef> {
      if (r != root) return std::nullopt;
      return projects::TeamProjectRef{"T1", "P1"};
    };
    ts.p43List = [auditUpload] {
      projects::AppProject43 p;
      p.team_id = "T1";
      p.project_id = "P1";
      p.policy = projects::Policy45{};
      p.policy->AuditUpload = auditUpload;
      return std::vector<projects::AppProject43>{p};
    };
    ts.teamRegistryProjects = [this] {
      // P2 has no folder, so an upload of all projects has to pass over it.
      return std::vector<projects::TeamRegistryProject>{{"T1", "P1", root, ""},
                                                        {"T1", "P2", "", ""}};
    };
    ts.teamServerOf = [](const std::string& team) -> std::optional<projects::TeamServer> {
      if (team != "T1") return std::nullopt;
      projects::TeamServer s;
      s.web_url = "https://hub.example";
      return s;
    };
    ts.hubCall = [this](const std::string& team, const std::string& method, const std::string& path,
                        const std::string& body) -> Result<projects::HubAnswer> {
      // The uploader task may call this from its own thread while the test reads the count.
      std::lock_guard lk(mu);
      Json j = parseJSON(body).value();
      // Recorded before the failure check, so a failed call counts too and failCall = 2 fails the
      // second attempt.
      calls.push_back({team, method, path, j["records"].size()});
      if (failCall == calls.size()) return Status::error("hub down");
      return projects::HubAnswer{"{}"};
    };
    projects::setTeamServices(ts);
  }
  struct Call {
    std::string team, method, path;
    size_t records;
  };
  std::mutex mu;
  std::vector<Call> calls;
  size_t failCall = 0;  // 1-based call that fails; 0: none
};

TEST_F(AuditUpload, BatchesOfAHundredMoveTheMarker) {
  appendRecords(250, "T1");
  agentAuditUploadAll();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].records, 100u);
  EXPECT_EQ(calls[1].records, 100u);
  EXPECT_EQ(calls[2].records, 50u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].path, "/api/teams/T1/audit/agent-changes");
  EXPECT_EQ(agentAuditMarker(root), 250u);
  struct stat st {};
  ASSERT_EQ(::stat(agentAuditMarkerPath(root).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  agentAuditUploadAll();  // nothing new
  EXPECT_EQ(calls.size(), 3u);
}

// The first batch moves the marker to 100; the second fails and ends the run before a third. The
// retry resumes at record 100 and sends the remaining 150 as 100 and 50, making four calls in all.
TEST_F(AuditUpload, AFailedCallKeepsTheMarkerAtTheLastBatchSent) {
  appendRecords(250, "T1");
  failCall = 2;
  EXPECT_FALSE(agentAuditUploadRoot("T1", root).isOk());
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(agentAuditMarker(root), 100u);
  failCall = 0;
  ASSERT_TRUE(agentAuditUploadRoot("T1", root).isOk());
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2].records, 100u);
  EXPECT_EQ(calls[3].records, 50u);
  EXPECT_EQ(agentAuditMarker(root), 250u);
}

// Batches are cut from the log before the team is matched. Records 0 to 99 are all T2's, so the
// marker moves on without a call; the next 80 hold 50 of T2 and 30 of T1, so one call carries 30
// and the marker ends at 180.
TEST_F(AuditUpload, OtherTeamsRecordsAreCountedNotSent) {
  appendRecords(150, "T2");
  appendRecords(30, "T1");
  ASSERT_TRUE(agentAuditUploadRoot("T1", root).isOk());
  ASSERT_EQ(calls.size(), 1u);  // the first batch holds only T2's records
  EXPECT_EQ(calls[0].records, 30u);
  EXPECT_EQ(agentAuditMarker(root), 180u);
}

// The uploader task on the run's clock: a wake-up sends once its pause for
// a burst has passed, and a round that failed is tried again 120 s later
// without a wake-up. The uploader is the process's task, started by the
// first wake-up; each pause reads the clock of the services installed when
// it begins.
TEST_F(AuditUpload, TheUploaderSendsAfterItsPauseAndTriesAgainOnItsRound) {
  auto clock = std::make_shared<ManualClock>();
  // Must be in place before the first wake-up, or the pause would be timed by another clock.
  run_.clock = clock;
  setAgentAuditKick({});  // the real uploader
  auto sent = [this] {
    std::lock_guard lk(mu);
    return calls.size();
  };
  failCall = 1;
  recordAgentChange(root, "a.go", "edit", "claude", "");
  EXPECT_TRUE(clock->waitIdle());  // woken, pausing for the burst
  // Together with the 1 ms below this makes the 3 s pause, showing that nothing is sent a moment
  // early.
  clock->advance(2999ms);
  EXPECT_TRUE(clock->waitIdle());
  EXPECT_EQ(sent(), 0u);
  clock->advance(1ms);
  EXPECT_TRUE(zv::testing::pollUntil([&] { return sent() == 1; }, 10s));  // the failed call
  // The clock may only move once the task is waiting again; a wait that began after the advance
  // would end later than the test expects.
  EXPECT_TRUE(clock->waitIdle());  // waiting for its next round
  EXPECT_EQ(agentAuditMarker(root), 0u);
  clock->advance(119s);
  EXPECT_TRUE(clock->waitIdle());
  EXPECT_EQ(sent(), 1u);
  clock->advance(1s);
  // Polls the marker, not the call count, because the marker is written after the hub has
  // answered.
  EXPECT_TRUE(zv::testing::pollUntil([&] { return agentAuditMarker(root) == 1; }, 10s));
  EXPECT_EQ(sent(), 2u);
}

TEST_F(AuditUpload, WithoutAuditUploadNothingIsSent) {
  install(false);
  appendRecords(20, "T1");
  agentAuditUploadAll();
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(agentAuditMarker(root), 0u);
  // The policy is checked before the marker is touched, so not even an empty marker file appears.
  EXPECT_FALSE(fileExists(agentAuditMarkerPath(root)));
}

}  // namespace
}  // namespace zv::writes
