// Company-hub events over a real nats-server on loopback: the live subject
// handed to rtOnHubEvent, the replay subject answered with pages by the test,
// and the rows, tasks and cursor they leave in a project's stores.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <deque>
#include <mutex>

#include "base/log.h"
#include "base/testing/poll.h"
#include "peerwire/testing/peers.h"
#include "platform/testing/require.h"
#include "projects/timeline.h"
#include "tasks/store.h"
#include "tasks/task.h"
#include "team/hub.h"
#include "team/managermeta.h"
#include "team/testing/logenv.h"

namespace zv::team {
namespace {

using nlohmann::json;
using testing::kProject;
using testing::kTeam;
using testing::LogEnv;

// Builds one hub event in its wire form. The actor is in mixed case so that a test can see the
// stored author lowercased, and a test that needs another source or time overwrites the field in
// the returned object.
json hubEvent(int64_t id, const std::string& kind, const std::string& external, json payload,
              const std::string& project = kProject) {
  return {{"id", id},
          {"team_id", kTeam},
          {"project_id", project},
          {"kind", kind},
          {"source", "jira"},
          {"external_id", external},
          {"actor", "Ann@X.test"},
          {"occurred_at", "2026-04-01T10:00:00Z"},
          {"payload", std::move(payload)}};
}

// The task id, key and tracker id are fixed, whatever external id the surrounding event carries.
// So two payloads with different updatedAt values are versions of one task, and a test that wants
// another task patches the ids in the result.
json issuePayload(const std::string& action, const std::string& updatedAt,
                  const std::string& title = "Fix login") {
  return {{"action", action},
          {"connector_id", "c1"},
          {"task",
           {{"id", "t_7"},
            {"key", "T-7"},
            {"title", title},
            {"status", "open"},
            {"external",
             {{"id", "JIRA-7"}, {"url", "https://jira.example/7"}, {"updated_at", updatedAt}}}}}};
}

// Callers dereference the result unchecked, so this is only for events that must decode.
Result<HubEventIn> ev(const json& j) {
  return hubEventFromJson(j);
}

// nats-server on a free loopback port, a connection of the project's side
// (live subscription to rtOnHubEvent) and one of the hub's (the replay
// responder, answering from a queue of pages).
class HubEnv {
 public:
  // Each early return leaves up_ false and the later handles null; NEED_NATS then tells a missing
  // program, which skips the test, from a server that did not start, which fails it.
  HubEnv() {
    if (!peerwire::testing::haveProgram("nats-server")) return;
    port_ = peerwire::testing::freePort();
    dir_ = env.env().makeRoot("nats");
    server_.start({"nats-server", "-a", "127.0.0.1", "-p", std::to_string(port_)},
                  dir_ + "/nats.log");
    if (server_.waitFor("Listening for client connections").empty()) return;
    const std::string url = "nats://127.0.0.1:" + std::to_string(port_);
    if (natsConnection_ConnectTo(&client_, url.c_str()) != NATS_OK) return;
    if (natsConnection_ConnectTo(&hub_, url.c_str()) != NATS_OK) return;
    // The store and the root are set before the subscriptions exist, because onLive reads root
    // from a NATS thread as soon as a message arrives.
    sdb = env.store(env.a());
    root = env.a();
    natsConnection_Subscribe(&live_, client_, "team.T.proj.P.hub.events", onLive, this);
    // The last token is the account user id that the catch-up puts into its request subject; with
    // another id the request would not reach this responder.
    natsConnection_Subscribe(&replay_, hub_, "team.T.proj.P.hub.events.replay.42", onReplay, this);
    // A flush waits for the server's answer, so both subscriptions are registered before a test
    // publishes. Core NATS keeps no messages, and one sent earlier would be lost.
    natsConnection_Flush(client_);
    natsConnection_Flush(hub_);
    up_ = true;
  }
  // Subscriptions go before the connections they belong to, and the server stops last. After an
  // early return some handles are still null, which the nats.c destroy calls accept.
  ~HubEnv() {
    natsSubscription_Destroy(live_);
    natsSubscription_Destroy(replay_);
    natsConnection_Destroy(client_);
    natsConnection_Destroy(hub_);
    server_.stop();
  }
  bool up() const { return up_; }
  natsConnection* client() { return client_; }

