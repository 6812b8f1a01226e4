#include "tasks/agentargs.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "base/text.h"

namespace zv::tasks {

namespace {

// The JSON type of a value as the refusals name it.
std::string typeName(const Json& v) {
  if (v.is_string()) return "a string";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number_float()) return "a number with a fraction";
  if (v.is_number()) return "a number";
  if (v.is_array()) return "a list";
  if (v.is_object()) return "an object";
  return "null";
}

Status wrongType(std::string_view key, std::string_view expected, const Json& v) {
  return Status::error(std::string(key) + ": expected " + std::string(expected) + ", got " +
                       typeName(v));
}

// Reads the members of one arguments object; the first wrongly typed one is
// the error.
class ArgReader {
 public:
  explicit ArgReader(const Json& obj) : obj_(obj) {}
  const Status& status() const { return st_; }

  const Json* member(const char* key) {
    if (!st_.isOk()) return nullptr;
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void text(const char* key, std::string& out) {
    if (const Json* v = member(key)) {
      if (!v->is_string()) return fail(wrongType(key, "a string", *v));
      out = v->get<std::string>();
    }
  }
  void text(const char* key, std::optional<std::string>& out) {
    if (const Json* v = member(key)) {
      if (!v->is_string()) return fail(wrongType(key, "a string", *v));
      out = v->get<std::string>();
    }
  }
  void integer(const char* key, std::optional<int64_t>& out) {
    const Json* v = member(key);
    if (v == nullptr) return;
    if (v->is_number_integer()) {
      if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX))
        return fail(Status::error(std::string(key) + ": whole number out of range"));
      out = v->get<int64_t>();
      return;
    }
    if (v->is_number_float()) {
      const double d = v->get<double>();
      if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e15) {
        out = static_cast<int64_t>(d);
        return;
      }
    }
    fail(wrongType(key, "a whole number", *v));
  }
  void number(const char* key, std::optional<double>& out) {
    if (const Json* v = member(key)) {
      if (!v->is_number()) return fail(wrongType(key, "a number", *v));
      out = v->get<double>();
    }
  }
  void flag(const char* key, bool& out) {
    if (const Json* v = member(key)) {
      if (!v->is_boolean()) return fail(wrongType(key, "a boolean", *v));
      out = v->get<bool>();
    }
  }
  void flag(const char* key, std::optional<bool>& out) {
    bool b = false;
    if (member(key) == nullptr) return;
    flag(key, b);
    if (st_.isOk()) out = b;
  }
  void texts(const char* key, std::optional<std::vector<std::string>>& out) {
    const Json* v = member(key);
    if (v == nullptr) return;
    if (!v->is_array()) return fail(wrongType(key, "a list of strings", *v));
    std::vector<std::string> list;
    for (const Json& e : *v) {
      if (!e.is_string()) return fail(wrongType(key, "a list of strings", *v));
      list.push_back(e.get<std::string>());
    }
    out = std::move(list);
  }
  void raw(const char* key, std::optional<Json>& out) {
    if (const Json* v = member(key)) out = *v;
  }

 private:
  void fail(Status s) {
    if (st_.isOk()) st_ = std::move(s);
  }
  const Json& obj_;
  Status st_;
};

std::string checklistRefusal() {
  return "checklist: a list of strings, a list of {text, done}, or one text with a line per item";
}

// One line of a checklist text: "- [x] done", "* [ ] open", "plain".
CheckItem checklistLine(std::string_view line) {
  line = trimSpace(line);
  while (!line.empty() && (line.front() == '-' || line.front() == '*'))
    line.remove_prefix(1);
  line = trimSpace(line);
  CheckItem item;
  if (line.size() >= 3 && asciiLower(line.substr(0, 3)) == "[x]") {
    item.Done = true;
    line.remove_prefix(3);
  } else if (line.substr(0, 3) == "[ ]") {
    line.remove_prefix(3);
  }
  item.Text = std::string(line);
  return item;
}

}  // namespace

