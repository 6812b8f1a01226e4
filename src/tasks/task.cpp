/*
 * Turns tasks and their history rows into JSON and back. Writers add members through Obj, and the
 * order of those calls is the order in the text. Readers store into fields that start at their
 * defaults, so a member the writer leaves out reads back as empty, zero or false. decodeTaskInto
 * tries the fast decoder and falls back on readTask, which taskFromJson uses directly. A member
 * added to a writer has to be added to its reader too.
 */
#include "tasks/task.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "base/recordreader.h"

namespace zv::tasks {

namespace {

// Members in order with the record's omit rules.
struct Obj {
  Json j = Json::object();
  Obj& always(const char* k, const std::string& v) {
    j[k] = v;
    return *this;
  }
  Obj& text(const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
    return *this;
  }
  // Zero is written too: an untouched task still has "planned_pct":0.
  Obj& num(const char* k, int64_t v) {
    j[k] = v;
    return *this;
  }
  Obj& flag(const char* k, bool v) {
    if (v) j[k] = true;
    return *this;
  }
  // A zero time is written as well, as "0001-01-01T00:00:00Z". A caller that wants it left out has
  // to test isZero first, as taskToJson does for started_at.
  Obj& time(const char* k, const OffsetTime& t) {
    j[k] = formatOffsetTime(t);
    return *this;
  }
  Obj& texts(const char* k, const std::vector<std::string>& v) {
    if (!v.empty()) j[k] = v;
    return *this;
  }
  // f turns one element into Json, which lets links, updates, variations and plan entries share
  // the rule that an empty list is left out.
  template <class T, class F>
  Obj& list(const char* k, const std::vector<T>& v, F f) {
    if (v.empty()) return *this;
    Json a = Json::array();
    for (const T& e : v)
      a.push_back(f(e));
    j[k] = std::move(a);
    return *this;
  }
};

Json updateToJson(const TaskUpdate& u) {
  Obj o;
  o.always("id", u.ID).time("ts", u.TS).always("by", u.By).num("pct", u.Pct);
  o.always("health", u.Health).text("note", u.Note).text("status", u.Status);
  // o.j is a member of a local and not a local itself, so a plain return would copy the whole
  // tree; std::move hands it over. The other writers built on Obj end the same way.
  return std::move(o.j);
}

Json variationToJson(const TaskVariation& v) {
  Obj o;
  o.always("id", v.ID).time("ts", v.TS).always("by", v.By).always("note", v.Note).num("pct", v.Pct);
  return std::move(o.j);
}

void readCheck(RecordReader& r, CheckItem& c) {
  r.text("text", c.Text).boolean("done", c.Done);
}

void readLink(RecordReader& r, TaskLink& l) {
  r.text("kind", l.Kind).text("value", l.Value).text("title", l.Title).time("at", l.At);
  r.text("by", l.By).text("auto", l.Auto).boolean("removed", l.Removed);
}

void readUpdate(RecordReader& r, TaskUpdate& u) {
  r.text("id", u.ID).time("ts", u.TS).text("by", u.By).integer("pct", u.Pct);
  r.text("health", u.Health).text("note", u.Note).text("status", u.Status);
}

void readVariation(RecordReader& r, TaskVariation& v) {
  r.text("id", v.ID).time("ts", v.TS).text("by", v.By).text("note", v.Note).integer("pct", v.Pct);
}

// hours goes through number and not integer, because it may have a fraction, such as 12.5, which
// integer refuses.
void readPlanEntry(RecordReader& r, UserPlanEntry& e) {
  r.text("id", e.ID).time("ts", e.TS).text("by", e.By).text("title", e.Title);
  r.text("todo", e.Todo).text("start", e.Start).text("due", e.Due).number("hours", e.Hours);
  r.text("estimate", e.Estimate).text("reason", e.Reason).boolean("deleted", e.Deleted);
}

// Reads all members first and tests the error once at the end, so a wrong type makes the whole
// task fail and the partly filled t is dropped. For example "planned_pct":40.5 gives an error,
// while 40.0 is read as 40.
Result<Task> readTask(RecordReader r) {
  if (!r.isObject()) return Status::error("task: " + r.error().message());
  Task t;
  r.text("id", t.ID).text("project_id", t.ProjectID).text("key", t.Key).text("title", t.Title);
  r.text("description", t.Description).text("assignee_email", t.AssigneeEmail);
  r.text("start_date", t.StartDate).text("due_date", t.DueDate).text("status", t.Status);
  r.integer("planned_pct", t.PlannedPct).integer("actual_pct", t.ActualPct);
  r.time("actual_at", t.ActualAt).text("actual_by", t.ActualBy);
  r.objects<CheckItem>("checklist", t.Checklist, readCheck);
  r.texts("labels", t.Labels).text("source", t.Source);
  if (r.has("external")) {
    TaskExternal x;
    // Set only when the callback runs, that is when there is an object to read. Without it, a
    // member the reader passes over would leave an empty TaskExternal, and the writer would then
    // emit "external" where there was none.
    bool present = false;
    r.object("external", [&](RecordReader& e) {
      present = true;
      e.text("id", x.ID).text("url", x.URL).time("updated_at", x.UpdatedAt);
      e.text("connector", x.Connector);
    });
    if (present) t.External = std::move(x);
  }
  r.text("created_by", t.CreatedBy).time("created_at", t.CreatedAt);
  r.time("updated_at", t.UpdatedAt).text("updated_by", t.UpdatedBy);
  r.text("parent_id", t.ParentID).text("priority", t.Priority);
  r.text("assigned_by", t.AssignedBy).time("assigned_at", t.AssignedAt);
  r.boolean("pending_send", t.PendingSend).time("plan_at", t.PlanAt);
  r.time("status_at", t.StatusAt).text("status_by", t.StatusBy);
  r.text("estimate", t.Estimate).time("estimate_at", t.EstimateAt);
  r.integer("progress_agent", t.ProgressAgent).text("progress_note", t.ProgressNote);
  r.text("progress_by", t.ProgressBy).time("progress_at", t.ProgressAt);
  r.texts("progress_files", t.ProgressFiles);
  r.boolean("confirmed", t.Confirmed).text("confirmed_by", t.ConfirmedBy);
  r.time("confirmed_at", t.ConfirmedAt);
  r.text("sent_back_reason", t.SentBackReason).text("sent_back_by", t.SentBackBy);
  r.time("sent_back_at", t.SentBackAt).time("actual_stamp", t.ActualStamp);
  r.text("user_start", t.UserStart).text("user_due", t.UserDue);
  r.time("user_plan_at", t.UserPlanAt).text("user_plan_by", t.UserPlanBy);
  r.time("started_at", t.StartedAt).text("origin", t.Origin).text("origin_agent", t.OriginAgent);
  r.objects<TaskLink>("links", t.Links, readLink);
  r.text("taken_by", t.TakenBy);
  r.objects<TaskUpdate>("updates", t.Updates, readUpdate);
  r.objects<TaskVariation>("variations", t.Variations, readVariation);
  r.boolean("auto_created", t.AutoCreated);
  r.objects<UserPlanEntry>("user_plan_log", t.UserPlanLog, readPlanEntry);
  r.texts("depends_on", t.DependsOn).texts("delivers", t.Delivers);
  if (!r.error().isOk()) return Status::error("task: " + r.error().message());
  return t;
}

}  // namespace

Json checkItemsToJson(const std::vector<CheckItem>& items) {
  Json a = Json::array();
  for (const CheckItem& c : items)
    a.push_back(Json{{"text", c.Text}, {"done", c.Done}});
  return a;
}

// A removed link is still written, with "removed":true, because plannerCodeFor needs it to keep
// the same branch or commit from being matched again by key.
Json taskLinkToJson(const TaskLink& l) {
  Obj o;
  o.always("kind", l.Kind).always("value", l.Value).text("title", l.Title).time("at", l.At);
  o.text("by", l.By).text("auto", l.Auto).flag("removed", l.Removed);
  return std::move(o.j);
}

Json userPlanEntryToJson(const UserPlanEntry& e) {
  Obj o;
  o.always("id", e.ID).time("ts", e.TS).always("by", e.By).text("title", e.Title);
  o.text("todo", e.Todo).text("start", e.Start).text("due", e.Due);
  // Written directly because num takes int64_t and would cut 12.5 to 12. Zero is left out and
  // reads back as 0.
  if (e.Hours != 0) o.j["hours"] = e.Hours;
  o.text("estimate", e.Estimate).text("reason", e.Reason).flag("deleted", e.Deleted);
  return std::move(o.j);
}

// Moving a call here changes the stored text, which the tests compare byte for byte. UPlan has no
// call, so a task that carries one loses it on encoding.
Json taskToJson(const Task& t) {
  Obj o;
  o.always("id", t.ID).always("project_id", t.ProjectID).always("key", t.Key);
  o.always("title", t.Title).text("description", t.Description);
  o.text("assignee_email", t.AssigneeEmail).text("start_date", t.StartDate);
  o.text("due_date", t.DueDate).always("status", t.Status);
  o.num("planned_pct", t.PlannedPct).num("actual_pct", t.ActualPct).time("actual_at", t.ActualAt);
  o.text("actual_by", t.ActualBy);
  if (!t.Checklist.empty()) o.j["checklist"] = checkItemsToJson(t.Checklist);
  o.texts("labels", t.Labels).always("source", t.Source);
  // A present External is written even if its fields are empty, with id and updated_at in it, so
  // its presence survives the round trip.
  if (t.External) {
    Obj x;
    x.always("id", t.External->ID).text("url", t.External->URL);
    x.time("updated_at", t.External->UpdatedAt).text("connector", t.External->Connector);
    o.j["external"] = std::move(x.j);
  }
  o.text("created_by", t.CreatedBy).time("created_at", t.CreatedAt);
  o.time("updated_at", t.UpdatedAt).text("updated_by", t.UpdatedBy);
  o.text("parent_id", t.ParentID).text("priority", t.Priority).text("assigned_by", t.AssignedBy);
  o.time("assigned_at", t.AssignedAt).flag("pending_send", t.PendingSend);
  o.time("plan_at", t.PlanAt).time("status_at", t.StatusAt).text("status_by", t.StatusBy);
  o.text("estimate", t.Estimate).time("estimate_at", t.EstimateAt);
  o.num("progress_agent", t.ProgressAgent).text("progress_note", t.ProgressNote);
  o.text("progress_by", t.ProgressBy).time("progress_at", t.ProgressAt);
  o.texts("progress_files", t.ProgressFiles);
  // Set directly because flag would leave out false, and this member is present either way.
  o.j["confirmed"] = t.Confirmed;
  o.text("confirmed_by", t.ConfirmedBy).time("confirmed_at", t.ConfirmedAt);
  o.text("sent_back_reason", t.SentBackReason).text("sent_back_by", t.SentBackBy);
  o.time("sent_back_at", t.SentBackAt).time("actual_stamp", t.ActualStamp);
  o.text("user_start", t.UserStart).text("user_due", t.UserDue);
  o.time("user_plan_at", t.UserPlanAt).text("user_plan_by", t.UserPlanBy);
  if (!t.StartedAt.isZero()) o.time("started_at", t.StartedAt);
  o.text("origin", t.Origin).text("origin_agent", t.OriginAgent);
  o.list("links", t.Links, taskLinkToJson).text("taken_by", t.TakenBy);
  o.list("updates", t.Updates, updateToJson).list("variations", t.Variations, variationToJson);
  o.flag("auto_created", t.AutoCreated).list("user_plan_log", t.UserPlanLog, userPlanEntryToJson);
  o.texts("depends_on", t.DependsOn).texts("delivers", t.Delivers);
  return std::move(o.j);
}

std::string encodeTask(const Task& t) {
  return encodeJSON(taskToJson(t));
}

namespace detail {
// taskfast.cpp: false (out half filled) when the text needs the tree decoder.
bool decodeTaskFast(std::string_view text, Task& out);
}  // namespace detail

Result<Task> decodeTask(std::string_view text) {
  Task t;
  Status st = decodeTaskInto(text, t);
  if (!st.isOk()) return st;
  return t;
}

// False from the fast decoder means that it cannot tell, not that the text is bad. For
// "planned_pct":40.0 it gives up and the tree reader returns 40. Only the tree reader's failure is
// an error for the caller.
Status decodeTaskInto(std::string_view text, Task& out) {
  if (detail::decodeTaskFast(text, out)) return Status::ok();
  // The fast decoder may have filled some fields before giving up. Clearing them keeps half a task
  // from reaching the caller when the tree reader fails too.
  out = Task{};
  Result<Task> t = readTask(RecordReader::fromText(text));
  if (!t.isOk()) return t.status();
  out = std::move(t.value());
  return Status::ok();
}

Result<Task> taskFromJson(const Json& j) {
  return readTask(RecordReader(j));
}

Json historyToJson(const TaskHistoryEntry& h) {
  Obj o;
  o.always("id", h.ID).always("task_id", h.TaskID).time("ts", h.TS).text("actor", h.Actor);
  o.always("field", h.Field).text("old", h.Old).text("new", h.New);
  return std::move(o.j);
}

// History rows have a single decoder, with the same rule as tasks: one member of the wrong type
// and the row does not decode.
Result<TaskHistoryEntry> decodeHistory(std::string_view text) {
  RecordReader r = RecordReader::fromText(text);
  if (!r.isObject()) return Status::error("task history: " + r.error().message());
  TaskHistoryEntry h;
  r.text("id", h.ID).text("task_id", h.TaskID).time("ts", h.TS).text("actor", h.Actor);
  r.text("field", h.Field).text("old", h.Old).text("new", h.New);
  if (!r.error().isOk()) return Status::error("task history: " + r.error().message());
  return h;
}

}  // namespace zv::tasks