  // Returns once the server has the message, not once it is applied. Tests therefore poll the
  // cursor or lives() before looking at the stores.
  void publishLive(const json& body) {
    std::string b = body.dump();
    natsConnection_Publish(hub_, "team.T.proj.P.hub.events", b.data(), static_cast<int>(b.size()));
    natsConnection_Flush(hub_);
  }
  // Pages answered in order; when empty, `endless` makes one page of a new event.
  void pushPage(json page) {
    std::lock_guard lk(mu_);
    pages_.push_back(std::move(page));
  }
  void setEndless(bool e) { endless_ = e; }
  // Returns a copy, since onReplay appends to the vector on another thread.
  std::vector<json> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  int lives() const { return lives_; }

  LogEnv env;
  projects::SessionsDBPtr sdb;
  std::string root;

 private:
  // The body is only a view into the message, so the message is destroyed last. The counter rises
  // after rtOnHubEvent has returned: lives() == 2 means that two messages were fully handled,
  // dropped ones included.
  static void onLive(natsConnection*, natsSubscription*, natsMsg* m, void* self) {
    auto* h = static_cast<HubEnv*>(self);
    rtOnHubEvent(
        kTeam, kProject, h->root,
        std::string_view(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m))));
    ++h->lives_;
    natsMsg_Destroy(m);
  }
  // Logs the request, then answers with the next queued page, else with a generated one in endless
  // mode, else with a refusal. The log and the queue change under one lock, so the order of
  // requests matches the order of pages.
  static void onReplay(natsConnection* nc, natsSubscription*, natsMsg* m, void* self) {
    auto* h = static_cast<HubEnv*>(self);
    json page;
    {
      std::lock_guard lk(h->mu_);
      h->requests_.push_back(json::parse(
          std::string(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)))));
      if (!h->pages_.empty()) {
        page = h->pages_.front();
        h->pages_.pop_front();
      } else if (h->endless_) {
        // The current request is already in the log, so the nth request gets event 1000 + n: the
        // 2nd gives 1002 and the 201st gives 1201. Each page thus moves the cursor, and only the
        // request limit can end the catch-up.
        int64_t id = static_cast<int64_t>(h->requests_.size()) + 1000;
        page = {{"ok", true},
                {"more", true},
                {"events", {hubEvent(id, "deploy", "d", json::object())}}};
      } else {
        page = {{"ok", false}};
      }
    }
    std::string b = page.dump();
    natsConnection_Publish(nc, natsMsg_GetReply(m), b.data(), static_cast<int>(b.size()));
    natsMsg_Destroy(m);
  }

  peerwire::testing::Child server_;
  std::string dir_;
  int port_ = 0;
  bool up_ = false;
  natsConnection* client_ = nullptr;
  natsConnection* hub_ = nullptr;
  natsSubscription* live_ = nullptr;
  natsSubscription* replay_ = nullptr;
  std::mutex mu_;
  std::deque<json> pages_;      // guarded by mu_
  std::vector<json> requests_;  // guarded by mu_
  // Atomic because the test thread and the NATS callback threads share these two without taking
  // mu_.
  std::atomic<bool> endless_{false};
  std::atomic<int> lives_{0};
};

// A macro and not a function, because ASSERT_TRUE returns from the function it stands in and has
// to leave the test body itself.
#define NEED_NATS(h)                                            \
  if (!peerwire::testing::haveProgram("nats-server"))           \
    ZV_SKIP_MISSING("nats-server") << "carries the hub events"; \
  ASSERT_TRUE((h).up()) << "nats-server did not start"

// No filter but a limit far above what a test stores, so a duplicate row would show up in the
// size.
std::vector<projects::Event> rows(const projects::SessionsDBPtr& sdb) {
  projects::EventFilter f;
  f.Limit = 1000;
  return projects::listEvents(sdb, f);
}

