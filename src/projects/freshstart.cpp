/*
 * Moves a project's live records out of its key-value databases into JSON-lines files in a new,
 * dated archive folder, and lists the archives made so far. A run turns the chosen scopes into
 * table descriptions, finds the live sessions and tasks that must stay, and counts the rest
 * read-only. Unless it is a preview or finds nothing, it then looks for live sessions again and
 * walks the same tables, writing rows out and deleting them. The manifest comes last, as the
 * listing is built from it. The HTTP handler previews or runs this for the person and parks other
 * callers' requests until the person confirms them.
 */
#include "projects/freshstart.h"

#include "projects/personconfirm.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "base/files.h"
#include "base/hash.h"
#include "base/http_iface.h"
#include "base/httpreq.h"
#include "base/log.h"
#include "base/seam.h"
#include "base/settings.h"
#include "base/text.h"
#include "base/version.h"
#include "kv/kv.h"
#include "projects/datadir.h"
#include "projects/movedroots.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/split.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"

namespace zv::projects {
namespace {

// The fresh start's services, a seam of the run's services object.
struct FreshSeam {
  Seam<FreshServices> value;
};
Seam<FreshServices>& freshSeam() {
  return projects::services().state<FreshSeam>().value;
}
// Process-wide: fresh starts of two services objects still move the same
// folders on disk.
std::mutex gFreshMu;  // every fresh start and preview

// Returns a copy, so a caller works with one set of callbacks even if the set is replaced
// meanwhile.
FreshServices freshSvc() {
  return freshSeam().get();
}

// An installed teamOfRoot callback decides alone; the registered team project is looked up only
// without one.
FreshTeam teamOf(const std::string& root) {
  FreshServices s = freshSvc();
  if (s.teamOfRoot) return s.teamOfRoot(root);
  FreshTeam t;
  if (auto ref = teamProjectForRoot(root)) {
    t.team = true;
    t.teamID = ref->teamID;
    t.teamProjectID = ref->teamProjectID;
  }
  return t;
}

// What one pass over the tables knows and gathers. Counting and moving each use their own, so that
// days and ids noted by the first do not leak into the second.
struct Ctx {
  SysTime now{};
  bool team = false;
  // The kept sets are filled by prepass before a table is walked, because the pick callbacks read
  // them. The moved sets grow as rows leave and are handed to the forget callback at the end.
  std::set<std::string> keptSessions, keptTasks, movedSession, movedTask;
  // Days are "YYYY-MM-DD" texts, whose text order is also their date order. Both stay empty when
  // no row gives a day.
  std::string minDay, maxDay;
  int64_t keptLive = 0;
};

// One table to archive and how to treat its rows. An empty pick takes every row, an empty after
// does nothing more, and an empty day leaves the date range alone.
struct Spec {
  // The db text "sessions" selects the sessions database and other values the knowledge one. The
  // label names the output file and the count, so it must differ even where two entries read the
  // same bucket, as events and usage_events do.
  std::string group, db, bucket, label;
  std::function<bool(Ctx&, const std::string&, const std::string&)> pick;
  std::function<Status(Ctx&, kv::Tx&, const std::string&, const std::string&)> after;
  std::function<std::string(const std::string&, const std::string&)> day;
};

std::string localDay(SysTime t) {
  return formatLocal(t, "%Y-%m-%d");
}

// Reads the day from a key that starts with eight digits: "20300102-x" gives "2030-01-02". A
// shorter key or another character among the eight gives no day. Whether the digits form a real
// date is not checked.
std::string keyDay(const std::string& k, const std::string&) {
  if (k.size() < 8) return "";
  for (int i = 0; i < 8; ++i)
    if (!std::isdigit(static_cast<unsigned char>(k[i]))) return "";
  return k.substr(0, 4) + "-" + k.substr(4, 2) + "-" + k.substr(6, 2);
}

struct EventMeta {
  std::string id, kind, action;
  SysTime ts{};
  // Stays false when the value is not a JSON object, which tells such a row from an event with
  // empty members.
  bool ok = false;
};
EventMeta eventMeta(const std::string& v) {
  EventMeta m;
  auto j = parseJSON(v);
  if (!j || !j->is_object()) return m;
  m.ok = true;
  m.id = getStringCI(*j, "id");
  m.kind = getStringCI(*j, "kind");
  m.action = getStringCI(*j, "action");
  if (auto t = parseRFC3339(getStringCI(*j, "ts"))) m.ts = *t;
  return m;
}

// A time left at its default means it was missing or unreadable, so the event does not pull the
// date range back to the epoch.
std::string eventDay(const std::string&, const std::string& v) {
  EventMeta m = eventMeta(v);
  return m.ts == SysTime{} ? "" : localDay(m.ts);
}

// Events are also indexed by id in a second bucket. The entry goes in the same transaction as the
// event, or the index would point to a row that has moved. Having no such bucket or no id is no
// error.
Status dropEventID(Ctx&, kv::Tx& tx, const std::string&, const std::string& v) {
  EventMeta m = eventMeta(v);
  kv::Bucket* b = tx.bucket(kEventsByIDBucket);
  if (b == nullptr || m.id.empty()) return Status::ok();
  return b->del(m.id);
}

// The key starts with the task's key up to the first bar: for "t1|5" the row stays if "t1" is a
// kept task. A key without a bar, or with nothing before it, belongs to no task and is moved.
bool pickByTaskPrefix(Ctx& c, const std::string& k, const std::string&) {
  size_t bar = k.find('|');
  if (bar == std::string::npos || bar == 0) return true;
  return c.keptTasks.count(k.substr(0, bar)) == 0;
}

// Builds the table list for the chosen scopes. Entries marked notTeam are skipped in a team
// project, because the team shares those rows; personal tables such as my_tasks are archived there
// too.
std::vector<Spec> freshSpecs(const FreshScopes& s, bool team) {
  std::vector<Spec> all;
  auto add = [&](bool on, bool notTeam, Spec sp) {
    if (on && !(notTeam && team)) all.push_back(std::move(sp));
  };
  add(s.history, false, {"history", "sessions", "trace", "trace", {}, {}, keyDay});
  add(s.history, false, {"history", "sessions", "savings", "call_log", {}, {}, keyDay});
  add(s.history, false, {"history", "sessions", "sessions", "explore_sessions", {}, {}, keyDay});
  add(s.history, false, {"history", "sessions", "brief_code", "brief_log", {}, {}, keyDay});
  // Sessions still in use stay behind. The ids of those that leave are noted, so the forget
  // callback can be told about them once the move is over.
  add(s.history, false,
      {"history", "sessions", "agent_sessions", "sessions",
       [](Ctx& c, const std::string& k, const std::string&) {
         return c.keptSessions.count(k) == 0;
       },
       [](Ctx& c, kv::Tx&, const std::string& k, const std::string&) {
         c.movedSession.insert(k);
         return Status::ok();
       },
       [](const std::string&, const std::string& v) -> std::string {
         auto j = parseJSON(v);
         if (!j || !j->is_object()) return "";
         auto t = parseRFC3339(getStringCI(*j, "started"));
         if (!t || unixNano(*t) <= 0) return "";
         return localDay(*t);
       }});
  add(s.history, false,
      {"history",
       "sessions",
       "zorvane_reports",
       "reports",
       {},
       {},
       [](const std::string& k, const std::string&) -> std::string {
         // The part of the key before the colon is a time in nanoseconds since the epoch:
         // "1700000000000000000:x" falls on 2023-11-14 in UTC, and the local day is used. A key
         // without a colon is read whole; other characters than digits give no day.
         std::string head = k.substr(0, k.find(':'));
         if (head.empty() || head.size() > 19) return "";
         int64_t n = 0;
         for (char ch : head) {
           if (!std::isdigit(static_cast<unsigned char>(ch))) return "";
           n = n * 10 + (ch - '0');
         }
         return n > 0 ? localDay(fromUnixNano(n)) : "";
       }});
  // These rows merely index the reports, so they move along with them but summarise leaves them
  // out of the total.
  add(s.history, false, {"history", "sessions", "zorvane_reports_id", "reports_index", {}, {}, {}});
  // Takes the events of the listed kinds. Marks left by earlier archives carry the action
  // "fresh_start" and stay in the timeline, although their kind "system" is on the list.
  add(s.history, true,
      {"history", "knowledge", "events", "events",
       [](Ctx&, const std::string&, const std::string& v) {
         EventMeta m = eventMeta(v);
         return m.ok && freshToolKinds().count(m.kind) > 0 && m.action != "fresh_start";
       },
       dropEventID, eventDay});
  add(s.work, false, {"work", "knowledge", "my_tasks", "my_tasks", {}, {}, {}});
  add(s.work, false, {"work", "sessions", "planner_live", "plan_links", {}, {}, {}});
  add(s.work, true, {"work", "knowledge", "tasks", "tasks", {}, {}, {}});
  add(s.work, true, {"work", "knowledge", "task_history", "task_history", {}, {}, {}});
  add(s.usage, false,
      {"usage",
       "sessions",
       "agent_tasks",
       "agent_tasks",
       [](Ctx& c, const std::string& k, const std::string&) { return c.keptTasks.count(k) == 0; },
       [](Ctx& c, kv::Tx&, const std::string& k, const std::string&) {
         c.movedTask.insert(k);
         return Status::ok();
       },
       {}});
  add(s.usage, false,
      {"usage", "sessions", "agent_turns", "agent_turns", pickByTaskPrefix, {}, {}});
  add(s.usage, false,
      {"usage", "sessions", "agent_reads", "agent_reads", pickByTaskPrefix, {}, {}});
  // Here the whole key is the task's key, so it is looked up directly instead of by prefix.
  add(s.usage, false,
      {"usage",
       "sessions",
       "agent_reports",
       "agent_reports",
       [](Ctx& c, const std::string& k, const std::string&) { return c.keptTasks.count(k) == 0; },
       {},
       {}});
  // Reads the same bucket as the history events. The kind "usage" is not in freshToolKinds, so no
  // row is picked by both entries, and with both scopes chosen none is counted twice.
  add(s.usage, true,
      {"usage", "knowledge", "events", "usage_events",
       [](Ctx&, const std::string&, const std::string& v) {
         EventMeta m = eventMeta(v);
         return m.ok && m.kind == "usage" && m.action != "fresh_start";
       },
       dropEventID, eventDay});
  return all;
}

// Fills the kept sets: sessions in use, the sessions below them, and the tasks of both. It must
// run before the tables are walked, since their pick callbacks depend on it.
void prepass(Ctx& c, const SessionsDBPtr& sdb) {
  std::map<std::string, FreshSession> sessions;
  DbRef db = sdb->sessions();
  logIfFailed("fresh start: read agent sessions", db->view([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket("agent_sessions");
    if (b == nullptr) return Status::ok();
    return b->forEach([&](const std::string&, const std::string& v) -> Status {
      auto j = parseJSON(v);
      if (!j || !j->is_object()) return Status::ok();
      FreshSession s;
      s.id = getStringCI(*j, "id");
      if (s.id.empty()) return Status::ok();
      s.parent = getStringCI(*j, "parent");
      s.mergedInto = getStringCI(*j, "merged_into");
      s.status = getStringCI(*j, "status");
      s.root = getStringCI(*j, "root");
      if (auto t = parseRFC3339(getStringCI(*j, "last_seen"))) s.lastSeen = *t;
      sessions[s.id] = std::move(s);
      return Status::ok();
    });
  }));
  FreshServices svc = freshSvc();
  if (svc.registrySessions) {
    // Registry entries replace stored rows of the same id. The registry can hold sessions of other
    // projects, so entries are matched by root key first.
    const std::string key = agentRootKey(sdb->root());
    for (FreshSession& s : svc.registrySessions())
      if (!s.id.empty() && agentRootKey(s.root) == key) sessions[s.id] = std::move(s);
  }
  // A session is live when it has not ended, was not merged into another and was seen less than
  // 1800 seconds ago. Seen 29 minutes ago it stays; at exactly 30 minutes it may be moved.
  for (const auto& [id, s] : sessions) {
    if (s.status != "ended" && s.mergedInto.empty() && s.lastSeen != SysTime{} &&
        c.now - s.lastSeen < std::chrono::seconds(1800))
      c.keptSessions.insert(id);
  }
  // A child of a kept session is kept too, however old it is. The map runs in id order, so a
  // grandchild may come up before its parent is marked; the loop repeats until a round adds
  // nothing.
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& [id, s] : sessions) {
      if (!c.keptSessions.count(id) && !s.parent.empty() && c.keptSessions.count(s.parent)) {
        c.keptSessions.insert(id);
        changed = true;
      }
    }
  }
  c.keptLive = static_cast<int64_t>(c.keptSessions.size());
  // Runs after the session set is complete. A task is kept through its session_id, and its key is
  // stored because the other usage tables refer to tasks by that key.
  logIfFailed("fresh start: read agent tasks", db->view([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket("agent_tasks");
    if (b == nullptr) return Status::ok();
    return b->forEach([&](const std::string& k, const std::string& v) -> Status {
      auto j = parseJSON(v);
      if (j && j->is_object() && c.keptSessions.count(getStringCI(*j, "session_id")))
        c.keptTasks.insert(k);
      return Status::ok();
    });
  }));
}

