/*
 * Builds standup reports, one per local day and member, from the project's event log.
 * generateReports checks the day range, loads memories, journal events and tasks into lookup maps,
 * then walks the events in ascending order and adds each relevant one to the accumulator for its
 * day and member. After the walk, accumulators without activity are dropped, and the rest are
 * linked to tasks by the keys found in their texts and given proposed percentages. Confirmations
 * from a stored report with the same ID are carried over before the list is sorted and returned.
 */
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "base/civildate.h"
#include "base/text.h"
#include "memory/journal.h"
#include "memory/records.h"
#include "memory/supersede.h"
#include "projects/eventexport.h"
#include "projects/timeline.h"
#include "reports/standup.h"
#include "tasks/managerview.h"
#include "tasks/store.h"
#include "tasks/taskroutes.h"

namespace zv::reports {

namespace {

using namespace std::chrono_literals;

// One day and member being built.
struct ReportAcc {
  // Its counts and text lists fill during the walk; agents, files and tasks are added from the
  // sets below only afterwards.
  Report rep;
  std::set<std::string> agents;
  // Number of edits by object ID, used to rank the files.
  std::map<std::string, int64_t> files;
  // Task IDs, not keys, so a task reached by several routes is listed once.
  std::set<std::string> tasks;
  // Texts searched for task keys once the walk has ended.
  std::vector<std::string> texts;
  // A report is produced only if this rises above zero. Lock events leave it alone, so a day with
  // nothing but locks yields no report.
  int64_t activity = 0;
};

// The argument's name leads the error text, so the caller can tell which end of the range failed
// to parse.
Result<CivilDate> parseDayArg(std::string_view which, std::string_view text) {
  std::optional<CivilDate> d = parseCivilDate(text);
  if (!d)
    return Status::invalidArgument(std::string(which) + ": parsing day " + quoteQ(text) +
                                   ": want the form YYYY-MM-DD");
  return *d;
}

std::string joinTexts(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// The share of ticked checklist items, or the planned percentage; 100 for
// a task done.
void propose(const tasks::Task& t, ReportTask& line) {
  if (t.Status == "done") {
    line.proposedPct = 100;
    line.basis = "done";
    return;
  }
  // The checklist outranks the planned percentage, and testing for an empty one first also avoids
  // a division by zero below.
  if (!t.Checklist.empty()) {
    int64_t ticked = 0;
    for (const tasks::CheckItem& c : t.Checklist)
      if (c.Done) ++ticked;
    const int64_t items = static_cast<int64_t>(t.Checklist.size());
    // Integer division rounds down: 1 of 3 ticked gives 33, and 100 is reached only when every
    // item is ticked.
    line.proposedPct = ticked * 100 / items;
    line.basis = "checklist " + std::to_string(ticked) + "/" + std::to_string(items);
    return;
  }
  line.proposedPct = t.PlannedPct;
  line.basis = "planned";
}

}  // namespace

// Appends the trimmed text unless it is blank, already present in any letter case, or the list is
// full. The first spelling is kept, and once the limit is reached later texts are dropped, so in
// an ascending walk the earlier events win.
void addUnique(std::vector<std::string>& list, std::string_view text, size_t limit) {
  const std::string_view t = trimSpace(text);
  if (t.empty() || list.size() >= limit) return;
  for (const std::string& e : list)
    if (equalFold(e, t)) return;
  list.emplace_back(t);
}

// Combines the memory's own task list with the "task" string and "tasks" entry of its payload.
// Duplicates may remain; generateReports removes them by collecting IDs in a set.
std::vector<std::string> memoryTaskKeys(const memory::Memory& m) {
  std::vector<std::string> out = m.Tasks;
  // An empty payload is read as JSON null, which is not an object, so only the memory's own list
  // is returned.
  Result<Json> p = parseJSON(m.Payload.empty() ? std::string_view("null") : m.Payload);
  if (!p || !p->is_object()) return out;
  if (auto it = p->find("task"); it != p->end() && it->is_string())
    if (std::string t = memory::rawString(it->dump()); !t.empty()) out.push_back(std::move(t));
  if (auto it = p->find("tasks"); it != p->end())
    for (std::string& t : memory::rawStrings(it->dump()))
      out.push_back(std::move(t));
  return out;
}

// Matches the key in any letter case as a separate word. For the key AB-1, "see ab-1." matches but
// "AB-12" and "XAB-1" do not. A hyphen may follow the key but not precede it. QuoteMeta keeps
// punctuation in a key from acting as regex syntax.
std::string taskKeyPattern(std::string_view key) {
  return "(?i)(^|[^A-Za-z0-9_-])" + RE2::QuoteMeta(std::string(key)) + "($|[^A-Za-z0-9_])";
}

StandupContext standupContextOf(const tasks::ManagerCtx& c) {
  StandupContext out;
  out.sdb = c.sdb;
  out.projectID = c.projectID;
  out.me = c.me;
  for (const tasks::RosterMember& m : tasks::managerRoster(c))
    out.roster.push_back({m.userID, m.email, m.name});
  return out;
}

Result<std::vector<Report>> generateReports(const StandupContext& c, std::string_view fromText,
                                            std::string_view toText, OffsetTime now) {
  Result<CivilDate> from = parseDayArg("from", fromText);
  if (!from) return from.status();
  Result<CivilDate> to = parseDayArg("to", toText);
  if (!to) return to.status();
  const int64_t fromDays = daysFromCivil(*from), toDays = daysFromCivil(*to);
  // Equal days pass and give a one-day report.
  if (toDays < fromDays) return Status::invalidArgument("the end day is before the start day");
  // Calendar days, so that a range across a daylight saving change counts
  // as many days as any other.
  if (toDays - fromDays > kMaxRangeDays)
    return Status::invalidArgument("at most 92 days at a time");
  const SysTime start = localMidnight(*from);
  // The last instant before the next local midnight (a day may last 23 or
  // 25 hours).
  const SysTime end = localMidnight(civilFromDays(toDays + 1)) - std::chrono::nanoseconds(1);
  // Memories and journal events stamped up to an hour before the range are loaded too, so an event
  // just after midnight can still find a record written slightly earlier.
  const SysTime lookback = start - 1h;

  // Lookups, each read once.
  std::map<std::string, std::string> memberOfUser;
  std::map<std::string, std::string> nameOf;
  // Maps user IDs to lower-case emails, so events authored under either form fall into the same
  // report. If an email occurs twice, the first name is kept.
  for (const StandupMember& m : c.roster) {
    const std::string email = asciiLower(m.email);
    if (!m.userID.empty()) memberOfUser[asciiLower(m.userID)] = email;
    if (!email.empty() && !nameOf.count(email)) nameOf[email] = m.name;
  }
  std::map<std::string, memory::Memory> memories;
  {
    memory::MemoryQuery q;
    q.since = lookback;
    q.limit = 1073741824;
    for (memory::Memory& m : memory::listMemories(c.sdb, q))
      memories.try_emplace(m.ID, std::move(m));
  }
  std::map<std::string, memory::JournalEvent> journal;
  memory::JournalStore(c.sdb).Each("", [&](memory::JournalEvent& e) {
    if (e.TS.time >= lookback) journal.try_emplace(e.ID, std::move(e));
  });
  const std::vector<tasks::Task> taskList = tasks::listTasks(c.sdb);
  // Points into taskList, which must therefore stay alive and unchanged until the reports are
  // built.
  std::map<std::string, const tasks::Task*> taskByID;
  std::vector<std::pair<std::string, std::unique_ptr<RE2>>> keyPatterns;
  for (const tasks::Task& t : taskList) {
    taskByID.try_emplace(t.ID, &t);
    if (!t.Key.empty()) {
      // Compiled once per task, as each pattern is run against the texts of every report. A task
      // whose pattern fails to compile can still be linked by reference or by a task event.
      auto re = std::make_unique<RE2>(taskKeyPattern(t.Key), RE2::Quiet);
      if (re->ok()) keyPatterns.emplace_back(t.ID, std::move(re));
    }
  }
  // Memories named by a checkpoint's payload. Their summaries stay out of the done list, where the
  // checkpoint's own entries already go.
  std::set<std::string> checkpointMemories;
  for (const auto& [id, e] : journal) {
    if (e.Type != "checkpoint") continue;
    Result<Json> p = parseJSON(e.Payload.empty() ? std::string_view("null") : e.Payload);
    if (!p || !p->is_object()) continue;
    auto it = p->find("memory");
    if (it != p->end() && it->is_string() && !it->get<std::string>().empty())
      checkpointMemories.insert(it->get<std::string>());
  }
  // Accepts a key in any letter case or an exact ID; the first match in list order wins.
  auto findTask = [&](std::string_view ref) -> const tasks::Task* {
    for (const tasks::Task& t : taskList)
      if (equalFold(t.Key, ref) || t.ID == ref) return &t;
    return nullptr;
  };

  std::map<std::string, ReportAcc> accs;
  projects::EventFilter filter;
  filter.Since = start;
  filter.Until = end;
  Status walked = projects::forEachEventAsc(
      c.sdb,
      [&](const projects::Event& ev) -> Status {
        if (ev.TS < start || ev.TS > end) return Status::ok();
        // These kinds are skipped before a slot is made, so they add neither a report nor an
        // agent.
        for (std::string_view k : {"team", "agent", "audit", "connect", "manager", "project"})
          if (ev.Kind == k) return Status::ok();
        std::string member = asciiLower(trimSpace(ev.Author));
        if (member.empty()) member = c.me;
        if (auto it = memberOfUser.find(member); it != memberOfUser.end()) member = it->second;
        const std::string day = formatLocal(ev.TS, "%Y-%m-%d");
        // The slot is made before the event is known to count for anything; the activity test
        // after the walk removes those left idle.
        auto [slot, made] = accs.try_emplace(day + "|" + member);
        ReportAcc& acc = slot->second;
        if (made) {
          acc.rep.day = day;
          acc.rep.memberEmail = member;
        }
        Report& rep = acc.rep;
        if (tasks::managerIsAgentLabel(ev)) acc.agents.insert(std::string(trimSpace(ev.Agent)));
        if (ev.Kind == "memory" && ev.Action == "created") {
          ++rep.counts["memories"];
          ++acc.activity;
          auto it = memories.find(ev.ObjectID);
          // Without the record there are no task references or topic to use, so only the event's
          // summary is kept.
          if (it == memories.end()) {
            addUnique(rep.done, ev.Summary, kDoneMax);
            return Status::ok();
          }
          const memory::Memory& m = it->second;
          for (const std::string& ref : memoryTaskKeys(m))
            if (const tasks::Task* t = findTask(ref)) acc.tasks.insert(t->ID);
          if (!checkpointMemories.count(m.ID)) addUnique(rep.done, m.Summary, kDoneMax);
          acc.texts.push_back(m.Summary + " " + m.Topic);
        } else if (ev.Kind == "journal") {
          auto it = journal.find(ev.ObjectID);
          if (it == journal.end() || it->second.Type != "checkpoint") return Status::ok();
          ++rep.counts["checkpoints"];
          ++acc.activity;
          const memory::CheckpointPayload p = memory::decodeCheckpointPayload(it->second.Payload);
          // The status line stands in only when the checkpoint lists nothing done.
          if (p.Done.empty()) addUnique(rep.done, p.Status, kDoneMax);
          for (const std::string& d : p.Done)
            addUnique(rep.done, d, kDoneMax);
          addUnique(rep.next, p.Next, kNextMax);
          for (const std::string& t : p.Traps)
            addUnique(rep.blockers, t, kBlockersMax);
          // Traps are left out of the searched text, so a task key that appears only in a trap
          // does not link that task.
          acc.texts.push_back(p.Status + " " + joinTexts(p.Done, " ") + " " + p.Next + " " +
                              it->second.Topic);
        } else if (ev.Kind == "todo" && ev.Action == "closed") {
          ++rep.counts["todos_closed"];
          ++acc.activity;
          addUnique(rep.done, "todo closed: " + ev.Summary, kDoneMax);
          acc.texts.push_back(ev.Summary);
        } else if (ev.Kind == "file" && ev.Action == "edited") {
          ++rep.counts["file_edits"];
          ++acc.activity;
          ++acc.files[ev.ObjectID];
        } else if (ev.Kind == "lock") {
          ++rep.counts["locks"];
          if (ev.Action == "refused") ++rep.counts["lock_refusals"];
        } else if (ev.Kind == "task") {
          auto it = taskByID.find(ev.ObjectID);
          const size_t at = ev.Summary.find("status ");
          // Only task events whose summary contains "status " count as moves. The text after those
          // seven characters is shown: for task AB-1, a summary ending in "status doing" becomes
          // "AB-1 moved: doing".
          if (it == taskByID.end() || at == std::string::npos) return Status::ok();
          ++rep.counts["tasks_moved"];
          ++acc.activity;
          acc.tasks.insert(it->second->ID);
          addUnique(rep.done, it->second->Key + " moved: " + ev.Summary.substr(at + 7), kDoneMax);
        }
        return Status::ok();
      },
      filter);
  if (!walked.isOk()) return walked;

  std::vector<Report> out;
  for (auto& [slot, acc] : accs) {
    if (acc.activity <= 0) continue;
    // Has to wait until the walk is over, when all texts of the slot are collected. One matching
    // text is enough to link a task.
    for (const auto& [taskID, re] : keyPatterns)
      for (const std::string& text : acc.texts)
        if (RE2::PartialMatch(text, *re)) {
          acc.tasks.insert(taskID);
          break;
        }
    Report r = std::move(acc.rep);
    r.id = reportID(r.day, r.memberEmail);
    r.projectID = c.projectID;
    if (auto it = nameOf.find(r.memberEmail); it != nameOf.end()) r.memberName = it->second;
    r.agents.assign(acc.agents.begin(), acc.agents.end());
    std::vector<std::pair<std::string, int64_t>> files(acc.files.begin(), acc.files.end());
    // Most edited first. The map yields object IDs in ascending order and the sort is stable, so
    // equal counts stay in that order and the cut at kFilesMax is repeatable.
    std::stable_sort(files.begin(), files.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    for (size_t i = 0; i < files.size() && i < kFilesMax; ++i)
      r.files.push_back(files[i].first);
    for (const std::string& id : acc.tasks) {
      auto it = taskByID.find(id);
      if (it == taskByID.end()) continue;
      const tasks::Task& t = *it->second;
      ReportTask line;
      line.taskID = t.ID;
      line.key = t.Key;
      line.title = t.Title;
      line.status = t.Status;
      line.plannedPct = t.PlannedPct;
      line.source = t.Source;
      propose(t, line);
      r.tasks.push_back(std::move(line));
    }
    std::stable_sort(r.tasks.begin(), r.tasks.end(), [](const ReportTask& a, const ReportTask& b) {
      return tasks::taskKeyLess(a.key, b.key);
    });
    // Keeps confirmed figures when a day is generated again. They are matched by task ID, so a
    // changed key does not lose them, and the proposed percentage beside them is still the newly
    // computed one.
    if (std::optional<Report> stored = getReport(c.sdb, r.id))
      for (ReportTask& line : r.tasks)
        for (const ReportTask& old : stored->tasks)
          if (old.confirmed && old.taskID == line.taskID) {
            line.confirmed = true;
            line.actualPct = old.actualPct;
            line.confirmedAt = old.confirmedAt;
            line.confirmedBy = old.confirmedBy;
          }
    r.aiSummary.clear();
    r.generatedAt = r.updatedAt = now;
    r.generatedBy = c.me;
    out.push_back(std::move(r));
  }
  // Newest day first, then by email. Comparing days as text works because YYYY-MM-DD sorts in date
  // order.
  std::stable_sort(out.begin(), out.end(), [](const Report& a, const Report& b) {
    if (a.day != b.day) return a.day > b.day;
    return a.memberEmail < b.memberEmail;
  });
  return out;
}

}  // namespace zv::reports