TEST(HubEvents, LiveAndReplayedGiveOneRowAndTheCursorFollows) {
  HubEnv h;
  NEED_NATS(h);
  json issue = hubEvent(5, "issue", "JIRA-7", issuePayload("created", "2026-04-01T09:00:00Z"));
  h.publishLive(issue);
  // The checks below rely on the cursor moving after the event is applied: once it reads 5, the
  // task and its row must be there.
  ASSERT_TRUE(zv::testing::pollUntil([&] { return hubEventsCursor(h.sdb) == 5; },
                                     std::chrono::seconds(20)));
  std::optional<tasks::Task> t = tasks::getTask(h.sdb, "t_7");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Title, "Fix login");
  EXPECT_EQ(t->Source, "jira");
  EXPECT_EQ(t->External->Connector, "c1");
  EXPECT_EQ(t->CreatedBy, "jira");
  // Kept as encoded text, so that any field the replay changed would show up in the comparison
  // further down.
  std::string stamped = tasks::encodeTask(*t);
  auto r = rows(h.sdb);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].ID, hubEventRowID(*ev(issue)));
  EXPECT_EQ(r[0].Kind, "task");
  EXPECT_EQ(r[0].Action, "created");
  EXPECT_EQ(r[0].Summary, "T-7 Fix login: from jira");

  // The replay brings the same issue again, a CI run, an unknown kind, and an
  // event of another project (dropped: it moves no cursor).
  h.pushPage({{"ok", true},
              {"more", true},
              {"events",
               {issue, hubEvent(6, "ci", "ci-1", {{"status", "failed"}, {"branch", "main"}}),
                hubEvent(7, "deploy", "dep-1", {{"env", "prod"}})}}});
  h.pushPage({{"ok", true},
              {"more", true},
              {"events", {hubEvent(9, "ci", "ci-9", {{"status", "ok"}}, "OTHER")}}});
  // Must stay in the queue. The page before it holds only a foreign event, so the cursor stays at
  // 7 and the catch-up stops; if this one were fetched, the cursor would read 99.
  h.pushPage({{"ok", true}, {"more", true}, {"events", {hubEvent(99, "ci", "x", json::object())}}});
  hubEventsCatchUp(h.client(), kTeam, kProject, h.root);
  auto reqs = h.requests();
  ASSERT_EQ(reqs.size(), 2u) << "a page that moved the cursor by nothing ends the catch-up";
  EXPECT_EQ(reqs[0], (json{{"since_id", 5}, {"limit", 500}}));
  EXPECT_EQ(reqs[1], (json{{"since_id", 7}, {"limit", 500}}));
  // Event 7 is of an unknown kind and stores no row, yet it moves the cursor, so it is not
  // requested again.
  EXPECT_EQ(hubEventsCursor(h.sdb), 7);
  EXPECT_EQ(tasks::encodeTask(*tasks::getTask(h.sdb, "t_7")), stamped) << "unchanged";
  r = rows(h.sdb);
  ASSERT_EQ(r.size(), 2u);
  // Both events carry the same occurred_at, so the test does not depend on which row comes first.
  const projects::Event& ci = r[0].Kind == "ci" ? r[0] : r[1];
  EXPECT_EQ(ci.Summary, "CI on main — failed");
  EXPECT_EQ(ci.Action, "failed");
  EXPECT_EQ(ci.Author, "ann@x.test");
}

// The request log is never cleared, so the counts are running totals: 1 after the empty page, 201
// after the endless run, and still 201 after every call that must send nothing.
TEST(HubEvents, CatchUpEndsAndNeedsAnAccount) {
  HubEnv h;
  NEED_NATS(h);
  // "more" with no events ends it.
  h.pushPage({{"ok", true}, {"more", true}, {"events", json::array()}});
  hubEventsCatchUp(h.client(), kTeam, kProject, h.root);
  EXPECT_EQ(h.requests().size(), 1u);
  // The 200th request ends it, whatever "more" says.
  h.setEndless(true);
  hubEventsCatchUp(h.client(), kTeam, kProject, h.root);
  EXPECT_EQ(h.requests().size(), 201u);
  EXPECT_EQ(hubEventsCursor(h.sdb), 1201);
  h.setEndless(false);
  // Without an account user id no request is sent; live events still apply.
  TeamTransport t = teamTransport();
  // A user id of "0" counts as no account.
  t.keyStoreUser = [] { return std::string("0"); };
  setTeamTransport(t);
  hubEventsCatchUp(h.client(), kTeam, kProject, h.root);
  EXPECT_EQ(h.requests().size(), 201u);
  h.publishLive(hubEvent(1300, "commit", "c-1", {{"subject", "x"}, {"short", "abc1234"}}));
  // Live events of another project or team, and a body that does not decode, are dropped.
  h.publishLive(hubEvent(1400, "commit", "c-2", {{"subject", "y"}}, "OTHER"));
  // Waits for handled messages and not for the cursor, since the dropped event leaves no other
  // trace. Had it been applied, the cursor would be 1400 and not 1300.
  ASSERT_TRUE(zv::testing::pollUntil([&] { return h.lives() == 2; }, std::chrono::seconds(20)));
  EXPECT_EQ(hubEventsCursor(h.sdb), 1300);
  hubEventsCatchUp(nullptr, kTeam, kProject, h.root);  // no connection: nothing
  // An id that is no single subject token sends nothing either.
  t.keyStoreUser = [] { return std::string("42"); };
  setTeamTransport(t);
  for (const char* bad : {"P.>", "*", "P Q", ""})
    hubEventsCatchUp(h.client(), kTeam, bad, h.root);
  EXPECT_EQ(h.requests().size(), 201u);
}

