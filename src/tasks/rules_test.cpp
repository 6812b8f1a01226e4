/*
 * Pins down the word mapping, the stamps of a status change, the progress reports and the
 * validation messages. The stamp tests build a task, copy it, change the copy's status and pass
 * both to the stamping call, as a real caller must. Word and validation cases sit in tables that
 * compare full message texts, so rewording a message in the rules means changing it here too.
 */
#include "tasks/rules.h"

#include <gtest/gtest.h>

#include "base/idtext.h"
#include "tasks/testing/fixtures.h"

namespace zv::tasks {
namespace {

using testing::at;
using testing::task;

// The first table covers trimming, case folding, the three mapped words, words that pass
// unchanged, and the fall back to "open" for unknown and empty input.
TEST(TaskWords, StatusAndHealth) {
  const std::pair<const char*, const char*> status[] = {{" Doing ", "in_progress"},
                                                        {"todo", "open"},
                                                        {"REVIEW", "proposed_done"},
                                                        {"sent_back", "sent_back"},
                                                        {"done", "done"},
                                                        {"closed", "open"},
                                                        {"", "open"}};
  for (auto [in, want] : status)
    EXPECT_EQ(normTaskStatus(in), want) << in;
  // The want column holds the normalised word on success and the whole message on failure, so one
  // comparison serves both outcomes.
  struct H {
    const char *health, *note, *want;
  } health[] = {{"", "", "ok"},
                {"On Track", "", "ok"},
                {"green", "", "ok"},
                {"at_risk", "late", "issue"},
                {"problem", "x", "issue"},
                {"RED", "why", "replan"},
                {"off track", "x", "replan"},
                {"Yellow", "  ", "health issue needs a note: what went wrong / what changed"},
                {"change", "", "health replan needs a note: what went wrong / what changed"},
                {" Meh ", "", "health \"meh\": use ok, issue or replan"}};
  for (const H& c : health) {
    Result<std::string> r = normTaskHealth(c.health, c.note);
    EXPECT_EQ(r.isOk() ? r.value() : r.message(), c.want) << c.health;
  }
}

// Walks through reopening, closing, restarting, sending back and not moving at all; each case
// checks the fields that must stay put as well as those that change.
TEST(TaskWords, StatusStamps) {
  const OffsetTime t0 = at(0, 3600), t1 = at(1000, 3600);
  // Reopening a confirmed task whose actual percent was confirmed at 80.
  Task done = task("T-1");
  done.Status = "done";
  done.Confirmed = true;
  done.ConfirmedBy = "ann";
  done.ActualPct = 80;
  done.ActualAt = t0;
  done.ActualBy = "ann";
  done.StartedAt = t0;
  // The copy is taken after all fields are filled, so done still shows the state before the move
  // when it is passed as prev.
  Task reopened = done;
  reopened.Status = "open";
  taskStatusMoved(reopened, "bob", t1, done);
  EXPECT_FALSE(reopened.Confirmed);
  EXPECT_EQ(reopened.ConfirmedBy, "");
  // The withdrawal is itself stamped: ConfirmedAt and ActualStamp hold t1, while ActualAt is
  // emptied.
  EXPECT_EQ(reopened.ConfirmedAt, t1);
  EXPECT_EQ(reopened.ActualStamp, t1);
  EXPECT_EQ(reopened.ActualPct, 0);
  EXPECT_TRUE(reopened.ActualAt.isZero());
  EXPECT_EQ(reopened.ActualBy, "");
  EXPECT_EQ(reopened.StatusAt, t1);
  EXPECT_EQ(reopened.StatusBy, "bob");
  // Reopening at t1 leaves the start at t0.
  EXPECT_EQ(reopened.StartedAt, t0);
  // Closing at 60 without a confirmed actual percent.
  Task open = task("T-2");
  // The reason is set although the task is not in sent_back, which shows that closing clears it
  // whatever the status before was.
  open.ProgressAgent = 60;
  open.SentBackReason = "no";
  open.SentBackBy = "ann";
  Task closed = open;
  closed.Status = "done";
  taskStatusMoved(closed, "bob", t1, open);
  EXPECT_EQ(closed.ProgressAgent, 100);
  EXPECT_EQ(closed.ProgressAt, t1);
  EXPECT_EQ(closed.ProgressBy, "bob");
  // The agent's progress goes from 60 to 100, but the actual percent stays 0 because ActualAt was
  // zero before the close.
  EXPECT_EQ(closed.ActualPct, 0);
  EXPECT_TRUE(closed.ActualAt.isZero());
  EXPECT_EQ(closed.SentBackReason, "");
  EXPECT_EQ(closed.SentBackAt, t1);
  EXPECT_FALSE(closed.Confirmed);
  // The task went to done without passing through in_progress, so the close supplies the start
  // time too.
  EXPECT_EQ(closed.StartedAt, t1);
  // The first start is kept.
  Task a = task("T-3"), b = a;
  // The chain is in_progress at t0, back to open at t1, then in_progress again; the last move must
  // find StartedAt set and leave it alone.
  b.Status = "in_progress";
  taskStatusMoved(b, "x", t0, a);
  Task c = b;
  c.Status = "open";
  taskStatusMoved(c, "x", t1, b);
  Task d = c;
  d.Status = "in_progress";
  taskStatusMoved(d, "x", at(5000), c);
  EXPECT_EQ(d.StartedAt, t0);
  // proposed_done to sent_back stamps the status alone.
  Task p = task("T-4");
  p.Status = "proposed_done";
  p.StartedAt = t0;
  Task s = p;
  s.Status = "sent_back";
  taskStatusMoved(s, "ann", t1, p);
  Task want = p;
  want.Status = "sent_back";
  want.StatusAt = t1;
  want.StatusBy = "ann";
  // Comparing the encoded tasks covers every field the encoding carries, so an extra stamp added
  // to this move would show without a check of its own.
  EXPECT_EQ(encodeTask(s), encodeTask(want));
  // No move, no stamp.
  Task same = p;
  taskStatusMoved(same, "ann", t1, p);
  EXPECT_TRUE(same.StatusAt.isZero());
}

// Checks how the id, note and status of a report are formed, then the cap of 100 and the handling
// of repeated and empty ids.
TEST(TaskWords, ProgressReports) {
  Task t = task("T-1");
  t.Status = "in_progress";
  taskAddUpdate(t, "Codex-2 the Great", 40, "ok", "  parser   done ", at(0));
  ASSERT_EQ(t.Updates.size(), 1u);
  // Blanks, the hyphen and capitals are folded away and the name is cut at ten characters, giving
  // "codex2theg".
  EXPECT_EQ(t.Updates[0].ID, "u" + formatBase36(unixNano(at(0).time)) + "codex2theg");
  EXPECT_EQ(t.Updates[0].Note, "parser done");
  EXPECT_EQ(t.Updates[0].Status, "in_progress");
  EXPECT_EQ(t.Updates[0].By, "Codex-2 the Great");
  // With the report above this makes 101, one over the cap, so the oldest one drops out and the
  // list starts at Pct 1.
  for (int i = 1; i <= 100; ++i)
    taskAddUpdate(t, "a" + std::to_string(i), i, "ok", "", at(i));
  ASSERT_EQ(t.Updates.size(), 100u);
  EXPECT_EQ(t.Updates.front().Pct, 1);
  EXPECT_EQ(t.Updates.back().Pct, 100);
  // A repeated id keeps the report already on the task.
  TaskUpdate again = t.Updates.back();
  again.Pct = 5;
  TaskUpdate noID;
  noID.TS = at(999);
  std::vector<TaskUpdate> merged = mergeTaskUpdates(t.Updates, {again, noID});
  // The size alone proves little, since the cap would hold it at 100 anyway. The last Pct shows
  // that neither the repeated id with 5 nor the later report without an id got in.
  EXPECT_EQ(merged.size(), 100u);
  EXPECT_EQ(merged.back().Pct, 100);
}

// Uses 29 February in 2024 and 2023 to show that leap years count, then tries one task at the
// limits and a table of broken ones.
TEST(TaskWords, Validation) {
  EXPECT_TRUE(validTaskDate("").isOk());
  EXPECT_TRUE(validTaskDate("2024-02-29").isOk());
  EXPECT_EQ(validTaskDate("2024-02-30").message(), "not a date: \"2024-02-30\"");
  EXPECT_EQ(validTaskDate("2023-02-29").message(), "not a date: \"2023-02-29\"");
  EXPECT_EQ(validTaskDate("2024-2-3").message(), "dates are YYYY-MM-DD, got \"2024-2-3\"");
  Task ok = task("T-1");
  ok.Priority = "normal";
  // Exactly 300 is still accepted; the table below has 301 refused, which fixes the limit on both
  // sides.
  ok.Title = std::string(300, 'x');
  EXPECT_TRUE(validTask(ok).isOk());
  // Every change breaks a single rule, because validation reports just the first failure and a
  // second fault could hide the one under test.
  struct Case {
    const char* name;
    std::function<void(Task&)> change;
    std::string want;
  } cases[] = {
      {"blank title", [](Task& t) { t.Title = "  "; }, "title is required"},
      {"title 301", [](Task& t) { t.Title = std::string(301, 'x'); },
       "title (300) or description (20000) too long"},
      {"description", [](Task& t) { t.Description = std::string(20001, 'x'); },
       "title (300) or description (20000) too long"},
      {"key blank", [](Task& t) { t.Key = " "; }, "key must be 1-40 characters without spaces"},
      {"key space", [](Task& t) { t.Key = "T 1"; }, "key must be 1-40 characters without spaces"},
      {"key long", [](Task& t) { t.Key = std::string(41, 'k'); },
       "key must be 1-40 characters without spaces"},
      {"status", [](Task& t) { t.Status = ""; },
       "status must be open, in_progress, proposed_done, done or sent_back"},
      {"priority", [](Task& t) { t.Priority = "Normal"; },
       "priority must be low, normal, high or urgent"},
      {"estimate", [](Task& t) { t.Estimate = std::string(41, 'e'); },
       "estimate (40), reason or note (2000) too long"},
      {"progress", [](Task& t) { t.ProgressAgent = -1; }, "progress is 0-100"},
      {"planned", [](Task& t) { t.PlannedPct = 101; }, "percentages are 0-100"},
      {"start", [](Task& t) { t.StartDate = "2024-13-01"; }, "not a date: \"2024-13-01\""},
      {"due order", [](Task& t) { t.StartDate = "2024-05-02", t.DueDate = "2024-05-01"; },
       "the due date is before the start date"},
      {"user_due", [](Task& t) { t.UserDue = "5/2"; },
       "user_due: dates are YYYY-MM-DD, got \"5/2\""},
      {"own order", [](Task& t) { t.UserStart = "2024-05-02", t.UserDue = "2024-05-01"; },
       "your due date (user_due) is before your start date (user_start)"},
      {"email", [](Task& t) { t.AssigneeEmail = "ann"; },
       "assignee_email must be an email address"},
      {"source", [](Task& t) { t.Source = "trello"; }, "unknown source \"trello\""},
      {"labels", [](Task& t) { t.Labels.assign(31, "l"); },
       "too many checklist items (200) or labels (30)"},
  };
  for (const Case& c : cases) {
    // A fresh task for each case keeps one change from leaking into the next.
    Task t = task("T-1");
    c.change(t);
    EXPECT_EQ(validTask(t).message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zv::tasks
