// The project task record: `Task` with its sub-records, the change-history
// row `TaskHistoryEntry`, and their JSON form. A task is stored whole; the
// encoder writes the keys in the record's order with its omit rules (texts,
// numbers, flags, lists and records left out when empty; `started_at` alone
// among the times left out when zero; the pending plan entry never written),
// through encodeJSON, so "<", ">" and "&" come out as \u003c, \u003e, \u0026.
//
// Decoding is strict: a member of the wrong type (a text for a number, a
// fraction for an integer, a time that is not RFC 3339, an integer beyond
// 64 bits) makes the whole record not decode; null reads as absent and
// unknown members are ignored. Times keep the offsets they were written with.
//
// Thread-safety: plain values and free functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace zv::tasks {

struct CheckItem {
  std::string Text;
  bool Done = false;
};

// The outside tracker item a task mirrors.
struct TaskExternal {
  std::string ID;
  std::string URL;
  OffsetTime UpdatedAt;
  std::string Connector;
};

// One code link: a branch, a commit or a pull request (links.h).
struct TaskLink {
  std::string Kind;
  std::string Value;
  std::string Title;
  OffsetTime At;
  std::string By;
  std::string Auto;
  bool Removed = false;
};

// One progress report.
struct TaskUpdate {
  std::string ID;
  OffsetTime TS;
  std::string By;
  int64_t Pct = 0;
  std::string Health;
  std::string Note;
  std::string Status;
};

// A choice that differs from the plan.
struct TaskVariation {
  std::string ID;
  OffsetTime TS;
  std::string By;
  std::string Note;
  int64_t Pct = 0;
};

// One version of the assignee's own plan (userplan.h).
struct UserPlanEntry {
  std::string ID;
  OffsetTime TS;
  std::string By;
  std::string Title;
  std::string Todo;
  std::string Start;
  std::string Due;
  double Hours = 0;
  std::string Estimate;
  std::string Reason;
  bool Deleted = false;
};

struct Task {
  std::string ID;
  std::string ProjectID;
  std::string Key;
  std::string Title;
  std::string Description;
  std::string AssigneeEmail;
  std::string StartDate;
  std::string DueDate;
  std::string Status;
  int64_t PlannedPct = 0;
  int64_t ActualPct = 0;
  OffsetTime ActualAt;
  std::string ActualBy;
  std::vector<CheckItem> Checklist;
  std::vector<std::string> Labels;
  std::string Source;
  std::optional<TaskExternal> External;
  std::string CreatedBy;
  OffsetTime CreatedAt;
  OffsetTime UpdatedAt;
  std::string UpdatedBy;
  std::string ParentID;
  std::string Priority;
  std::string AssignedBy;
  OffsetTime AssignedAt;
  bool PendingSend = false;
  OffsetTime PlanAt;
  OffsetTime StatusAt;
  std::string StatusBy;
  std::string Estimate;
  OffsetTime EstimateAt;
  int64_t ProgressAgent = 0;
  std::string ProgressNote;
  std::string ProgressBy;
  OffsetTime ProgressAt;
  std::vector<std::string> ProgressFiles;
  bool Confirmed = false;
  std::string ConfirmedBy;
  OffsetTime ConfirmedAt;
  std::string SentBackReason;
  std::string SentBackBy;
  OffsetTime SentBackAt;
  OffsetTime ActualStamp;
  std::string UserStart;
  std::string UserDue;
  OffsetTime UserPlanAt;
  std::string UserPlanBy;
  OffsetTime StartedAt;
  std::string Origin;
  std::string OriginAgent;
  std::vector<TaskLink> Links;
  std::string TakenBy;
  std::vector<TaskUpdate> Updates;
  std::vector<TaskVariation> Variations;
  bool AutoCreated = false;
  std::vector<UserPlanEntry> UserPlanLog;
  std::vector<std::string> DependsOn;
  std::vector<std::string> Delivers;
  // A plan-log entry carried from the step that changes the own plan to the
  // step that logs it; never stored or sent.
  std::optional<UserPlanEntry> UPlan;
};

// One change of one task.
struct TaskHistoryEntry {
  std::string ID;
  std::string TaskID;
  OffsetTime TS;
  std::string Actor;
  std::string Field;
  std::string Old;
  std::string New;
};

Json checkItemsToJson(const std::vector<CheckItem>& items);
Json taskLinkToJson(const TaskLink& l);
Json userPlanEntryToJson(const UserPlanEntry& e);
Json taskToJson(const Task& t);
std::string encodeTask(const Task& t);
// Fails when the text is not a JSON object of the task's shape.
Result<Task> decodeTask(std::string_view text);
// decodeTask into a default task, for callers that decode in place; on
// failure `out` holds no task.
Status decodeTaskInto(std::string_view text, Task& out);
namespace detail {
// The key the decoder would read from a stored task, none when only the
// whole decoder can tell (or the text is no task): lets a lookup by key
// decode only the tasks it finds.
std::optional<std::string> storedTaskKey(std::string_view text);
}  // namespace detail
Result<Task> taskFromJson(const Json& j);

Json historyToJson(const TaskHistoryEntry& h);
Result<TaskHistoryEntry> decodeHistory(std::string_view text);

}  // namespace zv::tasks