// Builds one line of the archive. A value that is JSON goes in unchanged as "v"; anything else
// would break the line, so it becomes base64 under "b64". The two bytes hi under key x end up as
// "b64" with "aGk=".
std::string freshRowLine(const std::string& k, const std::string& v) {
  Json row = Json::object();
  row["k"] = k;
  if (validJSON(v))
    row["v"] = rawJSON(v);
  else
    row["b64"] = base64Encode(v);
  return encodeJSON(row) + "\n";
}

// One table's file: created (or emptied) 0600 whatever the umask, written
// through 4 KiB.
class RowFile {
 public:
  Status open(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Status::error("create " + path + ": " + std::strerror(errno));
    (void)::fchmod(fd, 0600);
    // From here the stream owns the descriptor and fclose closes it; only a failed fdopen leaves
    // it to be closed by hand.
    f_ = ::fdopen(fd, "w");
    if (f_ == nullptr) {
      ::close(fd);
      return Status::error("open " + path + ": " + std::strerror(errno));
    }
    // The buffer has to be set before the first write to the stream.
    std::setvbuf(f_, nullptr, _IOFBF, 4096);
    path_ = path;
    return Status::ok();
  }
  // Success means the line reached the buffer. A full disk may show up only in a later write or in
  // finish, so finish must be checked as well.
  Status write(const std::string& line) {
    if (std::fwrite(line.data(), 1, line.size(), f_) != line.size())
      return Status::error("write " + path_ + ": " + std::strerror(errno));
    return Status::ok();
  }
  // The stream is flushed before fsync, because fsync knows nothing of bytes still in the stream's
  // buffer. The file is closed even after a failure, and the first error is the one returned.
  Status finish() {
    Status st;
    if (std::fflush(f_) != 0) st = Status::error("flush " + path_ + ": " + std::strerror(errno));
    if (st.isOk() && ::fsync(::fileno(f_)) != 0)
      st = Status::error("sync " + path_ + ": " + std::strerror(errno));
    if (std::fclose(f_) != 0 && st.isOk())
      st = Status::error("close " + path_ + ": " + std::strerror(errno));
    // Tells the destructor that the file is already closed; a second fclose would be undefined.
    f_ = nullptr;
    return st;
  }
  // Closes the file on the early error returns, where finish was not reached.
  ~RowFile() {
    if (f_ != nullptr) std::fclose(f_);
  }
  bool isOpen() const { return f_ != nullptr; }

