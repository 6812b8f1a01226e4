// The live planner's links and the binding of prompts, over a real project
// store with sessions in the registry, personal tasks of a signed-in person
// and the planner's clock at fixed instants.
#include "planner/bind.h"

#include <gtest/gtest.h>

#include "planner/links.h"
#include "planner/testing/fixture.h"
#include "planner/testing/links.h"
#include "tasks/mytasks.h"
#include "tasks/store.h"

namespace zv::planner {
namespace {

using namespace std::chrono_literals;
using testing::utcAt;

constexpr const char* kReport =
    " Report to the plan with task_update {task, message, pct} (or task_progress); a different "
    "choice from the plan: task_update {task, variation}; a change of your plan: task_update "
    "{task, start, hours, todo, reason}; done: task_propose_done. Another task: task_take it.";
constexpr const char* kCreated =
    " No open task matched: Zorvane created this one for you (the person confirms it, merges it "
    "or deletes it); set your plan if it is wrong: task_update {task, plan_title, todo, start, "
    "hours, reason}.";

std::string line(const std::string& key, const std::string& title, const std::string& why,
                 bool created = false) {
  return "Zorvane plan: you are working on " + key + " " + title + " (U, 0%) — " + why + "." +
         (created ? kCreated : "") + kReport;
}

class PlannerBind : public testing::PlannerTest {
 protected:
  std::string prompt(const std::string& agent, const std::string& text) {
    return plannerLiveOnText(root_, sdb_, agent, text, false, now_);
  }
  std::string brief(const std::string& agent, const std::string& text) {
    return plannerLiveOnText(root_, sdb_, agent, text, true, now_);
  }
  plannerLiveLink link(const std::string& code) {
    return plannerLiveGet(sdb_, code).value_or(plannerLiveLink{});
  }
  PlannerStore store() { return tasks::plannerStoreFor(root_, sdb_); }
};

TEST_F(PlannerBind, PromptsBindSessionsToTasks) {
  mine("P-1", "Parser rework");
  mine("P-2", "Finished work", "done");
  tasks::Task outside = mine("P-3", "Imported issue");
  outside.Source = "github";
  ASSERT_TRUE(tasks::putMyTaskRaw(sdb_, outside).isOk());
  mine("P-123456", "Six digits");
  mine("BCDEFG-1", "Six letters");
  for (const char* code : {"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8"})
    addSession(code, std::string("Claude Code ") + code, "", "", utcAt(9));
  addSession("c6", "Sub 6", "s6", "", utcAt(9));

  // A key binds even after three tries.
  plannerLivePut(sdb_, testing::linkOf("s1", "", "", utcAt(9), 3));
  EXPECT_EQ(prompt("s1", "continue P-1 please"),
            line("P-1", "Parser rework", "named in the prompt"));
  EXPECT_EQ(got("P-1").Status, "in_progress");
  EXPECT_EQ(got("P-1").TakenBy, "Claude Code s1");
  ASSERT_EQ(events("taken").size(), 1u);
  EXPECT_EQ(events("taken")[0].Summary,
            "Claude Code s1 works on P-1 Parser rework (Zorvane: named in the prompt)");
  EXPECT_EQ(link("s1").tries, 0);
  // A key naming the bound task is an ordinary prompt of a bound session.
  EXPECT_EQ(prompt("s1", "still P-1"), "");

  // Done tasks, outside trackers' tasks, the ninth key, seven letters or
  // seven digits: no key.
  EXPECT_EQ(prompt("s2", "look at P-2 and P-3"), "");
  EXPECT_EQ(prompt("s2", "a-1 b-2 c-3 d-4 e-5 f-6 g-7 h-8 P-1"), "");
  EXPECT_EQ(prompt("s2", "abcdefg-1 P-1234567"), "");
  EXPECT_EQ(link("s2").tries, 3);
  EXPECT_TRUE(link("s2").taskID.empty());
  // The fourth prompt changes nothing; a brief request tries once more.
  EXPECT_EQ(prompt("s2", "hello"), "");
  EXPECT_EQ(link("s2").tries, 3);
  EXPECT_EQ(brief("s2", "hello"), "");
  EXPECT_EQ(link("s2").tries, 4);

  // A match: bound prompts answer nothing and refresh seen; a brief request
  // answers the line with the link's reason.
  EXPECT_EQ(prompt("s4", "the parser rework needs a second look"),
            line("P-1", "Parser rework", "matched the prompt"));
  // The plan read by that first attempt stays on the bound record.
  EXPECT_EQ(link("s4").readAt, now_);
  EXPECT_EQ(link("s4").tries, 0);
  now_ += 10min;
  EXPECT_EQ(prompt("s4", "go on"), "");
  EXPECT_EQ(link("s4").seen, now_);
  EXPECT_EQ(brief("s4", "anything"), line("P-1", "Parser rework", "matched the prompt"));
  EXPECT_EQ(got("P-1").TakenBy, "Claude Code s4");

  // A sub-agent follows a parent bound by a take.
  plannerLiveOnAgentMove(store(), "s6", got("P-1"), "take", now_);
  EXPECT_EQ(link("s6").how, "take");
  EXPECT_EQ(prompt("c6", "read the lexer"),
            line("P-1", "Parser rework", "the parent session's task"));
  EXPECT_EQ(got("P-1").TakenBy, "Claude Code s6");  // the parent's hold is kept

  // The first real order becomes a proposal; the second creates nothing.
  const std::string order = "Please add a retry to the upload client in the sync module";
  const std::string created = prompt("s7", order);
  const plannerLiveLink s7 = link("s7");
  ASSERT_FALSE(s7.taskKey.empty());
  EXPECT_EQ(created, line(s7.taskKey, order, "created for this session", true));
  EXPECT_EQ(s7.how, "create");
  EXPECT_EQ(s7.readAt, now_);
  EXPECT_TRUE(got(s7.taskKey).AutoCreated);
  EXPECT_EQ(got(s7.taskKey).UserStart, "2024-05-02");
  EXPECT_EQ(prompt("s7", "Please add a backoff to the download client in the sync module"), "");
  EXPECT_EQ(tasks::listMyTasks(sdb_).size(), 6u);

  // A slash command counts a try and proposes nothing.
  EXPECT_EQ(prompt("s8", "/compact the whole conversation history of this long session"), "");
  EXPECT_EQ(link("s8").tries, 1);
  EXPECT_EQ(tasks::listMyTasks(sdb_).size(), 6u);

  // The session task: its own link, else its parent's.
  std::optional<STTask> st = plannerSessionTask(root_, sdb_, "c6");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Key, "P-1");
  EXPECT_EQ(st->How, "parent");
  EXPECT_FALSE(plannerSessionTask(root_, sdb_, "s8"));
  addSession("c7", "Sub 7", "s7");
  ASSERT_TRUE(plannerSessionTask(root_, sdb_, "c7"));
  EXPECT_EQ(plannerSessionTask(root_, sdb_, "c7")->How, "create");
  EXPECT_TRUE(plannerSessionTask(root_, sdb_, "c7")->Proposal);
}

TEST_F(PlannerBind, BindingActivatesAndRebindingDropsAbandonedProposals) {
  AgentSession a = addSession("s1", "Claude Code 1", "", "", utcAt(9));
  AgentSession b = addSession("s2", "Claude Code 2", "", "", utcAt(9));
  tasks::Task prop = mine("P-1", "Proposal");
  prop.AutoCreated = true;
  ASSERT_TRUE(tasks::putMyTaskRaw(sdb_, prop).isOk());
  tasks::Task kept = mine("P-2", "Kept proposal");
  kept.AutoCreated = true;
  ASSERT_TRUE(tasks::putMyTaskRaw(sdb_, kept).isOk());
  tasks::Task next = mine("P-3", "Next", "sent_back");

  plannerLiveSetLink(store(), "create", 0, a, prop, now_);
  plannerLiveLink l = link("s1");
  l.readAt = utcAt(9, 5);
  l.measuredTo = utcAt(9, 50);
  plannerLivePut(sdb_, l);
  EXPECT_EQ(plannerLiveSetLink(store(), "match", 0.8349, a, next, now_).Status, "in_progress");
  l = link("s1");
  EXPECT_EQ(l.score, 0.83);
  EXPECT_EQ(l.readAt, utcAt(9, 5));
  EXPECT_EQ(l.measuredTo, SysTime{});
  EXPECT_FALSE(tasks::myTaskByKey(sdb_, "P-1"));
  std::vector<tasks::TaskHistoryEntry> h = tasks::listTaskHistory(sdb_, prop.ID);
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(h.back().Field, "deleted");
  EXPECT_EQ(h.back().Old, "P-1 Proposal");

  // A proposal another session holds stays.
  plannerLiveSetLink(store(), "create", 0, a, kept, now_);
  plannerLiveSetLink(store(), "create", 0, b, kept, now_);
  plannerLiveSetLink(store(), "match", 0.8351, a, next, now_);
  EXPECT_TRUE(tasks::myTaskByKey(sdb_, "P-2"));
  EXPECT_EQ(link("s1").score, 0.84);

  // proposed_done and done keep status and taker.
  for (const char* status : {"proposed_done", "done"}) {
    tasks::Task t = mine(std::string("P-") + status, "Late", status);
    t.TakenBy = "someone";
    ASSERT_TRUE(tasks::putMyTaskRaw(sdb_, t).isOk());
    tasks::Task after = plannerLiveSetLink(store(), "key", 0, b, t, now_);
    EXPECT_EQ(after.Status, status);
    EXPECT_EQ(after.TakenBy, "someone");
  }
  // A parent binding leaves another agent's hold; any other reason takes it.
  tasks::Task held = mine("P-9", "Held", "in_progress");
  held.TakenBy = "Codex 1";
  ASSERT_TRUE(tasks::putMyTaskRaw(sdb_, held).isOk());
  AgentSession sub = addSession("c1", "Sub 1", "s1");
  EXPECT_EQ(plannerLiveSetLink(store(), "parent", 0, sub, held, now_).TakenBy, "Codex 1");
  EXPECT_EQ(plannerLiveSetLink(store(), "key", 0, sub, held, now_).TakenBy, "Sub 1");

  // The agent-move hook on the bound task records nothing.
  const size_t before = events().size();
  plannerLiveOnAgentMove(store(), "c1", got("P-9"), "take", now_);
  EXPECT_EQ(events().size(), before);
}

TEST_F(PlannerBind, AFailedProposalDeleteKeepsTheTaskAndWritesNoRow) {
  AgentSession a = addSession("s1", "Claude Code 1", "", "", utcAt(9));
  tasks::Task prop = mine("P-1", "Proposal");
  prop.AutoCreated = true;
  ASSERT_TRUE(tasks::putMyTaskRaw(sdb_, prop).isOk());
  tasks::Task next = mine("P-2", "Next");
  plannerLiveSetLink(store(), "create", 0, a, prop, now_);
  const size_t rowsBefore = tasks::listTaskHistory(sdb_, prop.ID).size();

  std::vector<std::string> asked;
  setPlannerProposalDelete([&](const SessionsDBPtr&, std::string_view id) {
    asked.emplace_back(id);
    return Status::error("disk full");
  });
  EXPECT_EQ(plannerLiveSetLink(store(), "match", 0.9, a, next, now_).Status, "in_progress");
  EXPECT_EQ(asked, std::vector<std::string>{prop.ID});
  EXPECT_EQ(link("s1").taskID, next.ID);
  ASSERT_TRUE(tasks::myTaskByKey(sdb_, "P-1"));
  std::vector<tasks::TaskHistoryEntry> h = tasks::listTaskHistory(sdb_, prop.ID);
  EXPECT_EQ(h.size(), rowsBefore);
  for (const tasks::TaskHistoryEntry& e : h)
    EXPECT_NE(e.Field, "deleted");
}

TEST_F(PlannerBind, SessionsByNameAndTheTakerRename) {
  addSession("s1", "Claude Code 1", "", "Rex");
  addSession("s2", "Claude Code 2");
  updateSession("s2", [](AgentSession& s) { s.Status = "ended"; });
  EXPECT_EQ(plannerLiveSessionFor(root_, sdb_, " rex ")->ID, "s1");
  EXPECT_EQ(plannerLiveSessionFor(root_, sdb_, "s2")->ID, "s2");
  EXPECT_FALSE(plannerLiveSessionFor(root_, sdb_, "claude code 2"));
  EXPECT_FALSE(plannerLiveSessionFor(root_, sdb_, " "));

  tasks::Task t = mine("P-1", "Parser", "in_progress");
  t.TakenBy = "Claude Code 1";
  ASSERT_TRUE(tasks::putMyTaskRaw(sdb_, t).isOk());
  EXPECT_EQ(planner::plannerLiveTakerRename(store(), "Rex", t), "");  // not bound yet
  plannerLivePut(sdb_, testing::linkOf("s1", t.ID, "take"));
  EXPECT_EQ(planner::plannerLiveTakerRename(store(), "Rex", t), "Rex");
  tasks::Task other = t;
  other.TakenBy = "Codex 4";
  EXPECT_EQ(planner::plannerLiveTakerRename(store(), "Rex", other), "");
  tasks::Task same = t;
  same.TakenBy = "REX";
  EXPECT_EQ(planner::plannerLiveTakerRename(store(), "Rex", same), "");
}

}  // namespace
}  // namespace zv::planner
