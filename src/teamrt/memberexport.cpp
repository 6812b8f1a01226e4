/*
 * Exports what this machine holds about one team member, as a zip archive or as a single JSON
 * document, streamed to the client. The handler checks the request and has buildMemberPackage
 * collect the shorter lists in memory; the events stay in the timeline and are walked again for
 * each place that lists them. The first full walk stores the number of events, the number of lock
 * events and the last event's time in the package, and later walks stop there, so that lists and
 * counts agree while new events come in. That walk must therefore come before anything that reads
 * the counts: the JSON form does it while building, the zip form while writing its first entry.
 * The audit event is sent only after the output was written without an error.
 */
#include "teamrt/memberexport.h"

#include <algorithm>
#include <climits>

#include "base/brand.h"
#include "base/http_iface.h"
#include "base/seam.h"
#include "base/settings.h"
#include "base/text.h"
#include "base/version.h"
#include "knowledge/codemap.h"
#include "memory/journal.h"
#include "memory/notehistory.h"
#include "memory/notestore.h"
#include "memory/records.h"
#include "memory/supersede.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/timeline.h"
#include "tasks/managerview.h"
#include "tasks/store.h"
#include "tasks/views.h"
#include "team/runtime.h"
#include "teamrt/managermembers.h"
#include "teamrt/teamapi.h"
#include "teamrt/zipstream.h"
#include "usage/store.h"
#include "web/projectrouter.h"