 private:
  std::FILE* f_ = nullptr;
  std::string path_;
};

// Widens the range by one day; a text under ten characters, such as the empty one for an undated
// row, is ignored.
void noteDay(Ctx& c, const std::string& d) {
  if (d.size() < 10) return;
  std::string day = d.substr(0, 10);
  if (c.minDay.empty() || day < c.minDay) c.minDay = day;
  if (day > c.maxDay) c.maxDay = day;
}

// Counts (and when writing, moves) the tables of one database.
Status freshProcess(const DbRef& db, const std::vector<Spec>& tables, Ctx& c,
                    const std::string& dir, bool write, const FreshTableHook& hook,
                    std::vector<FreshBucketCount>& list) {
  if (!db || tables.empty()) return Status::ok();
  std::vector<FreshBucketCount> done;
  auto body = [&](kv::Tx& tx) -> Status {
    // Starts the counts afresh whenever the body runs, so a repeated run could not add its rows
    // twice.
    done.clear();
    for (const Spec& sp : tables) {
      // A bucket that was never created is left out of the list, unlike an empty one, which is
      // listed with zero rows.
      kv::Bucket* b = tx.bucket(sp.bucket);
      if (b == nullptr) continue;
      FreshBucketCount cnt{sp.db, sp.bucket, sp.label, sp.group, 0, 0};
      if (write && hook) {
        Status h = hook(sp.label);
        if (!h.isOk()) return h;
      }
      RowFile file;
      auto cur = b->cursor();
      bool ok = cur->first();
      while (ok) {
        const std::string k = cur->key();
        const std::string v = cur->value();
        // The same choice is made in the counting and the moving pass, so a preview shows what a
        // run at that moment would take.
        if (sp.pick && !sp.pick(c, k, v)) {
          ok = cur->next();
          continue;
        }
        ++cnt.rows;
        // Counts the stored key and value; the archive file is larger because of its JSON
        // wrapping.
        cnt.bytes += static_cast<int64_t>(k.size() + v.size());
        if (sp.day) noteDay(c, sp.day(k, v));
        if (!write) {
          ok = cur->next();
          continue;
        }
        // The file is created at the first row taken, so a table with nothing to move leaves no
        // empty file.
        if (!file.isOpen()) {
          Status st = file.open(dir + "/" + sp.label + ".jsonl");
          if (!st.isOk()) return st;
        }
        // The order matters: the row is written out, then its side effects run, then it is
        // deleted. A row whose line could not be written is never deleted.
        Status st = file.write(freshRowLine(k, v));
        if (st.isOk() && sp.after) st = sp.after(c, tx, k, v);
        if (st.isOk()) st = cur->del();
        if (!st.isOk()) return st;
        ok = cur->next();
      }
      // The loop ends both at the last row and on a read error; the cursor's status tells them
      // apart, so a half-read table is not taken for a finished one.
      if (!cur->status().isOk()) return cur->status();
      // The file is synced before the body reports success to the update, so the deletions are not
      // accepted while the copied rows exist only in memory.
      if (file.isOpen()) {
        Status st = file.finish();
        if (!st.isOk()) return st;
      }
      done.push_back(std::move(cnt));
    }
    return Status::ok();
  };
  Status st = write ? db->update(body) : db->view(body);
  list.insert(list.end(), done.begin(), done.end());
  return st;
}

