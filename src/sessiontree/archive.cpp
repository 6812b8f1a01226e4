// The session tree's reading of fresh-start archives: one JSON-lines file
// per table ({"k": key, "v": value | "b64": bytes} per line), picked by the
// archive's manifest days or, without them, by the date its id begins with.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/civildate.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/usagelines.h"
#include "projects/freshstart.h"
#include "projects/services.h"
#include "reports/reportdecode.h"
#include "sessiontree/service.h"

namespace zv::sessiontree {

namespace {

// 16 << 20 is 16,777,216 bytes, the limit for one line of a table file.
constexpr size_t kArchiveLineMax = size_t{16} << 20;

// A usable "v" wins and is returned as JSON text again, so {"v": {"n": 1}} yields the text of the
// inner object. A missing or null "v" falls back to "b64", where "aGk=" yields hi. With neither,
// or with bad Base64, the value is empty and the row still reaches the callback.
std::string rowValue(const Json& row) {
  const Json* v = findKey(row, "v");
  if (v != nullptr && !v->is_null()) {
    std::string s = encodeJSON(*v);
    if (!s.empty()) return s;
  }
  const Json* b = findKey(row, "b64");
  if (b != nullptr && b->is_string()) {
    Result<std::string> d = base64Decode(b->get<std::string>());
    if (d.isOk()) return d.value();
  }
  return "";
}

// The local calendar day. In this year-first form, comparing strings is the same as comparing
// dates, which stArchivesFor relies on.
std::string dayOf(SysTime t) {
  return formatLocal(t, "%Y-%m-%d");
}

// The rows of one archive folder that pass the time filters of one day
// (sessions: all of them), as read from its tables.
struct FolderDay {
  std::vector<agents::AgentSession> sessions;
  std::vector<agents::TraceRec> trace;
  std::vector<projects::SavedRecord> saved;
  std::vector<projects::Event> events;
  std::vector<briefs::BriefDelivery> briefs;
  std::vector<reports::AgentReport> reports;
};

// Parsed archive rows by folder and day start, kept while the folder's table
// files keep their sizes and modification times. Archives are written once,
// so a day asked again past the tree cache's window is not parsed again.
struct ArchiveCache {
  struct Entry {
    // The folderSig value taken before the rows were parsed.
    std::string sig;
    // Shared and const: a caller can go on using its rows after the map has dropped them, and must
    // copy what it wants to change.
    std::shared_ptr<const FolderDay> rows;
  };
  std::mutex mu;
  std::unordered_map<std::string, Entry> map;
};
// Reaching this number empties the whole map; there is no eviction by age.
constexpr size_t kArchiveCacheMax = 16;

ArchiveCache& archiveCache() {
  return projects::services().state<ArchiveCache>();
}

// Must name each table that readFolderDay reads, or a change in the one left out would go
// unnoticed and old rows would be served. The agent_turns table is read outside the cache and so
// is not listed.
const char* const kTables[] = {"sessions", "trace", "call_log", "events", "brief_log", "reports"};

// A table of 120 bytes modified at 5 s and 7 ns adds "120:5.7,", a missing one just ",". The comma
// keeps the positions apart, so a file that appears or vanishes changes the signature too.
std::string folderSig(const std::string& folder) {
  std::string sig;
  for (const char* t : kTables) {
    struct stat sb {};
    const std::string path = folder + "/" + t + ".jsonl";
    if (::stat(path.c_str(), &sb) == 0)
      sig += std::to_string(sb.st_size) + ":" + std::to_string(sb.st_mtim.tv_sec) + "." +
             std::to_string(sb.st_mtim.tv_nsec);
    sig += ",";
  }
  return sig;
}

// Rows that do not decode are skipped without an error, so one damaged line costs only itself.
std::shared_ptr<const FolderDay> readFolderDay(const std::string& folder, SysTime dayStart,
                                               SysTime next) {
  auto out = std::make_shared<FolderDay>();
  const SysTime back = dayStart - std::chrono::hours(24);
  // The end is exclusive: a row stamped exactly at the next midnight belongs to the next day
  // alone.
  auto onDay = [&](SysTime t) { return t >= dayStart && t < next; };
  // Events and briefs reach back 24 hours before the day starts, which is why stArchiveMerge also
  // opens archives of the day before.
  auto withPrev = [&](SysTime t) { return t >= back && t < next; };
  stArchiveRows(folder, "sessions", [&](std::string_view, std::string_view v) {
    Result<agents::AgentSession> s = agents::decodeAgentSession(v);
    // Sessions are merged by ID, so one without an ID could not be told from another.
    if (s.isOk() && !s->ID.empty()) out->sessions.push_back(std::move(s.value()));
  });
  stArchiveRows(folder, "trace", [&](std::string_view, std::string_view v) {
    Result<agents::TraceRec> t = agents::traceRecFromJson(v);
    if (t.isOk() && onDay(t->TS)) out->trace.push_back(std::move(t.value()));
  });
  stArchiveRows(folder, "call_log", [&](std::string_view, std::string_view v) {
    Result<Json> j = parseJSON(v);
    if (!j.isOk()) return;
    Result<projects::SavedRecord> s = projects::savedRecordFromJson(*j);
    if (s.isOk() && onDay(s->Timestamp)) out->saved.push_back(std::move(s.value()));
  });
  stArchiveRows(folder, "events", [&](std::string_view, std::string_view v) {
    Result<projects::Event> e = projects::decodeEvent(v);
    if (e.isOk() && withPrev(e->TS)) out->events.push_back(std::move(e.value()));
  });
  stArchiveRows(folder, "brief_log", [&](std::string_view, std::string_view v) {
    Result<briefs::BriefDelivery> b = briefs::briefDeliveryFromJson(v);
    if (b.isOk() && withPrev(b->TS)) out->briefs.push_back(std::move(b.value()));
  });
  stArchiveRows(folder, "reports", [&](std::string_view, std::string_view v) {
    std::optional<reports::AgentReport> r = reports::decodeAgentReport(v);
    // Reports have a lower bound only; later ones are kept as well.
    if (r && r->TS >= back) out->reports.push_back(std::move(*r));
  });
  return out;
}

std::shared_ptr<const FolderDay> folderDay(const std::string& folder, SysTime dayStart,
                                           SysTime next) {
  const std::string key = folder + "|" + std::to_string(unixNano(dayStart));
  // Taken before the files are read. If one changes during the read, the stored signature is
  // already out of date and the next call parses again.
  const std::string sig = folderSig(folder);
  ArchiveCache& c = archiveCache();
  {
    std::lock_guard lk(c.mu);
    if (auto it = c.map.find(key); it != c.map.end() && it->second.sig == sig)
      return it->second.rows;
  }
  // Parsed without the lock, so a slow archive does not hold up other lookups. Two threads may
  // parse the same day; the later result replaces the earlier one.
  std::shared_ptr<const FolderDay> rows = readFolderDay(folder, dayStart, next);
  std::lock_guard lk(c.mu);
  if (c.map.size() >= kArchiveCacheMax) c.map.clear();
  c.map[key] = ArchiveCache::Entry{sig, rows};
  return rows;
}

}  // namespace

void stArchiveRows(const std::string& folder, std::string_view table, const stRowFn& fn) {
  const std::string path = folder + "/" + std::string(table) + ".jsonl";
  struct stat sb {};
  // A missing table counts as having no rows, and anything but a regular file is ignored.
  if (::stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return;
  // O_NONBLOCK keeps the open from hanging should the path have become a pipe since the stat.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  // Closes the descriptor on any way out, including an exception from fn.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  eachLineUpTo(fdByteSource(fd), kArchiveLineMax, true, [&](std::string_view line) {
    Result<Json> row = parseJSON(line);
    if (!row.isOk() || !row->is_object()) return;
    std::string key = getStringCI(*row, "k");
    std::string value = rowValue(*row);
    // fn gets views of these two local strings, so it must copy whatever it keeps.
    fn(key, value);
  });
}

