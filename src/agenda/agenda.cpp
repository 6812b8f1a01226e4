/*
 * Keeps agenda items and diary entries in memory and mirrors them to one JSON file. Operations on
 * the stored data take the agenda lock, call agendaLoadLocked, which reads the file only when
 * nothing is loaded for the current path, then work on a.file and hand back copies. Changes to one
 * existing item, apart from deletion, go through changeItem, which runs a callback on a copy and
 * stores it only when the callback reports a change. Loading must come before saving, because
 * agendaSaveLocked writes to the path that the load recorded and refuses while nothing is loaded.
 */
#include "agenda/agenda.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/civildate.h"
#include "base/files.h"
#include "base/log.h"
#include "base/recordreader.h"
#include "base/statedir.h"
#include "base/text.h"
#include "platform/errtext.h"
#include "platform/paths.h"
#include "platform/secure.h"
#include "projects/services.h"

namespace zv::agenda {

namespace {

// Right-trims blanks, tabs, CR and LF.
std::string trimRightBlanks(std::string_view s) {
  // The search gives npos for empty or all-blank text, which becomes "". Otherwise the index plus
  // one is the kept length: "ab \n" gives index 1, so two characters stay.
  size_t end = s.find_last_not_of(" \t\r\n");
  return std::string(end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1));
}

std::string cutRunes(std::string_view s, size_t n) {
  return std::string(utf8CutRunes(s, n));
}

// Trimming comes before the cut, so blanks around the title do not use up its limit.
std::string cleanTitle(std::string_view s) {
  return cutRunes(trimSpace(s), kTitleMax);
}

std::string cleanNotes(std::string_view s) {
  return cutRunes(trimSpace(s), kNotesMax);
}

Status remindRange() {
  return Status::invalidArgument("remind_before: 0.." + std::to_string(kRemindMax) + " minutes");
}

Status occFormat(bool allDay) {
  return Status::invalidArgument(std::string("occ: ") +
                                 (allDay ? "YYYY-MM-DD" : "YYYY-MM-DDTHH:MM"));
}

// The pointer leads into the items vector: use it only under the agenda lock and before anything
// is added or erased.
AgendaItem* findLocked(Agenda& a, const std::string& id) {
  for (AgendaItem& it : a.file.items)
    if (it.id == id) return &it;
  return nullptr;
}

// Runs fn on the stored item under the lock, then writes; fn answers false
// when nothing changed (no write).
Result<AgendaItem> changeItem(Agenda& a, const std::string& id,
                              const std::function<Result<bool>(AgendaItem&)>& fn) {
  // The lock is held while fn runs and is not recursive, so fn must not call an operation that
  // takes a.mu.
  std::lock_guard lk(a.mu);
  if (Status st = agendaLoadLocked(a); !st.isOk()) return st;
  AgendaItem* it = findLocked(a, id);
  if (it == nullptr) return agendaNotFound();
  // fn works on a copy because it may fail after changing some fields. An edit with a good title
  // and a bad repeat word must leave the stored title alone.
  AgendaItem copy = *it;
  Result<bool> changed = fn(copy);
  if (!changed.isOk()) return changed.status();
  if (!*changed) return copy;
  *it = copy;
  if (Status st = agendaSaveLocked(a); !st.isOk()) return st;
  return copy;
}

// The failure of a file that exists but cannot be read: the agenda stays
// unloaded, and the error log hears of it once.
Status unreadable(Agenda& a, const std::string& path, const std::string& reason) {
  const std::string msg = "agenda: cannot read " + path + ": " + reason;
  a.loaded = false;
  a.file = AgendaFile{};
  // Tested before readError is set below, so only the first of a row of failures is logged. A
  // successful load clears readError, and a later failure is logged again.
  if (a.readError.empty()) logCritical(msg);
  a.readError = msg;
  return Status::ioError(msg);
}

}  // namespace

std::string encodeAgendaFile(const AgendaFile& f) {
  Json j = Json::object();
  j["version"] = 1;
  // Deleting the last item does not reset itemsEver, so an emptied agenda writes [] and not null.
  if (f.itemsEver) {
    Json items = Json::array();
    for (const AgendaItem& it : f.items)
      items.push_back(agendaItemJson(it));
    j["items"] = std::move(items);
  } else {
    j["items"] = nullptr;
  }
  Json diary = Json::object();
  for (const auto& [day, d] : f.diary)
    diary[day] = Json{{"text", d.text}, {"updated", d.updated}};
  j["diary"] = std::move(diary);
  return encodeJSONIndent(j, 1);
}