// Turns the per-table counts into the figures of the result. It starts the counts and total over,
// so the run can call it first with what was found and later with what was moved.
void summarise(FreshResult& r, const std::vector<FreshBucketCount>& list, const Ctx& c,
               size_t claims) {
  r.buckets = list;
  r.counts.clear();
  for (const auto& b : list)
    r.counts[b.label] += b.rows;
  if (claims > 0) r.counts["claims"] = static_cast<int64_t>(claims);
  auto cnt = [&](const char* l) {
    auto it = r.counts.find(l);
    return it == r.counts.end() ? int64_t(0) : it->second;
  };
  r.steps = cnt("trace") + cnt("call_log");
  r.sessions = cnt("sessions");
  r.tasks = cnt("my_tasks") + cnt("tasks");
  r.total = 0;
  // With 3 trace rows, 2 call_log rows and 4 reports_index rows, the steps and the total are both
  // 5. Index rows alone therefore count as nothing to archive.
  for (const auto& [l, n] : r.counts)
    if (l != "reports_index") r.total += n;
  r.from = c.minDay;
  r.to = c.maxDay;
  r.keptLiveSessions = c.keptLive;
}

// The name stays empty in a preview, where no archive folder exists, and the bracketed part is
// then left out.
std::string summaryText(const FreshResult& r, const std::string& name) {
  std::string s = "Nuovo inizio: archiviati " + std::to_string(r.steps) + " passi, " +
                  std::to_string(r.sessions) + " sessioni, " + std::to_string(r.tasks) + " task";
  if (!name.empty()) s += " (archivio " + name + ")";
  return s;
}