namespace zv::teamrt {

namespace {

// A threshold, not a maximum: the buffer goes out once it holds at least 65536 bytes, so a single
// large piece leaves in one write with whatever was waiting before it.
constexpr size_t kJSONBuffer = 64 * 1024;

// Kept in the services' state. While no source is set, the package simply has no reports.
struct ReportsSeam {
  Seam<MemberReportsSource> seam;
};

// Folds ASCII letters only; other letters keep their case.
std::string lowerTrimmed(std::string_view s) {
  return asciiLower(trimSpace(s));
}

std::string noteText() {
  return "Produced locally by " + std::string(brand::kName) +
         " on this machine. Team data is end-to-end encrypted and the server cannot read it, so "
         "this export contains only the data this machine holds: its own records and the "
         "teammates' records it has received and decrypted. Only what this member authored "
         "(any of their agents), their tasks and their standup reports; no chat.";
}

// Goes into usage.json only; the single JSON document carries the usage rows without it.
constexpr std::string_view kUsageNote =
    "Daily AI usage aggregates (numbers only: tokens, model, tool, task, sessions, limit hits, "
    "API-equivalent at list prices). No prompt, answer or code.";

// The order of the archive's entries; the manifest is written last but
// listed first.
const std::vector<std::string>& layout() {
  // Kept by hand: an entry added to writeMemberZip shows up in the manifest only when it is named
  // here as well.
  static const std::vector<std::string> l = {"manifest.json", "events.json", "events.csv",
                                             "memories.json", "notes.json",  "checkpoints.json",
                                             "codemaps.json", "locks.json",  "tasks.json",
                                             "reports.json",  "usage.json"};
  return l;
}

// A file event that failed counts as a lock event too. The count in pkg.locks and the walk with
// locksOnly must use this same test, since the count is that walk's limit.
bool isLockEvent(const projects::Event& ev) {
  return ev.Kind == "lock" || (ev.Kind == "file" && ev.Action == "failed");
}

// An event as the package lists it.
Json eventJSON(const projects::Event& ev) {
  // An event that can't be encoded or read back becomes an empty object instead of an error, so
  // the export goes on and the number of rows still matches the count.
  Result<std::string> enc = projects::encodeEvent(ev);
  if (!enc.isOk()) return Json::object();
  Json j = Json::parse(enc.value(), nullptr, false);
  return j.is_discarded() ? Json::object() : j;
}

std::string indentedAt(const Json& v, int depth);

// indentedAt(eventJSON(ev), depth). An event without a diff encodes to a text
// of strings alone that reads back and encodes again to itself, unless invalid
// UTF-8 was written as \ufffd (read back as the character, written raw): any
// other is indented as the encoder's text, kept raw, without the read back.
std::string eventAt(const projects::Event& ev, int depth) {
  // The search is for the six characters of the escape, a backslash followed by ufffd, not for the
  // character itself. A failed encoding also ends up in the slower path.
  if (ev.DiffJSON.empty())
    if (Result<std::string> enc = projects::encodeEvent(ev);
        enc.isOk() && enc.value().find("\\ufffd") == std::string::npos)
      return indentedAt(rawJSON(enc.value()), depth);
  return indentedAt(eventJSON(ev), depth);
}

// A whole JSON entry: indented by two blanks, HTML characters escaped, a
// final line feed.
std::string indentedDoc(const Json& v) {
  return encodeJSONIndent(v, 2) + "\n";
}

// The value as it sits `depth` levels deep in an indented document.
std::string indentedAt(const Json& v, int depth) {
  // The encoder indents from column zero, so each line after the first gets 2 * depth more blanks:
  // at depth 2 a key that had 2 blanks ends up with 6. The first line gets none, because the
  // caller has already written what stands before it. Line feeds inside strings are escaped in
  // JSON, so a raw one can only be layout.
  const std::string flat = encodeJSONIndent(v, 2);
  const std::string pad = "\n" + std::string(static_cast<size_t>(depth) * 2, ' ');
  std::string out;
  out.reserve(flat.size() + flat.size() / 8);
  for (char ch : flat) {
    if (ch == '\n')
      out += pad;
    else
      out.push_back(ch);
  }
  return out;
}

// The member's events in timeline order: with the count known, up to the
// last counted event and no more than counted (only the lock events with
// locksOnly); else all of them, counted into pkg.
Status walkMemberEvents(const tasks::ManagerCtx& c, MemberPackage& pkg,
                        const std::function<Status(const projects::Event&)>& fn,
                        bool locksOnly = false) {
  const auto isMember = memberMatcher(pkg.email, pkg.userID);
  // Set back to zero because a walk that failed halfway leaves partial counts and eventsCounted
  // still false; the next call starts over.
  if (!pkg.eventsCounted) {
    pkg.events = pkg.locks = 0;
    Status st = projects::forEachEventAsc(
        c.sdb,
        [&](const projects::Event& ev) -> Status {
          if (!isMember(ev.Author)) return Status::ok();
          // Counted before fn runs. As the walk goes forward in time, eventsUntil ends as the time
          // of the member's last event.
          ++pkg.events;
          pkg.eventsUntil = ev.TS;
          if (isLockEvent(ev)) ++pkg.locks;
          return fn(ev);
        },
        projects::EventFilter{});
    if (st.isOk()) pkg.eventsCounted = true;
    return st;
  }
  // Time and number limit the walk together. With 3 events counted, the last at 10:00, one that
  // arrives later stamped 10:05 lies past Until, and a further one stamped 10:00 is cut off once 3
  // have gone out. More rows than the counts state are thus impossible.
  const int64_t limit = locksOnly ? pkg.locks : pkg.events;
  if (limit == 0) return Status::ok();
  projects::EventFilter f;
  f.Until = pkg.eventsUntil;
  int64_t n = 0;
  bool full = false;
  Status st = projects::forEachEventAsc(
      c.sdb,
      [&](const projects::Event& ev) -> Status {
        if (!isMember(ev.Author) || (locksOnly && !isLockEvent(ev))) return Status::ok();
        Status s = fn(ev);
        if (!s.isOk()) return s;
        if (++n < limit) return Status::ok();
        full = true;
        // An error is the way to end forEachEventAsc early. The flag tells this planned stop from
        // a real failure, which the last line passes on.
        return Status::error("enough");
      },
      f);
  return full ? Status::ok() : st;
}

// Pieces gathered into one buffer before they go out.
class Buffered {
 public:
  // Holds only a reference to the sink, which must outlive this object. Nothing is sent on
  // destruction: the caller has to finish with flush(), or the last pieces are lost.
  explicit Buffered(const projects::ExportSink& out) : out_(out) { buf_.reserve(kJSONBuffer); }
  Status put(std::string_view s) {
    buf_.append(s);
    return buf_.size() >= kJSONBuffer ? flush() : Status::ok();
  }
  Status flush() {
    if (buf_.empty()) return Status::ok();
    const bool ok = out_(buf_);
    // Emptied even when the sink refused the bytes; they are not kept for another try.
    buf_.clear();
    return ok ? Status::ok() : Status::error("member export: the client is gone");
  }