// Missing or null items and diary are accepted as empty, but one bad item or diary entry refuses
// the whole text, and agendaLoadLocked then moves the file aside.
Result<AgendaFile> decodeAgendaFile(std::string_view text) {
  Result<Json> v = parseJSON(text);
  if (!v.isOk()) return v.status();
  if (!v->is_object()) return Status::corruption("agenda: the file is not a JSON object");
  AgendaFile f;
  if (const Json* items = findKeyCI(*v, "items"); items && !items->is_null()) {
    if (!items->is_array()) return Status::corruption("agenda: items is not a list");
    // Set even for an empty list, so [] is written back as [].
    f.itemsEver = true;
    for (const Json& e : *items) {
      Result<AgendaItem> it = agendaItemFromJson(e);
      if (!it.isOk()) return it.status().wrap("agenda item");
      f.items.push_back(std::move(*it));
    }
  }
  if (const Json* diary = findKeyCI(*v, "diary"); diary && !diary->is_null()) {
    if (!diary->is_object()) return Status::corruption("agenda: diary is not an object");
    for (const auto& [day, e] : diary->items()) {
      AgendaDiary d;
      RecordReader r(e);
      r.text("text", d.text).text("updated", d.updated);
      if (!r.error().isOk()) return r.error().wrap("agenda diary");
      f.diary[day] = std::move(d);
    }
  }
  return f;
}

Agenda& runAgenda() {
  return projects::services().state<Agenda>();
}

std::string agendaPath(Agenda& a) {
  // The shared pointer keeps this set of hooks alive through the call, even if another set is
  // installed meanwhile.
  std::shared_ptr<const AgendaHooks> h = a.hooks.ref();
  return h->path ? h->path() : stateFile(kAgendaFile);
}

SysTime agendaNow(Agenda& a) {
  std::shared_ptr<const AgendaHooks> h = a.hooks.ref();
  return h->now ? h->now() : nowTime();
}

Status agendaNotFound() {
  return Status::notFound("agenda item not found");
}

// On success a.file holds the agenda of the current path, possibly empty. On failure loaded stays
// false, which makes the next call try again and agendaSaveLocked refuse.
Status agendaLoadLocked(Agenda& a) {
  const std::string path = agendaPath(a);
  // The path is asked for on each call: if it differs from the loaded one, the content in memory
  // is dropped and the new file is read.
  if (a.loaded && a.loadedPath == path) return Status::ok();
  a.loaded = false;
  a.loadedPath = path;
  a.file = AgendaFile{};
  if (!path.empty()) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // Only ENOENT means that there is no agenda yet. Another error, such as a parent folder that
      // may not be searched, says nothing about the file, so starting empty could later overwrite
      // real items.
      if (errno != ENOENT) return unreadable(a, path, platform::errnoText(errno));
    } else {
      if (S_ISDIR(st.st_mode)) return unreadable(a, path, platform::errnoText(EISDIR));
      // Must come before the read: opening a FIFO for reading can block until a writer appears,
      // here with the agenda lock held.
      if (!S_ISREG(st.st_mode)) return unreadable(a, path, "not a regular file");
      if (::access(path.c_str(), R_OK) != 0) return unreadable(a, path, platform::errnoText(errno));
      Result<std::string> bytes = readFile(path);
      if (!bytes.isOk()) return unreadable(a, path, bytes.message());
      // From here on the bytes were read, so a failure concerns the content and not access to it.
      // That is why it does not go through unreadable.
      Result<AgendaFile> f = decodeAgendaFile(*bytes);
      if (f.isOk()) {
        a.file = std::move(*f);
      } else {
        // Not an agenda: moved aside, and the agenda starts empty (also
        // when the move fails).
        const int moved = ::rename(path.c_str(), (path + ".bad").c_str());
        ignoreError(moved == 0 ? Status::ok() : Status::error(platform::errnoText(errno)),
                    "the agenda starts empty either way");
      }
    }
  }
  // Reached with an empty path, a missing file, a decoded file and one that was not an agenda;
  // each of them allows later saves.
  a.loaded = true;
  a.readError.clear();
  return Status::ok();
}