// Names the folder after the local minute; a second archive in that minute gets "-2", and so on up
// to "-999". Gives back the path and, through name, the bare folder name used as the archive's id.
Result<std::string> freshArchiveDir(const std::string& root, const std::string& folder, SysTime now,
                                    std::string* name) {
  Status st = ensureDataDir(root, folder);
  if (!st.isOk()) return st;
  const std::string base = formatLocal(now, "%Y%m%d-%H%M");
  for (int i = 1; i <= 999; ++i) {
    std::string n = i == 1 ? base : base + "-" + std::to_string(i);
    std::string p = folder + "/" + n;
    // mkdir both tests and claims the name in one step, so two processes cannot end up with the
    // same folder. An existing name moves on to the next number; any other error would repeat, so
    // it ends the search.
    if (::mkdir(p.c_str(), 0700) == 0) {
      *name = n;
      return p;
    }
    if (errno != EEXIST) return Status::error("create " + p + ": " + std::strerror(errno));
  }
  return Status::error("no free archive folder name for " + base + " in " + folder +
                       " (tried up to -999)");
}

Status writeJSONFile(const std::string& path, const Json& v) {
  return writeFileAtomic(path, encodeJSONIndent(v, 1) + "\n", 0600);
}

}  // namespace

FreshServices freshServices() {
  return freshSvc();
}

// Replaces the whole set. A callback left empty is tested before use and skipped, or for
// teamOfRoot replaced by the registry lookup.
void setFreshServices(FreshServices s) {
  freshSeam().set(std::move(s));
}

// The event kinds that the history scope takes. "usage" must stay out: the usage scope archives it
// from the same bucket, and listing it here would have both scopes claim the same rows.
const std::set<std::string>& freshToolKinds() {
  static const std::set<std::string> k = {
      "lock",   "file",  "read",     "search",        "shell",       "brief",  "zorvane",
      "edit",   "write", "session",  "session_start", "session_end", "resume", "connect",
      "system", "index", "reminder", "task",          "agent",       "work",   "provider"};
  return k;
}

// Gives the form used both for the manifest on disk and for HTTP answers. Empty texts and notes
// are left out, while counts and flags are written even when zero or false.
Json freshResultToJson(const FreshResult& r) {
  Json j = Json::object();
  j["ok"] = r.ok;
  j["dry_run"] = r.dryRun;
  if (!r.id.empty()) j["id"] = r.id;
  if (!r.path.empty()) j["path"] = r.path;
  if (!r.folder.empty()) j["folder"] = r.folder;
  j["at"] = formatRFC3339Nano(r.at);
  j["project"] = r.project;
  j["root"] = r.root;
  j["app_version"] = r.appVersion;
  if (!r.agent.empty()) j["agent"] = r.agent;
  j["scope"] = r.scope;
  j["team"] = r.team;
  if (r.buckets) {
    Json b = Json::array();
    for (const auto& c : *r.buckets)
      b.push_back({{"db", c.db},
                   {"bucket", c.bucket},
                   {"label", c.label},
                   {"group", c.group},
                   {"rows", c.rows},
                   {"bytes", c.bytes}});
    j["buckets"] = std::move(b);
  } else {
    // null means that the table details were not loaded, as in the archive list; a run that found
    // no table gives an empty array instead.
    j["buckets"] = nullptr;
  }
  Json counts = Json::object();
  for (const auto& [l, n] : r.counts)
    counts[l] = n;
  j["counts"] = std::move(counts);
  j["steps"] = r.steps;
  j["sessions"] = r.sessions;
  j["tasks"] = r.tasks;
  j["total"] = r.total;
  if (!r.from.empty()) j["from"] = r.from;
  if (!r.to.empty()) j["to"] = r.to;
  j["kept_live_sessions"] = r.keptLiveSessions;
  if (!r.status.empty()) j["status"] = r.status;
  if (!r.notes.empty()) j["notes"] = r.notes;
  if (!r.error.empty()) j["error"] = r.error;
  if (!r.summary.empty()) j["summary"] = r.summary;
  return j;
}

