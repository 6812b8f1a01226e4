/*
 * Exercises usage sharing from start to end over a temporary project: rows are written to its
 * store, publishing, retraction or reshare runs on them, and what went out is read back. SetUp
 * replaces the team and envelope layers with doubles whose switches live in shared pointers, so a
 * test can change team keys, link state or device key after the services are installed. Most
 * expected results are counts from the functions under test, checked against captured events,
 * marks, stored rows or log lines. The steps inside a test build on each other, because marks and
 * stamps left by one step decide the result of the next.
 */
#include "usage/sharing.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/httprecorder.h"
#include "base/settings.h"
#include "base/testing/localzone.h"
#include "base/text.h"
#include "projects/registry.h"
#include "projects/teamstub.h"
#include "projects/testing/helpers.h"
#include "projects/timeline.h"
#include "usage/rebuild.h"

namespace zv::usage {
namespace {

// The tool is fixed to a name that validation accepts, so a test that wants a refused row must
// edit the field itself.
UsageDaily row(const std::string& day, const std::string& member, const std::string& model,
               int64_t n) {
  UsageDaily d;
  d.Day = day;
  d.Member = member;
  d.Tool = "claude_code";
  d.Model = model;
  d.Tokens.Input = n;
  d.Sessions = 1;
  d.UpdatedAt = nowTime();
  return d;
}

// The envelope's double: the payload in clear beside the readers' keys; a
// device whose key is not listed gets the "not a recipient" error.
struct Published {
  // The root is kept beside the payload so a test can check which project an event was published
  // for.
  std::string root, kind;
  Json payload;
};

class UsageSharing : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = env_.makeRoot("team");
    // The local project id "pt" differs from the team project id "tp1" returned below, so an id
    // taken from the wrong side shows up in share ids and marks.
    projectsUpdate([&](const std::vector<AppProject>&) {
      return std::vector<AppProject>{{"pt", "TeamProj", root_, false}};
    });
    Result<projects::SessionsDBPtr> sdb = projects::sdbRegistryGet(root_);
    // A fatal failure in SetUp keeps the test body from running, so the tests may use sdb_ without
    // checking it.
    ASSERT_TRUE(sdb);
    sdb_ = *sdb;
    setIdentity("me@x");
    team_->teamID = "t1";
    team_->members = {{"u-me", "me@x", "member", "active", ""},
                      {"u-boss", "boss@x", "owner", "active", ""},
                      {"u-bob", "bob@x", "member", "active", ""}};
    projects::TeamServices ts;
    const std::string root = root_;
    ts.teamProjectForRoot =
        [root](const std::string& r) -> std::optional<projects::TeamProjectRef> {
      if (r == root) return projects::TeamProjectRef{"t1", "tp1"};
      return std::nullopt;
    };
    // The lambdas hold copies of the shared pointers, not of the values: a later change such as
    // *failPublish_ = true is seen at the next call, and the state lives as long as any lambda
    // does.
    auto team = team_;
    ts.teamByID = [team](const std::string& id) -> std::optional<projects::TeamInfo> {
      if (id == team->teamID) return *team;
      return std::nullopt;
    };
    auto pub = published_;
    auto fail = failPublish_;
    ts.publishTeamEvent = [pub, fail](const std::string& r, const std::string& kind,
                                      const nlohmann::ordered_json& payload) {
      projects::TeamShareResult out;
      // A failed publication is recorded nowhere, so published_ holds just the events that were
      // reported as shared.
      if (*fail) {
        out.reason = "link_down";
        out.message = "the team link is down";
        return out;
      }
      pub->push_back({r, kind, payload});
      out.shared = true;
      return out;
    };
    projects::setTeamServices(std::move(ts));