Status agendaSaveLocked(Agenda& a) {
  if (!a.loaded) return Status::ioError(a.readError);
  // Uses the path recorded by the load and does not ask the hook again, so the content goes back
  // to where it came from even if the hook's answer has just changed.
  const std::string& path = a.loadedPath;
  if (path.empty()) return Status::ok();
  const std::string dir = platform::dirName(path);
  if (!dirExists(dir)) {
    std::string failedAt;
    if (int e = platform::makeFolderChain(dir, 0755, &failedAt); e != 0)
      return Status::ioError("agenda: create folder " + failedAt + ": " + platform::errnoText(e));
  }
  return writeFileAtomic(path, encodeAgendaFile(a.file), 0600);
}

std::string agendaNewID(Agenda& a) {
  std::lock_guard lk(a.idMu);
  // Reads the real clock and not the caller's `now`, so a fixed `now` does not produce equal ids.
  int64_t n = unixNano(nowTime());
  // Covers a clock that stands still or steps back: with lastID 1000 and a reading of 990, n
  // becomes 1001 and the id is "a_3e9".
  if (n <= a.lastID) n = a.lastID + 1;
  a.lastID = n;
  char buf[32];
  std::snprintf(buf, sizeof buf, "a_%llx", static_cast<unsigned long long>(n));
  return buf;
}

std::vector<AgendaItem> agendaSnapshot(Agenda& a) {
  std::lock_guard lk(a.mu);
  if (!agendaLoadLocked(a).isOk()) return {};
  return a.file.items;
}

std::optional<AgendaItem> agendaGet(Agenda& a, const std::string& id) {
  std::lock_guard lk(a.mu);
  if (!agendaLoadLocked(a).isOk()) return std::nullopt;
  AgendaItem* it = findLocked(a, id);
  if (it == nullptr) return std::nullopt;
  return *it;
}

Result<AgendaItem> agendaAdd(Agenda& a, const AgendaItem& in, SysTime now) {
  AgendaItem it;
  it.title = cleanTitle(in.title);
  if (it.title.empty()) return Status::invalidArgument("title is required");
  Result<AgendaWhen> w = agendaParseWhen(in.when, now);
  if (!w.isOk()) return w.status();
  // Either the flag or a date without a time makes the item all-day, and the time is then cut off:
  // "2024-05-01T10:00" becomes "2024-05-01".
  it.allDay = w->allDay || in.allDay;
  it.when = it.allDay ? w->when.substr(0, 10) : w->when;
  Result<std::string> repeat = agendaCleanRepeat(in.repeat);
  if (!repeat.isOk()) return repeat.status();
  it.repeat = *repeat;
  if (in.remindBefore < 0 || in.remindBefore > kRemindMax) return remindRange();
  it.remindBefore = in.remindBefore;
  it.notes = cleanNotes(in.notes);
  it.project = std::string(trimSpace(in.project));
  // Made before the agenda lock is taken. If the add is refused further down, the id is simply
  // never used.
  it.id = agendaNewID(a);
  it.created = agendaStamp(now);

  std::lock_guard lk(a.mu);
  if (Status st = agendaLoadLocked(a); !st.isOk()) return st;
  // Counted after the load, since before it a.file may be empty although the file holds items.
  if (a.file.items.size() >= kMaxItems)
    return Status::exhausted("the agenda holds at most " + std::to_string(kMaxItems) +
                             " items: delete finished ones");
  const bool wasEver = a.file.itemsEver;
  a.file.items.push_back(it);
  a.file.itemsEver = true;
  // Without this rollback the next successful write would store an item whose add was reported as
  // failed. The lock has been held since push_back, so the last element is still this one.
  if (Status st = agendaSaveLocked(a); !st.isOk()) {
    a.file.items.pop_back();
    a.file.itemsEver = wasEver;
    return st;
  }
  return it;
}