// Runs or previews one archive. A failure before anything moves returns a status without a result;
// a failure during the move returns both, with the result marked partial. Callers must therefore
// check the result and the status separately.
FreshOutcome freshStart(const std::string& projectID, const std::string& root, FreshScopes s,
                        bool dryRun, const std::string& agent, SysTime now,
                        const FreshTableHook& hook) {
  FreshOutcome out;
  if (!s.history && !s.work && !s.usage) {
    out.status = Status::error("choose what to archive: history, work, usage (or all)");
    return out;
  }
  // Held to the end, previews included, so no other run changes the tables between the count and
  // the move.
  std::lock_guard lk(gFreshMu);
  SessionsDBPtr sdb = sessionsDBFor(root);
  if (!sdb || !sdb->sessions() || sdb->closed()) {
    out.status = Status::error("the project's databases cannot be opened");
    return out;
  }
  FreshServices svc = freshSvc();
  // Rows still waiting to be written are flushed first; otherwise they would be missing from the
  // count and land in the databases after the archive was made.
  SavingsStore(sdb).Flush();
  if (svc.traceFlush) svc.traceFlush(sdb);
  const bool team = teamOf(root).team;

  FreshResult r;
  r.dryRun = dryRun;
  r.at = now;
  r.project = projectID;
  r.root = root;
  r.appVersion = appVersion();
  r.agent = agent;
  r.folder = projectDataDir(root) + "/archive";
  if (s.history) r.scope.push_back("history");
  if (s.work) r.scope.push_back("work");
  if (s.usage) r.scope.push_back("usage");
  r.team = team;
  if (team)
    r.notes.push_back(
        "Team project: the archive is LOCAL only. The team's shared data (Timeline rows shared "
        "with the team, the manager's tasks, the claims' team locks) is not touched.");
  if (s.history && !s.usage)
    r.notes.push_back(
        "The per-session token counters stay (the user's cost data); add usage to archive them "
        "too.");
  r.notes.push_back("Level-1 memory, the index, settings, keys and team data are never archived.");

  // The tables are split by database because each database is walked in a transaction of its own.
  std::vector<Spec> specs = freshSpecs(s, team), sessTables, otherTables;
  for (Spec& sp : specs)
    (sp.db == "sessions" ? sessTables : otherTables).push_back(sp);

  Ctx count;
  count.now = now;
  count.team = team;
  prepass(count, sdb);
  std::vector<FreshBucketCount> list;
  Status st = freshProcess(sdb->sessions(), sessTables, count, "", false, {}, list);
  if (st.isOk()) st = freshProcess(sdb->knowledge(), otherTables, count, "", false, {}, list);
  if (!st.isOk()) {
    out.status = st;
    return out;
  }
  std::vector<Json> claims;
  // Claims live outside the two databases, so they are fetched through a callback. Those of a team
  // project are left alone.
  if (s.work && !team && svc.claimsOf) claims = svc.claimsOf(root);
  summarise(r, list, count, claims.size());
  // A real run that finds nothing stops here too, before an empty archive folder is made. Its
  // status is "nothing", as is that of a preview without rows.
  if (dryRun || r.total == 0) {
    r.status = r.total > 0 && dryRun ? "dry-run" : "nothing";
    r.summary = summaryText(r, "");
    out.result = std::move(r);
    return out;
  }

  std::string name;
  auto dir = freshArchiveDir(root, r.folder, now, &name);
  if (!dir) {
    out.status = dir.status();
    return out;
  }
  r.id = name;
  r.path = dir.value();

  // Starts from a new context and repeats prepass, because a session may have become live since
  // the count; its rows must now stay.
  Ctx move;
  move.now = now;
  move.team = team;
  prepass(move, sdb);
  std::vector<FreshBucketCount> moved;
  Status fail = freshProcess(sdb->sessions(), sessTables, move, r.path, true, hook, moved);
  // The knowledge tables are touched only if the sessions tables went well. The two updates are
  // separate, so a failure here can follow a finished move of the first; that is why a partial
  // result exists.
  if (fail.isOk())
    fail = freshProcess(sdb->knowledge(), otherTables, move, r.path, true, hook, moved);
  size_t claimsMoved = 0;
  if (fail.isOk() && !claims.empty()) {
    Json cf = Json::object();
    cf["version"] = 1;
    cf["claims"] = claims;
    // The claims are saved before they are dropped, so a failed write leaves them in place. A
    // failed drop is merely logged, as the copy already exists.
    Status cs = writeJSONFile(r.path + "/claims.json", cf);
    if (!cs.isOk()) {
      fail = cs;
    } else {
      claimsMoved = claims.size();
      std::vector<std::string> ids;
      for (const Json& c : claims)
        ids.push_back(getStringCI(c, "id"));
      if (svc.claimsDrop) logIfFailed("fresh start: drop moved claims", svc.claimsDrop(root, ids));
    }
  }
  // Replaces the figures of the count with those of the move, which can differ.
  summarise(r, moved, move, claimsMoved);
  r.status = "done";
  if (!fail.isOk()) {
    r.ok = false;
    r.status = "partial";
    r.error = fail.message();
  }
  if (svc.forget) svc.forget(move.movedSession, move.movedTask);
  r.summary = summaryText(r, name);
  // Written after the move so that it holds the final figures, and for partial runs too. A failure
  // is only logged, but freshList skips a folder without a manifest.
  logIfFailed("fresh start: write manifest",
              writeJSONFile(r.path + "/manifest.json", freshResultToJson(r)));
  if (fail.isOk() || r.total > 0) {
    // Leaves a mark of the archive in the timeline. Its action "fresh_start" keeps later runs from
    // archiving it.
    Event ev;
    ev.Agent = "zorvane";
    ev.Kind = "system";
    ev.Action = "fresh_start";
    ev.ObjectID = name;
    ev.Summary = r.summary;
    emitEventLocal(root, std::move(ev));
  }
  out.result = std::move(r);
  out.status = fail;
  return out;
}