    UsageUpperServices up;
    auto keysFail = keysFail_;
    // The list has one owner and two plain members, so a share has both readers and a device that
    // must be left out.
    up.teamKeys = [keysFail](const std::string&) -> Result<std::vector<UsageTeamKey>> {
      if (*keysFail) return Status::error("HTTP 503: down");
      return std::vector<UsageTeamKey>{{"u-boss", "boss@x", "owner", false, "", "PUB-BOSS"},
                                       {"u-me", "me@x", "member", false, "", "PUB-ME"},
                                       {"u-bob", "bob@x", "member", false, "", "PUB-BOB"}};
    };
    // Mirrors the reader rule in small: for member "me@x" the owner's key and "PUB-ME" pass and
    // "PUB-BOB" does not, which gives two recipients.
    up.recipientKeys = [](const std::vector<UsageTeamKey>& keys, const std::string& member) {
      std::vector<UsageTeamKey> out;
      for (const UsageTeamKey& k : keys)
        if (k.role == "owner" || k.email == member) out.push_back(k);
      return out;
    };
    up.sealEnvelope = [](const std::string& teamID, const std::string& id,
                         const std::string& projectID, const std::string& payload,
                         const std::vector<UsageTeamKey>& keys) -> Result<Json> {
      Json j = Json::object();
      j["v"] = 1;
      j["id"] = id;
      j["project_id"] = projectID;
      j["team"] = teamID;
      // The payload stays readable, which lets shareOf and the retraction test parse it without a
      // key.
      j["ct_b64"] = payload;
      Json rec = Json::array();
      for (const UsageTeamKey& k : keys)
        rec.push_back({{"pub_b64", k.pubkey}});
      j["recipients"] = rec;
      return j;
    };
    up.openEnvelope = [](const std::string& teamID, const Json& env, const std::string&,
                         const std::string& pub) -> Result<std::string> {
      // A wrong team gives a corruption status, distinct from the not-found status below, so the
      // two outcomes can be told apart by notARecipient.
      if (env.value("team", "") != teamID) return Status::corruption("sealed usage record: bad");
      for (const Json& r : env["recipients"])
        if (r["pub_b64"] == pub) return env["ct_b64"].get<std::string>();
      return Status::notFound("this device is not a recipient of the report");
    };
    up.notARecipient = [](const Status& s) { return s.isNotFound(); };
    auto device = device_;
    // The private key is a dummy: the openEnvelope double ignores it and decides by the public
    // key, which is read anew on each call.
    up.deviceKey = [device] { return UsageDeviceKey{"priv", *device, Status::ok()}; };
    // Compares text without regard to case or outer spaces, so "Bob@X" matches "bob@x"; it does
    // not translate between a user id and an address.
    up.teamAuthorMatches = [](const std::string&, const std::string& author,
                              const std::string& person) {
      return equalFold(trimSpace(author), trimSpace(person));
    };
    setUsageUpperServices(std::move(up));
  }
  // Runs before the fixture's members are destroyed, so service functions that refer to them, such
  // as the managerContext of ReshareAnswers, are gone in time.
  void TearDown() override { setUsageUpperServices({}); }

  // Changes one function in a copy of the current services and puts the copy back, so the other
  // timeline services stay as they were. The tests use "" and "0" as identities that count as
  // none.
  void setIdentity(const std::string& id) {
    projects::TimelineServices tl = projects::timelineServices();
    tl.teamAuthorIdentity = [id] { return id; };
    projects::setTimelineServices(tl);
  }
  // Writes straight to the store, bypassing collection. A row whose key exists is overwritten,
  // which is how the tests change a day's figures. A fatal failure here ends this helper, not the
  // calling test.
  void putRows(const std::vector<UsageDaily>& rows) {
    ASSERT_TRUE(sdb_->knowledge()->update([&](kv::Tx& tx) -> Status {
      for (const UsageDaily& d : rows) {
        Result<kv::Bucket*> b = tx.createBucketIfNotExists(kUsageDailyBucket);
        if (!b) return b.status();
        if (Status s = (*b)->put(usageDailyKey(d), encodeJSON(usageDailyToJson(d))); !s) return s;
      }
      return Status::ok();
    }));
  }
  // Uses EXPECT because fatal assertions need a void function; a payload that cannot be read
  // yields an empty share, and the checks that follow then fail too.
  UsageShare shareOf(const Published& p) {
    std::optional<UsageShare> s =
        usageShareFromJson(Json::parse(p.payload["ct_b64"].get<std::string>()));
    EXPECT_TRUE(s);
    return s ? *s : UsageShare{};
  }

  ::zv::testing::ScopedLocalZone zone_{"Europe/Rome"};
  projects::testing::ProjectsEnv env_;
  std::string root_;
  projects::SessionsDBPtr sdb_;
  std::shared_ptr<projects::TeamInfo> team_ = std::make_shared<projects::TeamInfo>();
  std::shared_ptr<std::vector<Published>> published_ = std::make_shared<std::vector<Published>>();
  std::shared_ptr<bool> failPublish_ = std::make_shared<bool>(false);
  std::shared_ptr<bool> keysFail_ = std::make_shared<bool>(false);
  // The machine starts with the owner's device key although its identity is "me@x", so it can open
  // shares sealed for the owner.
  std::shared_ptr<std::string> device_ = std::make_shared<std::string>("PUB-BOSS");
};