Result<AgendaItem> agendaEdit(Agenda& a, const std::string& id, const AgendaPatch& p, SysTime now) {
  return changeItem(a, id, [&](AgendaItem& it) -> Result<bool> {
    bool scheduleChanged = false;
    if (p.title) {
      it.title = cleanTitle(*p.title);
      if (it.title.empty()) return Status::invalidArgument("title is required");
    }
    if (p.when || p.allDay) {
      // With only allDay given, the stored text is parsed again. Turning allDay off for
      // "2024-05-01" gives that date, and the size check below adds "T00:00".
      Result<AgendaWhen> w = agendaParseWhen(p.when ? *p.when : it.when, now);
      if (!w.isOk()) return w.status();
      // An explicit flag wins over the text in both directions, unlike in agendaAdd. Without one
      // the text decides, so a `when` with a time turns an all-day item into a timed one.
      const bool allDay = p.allDay ? *p.allDay : w->allDay;
      std::string when = allDay ? w->when.substr(0, 10) : w->when;
      if (!allDay && when.size() == 10) when += "T00:00";
      // Compares the normalised texts, so giving the same moment in another notation does not
      // count as a new schedule.
      scheduleChanged = when != it.when || allDay != it.allDay;
      it.when = when;
      it.allDay = allDay;
    }
    if (p.repeat) {
      Result<std::string> r = agendaCleanRepeat(*p.repeat);
      if (!r.isOk()) return r.status();
      scheduleChanged = scheduleChanged || *r != it.repeat;
      it.repeat = *r;
    }
    if (p.remindBefore) {
      if (*p.remindBefore < 0 || *p.remindBefore > kRemindMax) return remindRange();
      scheduleChanged = scheduleChanged || *p.remindBefore != it.remindBefore;
      it.remindBefore = *p.remindBefore;
    }
    if (p.notes) it.notes = cleanNotes(*p.notes);
    if (p.project) it.project = std::string(trimSpace(*p.project));
    // The marks name occurrences of the old schedule and would be held against the new one, so the
    // item is opened afresh. Changes to title, notes or project keep them.
    if (scheduleChanged) {
      it.done = false;
      it.doneAt.clear();
      it.doneUpto.clear();
      it.snoozeUntil.clear();
      it.snoozeOcc.clear();
      it.firedOcc.clear();
    }
    return true;
  });
}

Result<bool> agendaDelete(Agenda& a, const std::string& id) {
  std::lock_guard lk(a.mu);
  if (Status st = agendaLoadLocked(a); !st.isOk()) return st;
  auto& items = a.file.items;
  auto at =
      std::find_if(items.begin(), items.end(), [&](const AgendaItem& it) { return it.id == id; });
  if (at == items.end()) return false;
  items.erase(at);
  // The item has already left the list in memory, so the answer stays true whatever the write
  // does.
  logIfFailed("agenda: write after a delete", agendaSaveLocked(a));
  return true;
}

Result<AgendaItem> agendaMarkDone(Agenda& a, const std::string& id, const std::string& occ,
                                  SysTime now) {
  return changeItem(a, id, [&](AgendaItem& it) -> Result<bool> {
    if (it.repeating()) {
      std::optional<SysTime> target;
      if (!occ.empty()) {
        target = agendaParseOcc(occ, it.allDay);
        if (!target) return occFormat(it.allDay);
      } else {
        std::optional<SysTime> trig = it.triggeredOcc(now);
        // Without a given occurrence, the triggered one is taken if it is still open, otherwise
        // the next. For a daily 09:00 item on May 3 at 10:00 that is May 3, or nextOcc's answer if
        // May 3 is already done.
        target = trig && !it.isDone(*trig) ? trig : it.nextOcc(now);
        if (!target) return Status::invalidArgument("the item has no valid date");
      }
      std::optional<SysTime> upto =
          it.doneUpto.empty() ? std::nullopt : agendaParseOcc(it.doneUpto, it.allDay);
      // doneUpto covers every occurrence up to it, so it only moves forward: with the mark on May
      // 3, marking May 2 done leaves it there. A mark that does not parse counts as none.
      if (!upto || *upto < *target) it.doneUpto = it.occString(*target);
    } else {
      it.done = true;
    }
    // agendaPrune measures the age of finished one-off items from this stamp.
    it.doneAt = agendaStamp(now);
    it.snoozeUntil.clear();
    it.snoozeOcc.clear();
    return true;
  });
}