// Reads the archives back from their manifests. A missing archive folder gives an empty list, and
// sub-folders whose manifest is absent, over 16 MiB or unreadable are passed over.
std::vector<FreshResult> freshList(const std::string& root) {
  std::vector<FreshResult> out;
  const std::string folder = projectDataDir(root) + "/archive";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    std::error_code ec2;
    if (!e.is_directory(ec2)) continue;
    auto text = readFileCapped(e.path().string() + "/manifest.json", 16 << 20);
    if (!text) continue;
    auto j = parseJSON(text.value());
    if (!j) continue;
    auto r = freshResultFromJson(*j);
    if (!r) continue;
    // Id and path come from the folder as it is now, so they stay right even if the project or the
    // archive was moved after the manifest was written.
    r->id = e.path().filename().string();
    r->path = e.path().string();
    r->buckets.reset();
    out.push_back(std::move(r.value()));
  }
  // Names begin with date and time, so descending text order puts later minutes first.
  std::sort(out.begin(), out.end(),
            [](const FreshResult& a, const FreshResult& b) { return a.id > b.id; });
  return out;
}

// Accepts 1, yes and true in any letter case; a missing parameter or another value, such as "on",
// counts as no.
bool freshFlag(const web::Request& r, std::string_view name) {
  std::string v = toLower(r.queryValue(name));
  return v == "1" || v == "yes" || v == "true";
}