TEST(UsageRowsHash, IgnoresOrderAndUpdateTimes) {
  UsageDaily a = row("2026-12-01", "me@x", "m1", 5), b = row("2026-12-01", "me@x", "m2", 7);
  const std::string h = usageRowsHash({a, b});
  // SHA-256 has 32 bytes, written as two hex digits each.
  EXPECT_EQ(h.size(), 64u);
  b.UpdatedAt = SysTime{} + std::chrono::hours(5);
  // Publishing stamps the team project id into the rows, so the hash must not depend on it, or
  // stored and published rows would differ.
  a.ProjectID = "tp9";
  EXPECT_EQ(usageRowsHash({b, a}), h);
  b.Tokens.Input = 8;
  EXPECT_NE(usageRowsHash({a, b}), h);
  EXPECT_EQ(usageShareID("tp1", "2026-12-01", "Me@X"), "u_tp1_2026-12-01_me@x");
}

TEST_F(UsageSharing, PublishingPassesAndTheHourOfToday) {
  // The checks below look up to 61 minutes ahead within today: in the last
  // hour of the local day they start two hours earlier.
  SysTime now = nowTime();
  // Looks 62 minutes ahead, one more than the checks need. At 23:30 the next day is reached, so
  // now becomes 21:30 and the 61-minute step ends at 22:31, still today. The later steps of three
  // hours and more may pass midnight, but they change only rows of y.
  if (usageDay(now + std::chrono::minutes(62)) != usageDay(now)) now -= std::chrono::hours(2);
  const std::string today = usageDay(now);
  const std::string y = usageDayShift(today, -1);
  putRows({row(today, "me@x", "m", 10), row(y, "me@x", "m", 20), row(y, "bob@x", "m", 30)});
  // Three rows give two shares, today and yesterday of "me@x"; the row of "bob@x" is not this
  // machine's to publish.
  EXPECT_EQ(usagePublishTeam(now), 2);
  ASSERT_EQ(published_->size(), 2u);
  for (const Published& p : *published_) {
    EXPECT_EQ(p.kind, "usage_sealed");
    EXPECT_EQ(p.root, root_);
    UsageShare s = shareOf(p);
    EXPECT_EQ(s.Member, "me@x");
    EXPECT_EQ(s.ProjectID, "tp1");
    ASSERT_EQ(s.Rows.size(), 1u);  // only this member's rows
    EXPECT_EQ(s.Rows[0].ProjectID, "tp1");
    // Readers: the owner and the member themself.
    EXPECT_EQ(p.payload["recipients"].size(), 2u);
  }
  std::map<std::string, UsageSharedMark> marks = usageSharedMarks();
  ASSERT_EQ(marks.size(), 2u);
  // The mark's key holds no member, unlike the share id.
  EXPECT_EQ(marks.at("t1|tp1|" + today).Root, root_);
  EXPECT_EQ(usagePublishTeam(now), 0);  // nothing changed

  // Today's rows changed: not again within the hour; yesterday's at once.
  putRows({row(today, "me@x", "m", 11), row(y, "me@x", "m", 21)});
  // Both days have changed, but today's mark is 59 minutes old and holds today back, so the count
  // is 1.
  EXPECT_EQ(usagePublishTeam(now + std::chrono::minutes(59)), 1);
  EXPECT_EQ(shareOf(published_->back()).Day, y);
  // Yesterday was marked with its new hash in the pass before, so just today is left to publish.
  EXPECT_EQ(usagePublishTeam(now + std::chrono::minutes(61)), 1);
  EXPECT_EQ(shareOf(published_->back()).Day, today);

  // A failed publication keeps the old mark and is tried again.
  putRows({row(y, "me@x", "m", 22)});
  *failPublish_ = true;
  EXPECT_EQ(usagePublishTeam(now + std::chrono::hours(3)), 0);
  *failPublish_ = false;
  // Works without touching the rows again: the old mark's hash still differs from the stored value
  // 22.
  EXPECT_EQ(usagePublishTeam(now + std::chrono::hours(3)), 1);

  // Keys not readable: logged once per pass, nothing published.
  putRows({row(y, "me@x", "m", 23)});
  *keysFail_ = true;
  projects::testing::LogCapture log;
  EXPECT_EQ(usagePublishTeam(now + std::chrono::hours(4)), 0);
  EXPECT_TRUE(log.contains("usage: recipients of team t1 not readable: HTTP 503: down"));
  *keysFail_ = false;

  // No team identity: nothing at all.
  setIdentity("");
  EXPECT_EQ(usageMember(), "local");
  // The value 23 for y is still unpublished after the failed keys, so the 0 comes from the missing
  // identity and not from a lack of changes.
  EXPECT_EQ(usagePublishTeam(now + std::chrono::hours(5)), 0);
}

