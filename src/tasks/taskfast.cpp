// The fast decoder of stored tasks (simdjson's document model). It reads the
// texts the encoder writes: members in lower case, values of their own
// types. Whatever it does not take itself (a member written in another case
// or outside ASCII, a value of another type, null inside a list, a number
// that is not a 64-bit integer where one stands, a text that is not valid
// UTF-8) goes to the tree decoder of task.cpp, which applies the full rules
// and refuses what they refuse. Null leaves a field as it was; the last of
// two members of one name counts; unknown members are ignored.
#include <simdjson.h>

#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "tasks/task.h"

namespace zv::tasks::detail {

namespace {

namespace dom = simdjson::dom;
using Kind = dom::element_type;

// Thrown inside the fast decoder: read this text with the tree decoder.
struct UseTree {};

dom::parser& threadParser() {
  thread_local dom::parser p;
  return p;
}

dom::array arrayOf(dom::element e) {
  dom::array a;
  if (e.get_array().get(a) != simdjson::SUCCESS) throw UseTree{};
  return a;
}

dom::object objectOf(dom::element e) {
  dom::object o;
  if (e.get_object().get(o) != simdjson::SUCCESS) throw UseTree{};
  return o;
}

std::string str(dom::element e) {
  if (e.type() != Kind::STRING) throw UseTree{};
  return std::string(e.get_string().value_unsafe());
}

int64_t i64(dom::element e) {
  if (e.type() != Kind::INT64) throw UseTree{};
  return e.get_int64().value_unsafe();
}

double num(dom::element e) {
  switch (e.type()) {
    case Kind::INT64:
      return static_cast<double>(e.get_int64().value_unsafe());
    case Kind::UINT64:
      return static_cast<double>(e.get_uint64().value_unsafe());
    case Kind::DOUBLE:
      return e.get_double().value_unsafe();
    default:
      throw UseTree{};
  }
}

bool flag(dom::element e) {
  if (e.type() != Kind::BOOL) throw UseTree{};
  return e.get_bool().value_unsafe();
}

OffsetTime time(dom::element e) {
  if (e.type() != Kind::STRING) throw UseTree{};
  Result<OffsetTime> t = parseOffsetTime(e.get_string().value_unsafe());
  if (!t.isOk()) throw UseTree{};
  return t.value();
}

std::vector<std::string> texts(dom::element e) {
  std::vector<std::string> out;
  for (dom::element item : arrayOf(e))
    out.push_back(str(item));
  return out;
}

template <class T>
using Setters = std::unordered_map<std::string_view, std::function<void(T&, dom::element)>>;

// Calls the setter of every member; a name that only another case could
// match is left to the tree decoder.
template <class T>
void readObject(dom::element e, const Setters<T>& setters, T& out) {
  for (dom::key_value_pair kv : objectOf(e)) {
    auto it = setters.find(kv.key);
    if (it == setters.end()) {
      for (char c : kv.key)
        if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80) throw UseTree{};
      continue;
    }
    if (kv.value.type() == Kind::NULL_VALUE) continue;
    it->second(out, kv.value);
  }
}

template <class T>
std::vector<T> objects(dom::element e, const Setters<T>& setters) {
  std::vector<T> out;
  for (dom::element item : arrayOf(e)) {
    T v{};
    readObject(item, setters, v);
    out.push_back(std::move(v));
  }
  return out;
}

#define ZV_TEXT(name, field)                                \
  {                                                         \
    name, [](auto& r, dom::element e) { r.field = str(e); } \
  }
#define ZV_INT(name, field)                                 \
  {                                                         \
    name, [](auto& r, dom::element e) { r.field = i64(e); } \
  }
#define ZV_BOOL(name, field)                                 \
  {                                                          \
    name, [](auto& r, dom::element e) { r.field = flag(e); } \
  }
#define ZV_TIME(name, field)                                 \
  {                                                          \
    name, [](auto& r, dom::element e) { r.field = time(e); } \
  }
#define ZV_TEXTS(name, field)                                 \
  {                                                           \
    name, [](auto& r, dom::element e) { r.field = texts(e); } \
  }

const Setters<CheckItem>& checkSetters() {
  static const Setters<CheckItem> s = {ZV_TEXT("text", Text), ZV_BOOL("done", Done)};
  return s;
}

const Setters<TaskExternal>& externalSetters() {
  static const Setters<TaskExternal> s = {ZV_TEXT("id", ID), ZV_TEXT("url", URL),
                                          ZV_TIME("updated_at", UpdatedAt),
                                          ZV_TEXT("connector", Connector)};
  return s;
}

const Setters<TaskLink>& linkSetters() {
  static const Setters<TaskLink> s = {
      ZV_TEXT("kind", Kind), ZV_TEXT("value", Value), ZV_TEXT("title", Title),    ZV_TIME("at", At),
      ZV_TEXT("by", By),     ZV_TEXT("auto", Auto),   ZV_BOOL("removed", Removed)};
  return s;
}

const Setters<TaskUpdate>& updateSetters() {
  static const Setters<TaskUpdate> s = {ZV_TEXT("id", ID),         ZV_TIME("ts", TS),
                                        ZV_TEXT("by", By),         ZV_INT("pct", Pct),
                                        ZV_TEXT("health", Health), ZV_TEXT("note", Note),
                                        ZV_TEXT("status", Status)};
  return s;
}

const Setters<TaskVariation>& variationSetters() {
  static const Setters<TaskVariation> s = {ZV_TEXT("id", ID), ZV_TIME("ts", TS), ZV_TEXT("by", By),
                                           ZV_TEXT("note", Note), ZV_INT("pct", Pct)};
  return s;
}

const Setters<UserPlanEntry>& planSetters() {
  static const Setters<UserPlanEntry> s = {
      ZV_TEXT("id", ID),
      ZV_TIME("ts", TS),
      ZV_TEXT("by", By),
      ZV_TEXT("title", Title),
      ZV_TEXT("todo", Todo),
      ZV_TEXT("start", Start),
      ZV_TEXT("due", Due),
      {"hours", [](UserPlanEntry& r, dom::element e) { r.Hours = num(e); }},
      ZV_TEXT("estimate", Estimate),
      ZV_TEXT("reason", Reason),
      ZV_BOOL("deleted", Deleted)};
  return s;
}

const Setters<Task>& taskSetters() {
  static const Setters<Task> s = {
      ZV_TEXT("id", ID),
      ZV_TEXT("project_id", ProjectID),
      ZV_TEXT("key", Key),
      ZV_TEXT("title", Title),
      ZV_TEXT("description", Description),
      ZV_TEXT("assignee_email", AssigneeEmail),
      ZV_TEXT("start_date", StartDate),
      ZV_TEXT("due_date", DueDate),
      ZV_TEXT("status", Status),
      ZV_INT("planned_pct", PlannedPct),
      ZV_INT("actual_pct", ActualPct),
      ZV_TIME("actual_at", ActualAt),
      ZV_TEXT("actual_by", ActualBy),
      {"checklist", [](Task& t, dom::element e) { t.Checklist = objects(e, checkSetters()); }},
      ZV_TEXTS("labels", Labels),
      ZV_TEXT("source", Source),
      {"external",
       [](Task& t, dom::element e) {
         TaskExternal x;
         readObject(e, externalSetters(), x);
         t.External = std::move(x);
       }},
      ZV_TEXT("created_by", CreatedBy),
      ZV_TIME("created_at", CreatedAt),
      ZV_TIME("updated_at", UpdatedAt),
      ZV_TEXT("updated_by", UpdatedBy),
      ZV_TEXT("parent_id", ParentID),
      ZV_TEXT("priority", Priority),
      ZV_TEXT("assigned_by", AssignedBy),
      ZV_TIME("assigned_at", AssignedAt),
      ZV_BOOL("pending_send", PendingSend),
      ZV_TIME("plan_at", PlanAt),
      ZV_TIME("status_at", StatusAt),
      ZV_TEXT("status_by", StatusBy),
      ZV_TEXT("estimate", Estimate),
      ZV_TIME("estimate_at", EstimateAt),
      ZV_INT("progress_agent", ProgressAgent),
      ZV_TEXT("progress_note", ProgressNote),
      ZV_TEXT("progress_by", ProgressBy),
      ZV_TIME("progress_at", ProgressAt),
      ZV_TEXTS("progress_files", ProgressFiles),
      ZV_BOOL("confirmed", Confirmed),
      ZV_TEXT("confirmed_by", ConfirmedBy),
      ZV_TIME("confirmed_at", ConfirmedAt),
      ZV_TEXT("sent_back_reason", SentBackReason),
      ZV_TEXT("sent_back_by", SentBackBy),
      ZV_TIME("sent_back_at", SentBackAt),
      ZV_TIME("actual_stamp", ActualStamp),
      ZV_TEXT("user_start", UserStart),
      ZV_TEXT("user_due", UserDue),
      ZV_TIME("user_plan_at", UserPlanAt),
      ZV_TEXT("user_plan_by", UserPlanBy),
      ZV_TIME("started_at", StartedAt),
      ZV_TEXT("origin", Origin),
      ZV_TEXT("origin_agent", OriginAgent),
      {"links", [](Task& t, dom::element e) { t.Links = objects(e, linkSetters()); }},
      ZV_TEXT("taken_by", TakenBy),
      {"updates", [](Task& t, dom::element e) { t.Updates = objects(e, updateSetters()); }},
      {"variations",
       [](Task& t, dom::element e) { t.Variations = objects(e, variationSetters()); }},
      ZV_BOOL("auto_created", AutoCreated),
      {"user_plan_log", [](Task& t, dom::element e) { t.UserPlanLog = objects(e, planSetters()); }},
      ZV_TEXTS("depends_on", DependsOn),
      ZV_TEXTS("delivers", Delivers),
  };
  return s;
}

#undef ZV_TEXT
#undef ZV_INT
#undef ZV_BOOL
#undef ZV_TIME
#undef ZV_TEXTS

}  // namespace

std::optional<Task> decodeTaskFast(std::string_view text) {
  dom::element doc;
  if (threadParser().parse(text.data(), text.size(), true).get(doc) != simdjson::SUCCESS)
    return std::nullopt;
  try {
    Task t;
    readObject(doc, taskSetters(), t);
    return t;
  } catch (const UseTree&) {
    return std::nullopt;
  }
}

}  // namespace zv::tasks::detail