TEST(HubEvents, RowsAndSummaries) {
  LogEnv env;
  auto sdb = env.store(env.a());
  // Two kinds with one source and one external id share a row id.
  json pr42 = hubEvent(1, "pr", "PR-42", {{"number", 42}, {"title", "Add x"}, {"state", "open"}});
  json review =
      hubEvent(2, "review", "PR-42",
               {{"number", "42"}, {"title", "Add x"}, {"state", "approved"}, {"reviewer", "bo"}});
  EXPECT_EQ(hubEventRowID(*ev(pr42)), hubEventRowID(*ev(review)));
  // Both calls succeed, but the second finds its row id present and writes nothing. The pull
  // request's summary therefore remains, not the review's.
  EXPECT_TRUE(applyHubGitEvent(sdb, kTeam, kProject, *ev(pr42)).isOk());
  EXPECT_TRUE(applyHubGitEvent(sdb, kTeam, kProject, *ev(review)).isOk());
  auto r = rows(sdb);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Summary, "#42 Add x — open");
  EXPECT_EQ(r[0].ObjectID, "") << "a JSON number gives no object id";
  // Six characters of prefix and 20 hex digits for the 10 hash bytes.
  EXPECT_EQ(r[0].ID.size(), 26u);
  EXPECT_EQ(r[0].ID.rfind("e_hub_", 0), 0u);
  json diff = json::parse(r[0].DiffJSON);
  EXPECT_EQ(diff["source"], "jira");

  // One git event with the summary, action and object id its row must get.
  struct Case {
    std::string kind;
    json payload;
    std::string summary, action, object;
  };
  // The cases pin the choices between fields: a CI run without a name is called after its branch,
  // a merge commit gets the action "merged", a plain commit ignores its state, and only a number
  // given as a string becomes an object id.
  for (const Case& c : std::vector<Case>{
           {"pr",
            {{"number", "42"}, {"title", "Add x"}, {"state", "merged"}},
            "#42 Add x — merged",
            "merged",
            "#42"},
           {"ci", {{"status", "failed"}, {"branch", "main"}}, "CI on main — failed", "failed", ""},
           {"ci", {{"name", "lint"}, {"status", "ok"}}, "lint — ok", "ok", ""},
           {"commit",
            {{"merge", true}, {"subject", "Release"}, {"branch", "main"}, {"short", "ab12"}},
            "Merge: Release (main)",
            "merged",
            "ab12"},
           {"commit", {{"subject", "Fix"}, {"state", "x"}}, "Fix", "commit", ""},
           {"review",
            {{"number", 2.5}, {"title", "T"}, {"state", "ok"}},
            "Review on #2.5 T — ok",
            "ok",
            ""},
       }) {
    // Static, so it counts on through the loop: ids 101 to 106, each with its own external id and
    // so its own row.
    static int n = 100;
    const int id = ++n;
    json e = hubEvent(id, c.kind, "ext-" + std::to_string(id), c.payload);
    // The minutes run from 101 - 90 = 11 to 16. They keep two digits, as RFC 3339 needs, and rise
    // with each case, so the query with limit 1 returns the row just written.
    e["occurred_at"] = "2026-04-02T10:" + std::to_string(n - 90) + ":00Z";  // newest last
    ASSERT_TRUE(applyHubGitEvent(sdb, kTeam, kProject, *ev(e)).isOk());
    auto got = projects::listEvents(sdb, projects::EventFilter{{}, {}, c.kind, "", "", "", 1});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Summary, c.summary);
    EXPECT_EQ(got[0].Action, c.action) << c.summary;
    EXPECT_EQ(got[0].ObjectID, c.object) << c.summary;
  }
  // 1e20 does not fit in 64 bits and must still print as plain digits. The missing title leaves
  // two spaces, and the missing state leaves nothing after the dash.
  EXPECT_EQ(hubEventSummary("pr", {{"number", 1e20}}), "#100000000000000000000  —");
}