TEST_F(UsageSharing, RetractionPublishesEmptySharesAndDropsTheMarks) {
  const SysTime now = nowTime();
  const std::string today = usageDay(now);
  putRows({row(today, "me@x", "m", 10)});
  ASSERT_EQ(usagePublishTeam(now), 1);
  // Without a team identity the marks stay.
  setIdentity("0");
  // Dropping the marks here would lose the record of what has to be retracted once the identity is
  // back.
  EXPECT_EQ(usageRetractShared(now), 0);
  EXPECT_EQ(usageSharedMarks().size(), 1u);
  setIdentity("me@x");
  // Clears the first publication so that index 0 below is the retraction.
  published_->clear();
  EXPECT_EQ(usageRetractShared(now), 1);
  ASSERT_EQ(published_->size(), 1u);
  // Parsed as raw JSON rather than through shareOf, to see that an empty list is written as an
  // array and not as null or left out.
  const Json inner = Json::parse((*published_)[0].payload["ct_b64"].get<std::string>());
  EXPECT_TRUE(inner["rows"].is_array());
  EXPECT_TRUE(inner["rows"].empty());
  EXPECT_EQ(inner["id"], "u_tp1_" + today + "_me@x");
  EXPECT_TRUE(usageSharedMarks().empty());
}

TEST_F(UsageSharing, ValidationRefusesMalformedShares) {
  // Each case starts from this valid share and breaks one rule. The row's member differs from the
  // share's in case alone, so accepting it shows that the comparison ignores case.
  auto good = [] {
    UsageShare s;
    s.Member = "me@x";
    s.Day = "2026-12-01";
    s.UpdatedAt = nowTime();
    s.Rows = {row("2026-12-01", "ME@x", "m", 1)};
    return s;
  };
  EXPECT_TRUE(validUsageShare(good()));
  // An empty error means the share must be accepted. The pairs around a limit fix it exactly: 500
  // rows pass and 501 fail, a model of 120 characters passes and 121 fails. The 500 rows are
  // identical, so repeated rows are not refused.
  struct Case {
    const char* name;
    std::function<void(UsageShare&)> edit;
    const char* error;
  } cases[] = {
      {"501 rows", [](UsageShare& s) { s.Rows.assign(501, s.Rows[0]); }, "malformed usage record"},
      {"500 rows", [](UsageShare& s) { s.Rows.assign(500, s.Rows[0]); }, ""},
      {"no at",
       [](UsageShare& s) {
         // Share and row are changed together so that they still agree; the missing at sign is
         // then the one reason left for the refusal.
         s.Member = "me";
         s.Rows[0].Member = "me";
       },
       "malformed usage record"},
      {"bad day", [](UsageShare& s) { s.Day = "2026-02-30"; }, "malformed usage record"},
      {"zero time", [](UsageShare& s) { s.UpdatedAt = SysTime{}; }, "malformed usage record"},
      {"other member", [](UsageShare& s) { s.Rows[0].Member = "bob@x"; }, "malformed usage row"},
      {"other day", [](UsageShare& s) { s.Rows[0].Day = "2026-12-02"; }, "malformed usage row"},
      {"tool", [](UsageShare& s) { s.Rows[0].Tool = "vim"; }, "malformed usage row"},
      {"cursor", [](UsageShare& s) { s.Rows[0].Tool = "cursor"; }, ""},
      {"model 120", [](UsageShare& s) { s.Rows[0].Model.assign(120, 'm'); }, ""},
      {"model 121", [](UsageShare& s) { s.Rows[0].Model.assign(121, 'm'); }, "malformed usage row"},
      {"task 81", [](UsageShare& s) { s.Rows[0].Task.assign(81, 't'); }, "malformed usage row"},
      {"negative", [](UsageShare& s) { s.Rows[0].Tokens.CacheRead = -1; }, "malformed usage row"},
      {"cost", [](UsageShare& s) { s.Rows[0].CostUSD = -0.5; }, "malformed usage row"},
  };
  for (const Case& c : cases) {
    UsageShare s = good();
    c.edit(s);
    Status st = validUsageShare(s);
    if (*c.error == 0) {
      EXPECT_TRUE(st) << c.name << ": " << st.message();
    } else {
      EXPECT_EQ(st.message(), c.error) << c.name;
    }
  }
}

