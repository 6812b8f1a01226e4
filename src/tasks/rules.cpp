/*
 * Turns loose words from callers into the fixed status and health words, stamps the side effects
 * of a status change, keeps the capped list of progress reports, and validates a finished task.
 * The pieces run in that order: words are normalised first, because the validation compares them
 * exactly; then the new status is set on the task and the change is stamped against a copy taken
 * before it. A progress report copies the task's status, so it is added after the status has been
 * set. Failures come back as invalid-argument results whose text the tests compare word for word.
 */
#include "tasks/rules.h"

#include <algorithm>
#include <set>

#include "base/civildate.h"
#include "base/idtext.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace zv::tasks {

namespace {

Status bad(std::string msg) {
  return Status::invalidArgument(std::move(msg));
}

// Compares exactly, so a caller that accepts any spelling must trim and lower-case first.
bool oneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

}  // namespace

const std::vector<std::string>& taskSources() {
  static const std::vector<std::string> kSources = {"zorvane", "personal", "jira",   "linear",
                                                    "asana",   "azure",    "github", "gitlab"};
  return kSources;
}

bool isTaskSource(std::string_view s) {
  const auto& all = taskSources();
  return std::find(all.begin(), all.end(), s) != all.end();
}

// Has no failure result: an unknown word such as "closed" silently becomes "open", so a caller
// that wants to refuse bad words must check before calling.
std::string normTaskStatus(std::string_view word) {
  std::string w = toLower(trimSpace(word));
  if (w == "todo") return "open";
  if (w == "doing") return "in_progress";
  if (w == "review") return "proposed_done";
  if (oneOf(w, {"open", "in_progress", "proposed_done", "done", "sent_back"})) return w;
  return "open";
}

Result<std::string> normTaskHealth(std::string_view health, std::string_view note) {
  std::string h = toLower(trimSpace(health));
  std::string out;
  if (oneOf(h, {"", "ok", "green", "on track", "on_track"}))
    out = "ok";
  else if (oneOf(h, {"issue", "yellow", "at risk", "at_risk", "problem"}))
    out = "issue";
  else if (oneOf(h, {"replan", "red", "change", "off track", "off_track"}))
    out = "replan";
  else
    return bad("health " + quoteQ(h) + ": use ok, issue or replan");
  // Checked after the mapping, so the message names the mapped word: "Yellow" with a blank note is
  // refused as "health issue needs a note".
  if (out != "ok" && trimSpace(note).empty())
    return bad("health " + out + " needs a note: what went wrong / what changed");
  return out;
}

// Expects t to hold the new status already and prev to be the task before the change; stamping
// before t.Status is assigned would return at once and record nothing.
void taskStatusMoved(Task& t, std::string_view actor, const OffsetTime& now, const Task& prev) {
  if (t.Status == prev.Status) return;
  t.StatusAt = now;
  t.StatusBy = std::string(actor);
  // Set once and then kept through later reopenings. A task closed straight from open gets its
  // start and its end at the same instant; moving to sent_back alone starts nothing.
  if (t.StartedAt.isZero() && oneOf(t.Status, {"in_progress", "proposed_done", "done"}))
    t.StartedAt = now;
  // Leaving done withdraws the confirmation. ConfirmedAt takes the time of the withdrawal instead
  // of being cleared, and ActualStamp does the same for the actual percent, whose own time goes
  // back to zero.
  if (prev.Status == "done" && t.Status != "done") {
    t.Confirmed = false;
    t.ConfirmedBy.clear();
    t.ConfirmedAt = now;
    // With no actual percent on record there is nothing to withdraw, and ActualStamp stays as it
    // was.
    if (!t.ActualAt.isZero() || t.ActualPct != 0) {
      t.ActualPct = 0;
      t.ActualAt = OffsetTime{};
      t.ActualBy.clear();
      t.ActualStamp = now;
    }
  }
  if (t.Status == "done" && prev.Status != "done") {
    if (t.ProgressAgent < 100) {
      t.ProgressAgent = 100;
      t.ProgressAt = now;
      t.ProgressBy = std::string(actor);
    }
    // A zero ActualAt means that no actual percent was recorded, and closing does not invent one.
    // One recorded at 80 is raised to 100 under the actor's name.
    if (!t.ActualAt.isZero() && t.ActualPct < 100) {
      t.ActualPct = 100;
      t.ActualAt = now;
      t.ActualStamp = now;
      t.ActualBy = std::string(actor);
    }
    if (!t.SentBackReason.empty()) {
      t.SentBackReason.clear();
      t.SentBackBy.clear();
      t.SentBackAt = now;
    }
  }
}