// GET lists the archives, or previews one when preview or dry_run is set; POST archives. Scopes
// given as flags are read from the query in both cases and from the body as well for POST.
void apiFreshStart(web::Response& w, web::Request& r, const std::string& project) {
  if (r.method != "GET" && r.method != "POST") {
    writeErr(w, 405, "GET or POST");
    return;
  }
  std::optional<AppProject> proj = projectByID(project);
  if (!proj) {
    writeErr(w, 404, "project not found");
    return;
  }
  const std::string& root = proj->Path;
  FreshScopes sc;
  bool dry = false;
  std::string agent;
  if (r.method == "GET") {
    if (!freshFlag(r, "preview") && !freshFlag(r, "dry_run")) {
      Json out = Json::object();
      out["ok"] = true;
      out["project"] = project;
      out["team"] = teamOf(root).team;
      Json list = Json::array();
      for (const FreshResult& f : freshList(root))
        list.push_back(freshResultToJson(f));
      out["count"] = list.size();
      out["archives"] = std::move(list);
      // "count" after "archives".
      Json ordered = Json::object();
      for (const char* k : {"ok", "project", "team", "archives", "count"})
        ordered[k] = out[k];
      writeJSON(w, ordered);
      return;
    }
    // Forced for GET, so such a request can never move rows.
    dry = true;
    bool all = freshFlag(r, "all");
    sc.history = freshFlag(r, "history") || all;
    sc.work = freshFlag(r, "work") || all;
    // "all" stands for history and work; usage holds the person's cost data and has to be asked
    // for by name.
    sc.usage = freshFlag(r, "usage");
  } else {
    // A body that is missing, too large or no JSON object counts as an empty one, so the query
    // flags still apply.
    Json body = Json::object();
    if (r.hasBody()) {
      web::BodyRead br = r.readBody(1 << 20);
      if (br.ok()) {
        auto j = parseJSON(br.bytes);
        if (j && j->is_object()) body = std::move(j.value());
      }
    }
    // Takes nothing but the JSON value true: the text "true" or the number 1 counts as unset.
    auto flag = [&](const char* k) {
      const Json* v = findKey(body, k);
      return v != nullptr && v->is_boolean() && v->get<bool>();
    };
    bool all = flag("all") || freshFlag(r, "all");
    // Either source can ask for a dry run, and a false in the body does not cancel one asked for
    // in the query.
    dry = flag("dry_run") || freshFlag(r, "dry_run");
    sc.history = flag("history") || freshFlag(r, "history") || all;
    sc.work = flag("work") || freshFlag(r, "work") || all;
    sc.usage = flag("usage") || freshFlag(r, "usage");
    agent = resolveAgentFromRequest(r);
    if (agent.empty()) agent = "dashboard";
  }
  // Archiving moves the live record away: only the person does it. Any other
  // caller's request waits in the review queue for the person's confirmation.
  if (!dry && (sc.history || sc.work || sc.usage) && !personSession(r)) {
    PersonRequest req;
    req.kind = "archive";
    // "dashboard" is just the stand-by name for a caller that gave none. This caller has no
    // person's session, so the request is described as a command-line call instead.
    req.agent = agent == "dashboard" ? std::string() : agent;
    // Spells the scopes for the person: history and usage without work give "history + usage".
    std::string scope = sc.history && sc.work ? "history + work"
                        : sc.history          ? "history"
                        : sc.work             ? "work"
                                              : "";
    if (sc.usage) scope += scope.empty() ? "usage" : " + usage";
    req.summary = (req.agent.empty() ? std::string("a command-line call") : req.agent) +
                  " asks to archive the " + scope + " of " + project;
    // These are the members the applier below reads after approval, so the names must match on
    // both sides.
    req.params =
        Json{{"project", project}, {"history", sc.history}, {"work", sc.work}, {"usage", sc.usage}};
    Result<std::string> id = holdForPerson(root, req);
    // If the request cannot be queued, the answer is a refusal; the archive never runs unconfirmed
    // as a fallback.
    if (!id) {
      writeErr(
          w, 403,
          "archiving is the person's decision: run it from the dashboard (" + id.message() + ")");
      return;
    }
    Json out = Json::object();
    out["ok"] = false;
    out["code"] = kPersonConfirmCode;
    out["review"] = *id;
    out["message"] = personHeldText("archiving the " + scope + " of " + project, *id);
    // 202 with ok false tells the caller that the request was taken but nothing has been archived
    // yet.
    writeJSON5(w, 202, out);
    return;
  }
  FreshOutcome o = freshStart(project, root, sc, dry, agent, nowTime());
  // Covers a run that stopped before moving anything, such as one without a scope. A partial run
  // has a result and is sent below, with ok false and its error.
  if (!o.result) {
    writeErr(w, 400, o.status.message());
    return;
  }
  writeJSON(w, freshResultToJson(*o.result));
}

// Registers what happens once the person approves a held request. It must be installed under
// "archive", the kind that apiFreshStart gives its requests.
void installFreshStartApplier() {
  setPersonApplier("archive",
                   [](const std::string& root, const Json& params,
                      const std::string& approver) -> Result<std::string> {
                     FreshScopes sc;
                     // A missing or non-bool member counts as false; with no scope left,
                     // freshStart refuses the run.
                     auto flag = [&](const char* k) {
                       const Json* v = findKey(params, k);
                       return v != nullptr && v->is_boolean() && v->get<bool>();
                     };
                     sc.history = flag("history");
                     sc.work = flag("work");
                     sc.usage = flag("usage");
                     const Json* id = findKey(params, "project");
                     const std::string project =
                         id != nullptr && id->is_string() ? id->get<std::string>() : "";
                     // A real run, not a preview, with the approver recorded as the agent. Rows
                     // are chosen at approval time, so what has changed since the request was made
                     // is taken into account.
                     FreshOutcome o = freshStart(project, root, sc, false, approver, nowTime());
                     if (!o.result) return o.status;
                     // A partial run counts as a failure, but its text is kept in front of the
                     // error so the person learns what was moved.
                     if (!o.status.isOk())
                       return Status::error(freshTextOf(*o.result) + o.status.message());
                     return freshTextOf(*o.result);
                   });
}

}  // namespace zv::projects