Result<PlannerAgentArgs> decodePlannerAgentArgs(std::string_view raw) {
  PlannerAgentArgs a;
  if (trimSpace(raw).empty()) return a;
  Result<Json> parsed = parseJSON(raw);
  if (!parsed) return Status::error("arguments: not valid JSON");
  const Json& j = *parsed;
  if (j.is_null()) return a;
  if (!j.is_object()) return wrongType("arguments", "an object", j);
  ArgReader r(j);
  r.text("task", a.task);
  r.integer("percent", a.percent);
  r.text("note", a.note);
  r.text("agent", a.agent);
  r.text("health", a.health);
  r.text("title", a.title);
  r.text("description", a.description);
  r.text("start_date", a.start_date);
  r.text("due_date", a.due_date);
  r.text("priority", a.priority);
  r.raw("checklist", a.checklist);
  r.texts("labels", a.labels);
  r.text("status", a.status);
  r.text("parent", a.parent);
  r.texts("links", a.links);
  r.text("kind", a.kind);
  r.text("value", a.value);
  r.flag("remove", a.remove);
  r.text("user_start", a.user_start);
  r.text("user_due", a.user_due);
  r.text("estimate", a.estimate);
  r.text("variation", a.variation);
  r.text("message", a.message);
  r.integer("pct", a.pct);
  r.text("reason", a.reason);
  r.text("start", a.start);
  r.number("hours", a.hours);
  r.text("plan_title", a.plan_title);
  r.text("todo", a.todo);
  r.flag("delete_plan", a.delete_plan);
  if (!r.status().isOk()) return r.status();
  return a;
}

Result<std::string> agentStatus(std::string_view word) {
  const std::string w = asciiLower(trimSpace(word));
  if (w == "open" || w == "todo") return std::string("open");
  if (w == "in_progress" || w == "doing") return std::string("in_progress");
  if (w == "proposed_done" || w == "review") return std::string("proposed_done");
  if (w == "done")
    return Status::error("only the person confirms a task as done: use task_propose_done");
  if (w == "sent_back")
    return Status::error("sending a task back is the person's, with a reason, in the app");
  return Status::error("status " + quoteQ(w) + ": use open, in_progress or proposed_done");
}

void applyUserPlan(Task& t, const PlannerAgentArgs& a) {
  if (a.user_start) t.UserStart = std::string(trimSpace(*a.user_start));
  if (a.user_due) t.UserDue = std::string(trimSpace(*a.user_due));
  if (a.estimate) t.Estimate = compactText(trimSpace(*a.estimate), 40);
}

Result<std::vector<CheckItem>> parseAgentChecklist(const Json& raw) {
  std::vector<CheckItem> items;
  if (raw.is_null()) return items;
  if (raw.is_string()) {
    const std::string text = raw.get<std::string>();
    std::string_view rest = text;
    while (true) {
      const size_t nl = rest.find('\n');
      items.push_back(checklistLine(rest.substr(0, nl)));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  } else if (raw.is_array()) {
    const bool objects = !raw.empty() && raw.front().is_object();
    for (const Json& e : raw) {
      if (objects) {
        if (!e.is_object()) return Status::error(checklistRefusal());
        CheckItem item;
        auto text = e.find("text");
        auto done = e.find("done");
        if (text != e.end() && !text->is_null()) {
          if (!text->is_string()) return Status::error(checklistRefusal());
          item.Text = text->get<std::string>();
        }
        if (done != e.end() && !done->is_null()) {
          if (!done->is_boolean()) return Status::error(checklistRefusal());
          item.Done = done->get<bool>();
        }
        items.push_back(std::move(item));
      } else {
        if (!e.is_string()) return Status::error(checklistRefusal());
        items.push_back(CheckItem{e.get<std::string>(), false});
      }
    }
  } else {
    return Status::error(checklistRefusal());
  }
  std::vector<CheckItem> out;
  for (CheckItem& item : items) {
    item.Text = compactText(trimSpace(item.Text), 300);
    if (!item.Text.empty()) out.push_back(std::move(item));
  }
  return out;
}

}  // namespace zv::tasks