TEST(HubEvents, IssuesMergeStaleAndForeignTasks) {
  LogEnv env;
  auto sdb = env.store(env.a());
  const std::string root = env.a();
  ASSERT_TRUE(applyHubEvent(root, kTeam, kProject,
                            *ev(hubEvent(3, "issue", "JIRA-7",
                                         issuePayload("created", "2026-04-01T09:00:00Z"))))
                  .isOk());
  // An update renames it; a stale update (older external time) is ignored but moves the cursor.
  ASSERT_TRUE(
      applyHubEvent(root, kTeam, kProject,
                    *ev(hubEvent(4, "issue", "JIRA-7",
                                 issuePayload("updated", "2026-04-02T09:00:00Z", "Fix login now"))))
          .isOk());
  EXPECT_EQ(tasks::getTask(sdb, "t_7")->Title, "Fix login now");
  ASSERT_TRUE(applyHubEvent(root, kTeam, kProject,
                            *ev(hubEvent(8, "issue", "JIRA-7",
                                         issuePayload("updated", "2026-03-01T09:00:00Z", "Old"))))
                  .isOk());
  // The external time of March 1 is older than the stored April 2, so the title stays although
  // event 8 has the higher number.
  EXPECT_EQ(tasks::getTask(sdb, "t_7")->Title, "Fix login now");
  EXPECT_EQ(hubEventsCursor(sdb), 8);
  // The cursor never moves back.
  ASSERT_TRUE(
      applyHubEvent(root, kTeam, kProject, *ev(hubEvent(2, "deploy", "d", json::object()))).isOk());
  EXPECT_EQ(hubEventsCursor(sdb), 8);

  // An issue naming an ordinary task leaves it alone.
  tasks::Task own;
  // This task has no external item, so no issue can match it.
  own.ID = "t_own";
  own.Title = "mine";
  own.Status = "open";
  ASSERT_TRUE(tasks::putTaskRaw(sdb, own).isOk());
  json p = issuePayload("updated", "2026-04-03T09:00:00Z", "taken over");
  p["task"]["id"] = "t_own";
  // Leaving the task alone is still a success and moves the cursor to 10; an error here would fail
  // the assertion.
  ASSERT_TRUE(applyHubEvent(root, kTeam, kProject, *ev(hubEvent(10, "issue", "JIRA-8", p))).isOk());
  EXPECT_EQ(tasks::getTask(sdb, "t_own")->Title, "mine");
  EXPECT_EQ(hubEventsCursor(sdb), 10);

  // The summary with a due date and no source.
  json due = issuePayload("created", "2026-04-01T09:00:00Z");
  // New task and tracker ids make this a task of its own instead of an update of t_7. The key is
  // not changed, so the summary still begins with T-7.
  due["task"]["id"] = "t_9";
  due["task"]["due_date"] = "2026-05-01";
  due["task"]["external"]["id"] = "JIRA-9";
  json e = hubEvent(11, "issue", "JIRA-9", due);
  e["source"] = "";
  ASSERT_TRUE(applyHubEvent(root, kTeam, kProject, *ev(e)).isOk());
  auto got = projects::listEvents(sdb, projects::EventFilter{{}, {}, "task", "", "", "t_9", 5});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Summary, "T-7 Fix login (due 2026-05-01)");

  // Not RFC 3339: stamped with the time of its application; the store must be open.
  json late = hubEvent(12, "ci", "ci-x", {{"status", "ok"}});
  late["occurred_at"] = "yesterday";
  // Taken before the call, so a row stamped during it cannot be earlier.
  SysTime before = nowTime();
  ASSERT_TRUE(applyHubEvent(root, kTeam, kProject, *ev(late)).isOk());
  got = projects::listEvents(sdb, projects::EventFilter{{}, {}, "ci", "", "", "", 1});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_GE(got[0].TS, before);
  // No store is open for this root, so the call must return the error and not open one.
  EXPECT_EQ(applyHubEvent("/nowhere/open", kTeam, kProject, *ev(late)).message(),
            "project store not open");
}

}  // namespace
}  // namespace zv::team