TEST_F(UsageSharing, ApplyingReceivedShares) {
  const std::string day = "2026-12-01";
  // Seals for the owner's key alone. The share id gets the member in lower case while the Member
  // field keeps its spelling, so mixed-case input reaches the receiving code.
  auto sealed = [&](const std::string& member, SysTime at, std::vector<UsageDaily> rows) {
    UsageShare s;
    s.ID = usageShareID("tp1", day, member);
    s.ProjectID = "tp1";
    s.Member = member;
    s.Day = day;
    s.Rows = std::move(rows);
    s.UpdatedAt = at;
    Result<Json> env =
        sealUsageFor("t1", {{"u-boss", "boss@x", "owner", false, "", "PUB-BOSS"}}, s);
    EXPECT_TRUE(env);
    return *env;
  };
  // Reads the store again on each call, so it shows the effect of the last application.
  auto bobRows = [&] {
    std::vector<UsageDaily> out;
    for (UsageDaily& d : projectUsageDaily(sdb_, "", "", "bob@x"))
      out.push_back(std::move(d));
    return out;
  };
  const SysTime t0 = nowTime();
  projects::testing::LogCapture log;

  // Another device's share: silent, nothing stored.
  *device_ = "PUB-OTHER";
  EXPECT_TRUE(applyRemoteSealedUsage(sdb_, "t1", "bob@x", true,
                                     sealed("bob@x", t0, {row(day, "bob@x", "m", 5)})));
  EXPECT_TRUE(bobRows().empty());
  EXPECT_TRUE(log.lines().empty());
  *device_ = "PUB-BOSS";

  // An author who is neither the member nor an admin; an unconfirmed author.
  for (bool confirmed : {true, false}) {
    // A refused share still returns ok and must leave no stamp: the accepted share further down
    // carries the same time t0 and would otherwise count as already applied.
    EXPECT_TRUE(applyRemoteSealedUsage(sdb_, "t1", "me@x", confirmed,
                                       sealed("bob@x", t0, {row(day, "bob@x", "m", 5)})));
    EXPECT_TRUE(bobRows().empty());
  }
  EXPECT_TRUE(log.contains(
      "usage record u_tp1_2026-12-01_bob@x from \"me@x\" ignored \xE2\x80\x94 only the member or "
      "an owner/admin may publish it"));

  // The member publishes: stored, with the stamp.
  EXPECT_TRUE(applyRemoteSealedUsage(sdb_, "t1", "Bob@X", true,
                                     sealed("Bob@X", t0, {row(day, "BOB@x", "m", 5)})));
  std::vector<UsageDaily> got = bobRows();
  ASSERT_EQ(got.size(), 1u);
  // Neither "Bob@X" in the share nor "BOB@x" in the row survives: rows are stored under the
  // lower-case member.
  EXPECT_EQ(got[0].Member, "bob@x");
  EXPECT_EQ(got[0].Tokens.Input, 5);
  // An equal time is ignored; one nanosecond newer replaces the day (here an
  // owner publishes it for the member).
  EXPECT_TRUE(applyRemoteSealedUsage(sdb_, "t1", "bob@x", true,
                                     sealed("bob@x", t0, {row(day, "bob@x", "m", 6)})));
  EXPECT_EQ(bobRows()[0].Tokens.Input, 5);
  // The author is the owner's user id here, not an address. One nanosecond counts as newer, so the
  // stored stamp must keep full precision; a stamp cut to seconds would lose this order.
  EXPECT_TRUE(
      applyRemoteSealedUsage(sdb_, "t1", "u-boss", true,
                             sealed("bob@x", t0 + std::chrono::nanoseconds(1),
                                    {row(day, "bob@x", "m", 7), row(day, "bob@x", "m2", 1)})));
  EXPECT_EQ(bobRows().size(), 2u);
  // A retraction empties the member's day.
  EXPECT_TRUE(applyRemoteSealedUsage(sdb_, "t1", "bob@x", true,
                                     sealed("bob@x", t0 + std::chrono::seconds(1), {})));
  EXPECT_TRUE(bobRows().empty());

  // The own share echoed back: this machine's rows are kept.
  putRows({row(day, "me@x", "m", 100)});
  // The share is newer and empty, so for another member it would clear the day as above.
  EXPECT_TRUE(applyRemoteSealedUsage(sdb_, "t1", "me@x", true,
                                     sealed("me@x", t0 + std::chrono::hours(1), {})));
  EXPECT_EQ(projectUsageDaily(sdb_, "", "", "me@x").size(), 1u);

  // Content that does not match its envelope, and a malformed share: logged.
  Json env = sealed("bob@x", t0 + std::chrono::hours(2), {row(day, "bob@x", "m", 1)});
  // Only the outer id is changed; the sealed content still names 2026-12-01. The time is newer
  // than the stamp, so the refusal cannot come from age.
  env["id"] = "u_tp1_2026-12-02_bob@x";
  EXPECT_TRUE(applyRemoteSealedUsage(sdb_, "t1", "bob@x", true, env));
  EXPECT_TRUE(log.contains(
      "usage record u_tp1_2026-12-02_bob@x: sealed usage record: the content does not match its "
      "envelope"));
  EXPECT_TRUE(applyRemoteSealedUsage(
      sdb_, "t1", "bob@x", true,
      sealed("bob@x", t0 + std::chrono::hours(3), {row(day, "bob@x", std::string(121, 'm'), 1)})));
  EXPECT_TRUE(log.contains("usage record u_tp1_2026-12-01_bob@x: malformed usage row"));
  EXPECT_TRUE(bobRows().empty());
}

