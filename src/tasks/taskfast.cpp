// The fast decoder of stored tasks (simdjson's document model). It reads the
// texts the encoder writes: members in lower case, values of their own
// types. Whatever it does not take itself (a member written in another case
// or outside ASCII, a value of another type, null inside a list, a number
// that is not a 64-bit integer where one stands, a text that is not valid
// UTF-8) goes to the tree decoder of task.cpp, which applies the full rules
// and refuses what they refuse. Null leaves a field as it was; the last of
// two members of one name counts; unknown members are ignored.
#include <simdjson.h>

#include <initializer_list>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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

std::string_view view(dom::element e) {
  if (e.type() != Kind::STRING) throw UseTree{};
  return e.get_string().value_unsafe();
}

std::string str(dom::element e) {
  return std::string(view(e));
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

// A record carries the same instant in several members (created, updated,
// planned, ...): the last text read is kept with its value.
OffsetTime time(dom::element e) {
  struct Last {
    std::string text;
    OffsetTime value;
    bool set = false;
  };
  thread_local Last last;
  const std::string_view text = view(e);
  if (last.set && text == last.text) return last.value;
  Result<OffsetTime> t = parseOffsetTime(text);
  if (!t.isOk()) throw UseTree{};
  last.text.assign(text);
  last.value = t.value();
  last.set = true;
  return last.value;
}

std::vector<std::string> texts(dom::element e) {
  std::vector<std::string> out;
  for (dom::element item : arrayOf(e))
    out.push_back(str(item));
  return out;
}

template <class T>
using Setter = void (*)(T&, dom::element);

// The members of one record type in the encoder's order, so that a record
// it wrote finds each setter at or just after the one before.
template <class T>
class Setters {
 public:
  Setters(std::initializer_list<std::pair<std::string_view, Setter<T>>> list) : order_(list) {
    for (size_t i = 0; i < order_.size(); ++i)
      index_.emplace(order_[i].first, i);
  }

  // The setter of `name` or null; `next` is where the search starts, and
  // moves past the member found.
  Setter<T> find(std::string_view name, size_t& next) const {
    for (size_t i = next; i < order_.size(); ++i)
      if (order_[i].first == name) {
        next = i + 1;
        return order_[i].second;
      }
    auto it = index_.find(name);
    if (it == index_.end()) return nullptr;
    next = it->second + 1;
    return order_[it->second].second;
  }

 private:
  std::vector<std::pair<std::string_view, Setter<T>>> order_;
  std::unordered_map<std::string_view, size_t> index_;
};

// A member name only another case could match goes to the tree decoder.
void checkUnknown(std::string_view name) {
  for (char c : name)
    if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80) throw UseTree{};
}

// Calls the setter of every member.
template <class T>
void readObject(dom::element e, const Setters<T>& setters, T& out) {
  size_t next = 0;
  for (dom::key_value_pair kv : objectOf(e)) {
    Setter<T> set = setters.find(kv.key, next);
    if (set == nullptr) {
      checkUnknown(kv.key);
      continue;
    }
    if (kv.value.type() == Kind::NULL_VALUE) continue;
    set(out, kv.value);
  }
}

template <class T>
std::vector<T> objects(dom::element e, const Setters<T>& setters) {
  std::vector<T> out;
  dom::array a = arrayOf(e);
  out.reserve(a.size());
  for (dom::element item : a)
    readObject(item, setters, out.emplace_back());
  return out;
}

#define ZV_TEXT(name, field)                                       \
  {                                                                \
    name, [](auto& r, dom::element e) { r.field.assign(view(e)); } \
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

bool decodeTaskFast(std::string_view text, Task& out) {
  dom::element doc;
  if (threadParser().parse(text.data(), text.size(), true).get(doc) != simdjson::SUCCESS)
    return false;
  try {
    readObject(doc, taskSetters(), out);
    return true;
  } catch (const UseTree&) {
    return false;
  }
}

std::optional<Task> decodeTaskFast(std::string_view text) {
  Task t;
  if (!decodeTaskFast(text, t)) return std::nullopt;
  return t;
}

std::optional<std::string> storedTaskKey(std::string_view text) {
  dom::element doc;
  if (threadParser().parse(text.data(), text.size(), true).get(doc) != simdjson::SUCCESS)
    return std::nullopt;
  try {
    std::string key;
    for (dom::key_value_pair kv : objectOf(doc)) {
      if (kv.key != "key") {
        checkUnknown(kv.key);
        continue;
      }
      if (kv.value.type() != Kind::NULL_VALUE) key.assign(view(kv.value));
    }
    return key;
  } catch (const UseTree&) {
    return std::nullopt;
  }
}

}  // namespace zv::tasks::detail