std::vector<std::string> stArchivesFor(const std::string& root, std::string_view day) {
  std::vector<std::string> out;
  for (const projects::FreshResult& a : projects::freshList(root)) {
    if (a.path.empty()) continue;
    // Both ends of the manifest range are inclusive. If either is missing, the id decides: its
    // characters 0-3, 4-5 and 6-7 become year, month and day.
    if (!a.from.empty() && !a.to.empty()) {
      if (a.from <= day && day <= a.to) out.push_back(a.path);
    } else if (a.id.size() >= 8) {
      const std::string d = a.id.substr(0, 4) + "-" + a.id.substr(4, 2) + "-" + a.id.substr(6, 2);
      if (d == day) out.push_back(a.path);
    }
  }
  return out;
}

// Adds archived rows to the live ones in `in`, restores the sort orders and wraps turnsOf so that
// archived turns are found too.
void stArchiveMerge(stInputs& in, SysTime dayStart) {
  std::optional<CivilDate> d = parseCivilDate(dayOf(dayStart));
  if (!d) return;
  const std::string prev = dayOf(localMidnight(civilFromDays(daysFromCivil(*d) - 1)));
  // Counted in calendar days, not by adding 24 hours: on a 25-hour day that would land at 23:00 of
  // the same day.
  const SysTime next = localMidnight(civilFromDays(daysFromCivil(*d) + 1));
  std::vector<std::string> folders = stArchivesFor(in.root, in.day);
  // An archive that spans both days is in both lists; without the check its rows would be added
  // twice.
  for (std::string& f : stArchivesFor(in.root, prev))
    if (std::find(folders.begin(), folders.end(), f) == folders.end()) folders.push_back(f);
  if (folders.empty()) return;

  // Live sessions take precedence over archived ones, and among archives the first folder holding
  // an ID wins.
  std::unordered_set<std::string> known;
  for (const auto& s : in.sessions)
    known.insert(s.ID);
  int64_t merged = 0;
  for (const std::string& folder : folders) {
    std::shared_ptr<const FolderDay> rows = folderDay(folder, dayStart, next);
    for (const agents::AgentSession& s : rows->sessions) {
      if (known.count(s.ID)) continue;
      known.insert(s.ID);
      in.sessions.push_back(s);
      ++merged;
    }
    // Unlike sessions, these rows are appended without a duplicate check.
    auto add = [&merged](auto& to, const auto& from) {
      to.insert(to.end(), from.begin(), from.end());
      merged += static_cast<int64_t>(from.size());
    };
    add(in.trace, rows->trace);
    add(in.saved, rows->saved);
    add(in.events, rows->events);
    add(in.briefs, rows->briefs);
    add(in.reports, rows->reports);
  }
  // With nothing added, the inputs keep their order and their turnsOf.
  if (merged == 0) return;
  // Trace, saved and briefs run oldest first, events and reports newest first. The sort is stable,
  // so at equal times live rows stay ahead of archived ones.
  std::stable_sort(in.trace.begin(), in.trace.end(),
                   [](const auto& a, const auto& b) { return a.TS < b.TS; });
  std::stable_sort(in.saved.begin(), in.saved.end(),
                   [](const auto& a, const auto& b) { return a.Timestamp < b.Timestamp; });
  std::stable_sort(in.events.begin(), in.events.end(),
                   [](const auto& a, const auto& b) { return a.TS > b.TS; });
  std::stable_sort(in.briefs.begin(), in.briefs.end(),
                   [](const auto& a, const auto& b) { return a.TS < b.TS; });
  std::stable_sort(in.reports.begin(), in.reports.end(),
                   [](const auto& a, const auto& b) { return a.TS > b.TS; });

  // The archived turns, read on the first ask and kept for this record.
  struct Turns {
    bool read = false;
    std::map<std::string, std::vector<agents::AgentTurn>> byTask;
  };
  // Shared, so copies of the function below use one result and the tables are read once.
  auto turns = std::make_shared<Turns>();
  auto before = in.turnsOf;
  // Captures by value because the function is called after this one has returned; `before` holds
  // the earlier source, whose turns come first.
  in.turnsOf = [before, turns, folders](const std::string& taskID) {
    std::vector<agents::AgentTurn> out;
    if (before) out = before(taskID);
    if (!turns->read) {
      turns->read = true;
      for (const std::string& folder : folders)
        stArchiveRows(folder, "agent_turns", [&](std::string_view k, std::string_view v) {
          size_t bar = k.find('|');
          // The task id is the part of the key before the first bar: "t1|7" is filed under "t1". A
          // key without a bar names no task and is skipped.
          if (bar == std::string_view::npos) return;
          Result<agents::AgentTurn> t = agents::decodeAgentTurn(v);
          if (!t.isOk()) return;
          turns->byTask[std::string(k.substr(0, bar))].push_back(std::move(t.value()));
        });
    }
    // Uses find rather than [], so asking for an unknown task adds no empty entry.
    if (auto it = turns->byTask.find(taskID); it != turns->byTask.end())
      out.insert(out.end(), it->second.begin(), it->second.end());
    return out;
  };
}

}  // namespace zv::sessiontree