Result<AgendaItem> agendaUndoDone(Agenda& a, const std::string& id, const std::string& occ) {
  return changeItem(a, id, [&](AgendaItem& it) -> Result<bool> {
    if (!it.repeating()) {
      it.done = false;
      it.doneAt.clear();
      return true;
    }
    std::optional<SysTime> first = it.first();
    if (!first) return Status::invalidArgument("the item has no valid date");
    std::optional<SysTime> upto =
        it.doneUpto.empty() ? std::nullopt : agendaParseOcc(it.doneUpto, it.allDay);
    if (!upto) return false;
    std::optional<SysTime> target = upto;
    if (!occ.empty()) {
      target = agendaParseOcc(occ, it.allDay);
      if (!target) return occFormat(it.allDay);
    }
    // An occurrence after the mark is not done, so there is nothing to undo and nothing is
    // written.
    if (*target > *upto) return false;
    // The mark moves to the occurrence before the target, which reopens the target and all later
    // ones. For a daily item from May 1 marked up to May 5, undoing May 3 gives k = 2 and the mark
    // May 2. At the first occurrence k is 0 and the mark is cleared.
    const int64_t k = it.indexAtOrBefore(*first, *target);
    if (k > 0) {
      it.doneUpto = it.occString(it.occ(*first, k - 1));
    } else {
      it.doneUpto.clear();
    }
    it.firedOcc.clear();
    return true;
  });
}

Result<AgendaItem> agendaSnooze(Agenda& a, const std::string& id, SysTime until, SysTime now) {
  return changeItem(a, id, [&](AgendaItem& it) -> Result<bool> {
    std::optional<SysTime> trig = it.triggeredOcc(now);
    if (!trig || it.isDone(*trig))
      return Status::invalidArgument("nothing is due on this item right now");
    if (until <= now) return Status::invalidArgument("the snooze must end in the future");
    // The snooze is tied to this one occurrence, so that a later one can still come due while it
    // lasts.
    it.snoozeOcc = it.occString(*trig);
    it.snoozeUntil = agendaStamp(until);
    return true;
  });
}

Result<AgendaItem> agendaClearSnooze(Agenda& a, const std::string& id) {
  return changeItem(a, id, [](AgendaItem& it) -> Result<bool> {
    it.snoozeUntil.clear();
    it.snoozeOcc.clear();
    return true;
  });
}

Status agendaDiarySet(Agenda& a, const std::string& day, const std::string& text, SysTime now) {
  // Requiring a full date gives keys of equal width, which lets agendaDiaryRange compare them as
  // text.
  if (!parseCivilDate(day)) return Status::invalidArgument("date: YYYY-MM-DD");
  // Only the end is trimmed, so leading indentation survives. The limit counts what is left, and
  // longer text is refused, not cut as notes are.
  std::string kept = trimRightBlanks(text);
  if (runeCount(kept) > kDiaryMax)
    return Status::invalidArgument("the diary of one day holds at most " +
                                   std::to_string(kDiaryMax) + " characters");
  std::lock_guard lk(a.mu);
  if (Status st = agendaLoadLocked(a); !st.isOk()) return st;
  if (trimSpace(kept).empty()) {
    a.file.diary.erase(day);
  } else {
    a.file.diary[day] = AgendaDiary{std::move(kept), agendaStamp(now)};
  }
  return agendaSaveLocked(a);
}

std::map<std::string, AgendaDiary> agendaDiaryRange(Agenda& a, const std::string& from,
                                                    const std::string& to) {
  std::lock_guard lk(a.mu);
  std::map<std::string, AgendaDiary> out;
  if (!agendaLoadLocked(a).isOk()) return out;
  for (const auto& [day, d] : a.file.diary)
    if ((from.empty() || day >= from) && (to.empty() || day <= to)) out.emplace(day, d);
  return out;
}

void agendaPrune(Agenda& a, SysTime now) {
  CivilDateTime c = localCivil(now);
  // Steps back in calendar days and not in multiples of 24 hours, so the cutoff keeps the local
  // time of day across a daylight saving change.
  c.date = civilFromDays(daysFromCivil(c.date) - kPruneDays);
  const SysTime cutoff = localInstant(c);
  std::lock_guard lk(a.mu);
  if (!agendaLoadLocked(a).isOk()) return;
  auto& items = a.file.items;
  const size_t before = items.size();
  // Repeating items stay, and so does a finished item whose doneAt does not parse, since its age
  // is unknown.
  std::erase_if(items, [&](const AgendaItem& it) {
    if (it.repeating() || !it.done) return false;
    Result<SysTime> at = parseRFC3339(it.doneAt);
    return at.isOk() && *at < cutoff;
  });
  if (items.size() != before) logIfFailed("agenda: write after pruning", agendaSaveLocked(a));
}

}  // namespace zv::agenda