 private:
  const projects::ExportSink& out_;
  std::string buf_;
};

// The lock events as a list `depth` levels deep in an indented document,
// walked from the timeline (a list as long as the timeline is never held).
Status writeLocks(const tasks::ManagerCtx& c, MemberPackage& pkg, int depth, Buffered& b) {
  // Relies on an earlier complete walk, as pkg.locks decides here whether there is anything to
  // look for.
  if (pkg.locks == 0) return b.put("[]");
  const std::string pad(static_cast<size_t>(depth + 1) * 2, ' ');
  bool first = true;
  Status st = walkMemberEvents(
      c, pkg,
      [&](const projects::Event& ev) {
        // The separator goes before each row, so the last row needs no special case. At depth 1 a
        // row starts after 4 blanks and the closing bracket after 2.
        std::string row = first ? "[\n" : ",\n";
        first = false;
        row += pad;
        row += eventAt(ev, depth + 1);
        return b.put(row);
      },
      true);
  if (!st.isOk()) return st;
  // Reached when events were counted but the walk no longer finds them; the list must still be
  // valid JSON.
  if (first) return b.put("[]");
  return b.put("\n" + std::string(static_cast<size_t>(depth) * 2, ' ') + "]");
}

// The head keys of the package and of the manifest, in their order.
void addHead(Json& j, const MemberPackage& pkg, bool memberAsNull) {
  j["export"] = "member";
  j["scope"] = "member";
  j["project_id"] = pkg.projectID;
  j["project_name"] = pkg.projectName;
  j["team_id"] = pkg.teamID;
  j["email"] = pkg.email;
  // For someone outside the roster the manifest says null, while the JSON document leaves the key
  // out.
  if (pkg.member)
    j["member"] = teamMemberToJson(*pkg.member);
  else if (memberAsNull)
    j["member"] = nullptr;
  j["generated_at"] = formatRFC3339UTC(pkg.generatedAt);
  j["generated_by"] = pkg.generatedBy;
  j["app_version"] = appVersion();
  j["note"] = noteText();
}

}  // namespace

void setMemberReportsSource(MemberReportsSource src) {
  projects::services().state<ReportsSeam>().seam.set(std::move(src));
}

int64_t MemberPackage::total() const {
  // Locks are left out because they are already among the events: 5 events, 2 of them locks, and 3
  // memories make 8. Usage rows are not added either, though counts() lists them.
  return events + static_cast<int64_t>(memories.size() + notes.size() + checkpoints.size() +
                                       codemaps.size() + tasks.size() + reports.size());
}

Json MemberPackage::counts() const {
  Json j = Json::object();
  j["events"] = events;
  j["memories"] = memories.size();
  j["notes"] = notes.size();
  j["checkpoints"] = checkpoints.size();
  j["codemaps"] = codemaps.size();
  j["locks"] = locks;
  j["tasks"] = tasks.size();
  j["reports"] = reports.size();
  j["usage_rows"] = usage.size();
  j["total"] = total();
  return j;
}

// Stops at the first match, using an error to end the walk as walkMemberEvents does; a match
// therefore outweighs the returned status. It serves the zip form, whose events are not yet
// counted when the handler must decide whether the person is known.
Result<bool> memberHasEvents(const tasks::ManagerCtx& c, const std::string& email,
                             const std::string& userID) {
  const auto isMember = memberMatcher(email, userID);
  bool found = false;
  Status st = projects::forEachEventAsc(
      c.sdb,
      [&](const projects::Event& ev) -> Status {
        if (!isMember(ev.Author)) return Status::ok();
        found = true;
        return Status::error("found");
      },
      projects::EventFilter{});
  if (!found && !st.isOk()) return st;
  return found;
}

Result<MemberPackage> buildMemberPackage(const tasks::ManagerCtx& c, const std::string& email,
                                         const std::string& userID, SysTime now, bool countEvents) {
  MemberPackage p;
  p.projectID = c.projectID;
  if (std::optional<AppProject> proj = projectByID(c.projectKey)) p.projectName = proj->Name;
  p.teamID = c.teamID;
  // Normalized once here, since the equalFold comparisons below do not trim this side.
  p.email = lowerTrimmed(email);
  p.userID = userID;
  p.generatedAt = now;
  p.generatedBy = c.me;
  const auto isMember = memberMatcher(p.email, p.userID);

  // Events: counted, and the lock events kept.
  if (countEvents)
    if (Status st = walkMemberEvents(c, p, [](const projects::Event&) { return Status::ok(); });
        !st.isOk())
      return st;

  // Memories, newest first in the list: read from its end.
  memory::MemoryQuery q;
  // The largest int, so that no page size cuts the export short.
  q.limit = INT_MAX;
  const std::vector<memory::Memory> mems = memory::listMemories(c.sdb, q);
  for (auto it = mems.rbegin(); it != mems.rend(); ++it)
    if (isMember(it->Author)) p.memories.push_back(memory::memoryToJson(*it));

  // Notes with their history, both oldest first.
  const std::vector<memory::Note> notes = memory::NoteStore::of(c.sdb).List(0);
  memory::NoteHistoryStore history = memory::NoteHistoryStore::of(c.sdb);
  for (auto it = notes.rbegin(); it != notes.rend(); ++it) {
    if (!isMember(it->Author)) continue;
    Json n = memory::noteToJson(*it);
    Json h = Json::array();
    const std::vector<memory::NoteHistoryEntry> entries = history.ListForNote(it->ID);
    for (auto e = entries.rbegin(); e != entries.rend(); ++e)
      h.push_back(memory::noteHistoryEntryToJson(*e));
    n["history"] = std::move(h);
    p.notes.push_back(std::move(n));
  }

  // Other journal types are left out. Each checkpoint is given twice, as the journal entry and as
  // its decoded payload.
  for (const memory::JournalEvent& e : memory::JournalStore(c.sdb).List("")) {
    if (e.Type != "checkpoint" || !isMember(e.Author)) continue;
    p.checkpoints.push_back(Json{{"entry", memory::journalEventToJson(e)},
                                 {"checkpoint", memory::checkpointPayloadToJson(
                                                    memory::decodeCheckpointPayload(e.Payload))}});
  }

  if (std::optional<knowledge::CodeMapStore> maps = knowledge::CodeMapStore::of(c.sdb))
    for (const knowledge::CodeMapEntry& m : maps->List())
      if (isMember(m.Author)) p.codemaps.push_back(knowledge::codeMapToJson(m));

  // Tasks, reports and usage belong to the e-mail alone.
  for (const tasks::Task& t : tasks::listTasks(c.sdb))
    if (!t.AssigneeEmail.empty() && equalFold(t.AssigneeEmail, p.email))
      p.tasks.push_back(tasks::taskViewToJson(tasks::taskView(t, now)));
  // The shared pointer keeps the source alive during the call even if another one is set
  // meanwhile. The condition then asks whether it holds a function at all.
  if (std::shared_ptr<const MemberReportsSource> reports =
          projects::services().state<ReportsSeam>().seam.ref();
      *reports)
    for (Json& r : (*reports)(c.sdb)) {
      const Json* m = findKey(r, "member_email");
      // m points into r, so the address is compared before r is moved away. A report without a
      // text in member_email is skipped.
      if (m && m->is_string() && equalFold(m->get<std::string>(), p.email))
        p.reports.push_back(std::move(r));
    }
  for (const usage::UsageDaily& d : usage::projectUsageDaily(c.sdb, "", "", p.email))
    p.usage.push_back(usage::usageDailyToJson(d));
  for (const usage::UsagePlan& u : usage::projectUsagePlans(c.sdb))
    if (equalFold(u.Member, p.email)) p.usagePlans.push_back(usage::usagePlanToJson(u));
  return p;
}

Status writeMemberZip(const projects::ExportSink& out, const projects::StorePtr& store,
                      const tasks::ManagerCtx& c, MemberPackage& pkg) {
  ZipStream zip(out, pkg.generatedAt, ZipStream::kDefaultBuffer, ZipStream::kFastLevel);
  // The first failure: the archive's own when it has one.
  auto failed = [&zip](Status s) { return zip.status().isOk() ? s : zip.status(); };

  {
    Result<ZipStreamEntry> e = zip.add("events.json");
    if (!e.isOk()) return failed(e.status());
    projects::ExportResolver res(store, c.sdb, c.root);
    projects::EventsExportWriter w(e.value().sink(), "json", &res);
    Status st = w.begin(pkg.projectID, pkg.projectName, "member", {{"author", pkg.email}});
    if (st.isOk())
      st = walkMemberEvents(c, pkg, [&](const projects::Event& ev) { return w.row(ev); });
    if (st.isOk()) st = w.end();
    if (!st.isOk()) return failed(st);
  }
  {
    // This walk is bounded by the counts of the one before, so both event files end at the same
    // limit. The block ends the life of the previous writer and entry before this one is added.
    Result<ZipStreamEntry> e = zip.add("events.csv");
    if (!e.isOk()) return failed(e.status());
    projects::EventsExportWriter w(e.value().sink(), "csv", nullptr);
    Status st = w.begin(pkg.projectID, pkg.projectName, "member", {});
    if (st.isOk())
      st = walkMemberEvents(c, pkg, [&](const projects::Event& ev) { return w.row(ev); });
    if (st.isOk()) st = w.end();
    if (!st.isOk()) return failed(st);
  }
  // The null pointer marks the entry that is walked from the timeline instead of being held in
  // memory.
  const std::pair<const char*, const Json*> lists[] = {{"memories.json", &pkg.memories},
                                                       {"notes.json", &pkg.notes},
                                                       {"checkpoints.json", &pkg.checkpoints},
                                                       {"codemaps.json", &pkg.codemaps},
                                                       {"locks.json", nullptr},
                                                       {"tasks.json", &pkg.tasks},
                                                       {"reports.json", &pkg.reports}};
  for (const auto& [name, list] : lists) {
    if (list) {
      if (Status st = zip.addBytes(name, indentedDoc(*list)); !st.isOk()) return failed(st);
      continue;
    }
    Result<ZipStreamEntry> e = zip.add(name);
    if (!e.isOk()) return failed(e.status());
    // Needs a name of its own: Buffered keeps a reference, and a temporary would be gone after the
    // next statement.
    const projects::ExportSink sink = e.value().sink();
    Buffered b(sink);
    Status st = writeLocks(c, pkg, 0, b);
    // The final line feed that indentedDoc gives the other entries.
    if (st.isOk()) st = b.put("\n");
    if (st.isOk()) st = b.flush();
    if (!st.isOk()) return failed(st);
  }
  Json usageDoc{{"daily", pkg.usage}, {"plans", pkg.usagePlans}, {"note", kUsageNote}};
  if (Status st = zip.addBytes("usage.json", indentedDoc(usageDoc)); !st.isOk()) return failed(st);

  // Comes last because its counts are complete only after the events were walked.
  Json manifest = Json::object();
  addHead(manifest, pkg, true);
  manifest["counts"] = pkg.counts();
  manifest["chat_included"] = false;
  manifest["layout"] = layout();
  if (Status st = zip.addBytes("manifest.json", indentedDoc(manifest)); !st.isOk())
    return failed(st);
  // Also the way out on success: an error recorded by the archive wins, else the result of close()
  // is returned.
  return failed(zip.close());
}

Status writeMemberJSON(const projects::ExportSink& out, const tasks::ManagerCtx& c,
                       const MemberPackage& pkg) {
  // Its counts come first: the events must be counted ahead.
  if (!pkg.eventsCounted) return Status::invalidArgument("member export: events not counted");
  // walkMemberEvents takes a package it may change, and this one is const. The copy already has
  // its events counted, so the walks only read it.
  MemberPackage walked = pkg;
  // Written key by key at the top level, so that the events go out one by one
  // in the layout the whole document would have.
  Json head = Json::object();
  addHead(head, pkg, false);
  head["counts"] = pkg.counts();
  Buffered b(out);
  std::string text = "{";
  bool first = true;
  // Writes the comma or the opening line break before a key, so keys can follow one another
  // without knowing which is last.
  auto key = [&](std::string_view k) {
    text += first ? "\n  " : ",\n  ";
    first = false;
    appendJSONString(text, k);
    text += ": ";
  };
  for (auto it = head.begin(); it != head.end(); ++it) {
    key(it.key());
    text += indentedAt(it.value(), 1);
  }
  key("events");
  Status st = b.put(text);
  int64_t n = 0;
  if (st.isOk())
    st = walkMemberEvents(c, walked, [&](const projects::Event& ev) {
      // The first row also opens the list. Four blanks are depth 2, the same depth eventAt uses
      // for the lines that follow.
      std::string row = n++ == 0 ? "[\n    " : ",\n    ";
      row += eventAt(ev, 2);
      return b.put(row);
    });
  if (!st.isOk()) return st;
  // Decided by the rows really written, not by pkg.events, so the list is closed correctly even if
  // none came.
  text = n == 0 ? "[]" : "\n  ]";
  first = false;
  const std::pair<const char*, const Json*> lists[] = {
      {"memories", &pkg.memories}, {"notes", &pkg.notes}, {"checkpoints", &pkg.checkpoints},
      {"codemaps", &pkg.codemaps}, {"locks", nullptr},    {"tasks", &pkg.tasks},
      {"reports", &pkg.reports},   {"usage", &pkg.usage}, {"usage_plans", &pkg.usagePlans}};
  for (const auto& [k, list] : lists) {
    key(k);
    if (list) text += indentedAt(*list, 1);
    // The key must be in the buffer before writeLocks adds its rows to the same buffer; text is
    // then cleared so that it does not go out twice.
    if (st = b.put(text); !st.isOk()) return st;
    text.clear();
    if (!list)
      if (st = writeLocks(c, walked, 1, b); !st.isOk()) return st;
  }
  text = "\n}\n";
  if (st = b.put(text); !st.isOk()) return st;
  // Sends what is left below the threshold, including the closing brace.
  return b.flush();
}

// All that can fail with a proper status code happens before the stream starts: the checks, the
// collecting and the search for the person. After that an error can only break the transfer off.
void apiManagerMemberExport(web::Response& w, web::Request& r, const std::string& project) {
  std::optional<tasks::ManagerCtx> c = tasks::managerContext(w, project, true);
  if (!c) return;
  const std::string email = lowerTrimmed(r.queryValue("email"));
  if (email.empty() || email.find('@') == std::string::npos)
    return writeErr(w, 400, "email required");
  std::string format = lowerTrimmed(r.queryValue("format"));
  if (format.empty()) format = "zip";
  if (format != "zip" && format != "json") return writeErr(w, 400, "format must be zip or json");

  // Stays empty for someone who is not on the roster, for example the author of old events. Such a
  // person can still be exported, matched by e-mail with no user id.
  std::optional<projects::TeamMember> member;
  for (const tasks::RosterMember& m : tasks::managerRoster(*c))
    if (equalFold(trimSpace(m.email), email)) {
      member = m.record;
      break;
    }
  const std::string userID = member ? member->UserID : "";
  // The zip counts the events as it writes them (its manifest comes last).
  Result<MemberPackage> built =
      buildMemberPackage(*c, email, userID, team::teamWallNow(), format == "json");
  if (!built.isOk()) return writeErr(w, 500, built.status().message());
  // Shared, because the stream callback holds the package and the zip writer changes it there,
  // while a capture by value would be const.
  auto pkg = std::make_shared<MemberPackage>(std::move(built.value()));
  pkg->member = member;
  if (pkg->total() == 0 && !member) {
    // With counted events a total of 0 already proves there are none. Otherwise total() knows
    // nothing of the events yet, and the timeline has to be searched.
    Result<bool> any =
        pkg->eventsCounted ? Result<bool>(false) : memberHasEvents(*c, email, userID);
    if (!any.isOk()) return writeErr(w, 500, any.status().message());
    if (!any.value())
      return writeErr(w, 404, "nobody with that email in this team or on this project's timeline");
  }

  const std::string name = projects::exportFileName("member", pkg->projectName,
                                                    email.substr(0, email.find('@')), format);
  projects::setDownloadHeaders(
      w, format == "zip" ? "application/zip" : "application/json; charset=utf-8", name);
  w.setStatus(200);
  // Stays null when the store can't be opened; the export goes on all the same.
  projects::StorePtr store;
  if (format == "zip")
    if (Result<projects::StorePtr> st = web::projectHandles().store(c->projectKey); st.isOk())
      store = st.value();
  // Determined here and captured as text, so the callback does not need the request.
  const std::string who = projects::determineSender(r);
  w.stream([ctx = *c, pkg, format, store, who](web::StreamSink& sink) {
    const projects::ExportSink out = [&sink](std::string_view p) { return sink.write(p); };
    const Status st =
        format == "zip" ? writeMemberZip(out, store, ctx, *pkg) : writeMemberJSON(out, ctx, *pkg);
    if (!st.isOk()) {
      // The status 200 is already set, so cutting the stream short is what keeps an incomplete
      // export from ending like a complete one.
      sink.abort();
      return;
    }
    // Read only now: for the zip form the events were counted during the writing, and an earlier
    // value would lack them.
    const int64_t total = pkg->total();
    Json params = Json::object();
    params["export"] = "member";
    params["scope"] = "member";
    params["member"] = pkg->email;
    params["format"] = format;
    params["count"] = total;
    projects::emitExportAudit(ctx.root, who,
                              "member data exported (" + pkg->email + ", " + format +
                                  "): " + std::to_string(total) + " records",
                              params);
  });
}

}  // namespace zv::teamrt