TEST_F(UsageSharing, ReshareAnswers) {
  // Starts from the installed services so that the key and envelope doubles stay in use; only
  // managerContext is added.
  UsageUpperServices up = usageUpperServices();
  up.managerContext = [&](web::Response&, const std::string& id,
                          bool) -> std::optional<UsageManagerCtx> {
    UsageManagerCtx c;
    c.projectID = id;
    c.root = root_;
    c.sdb = sdb_;
    c.teamID = "t1";
    c.teamProjectID = "tp1";
    c.me = "boss@x";
    c.admin = true;
    return c;
  };
  setUsageUpperServices(up);
  // Expects status 200 on every call, including the one whose recipients cannot be read: failures
  // are reported in the body.
  auto reshare = [&] {
    web::Request r = web::Request::make("POST", "/api/project/pt/manager/costs/reshare");
    web::TestResponse w;
    routeManagerCosts(w, r, "pt", "/reshare");
    EXPECT_EQ(w.status(), 200);
    return Json::parse(w.body);
  };
  Json empty = reshare();
  // With no failures the field is null, not an empty array.
  EXPECT_EQ(empty, Json::parse(R"({"ok":true,"shared":0,"failed":null})"));

  // Rows of two members and one without an at sign; a received share's stamp
  // is kept as its time.
  const std::string day = "2026-12-01";
  putRows({row(day, "me@x", "m", 1), row(day, "bob@x", "m", 2), row(day, "local", "m", 3)});
  // A fixed time long past, which cannot be confused with the time of the reshare itself.
  const SysTime stamp = SysTime{} + std::chrono::hours(24 * 365 * 50);
  ASSERT_TRUE(sdb_->knowledge()->update([&](kv::Tx& tx) {
    return (*tx.createBucketIfNotExists(kUsageSharesBucket))
        ->put("u_tp1_2026-12-01_bob@x", formatRFC3339NanoUTC(stamp));
  }));
  Json two = reshare();
  EXPECT_EQ(two["ok"], true);
  // Three rows, two shares: the row of "local" has no at sign and validation would refuse its
  // share.
  EXPECT_EQ(two["shared"], 2);
  ASSERT_EQ(published_->size(), 2u);
  UsageShare bob = shareOf((*published_)[0]);
  EXPECT_EQ(bob.ID, "u_tp1_2026-12-01_bob@x");
  // Keeping the old time lets a machine that already applied this share ignore the copy, as equal
  // times are ignored, while a new reader can still store it.
  EXPECT_TRUE(bob.UpdatedAt == stamp);
  projects::EventFilter f;
  f.Kind = "manager";
  bool noted = false;
  for (const projects::Event& e : projects::listEvents(sdb_, f))
    noted = noted || e.Summary ==
                         "AI usage shared again with the current owner and admins: 2 "
                         "record(s)";
  EXPECT_TRUE(noted);

  *keysFail_ = true;
  Json failed = reshare();
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["shared"], 0);
  // One entry although two shares were due: unreadable keys stop the whole reshare before any
  // single share.
  ASSERT_EQ(failed["failed"].size(), 1u);
  EXPECT_EQ(failed["failed"][0], "recipients: HTTP 503: down");
}

}  // namespace
}  // namespace zv::usage