// Builds the id from the instant and up to ten ASCII letters or digits of the actor, so "Codex-2
// the Great" ends in "codex2theg". The same actor at the same nanosecond yields the same id, and
// the merge then keeps the report already on the task.
void taskAddUpdate(Task& t, std::string_view actor, int64_t pct, std::string_view health,
                   std::string_view note, const OffsetTime& now) {
  std::string tail;
  for (char c : toLower(actor)) {
    if (tail.size() == 10) break;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) tail += c;
  }
  TaskUpdate u;
  u.ID = "u" + formatBase36(unixNano(now.time)) + tail;
  u.TS = now;
  u.By = std::string(actor);
  u.Pct = pct;
  u.Health = std::string(health);
  u.Note = compactText(trimSpace(note), 500);
  u.Status = t.Status;
  t.Updates = mergeTaskUpdates(t.Updates, {u});
}

// Joins both lists by id, sorts by time and keeps the newest 100. The list a is walked first, so
// its copy wins when an id is in both; reports without an id are dropped. An empty b returns a
// untouched, neither sorted nor cut.
std::vector<TaskUpdate> mergeTaskUpdates(const std::vector<TaskUpdate>& a,
                                         const std::vector<TaskUpdate>& b) {
  if (b.empty()) return a;
  std::vector<TaskUpdate> out;
  std::set<std::string> seen;
  for (const auto* list : {&a, &b})
    for (const TaskUpdate& u : *list)
      if (!u.ID.empty() && seen.insert(u.ID).second) out.push_back(u);
  std::stable_sort(out.begin(), out.end(),
                   [](const TaskUpdate& x, const TaskUpdate& y) { return x.TS < y.TS; });
  if (out.size() > 100) out.erase(out.begin(), out.end() - 100);
  return out;
}

// An empty date passes as "not set". The shape is tested before the calendar so that each failure
// has its own message: "2024-2-3" fails on shape, "2024-02-30" as no real date.
Status validTaskDate(std::string_view s) {
  if (s.empty()) return Status::ok();
  bool shape = s.size() == 10 && s[4] == '-' && s[7] == '-';
  for (size_t i = 0; shape && i < s.size(); ++i)
    if (i != 4 && i != 7 && (s[i] < '0' || s[i] > '9')) shape = false;
  if (!shape) return bad("dates are YYYY-MM-DD, got " + quoteQ(s));
  if (!parseCivilDate(s)) return bad("not a date: " + quoteQ(s));
  return Status::ok();
}

// Stops at the first broken rule, so the order of the checks decides which message a task with
// several faults gets. Lengths are counted in bytes, not in letters.
Status validTask(const Task& t) {
  if (trimSpace(t.Title).empty()) return bad("title is required");
  if (t.Title.size() > 300 || t.Description.size() > 20000)
    return bad("title (300) or description (20000) too long");
  std::string_view key = trimSpace(t.Key);
  if (key.empty() || key.size() > 40 || key.find_first_of(" \t\r\n") != std::string_view::npos)
    return bad("key must be 1-40 characters without spaces");
  if (!oneOf(t.Status, {"open", "in_progress", "proposed_done", "done", "sent_back"}))
    return bad("status must be open, in_progress, proposed_done, done or sent_back");
  if (!oneOf(t.Priority, {"", "low", "normal", "high", "urgent"}))
    return bad("priority must be low, normal, high or urgent");
  if (t.Estimate.size() > 40 || t.SentBackReason.size() > 2000 || t.ProgressNote.size() > 2000)
    return bad("estimate (40), reason or note (2000) too long");
  if (t.ProgressAgent < 0 || t.ProgressAgent > 100) return bad("progress is 0-100");
  if (t.PlannedPct < 0 || t.PlannedPct > 100 || t.ActualPct < 0 || t.ActualPct > 100)
    return bad("percentages are 0-100");
  ZV_RETURN_IF_ERROR(validTaskDate(t.StartDate));
  ZV_RETURN_IF_ERROR(validTaskDate(t.DueDate));
  // Comparing the texts gives calendar order only because both dates have just passed as
  // fixed-width YYYY-MM-DD.
  if (!t.StartDate.empty() && !t.DueDate.empty() && t.DueDate < t.StartDate)
    return bad("the due date is before the start date");
  if (Status st = validTaskDate(t.UserStart); !st.isOk()) return bad("user_start: " + st.message());
  if (Status st = validTaskDate(t.UserDue); !st.isOk()) return bad("user_due: " + st.message());
  if (!t.UserStart.empty() && !t.UserDue.empty() && t.UserDue < t.UserStart)
    return bad("your due date (user_due) is before your start date (user_start)");
  if (!t.AssigneeEmail.empty() &&
      (t.AssigneeEmail.find('@') == std::string::npos || t.AssigneeEmail.size() > 254))
    return bad("assignee_email must be an email address");
  if (!isTaskSource(t.Source)) return bad("unknown source " + quoteQ(t.Source));
  if (t.Checklist.size() > 200 || t.Labels.size() > 30)
    return bad("too many checklist items (200) or labels (30)");
  return Status::ok();
}

}  // namespace zv::tasks
