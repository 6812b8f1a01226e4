/*
 * Tests the sealed envelope, the choice of its readers and the sharing at a session's end. The
 * first two tests call the sealing functions directly with throwaway key pairs. The rest use
 * SharingTest, which puts stubs in place of the team services and the sharing seams: published
 * events land in a vector, and the stubs read fixture fields, so a test can switch sharing, the
 * member or the key fetch between two calls. Published envelopes are opened again with the
 * manager's key, so the checks see what a reader would see.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "agents/sessions.h"
#include "agents/trace.h"
#include "base/hash.h"
#include "base/text.h"
#include "platform/process.h"
#include "projects/teamstub.h"
#include "reports/agentreports.h"
#include "reports/testing/rows.h"

namespace zv::reports {
namespace {

using namespace std::chrono_literals;
using testing::at;
using testing::ReportsTest;
using testing::row;

// One reader device's X25519 pair: priv is the 32 raw bytes, pubB64 the base64 form that key lists
// and envelopes carry.
struct Reader {
  std::string priv, pubB64;
};
Reader newReader() {
  Reader r;
  r.priv = randomBytes(32);
  r.pubB64 = base64Encode(*x25519Public(r.priv));
  return r;
}

TeamReportKey keyOf(const Reader& r, std::string role, std::string email = "",
                    bool orgAdmin = false) {
  TeamReportKey k;
  // Must come before role is moved below. The hardware id stays empty, which the envelope test
  // relies on.
  k.userID = "u-" + role;
  k.email = std::move(email);
  k.role = std::move(role);
  k.orgAdmin = orgAdmin;
  k.pubkey = r.pubB64;
  return k;
}

// The payload as an independent reader opens it (Python's cryptography).
Result<std::string> openInPython(const std::string& team, const Reader& r, const SealedReport& env,
                                 const std::string& dir) {
  const std::string path = dir + "/envelope.json";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // Python starts.
  std::ofstream(path) << encodeJSON(sealedReportToJson(env));
  platform::ProcessSpec s;
  s.argv = {"/usr/bin/python3",
            std::string(ZV_SOURCE_DIR) + "/src/reports/testing/sealref.py",
            "open",
            team,
            hexEncode(r.priv),
            r.pubB64,
            path};
  s.timeout = std::chrono::seconds(60);
  auto out = platform::runProcess(s);
  if (!out) return out.status();
  if (out->exitCode != 0) return Status::error(out->err);
  return out->out;
}

TEST(SealedEnvelope, OpensForEachReaderAndRefusesTampering) {
  const Reader a = newReader(), b = newReader(), other = newReader();
  TeamReportKey bad;
  // Valid base64 of 31 bytes, one short of an X25519 key: sealing has to skip this entry and still
  // serve the two others, so three keys give two recipients.
  bad.pubkey = base64Encode(std::string(31, 'x'));
  Result<SealedReport> env =
      sealReportFor(systemRandom, "team1", {keyOf(a, "owner"), bad, keyOf(b, "admin")}, "as_1",
                    "tp1", R"({"id":"as_1"})");
  ASSERT_TRUE(env.isOk()) << env.message();
  ASSERT_EQ(env->recipients.size(), 2u);
  // No key above has a hardware id, so the JSON must leave the field out rather than write an
  // empty one.
  EXPECT_EQ(sealedReportToJson(*env).dump().find("hardware_id"), std::string::npos);
  for (const Reader* r : {&a, &b}) {
    Result<std::string> p = openEnvelope(reportSealTags(), "team1", *env, r->priv, r->pubB64);
    ASSERT_TRUE(p.isOk()) << p.message();
    EXPECT_EQ(*p, R"({"id":"as_1"})");
  }
  Result<std::string> no = openEnvelope(reportSealTags(), "team1", *env, other.priv, other.pubB64);
  EXPECT_TRUE(isNotARecipient(no.status()));
  struct Case {
    std::string what;
    std::function<void(SealedReport&)> change;
    std::string team;
    std::string error;
  };
  // Each change shows which step notices it. Team and record id are part of the wrap associated
  // data, so the content key already fails to unwrap. The project is bound to the content alone,
  // so unwrapping works and the content then fails to open. The version and base64 cases have
  // messages of their own.
  const std::vector<Case> cases = {
      {"team", [](SealedReport&) {}, "team2",
       "sealed report: the content key did not unwrap with this device's key"},
      {"id", [](SealedReport& e) { e.id = "as_2"; }, "team1",
       "sealed report: the content key did not unwrap with this device's key"},
      {"project", [](SealedReport& e) { e.projectID = "tp2"; }, "team1",
       "sealed report: the content did not open"},
      {"version", [](SealedReport& e) { e.v = 2; }, "team1",
       "sealed report version 2 is not supported"},
      {"ciphertext", [](SealedReport& e) { e.ctB64 = "***"; }, "team1",
       "sealed report: bad ciphertext"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SealedReport e = *env;
    c.change(e);
    Result<std::string> p = openEnvelope(reportSealTags(), c.team, e, a.priv, a.pubB64);
    ASSERT_FALSE(p.isOk());
    EXPECT_EQ(p.message(), c.error);
  }
  EXPECT_EQ(sealReportFor(systemRandom, "t", {}, "x", "p", "{}").message(),
            "no recipient key: nobody who may read this report has a registered device");
  EXPECT_EQ(sealReportFor(systemRandom, "t", {keyOf(a, "owner")}, "", "p", "{}").message(),
            "report without id");
  EXPECT_EQ(sealReportFor(systemRandom, "t", {bad}, "x", "p", "{}").message(),
            "no usable recipient key");
}

TEST(ReportRecipients, OwnersAdminsOrgAdminsAndTheMemberOnce) {
  const Reader o = newReader(), m = newReader(), me = newReader(), oa = newReader();
  // Six entries, three readers: the owner, the member by e-mail whatever its case, and the
  // organisation admin despite the role "member". The other member, the owner's second entry with
  // the same public key and the entry without a key drop out.
  std::vector<TeamReportKey> keys = {
      keyOf(o, "owner"),           keyOf(m, "member", "x@y"),
      keyOf(me, "member", "Me@Y"), keyOf(oa, "member", "", true),
      keyOf(o, "admin"),           TeamReportKey{"u", "", "owner", false, "", ""}};
  std::vector<TeamReportKey> got = reportRecipientKeys(keys, "me@y");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].pubkey, o.pubB64);
  EXPECT_EQ(got[1].pubkey, me.pubB64);
  EXPECT_EQ(got[2].pubkey, oa.pubB64);
}

// ---- sharing at a session's end ---------------------------------------------

class SharingTest : public ReportsTest {
 protected:
  void SetUp() override {
    ReportsTest::SetUp();
    projects::TeamServices ts;
    ts.teamProjectForRoot =
        [this](const std::string& root) -> std::optional<projects::TeamProjectRef> {
      if (root != root_) return std::nullopt;
      return projects::TeamProjectRef{"team1", "tp1"};
    };
    // Stands in for the team's event log and reports success for each event, so a publish that
    // fails in these tests has failed before this point.
    ts.publishTeamEvent = [this](const std::string&, const std::string& kind,
                                 const nlohmann::ordered_json& payload) {
      published.push_back({kind, payload});
      return projects::TeamShareResult{true, false, "", ""};
    };
    projects::setTeamServices(std::move(ts));
    seams.shareAgentsOn = [this] { return shareOn; };
    seams.usageMember = [this] { return member; };
    seams.teamReportKeys = [this](std::string_view) -> Result<std::vector<TeamReportKey>> {
      if (!keysUp) return Status::error("HTTP 503: down");
      return std::vector<TeamReportKey>{keyOf(manager, "owner")};
    };
    setSharingSeams(seams);
  }
  void TearDown() override {
    // The installed functions point into this fixture, so they are taken out before it is
    // destroyed.
    setSharingSeams({});
    projects::setTeamServices({});
    ReportsTest::TearDown();
  }
  std::optional<std::string> marker(SysTime week) {
    std::optional<std::string> v;
    (void)sdb_->sessions()->view([&](kv::Tx& tx) -> Status {
      // The prefix is spelled out instead of taken from kWeeklyMarkerPrefix, so changing it fails
      // here: markers already stored would no longer be found.
      if (kv::Bucket* b = tx.bucket(kReportsIDBucket))
        v = b->get("_weekly:" + formatLocal(week, "%Y-%m-%d"));
      return Status::ok();
    });
    return v;
  }
  // A hook session that started at `started`.
  std::string startedSession(const std::string& host, SysTime started) {
    const std::string code = session(host);
    EXPECT_TRUE(agents::agentSessionUpdate(sdb_, code, [&](agents::AgentSession& s) {
                  s.Started = started;
                }).has_value());
    return code;
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (auto& [kind, p] : published) {
      SealedReport e = *sealedReportFromJson(p);
      Result<std::string> plain =
          openEnvelope(reportSealTags(), "team1", e, manager.priv, manager.pubB64);
      EXPECT_TRUE(plain.isOk()) << plain.message();
      // An entry such as "report_sealed:agent_week" joins the event's kind, which stands outside
      // the envelope, with the record's kind, which is read from the opened content.
      out.push_back(kind + ":" + (*parseJSON(*plain))["kind"].get<std::string>());
    }
    return out;
  }

  SharingSeams seams;
  Reader manager = newReader();
  bool shareOn = true, keysUp = true;
  std::string member = "me@example.com";
  std::vector<std::pair<std::string, nlohmann::ordered_json>> published;
};

TEST_F(SharingTest, AMondayEndSharesTheSessionAndBothWeeksThenWaitsAnHour) {
  const SysTime monday = weekBounds(at(0)).first + 168h + 9h;  // next Monday 09:00
  const std::string code = startedSession("host-share", monday - 2h);
  agents::traceAppend(sdb_, row(monday - 1h, code, "Read", "read", "a.go", 1, 10), monday);
  agents::traceFlush(sdb_, monday);
  // A report of last week too, so that it has something to share.
  AgentReport old;
  old.ID = "r_old";
  // 72 hours before Monday 09:00 is Friday 09:00, inside last week; the two steps set below make
  // its work non-empty.
  old.TS = monday - 72h;
  old.Agent = "Rex";
  SessionWork w;
  w.Kind = "session";
  w.Session = "cc-00000001";
  w.Start = w.End = monday - 72h;
  w.Steps = 2;
  old.Work = w;
  {
    std::lock_guard lk(reportsMu());
    ASSERT_TRUE(upsertAgentReport(sdb_, old).isOk());
  }
  // Last week's marker from inside that week: shared once more.
  (void)sdb_->sessions()->update([&](kv::Tx& tx) -> Status {
    // The key is last week's Monday 00:00 (9 and 168 hours back) and the value is Saturday 09:00.
    // That lies before this week's start, so the marker does not hold last week back.
    return (*tx.createBucketIfNotExists(kReportsIDBucket))
        ->put("_weekly:" + formatLocal(monday - 9h - 168h, "%Y-%m-%d"),
              std::to_string(unixNano(monday - 48h)));
  });

  sessionReportEnd(root_, code, monday);
  // The session comes first, then last week before this week, in the order in which
  // weeklyPublishDue walks them.
  EXPECT_EQ(kinds(),
            (std::vector<std::string>{"report_sealed:agent_session", "report_sealed:agent_week",
                                      "report_sealed:agent_week"}));
  EXPECT_EQ(marker(monday - 9h), std::to_string(unixNano(monday)));
  // The sealed session record opens for an independent reader.
  Result<std::string> py =
      openInPython("team1", manager, *sealedReportFromJson(published[0].second), env_.tmp().path());
  ASSERT_TRUE(py.isOk()) << py.message();
  Json rec = *parseJSON(*py);
  EXPECT_EQ(rec["id"], "as_r_" + code + "_me@example.com");
  EXPECT_EQ(rec["project_id"], "tp1");
  EXPECT_EQ(rec["agent_work"]["session"]["session"], code);

  published.clear();
  sessionReportEnd(root_, code, monday + 30min);
  // The session is shared again, but both weeks now have a marker from 30 minutes ago: for last
  // week that is after its close, for this week it is under an hour.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"report_sealed:agent_session"}));
}

TEST_F(SharingTest, NothingWithoutASignedInPersonOrSharingOff) {
  const std::string code = startedSession("host-local", at(0));
  agents::traceAppend(sdb_, row(at(60), code, "Read", "read", "a.go", 1, 10), at(60));
  agents::traceFlush(sdb_, at(60));
  // Each step blocks sharing by one condition alone: first a member without '@' while sharing is
  // on, then a member with '@' while sharing is off.
  for (auto setup : std::vector<std::function<void()>>{[this] { member = "local"; },
                                                       [this] {
                                                         member = "me@x";
                                                         shareOn = false;
                                                       }}) {
    setup();
    sessionReportEnd(root_, code, at(3600));
    EXPECT_TRUE(published.empty());
    EXPECT_FALSE(marker(weekBounds(at(3600)).first));
  }
  // The session's own report is still kept on this machine.
  EXPECT_TRUE(getAgentReportByID(sdb_, sessionReportID(code)));
  sessionReportEnd(root_, "cc-00000000", at(3600));
  EXPECT_TRUE(published.empty());
}

TEST_F(SharingTest, AFailedKeyFetchWritesNoMarkerAndIsTriedAgain) {
  const SysTime now = at(3600);
  const std::string code = startedSession("host-keys", at(0));
  // An empty summary, but the agent voted: still shared.
  (void)reportRecord(sdb_, root_, code, code, "", "", R"({"vote":9})", now);
  keysUp = false;
  sessionReportEnd(root_, code, now);
  EXPECT_TRUE(published.empty());
  // A marker left by the failed attempt would hold the running week back for an hour.
  EXPECT_FALSE(marker(weekBounds(now).first));
  // sessionReportEnd drops the publish result, so the same record is built and sealed by hand to
  // see its reason and message.
  Report rec =
      agentWorkReport("tp1", member, now, *getAgentReportByID(sdb_, sessionReportID(code)));
  EXPECT_EQ(agentWorkSeal(root_, "team1", rec).reason, "publish_error");
  EXPECT_EQ(agentWorkSeal(root_, "team1", rec).message,
            "Saved here, not shared: the recipients' keys could not be read from the site (HTTP "
            "503: down). Generate again, or use \"Share reports again\", when the connection is "
            "back.");
  keysUp = true;
  // One minute later, well inside the hour, the week still goes out because no marker was left.
  // Only one week appears: the week before has no reports or tasks.
  sessionReportEnd(root_, code, now + 1min);
  EXPECT_EQ(kinds(),
            (std::vector<std::string>{"report_sealed:agent_session", "report_sealed:agent_week"}));
  EXPECT_TRUE(marker(weekBounds(now).first));
}

TEST_F(SharingTest, AnEmptyWeekIsNeitherStoredNorMarked) {
  // Called directly, without a session end, so no report is stored first and the week has neither
  // reports nor tasks.
  weeklyPublishDue(root_, sdb_, at(3600));
  EXPECT_TRUE(published.empty());
  EXPECT_FALSE(marker(weekBounds(at(3600)).first));
}

}  // namespace
}  // namespace zv::reports
