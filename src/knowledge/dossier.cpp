/*
 * Turns the journal, the change history and the symbol index into one picture of where work on a
 * topic stands. buildDossierOpt is the centre: it filters the events and picks a checkpoint first,
 * because the status, the delta and the time window of the file changes depend on that choice. The
 * text renderers work on the finished Dossier and decode the checkpoint payload again for the
 * lists it does not hold. The history source is shared state behind a seam of the services object
 * and is read through HistoryStore. checkpointEntryDelta reuses buildDelta for a single journal
 * entry and is handed to the projects side by installDossierReaders.
 */
#include "knowledge/dossier.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/files.h"
#include "base/hash.h"
#include "base/pathguard.h"
#include "base/seam.h"
#include "base/text.h"
#include "index/grep.h"
#include "index/query.h"
#include "knowledge/briefseams.h"
#include "knowledge/codemapplaces.h"
#include "knowledge/facts.h"
#include "knowledge/recordlookup.h"
#include "knowledge/relevance.h"
#include "knowledge/resolve.h"
#include "memory/records.h"
#include "memory/supersede.h"
#include "memory/teamauthor.h"
#include "platform/paths.h"
#include "projects/memreaders.h"
#include "projects/services.h"

namespace zv::knowledge {
namespace {

using memory::CheckpointPayload;
using memory::JournalEvent;
using std::chrono::hours;

// The change history's digests, a seam of the run's services object.
struct HistorySeam {
  Seam<HistoryDigestSource> value;
};
Seam<HistoryDigestSource>& historySeam() {
  return projects::services().state<HistorySeam>().value;
}

// Text for display, in local time and cut to the minute. Two events in the same minute get equal
// strings, so sorting goes by the time value and not by this text.
std::string localMinute(SysTime t) {
  return formatLocal(t, "%Y-%m-%d %H:%M");
}

// Paths from digests and journal events are compared as plain strings, so both sides of a lookup
// must pass through here. It swaps separators and nothing else: "src\a.cpp" then matches
// "src/a.cpp", while "./src/a.cpp" stays a different key.
std::string slashPath(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::string joinWith(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool blank(std::string_view s) {
  return trimSpace(s).empty();
}

SysTime effectiveNow(SysTime now) {
  return now == SysTime{} ? nowTime() : now;
}

// The current hash of a checkpoint file read from disk: a regular file of 1
// byte to 5 MiB inside the root, without a zero byte in its first 8000
// bytes. The status is read before anything is opened, so a FIFO or device
// named by the checkpoint never blocks.
std::optional<std::string> diskHash(const std::string& root, std::string_view path) {
  auto abs = containedPath(root, path);
  if (!abs) return std::nullopt;
  struct stat st {};
  if (::stat(abs->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The lower bound is tested first, so the cast to unsigned is reached with a positive size.
  if (st.st_size < 1 || static_cast<uint64_t>(st.st_size) > kDeltaReadMaxBytes) return std::nullopt;
  auto content = readRegularFile(*abs, kDeltaReadMaxBytes);
  if (!content.isOk()) return std::nullopt;
  const std::string& c = content.value();
  // The file can shrink between the status call and the read, so emptiness is tested again on the
  // bytes actually read.
  if (c.empty()) return std::nullopt;
  // The binary test looks at indexes 0 to 7999 only; a zero byte further on does not count. The
  // hash below still covers the whole content, since it is compared with the hash stored in the
  // checkpoint.
  std::string_view head(c.data(), std::min<size_t>(c.size(), 8000));
  if (head.find('\0') != std::string_view::npos) return std::nullopt;
  return hashString(c);
}

std::string itemText(const DossierTimelineItem& it) {
  std::string text = it.Title;
  if (it.Type == "decision" || it.Type == "fact" || it.Type == "todo") {
    // The helper takes a whole event, so one is made with nothing but the payload filled in. If no
    // text comes out of it, the title set above stays.
    JournalEvent only;
    only.Payload = it.Payload;
    std::string t = compactText(journalEventText(only), 400);
    if (!t.empty()) text = t;
    if (!it.ID.empty()) text += "  [" + it.ID + "]";
  }
  // The history note wins over the plain superseded mark; a row gets one of the two, not both.
  if (!it.HistoryNote.empty()) {
    text += "  (" + it.HistoryNote + ")";
  } else if (!it.SupersededBy.empty()) {
    text += "  (superseded by " + it.SupersededBy + ")";
  }
  return text;
}

// Appends to whatever d.Where already holds and stops at the shared cap, so the order of the
// callers decides which places survive. With bySymbol the reason names the symbol asked for;
// otherwise it is the symbol's intent, or its kind when there is no intent.
void addSymbolPlaces(Dossier& d, const std::vector<Symbol>& syms, bool bySymbol,
                     std::string_view text) {
  for (const Symbol& s : syms) {
    if (d.Where.size() >= kDossierWhereMax) return;
    DossierWhere w;
    w.Path = slashPath(s.file);
    w.Line = s.line;
    w.Symbol = s.qualified.empty() ? s.name : s.qualified;
    if (bySymbol) {
      w.Why = "symbol: " + std::string(text);
    } else {
      w.Why = compactText(s.intent.empty() ? s.kind : s.intent, 80);
    }
    d.Where.push_back(std::move(w));
  }
}

}  // namespace

// ---- change history -------------------------------------------------------

HistoryStore::HistoryStore(projects::SessionsDBPtr sdb) : sdb_(std::move(sdb)) {}

std::vector<HistoryDigest> HistoryStore::DigestSince(SysTime since) const {
  // Holding the shared pointer keeps this source alive for the whole call, even if another thread
  // installs a different one meanwhile.
  const std::shared_ptr<const HistoryDigestSource> src = historySeam().ref();
  if (!*src || !sdb_) return {};
  return (*src)(sdb_, since);
}

HistoryDigestSource setHistoryDigestSource(HistoryDigestSource src) {
  HistoryDigestSource prev = historySeam().get();
  historySeam().set(std::move(src));
  return prev;
}

// ---- JSON -----------------------------------------------------------------

Json dossierDeltaToJson(const DossierDelta& d) {
  Json j = Json::object();
  j["path"] = d.Path;
  j["changed_since_checkpoint"] = d.Changed;
  if (!d.Summary.empty()) j["summary"] = d.Summary;
  return j;
}

Json dossierTimelineItemToJson(const DossierTimelineItem& it) {
  Json j = Json::object();
  if (!it.ID.empty()) j["id"] = it.ID;
  j["ts"] = it.TS;
  j["type"] = it.Type;
  j["title"] = it.Title;
  if (!it.Topic.empty()) j["topic"] = it.Topic;
  if (!it.Actor.empty()) j["actor"] = it.Actor;
  if (!it.Payload.empty()) j["payload"] = rawJSON(it.Payload);
  if (!it.SupersededBy.empty()) j["superseded_by"] = it.SupersededBy;
  if (!it.HistoryNote.empty()) j["history_note"] = it.HistoryNote;
  return j;
}

Json dossierWhereToJson(const DossierWhere& w) {
  Json j = Json::object();
  j["path"] = w.Path;
  j["line"] = w.Line;
  if (!w.Symbol.empty()) j["symbol"] = w.Symbol;
  if (!w.Why.empty()) j["why"] = w.Why;
  return j;
}

// Status, checkpoint, delta, traps, timeline and where are written even when empty (checkpoint as
// null), so a reader need not test for these keys. Only trap_where and code can be absent.
Json dossierToJson(const Dossier& d) {
  Json j = Json::object();
  j["status"] = d.Status;
  j["checkpoint"] = d.Checkpoint ? memory::journalEventToJson(*d.Checkpoint) : Json(nullptr);
  Json delta = Json::array();
  for (const auto& x : d.Delta)
    delta.push_back(dossierDeltaToJson(x));
  j["delta"] = std::move(delta);
  j["traps"] = d.Traps;
  if (!d.TrapWhere.empty()) j["trap_where"] = d.TrapWhere;
  Json tl = Json::array();
  for (const auto& x : d.Timeline)
    tl.push_back(dossierTimelineItemToJson(x));
  j["timeline"] = std::move(tl);
  Json where = Json::array();
  for (const auto& x : d.Where)
    where.push_back(dossierWhereToJson(x));
  j["where"] = std::move(where);
  if (!d.Code.empty()) {
    Json code = Json::array();
    for (const auto& x : d.Code)
      code.push_back(Json(x));
    j["code"] = std::move(code);
  }
  return j;
}

// ---- checkpoint choice and delta -----------------------------------------

std::optional<JournalEvent> pickCheckpoint(const std::vector<JournalEvent>& events,
                                           std::string_view topic, std::string_view query) {
  // A query that yields no words leaves this list empty, and the choice then falls to the last
  // checkpoint.
  const std::vector<std::string> words = factTokens(query);
  // Both pointers refer into events and are copied on return. The loop runs to the end instead of
  // stopping at a match, so later events replace earlier ones; "last" therefore means last in the
  // order given. Example: checkpoint A holds a query word and the later B does not, so pick is A,
  // fallback is B, and A is returned.
  const JournalEvent* pick = nullptr;
  const JournalEvent* fallback = nullptr;
  for (const JournalEvent& e : events) {
    if (e.Type != "checkpoint") continue;
    // The topic itself is not compared here: the caller must pass events already narrowed to it,
    // as buildDossierOpt does through the journal's List.
    if (!topic.empty()) {
      pick = &e;
    } else if (!words.empty()) {
      const std::string hay = toLower(e.Topic + " " + e.Payload);
      // One word is enough, and it matches inside longer words too: "port" is found in "report".
      for (const std::string& w : words) {
        if (hay.find(w) != std::string::npos) {
          pick = &e;
          break;
        }
      }
    }
    fallback = &e;
  }
  if (pick) return *pick;
  if (fallback) return *fallback;
  return std::nullopt;
}

std::string deltaSummary(const std::vector<std::string>& added,
                         const std::vector<std::string>& removed) {
  // Drops empty names and repeats but keeps first-seen order, so {"b", "a", "b"} gives "b, a". The
  // cut to 80 is made per list, so a long list of added symbols cannot push out the removed ones.
  auto distinct = [](const std::vector<std::string>& names) {
    std::vector<std::string> out;
    std::set<std::string, std::less<>> seen;
    for (const auto& n : names) {
      if (n.empty() || !seen.insert(n).second) continue;
      out.push_back(n);
    }
    return compactText(joinWith(out, ", "), 80);
  };
  std::vector<std::string> parts;
  if (!added.empty()) parts.push_back("simboli aggiunti: " + distinct(added));
  if (!removed.empty()) parts.push_back("simboli rimossi: " + distinct(removed));
  return joinWith(parts, " · ");
}

// Compares each file of the checkpoint with its present state. A file recorded with a hash is
// judged by content, one without a hash by its modification time. The digests do not decide
// whether a file changed; they only supply the symbol names for the summary.
std::vector<DossierDelta> buildDelta(const index::StorePtr& store, const std::string& root,
                                     const JournalEvent* checkpoint,
                                     const std::vector<HistoryDigest>& digests) {
  std::vector<DossierDelta> out;
  if (!checkpoint) return out;
  const SysTime cpTime = checkpoint->TS.time;

  // Added and removed symbols per slash path, collected over all later digests. A symbol added by
  // one change and removed by another shows up in both lists.
  std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> gathered;
  for (const HistoryDigest& dg : digests) {
    // Callers may pass digests that reach back before the checkpoint, so the exact cut is made
    // here. An entry with the checkpoint's own timestamp is left out.
    if (!(dg.Timestamp > cpTime)) continue;
    for (const HistoryFileDiff& fd : dg.Diffs) {
      auto& g = gathered[slashPath(fd.File)];
      g.first.insert(g.first.end(), fd.AddedSyms.begin(), fd.AddedSyms.end());
      g.second.insert(g.second.end(), fd.RemovedSyms.begin(), fd.RemovedSyms.end());
    }
  }
  auto keySummary = [&](std::string_view path) -> std::string {
    auto it = gathered.find(slashPath(path));
    if (it == gathered.end()) return "";
    return deltaSummary(it->second.first, it->second.second);
  };

  for (const memory::JournalFile& f : checkpoint->Files) {
    DossierDelta d;
    d.Path = f.Path;
    if (!f.Hash.empty()) {
      std::string current;
      bool fromDisk = false;
      // The index is asked first; the disk is read only when it gives no hash, which also serves
      // files that are not indexed.
      if (store) {
        auto rec = store->getFile(f.Path);
        if (rec.isOk()) current = rec.value().Hash;
      }
      if (current.empty() && !root.empty()) {
        if (auto h = diskHash(root, f.Path)) {
          current = *h;
          fromDisk = true;
        }
      }
      // With no hash from either source, equality cannot be shown, so the file is reported as
      // changed with a text that says why. A deleted file, an empty one and one above the size
      // limit all end here when the index has no hash for them.
      if (current.empty()) {
        d.Changed = true;
        d.Summary = std::string(kDeltaUnreadable);
      } else if (current != f.Hash) {
        d.Changed = true;
        d.Summary = keySummary(f.Path);
        // No symbol names were gathered for this file, so a general sentence stands in. It says
        // whether the content was read from disk.
        if (d.Summary.empty()) {
          d.Summary = fromDisk
                          ? "content changed since the checkpoint (plain text file, not indexed)"
                          : "content changed since the checkpoint";
        }
      }
    } else {
      std::optional<std::string> abs;
      struct stat st {};
      if (!root.empty()) abs = containedPath(root, f.Path);
      if (abs && ::stat(abs->c_str(), &st) == 0) {
        // The seconds are widened to 64 bits before the multiplication, and the nanoseconds are
        // kept: a file written at 10:00:00.7 still counts as newer than a checkpoint of
        // 10:00:00.2. Equal times count as unchanged.
        const SysTime mtime =
            fromUnixNano(int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
        if (mtime > cpTime) {
          d.Changed = true;
          d.Summary = keySummary(f.Path);
          if (d.Summary.empty()) d.Summary = "modified since the checkpoint";
        }
      } else {
        // Reached when the status call fails, when the path guard refuses the path, and also when
        // no root was given.
        d.Changed = true;
        d.Summary = std::string(kDeltaMissing);
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

// ---- checkpoint texts -----------------------------------------------------

std::string checkpointStatusFallback(const JournalEvent& cp, const CheckpointPayload& p) {
  // Tries sources from the most to the least telling: a text field of the raw payload, the next
  // step, the last done item, the first open item, and at the end a sentence built from the event
  // itself. That last form needs nothing from the payload, so the result is not blank.
  if (auto j = parseJSON(cp.Payload); j.isOk() && j.value().is_object()) {
    for (const char* k : {"summary", "title", "text", "message", "note"}) {
      auto it = j.value().find(k);
      // A key with a blank or non-string value is passed over and the next one tried: {"summary":
      // " ", "title": "Parser"} gives "Parser".
      if (it != j.value().end() && it->is_string() && !blank(it->get<std::string>()))
        return compactText(it->get<std::string>(), 240);
    }
  }
  if (!blank(p.Next)) return "(checkpoint without status) next: " + compactText(p.Next, 200);
  if (!p.Done.empty())
    return "(checkpoint without status) last done: " + compactText(p.Done.back(), 200);
  if (!p.Open.empty())
    return "(checkpoint without status) open: " + compactText(p.Open.front(), 200);
  std::string by = !cp.Actor.empty() ? cp.Actor : cp.Author;
  return fmt::format(
      "(checkpoint recorded {}{}, topic {} — its payload carries no status text; see the "
      "checkpoint object)",
      localMinute(cp.TS.time), by.empty() ? "" : " by " + by, cp.Topic);
}

int topicCheckpointCount(const projects::SessionsDBPtr& sdb, std::string_view topic,
                         std::string_view author) {
  if (blank(topic)) return kManyCheckpoints;
  if (!sdb) return 0;
  int n = 0;
  // This counts straight from the journal without the supersede index, so the number can be larger
  // than what a dossier of the topic lists.
  for (const JournalEvent& e : memory::JournalStore(sdb).List(topic)) {
    if (e.Type == "checkpoint" && memory::authorFilterMatches(author, e.Author)) ++n;
  }
  return n;
}

std::string briefFullCheckpointText(const JournalEvent& cp) {
  std::string out =
      fmt::format("last checkpoint (whole) {} [{}] {}", cp.ID, cp.Topic, localMinute(cp.TS.time));
  if (!cp.Actor.empty()) out += " by " + cp.Actor;
  out += '\n';
  out += memory::prettyPayload(cp.Payload, 0);
  return out;
}

// ---- the build ------------------------------------------------------------

Dossier buildDossierOpt(const DossierInputs& in) {
  Dossier d;
  const SysTime now = effectiveNow(in.now);

  std::vector<JournalEvent> kept;
  if (in.sdb) {
    // The events are moved out of the list the call returned, so kept owns them. The author filter
    // comes first, so the checkpoint, the timeline and the topic's files all see the same
    // selection.
    for (JournalEvent& e : memory::JournalStore(in.sdb).List(in.topic, in.at)) {
      if (memory::authorFilterMatches(in.author, e.Author)) kept.push_back(std::move(e));
    }
  }
  // Owns the index when the caller passed none. It is declared at function level because idx
  // refers to it until the end of the build.
  std::optional<memory::SupersedeIndex> built;
  if (in.supersede == nullptr)
    built = in.sdb ? memory::loadSupersedeIndex(in.sdb) : memory::SupersedeIndex{};
  const memory::SupersedeIndex& idx = in.supersede != nullptr ? *in.supersede : *built;
  const std::vector<JournalEvent> current = memory::currentJournal(idx, kept);
  const std::vector<JournalEvent>& listed = in.history ? kept : current;

  // Chosen from current even when history is asked for: that flag widens the timeline but does not
  // let a superseded checkpoint become the starting point.
  d.Checkpoint = pickCheckpoint(current, in.topic, in.query);
  CheckpointPayload payload;
  if (d.Checkpoint) {
    payload = memory::decodeCheckpointPayload(d.Checkpoint->Payload);
    d.Status = payload.Status;
    d.Traps = payload.Traps;
    // Every trap reference pushes one entry, an empty one when there is nothing to resolve.
    // renderDossierText pairs TrapWhere with Traps by index, so skipping an entry would shift the
    // later places onto the wrong traps.
    for (const memory::TrapRef& ref : checkpointTraps(payload)) {
      if (in.store && (!ref.Symbols.empty() || !ref.Keywords.empty())) {
        d.TrapWhere.push_back(
            resolvedInline(resolveRefs(in.store, in.root, ref.Symbols, ref.Keywords)));
      } else {
        d.TrapWhere.emplace_back();
      }
    }
    // The fallback is stored in d.Status, so the renderers get a usable status without repeating
    // this test.
    if (blank(d.Status)) d.Status = checkpointStatusFallback(*d.Checkpoint, payload);
  } else {
    d.Status = std::string(kNoCheckpointStatus);
  }

  // Takes the earlier of 24 hours ago and the checkpoint. With now at Wednesday 12:00, a
  // checkpoint of Monday 09:00 gives Monday 09:00, and one of Wednesday 11:00 gives Tuesday 12:00.
  // What is too old for the delta or the timeline is dropped later by their own tests.
  SysTime since = now - hours(24);
  if (d.Checkpoint && d.Checkpoint->TS.time < since) since = d.Checkpoint->TS.time;
  std::vector<HistoryDigest> digests;
  if (in.sdb) digests = HistoryStore(in.sdb).DigestSince(since);

  d.Delta = buildDelta(in.store, in.root, d.Checkpoint ? &*d.Checkpoint : nullptr, digests);

  std::vector<DossierTimelineItem> journalItems;
  // Files named by the listed events. With a topic set, this is what ties a file change to the
  // topic, so the set must be complete before the digests are filtered below.
  std::set<std::string, std::less<>> topicFiles;
  for (const JournalEvent& e : listed) {
    DossierTimelineItem it;
    it.SupersededBy = idx.hiderOf(e.ID);
    // A checkpoint may also be known under a memory id; when nothing hides the event's own id,
    // that second id is looked up too.
    if (it.SupersededBy.empty()) {
      if (std::string m = memory::checkpointMemoryID(e); !m.empty())
        it.SupersededBy = idx.hiderOf(m);
    }
    it.at = e.TS.time;
    it.ID = e.ID;
    it.Type = e.Type;
    it.Topic = e.Topic;
    it.Actor = e.Actor;
    it.Payload = e.Payload;
    it.TS = localMinute(e.TS.time);
    it.Title = memory::eventTitle(e);
    // Takes SupersededBy as input, so it has to come after the lookups above.
    it.HistoryNote = memory::historyNoteFor(idx, it.SupersededBy, e);
    journalItems.push_back(std::move(it));
    for (const memory::JournalFile& f : e.Files) {
      if (!f.Path.empty()) topicFiles.insert(slashPath(f.Path));
    }
  }

  std::vector<DossierTimelineItem> fileItems;
  // Narrower than since when the checkpoint is recent: file changes from before it stay out of the
  // timeline. Without a checkpoint the last 24 hours are shown.
  const SysTime from = d.Checkpoint ? d.Checkpoint->TS.time : now - hours(24);
  for (const HistoryDigest& dg : digests) {
    if (dg.Timestamp < from) continue;
    if (in.at != SysTime{} && dg.Timestamp > in.at) continue;
    std::vector<std::string> files;
    for (const std::string& f : dg.Files) {
      if (!in.topic.empty() && !topicFiles.count(slashPath(f))) continue;
      files.push_back(f);
    }
    // With a topic, an entry that touches none of its files is dropped. Without one, entries are
    // kept even if they name no file.
    if (!in.topic.empty() && files.empty()) continue;
    DossierTimelineItem it;
    it.at = dg.Timestamp;
    it.TS = localMinute(dg.Timestamp);
    it.Type = "file_changed";
    it.Title = compactText(joinWith(files, ", "), 80);
    if (dg.SymsAdded + dg.SymsRemoved >= 1)
      it.Title += fmt::format(" (+{}/-{} simboli)", dg.SymsAdded, dg.SymsRemoved);
    fileItems.push_back(std::move(it));
  }

  auto byAt = [](const DossierTimelineItem& a, const DossierTimelineItem& b) {
    return a.at < b.at;
  };
  // Sorting comes before trimming, because the trims below erase from the front and must hit the
  // oldest items.
  std::stable_sort(journalItems.begin(), journalItems.end(), byAt);
  std::stable_sort(fileItems.begin(), fileItems.end(), byAt);
  const size_t maxItems = kDossierTimelineMax;
  if (journalItems.size() > maxItems)
    journalItems.erase(journalItems.begin(), journalItems.end() - maxItems);
  // Journal events have first claim on the room and file changes get the rest: 12 events leave 18
  // places, 30 or more leave none. The trim above keeps this subtraction from going below zero.
  const size_t fileRoom = maxItems - journalItems.size();
  if (fileItems.size() > fileRoom) fileItems.erase(fileItems.begin(), fileItems.end() - fileRoom);
  // File changes go in first, and the final sort is stable, so a file change with the same time as
  // a journal event is listed before it.
  d.Timeline = std::move(fileItems);
  d.Timeline.insert(d.Timeline.end(), std::make_move_iterator(journalItems.begin()),
                    std::make_move_iterator(journalItems.end()));
  std::stable_sort(d.Timeline.begin(), d.Timeline.end(), byAt);

  // From here the places are filled in order of closeness to the work: code named by the
  // checkpoint, then the symbol asked for, the query, and the text search. They share one cap, so
  // later sources get only what is left.
  if (d.Checkpoint && in.store) {
    d.Code = resolveCodeRefs(in.store, in.root, extractCodeRefs(checkpointText(payload)), 3);
    for (const CodeExcerpt& x : d.Code) {
      if (d.Where.size() >= kDossierWhereMax) break;
      d.Where.push_back({x.File, x.Start, x.Symbol, "from checkpoint"});
    }
  }

  const std::string symbol(trimSpace(in.symbol));
  if (in.store && !symbol.empty()) {
    addSymbolPlaces(d, briefRelevantSymbols(symbol, index::searchSymbols(*in.store, symbol), 5),
                    true, symbol);
  }
  const std::string query(trimSpace(in.query));
  if (in.store && !query.empty()) {
    addSymbolPlaces(d, briefRelevantSymbols(query, index::searchSymbols(*in.store, query), 8),
                    false, query);
  }
  if (!blank(in.grep) && !in.root.empty()) {
    auto hits = index::grepFilesIn(in.root, trimSpace(in.grep), "", "", 10, 0);
    // A failed search adds no places and does not stop the build.
    if (hits.isOk()) {
      for (const auto& h : hits.value()) {
        if (d.Where.size() >= kDossierWhereMax) break;
        d.Where.push_back({h.File, h.Line, "", "grep: " + compactText(h.Text, 60)});
      }
    }
  }
  return d;
}

Dossier buildDossierOpt(const index::StorePtr& store, const projects::SessionsDBPtr& sdb,
                        const std::string& root, std::string_view query, std::string_view topic,
                        bool history, SysTime at, std::string_view symbol, std::string_view grep,
                        std::string_view author) {
  // now and supersede keep their defaults here, so this form uses the clock and builds its own
  // supersede index. A caller that already has an index, or needs a fixed time, fills
  // DossierInputs itself.
  DossierInputs in;
  in.store = store;
  in.sdb = sdb;
  in.root = root;
  in.query = std::string(query);
  in.topic = std::string(topic);
  in.history = history;
  in.at = at;
  in.symbol = std::string(symbol);
  in.grep = std::string(grep);
  in.author = std::string(author);
  return buildDossierOpt(in);
}

// ---- renderings -----------------------------------------------------------

std::string renderDossierText(std::string_view query, std::string_view topic, const Dossier& d,
                              SysTime now) {
  const std::string label = topic.empty() ? compactText(query, 60) : std::string(topic);
  std::vector<std::string> lines;
  lines.push_back(fmt::format("=== CONTINUE: {} — {} ===", label, localMinute(effectiveNow(now))));
  lines.emplace_back();
  lines.emplace_back("## STATUS");
  lines.push_back(d.Status);

  if (d.Checkpoint) {
    // The Dossier carries status and traps but not the done, open and next parts, so the payload
    // is decoded again.
    const CheckpointPayload p = memory::decodeCheckpointPayload(d.Checkpoint->Payload);
    lines.emplace_back();
    lines.push_back(fmt::format("## CHECKPOINT {} [{}] by {}", localMinute(d.Checkpoint->TS.time),
                                d.Checkpoint->Topic, d.Checkpoint->Actor));
    for (const auto& x : p.Done)
      lines.push_back("  ✓ " + compactText(x, 400));
    for (const auto& x : p.Open)
      lines.push_back("  ○ " + compactText(x, 400));
    if (!p.Next.empty()) lines.push_back("  → next: " + compactText(p.Next, 400));
  }

  lines.emplace_back();
  lines.emplace_back("## DELTA (changed since the checkpoint)");
  bool anyChanged = false;
  for (const DossierDelta& x : d.Delta) {
    if (!x.Changed) continue;
    anyChanged = true;
    lines.push_back(compactText("• " + x.Path + (x.Summary.empty() ? "" : " — " + x.Summary), 120));
  }
  // Also shown when there is no checkpoint, since the delta is empty then.
  if (!anyChanged) lines.emplace_back("(no file from the checkpoint has changed)");

  if (!d.Traps.empty()) {
    lines.emplace_back();
    lines.emplace_back("## TRAPS");
    for (size_t i = 0; i < d.Traps.size(); ++i) {
      std::string l = "⚠ " + compactText(d.Traps[i], 400);
      // The bound is tested because a Dossier is a plain value and may arrive with fewer places
      // than traps.
      if (i < d.TrapWhere.size() && !d.TrapWhere[i].empty()) l += " — " + d.TrapWhere[i];
      lines.push_back(std::move(l));
    }
  }

  lines.emplace_back();
  lines.emplace_back("## TIMELINE");
  // The type is padded to 12 columns, exactly the width of "file_changed", so the texts line up; a
  // longer type would push its own row to the right.
  for (const DossierTimelineItem& it : d.Timeline)
    lines.push_back(fmt::format("{}  {:<12} {}", it.TS, it.Type, itemText(it)));
  if (d.Timeline.empty()) lines.emplace_back("(no events)");

  lines.emplace_back();
  lines.emplace_back("## WHERE");
  for (const DossierWhere& w : d.Where) {
    std::string l = fmt::format("• {}:{}", w.Path, w.Line);
    if (!w.Symbol.empty()) l += " (" + w.Symbol + ")";
    if (!w.Why.empty()) l += " — " + w.Why;
    lines.push_back(compactText(l, 120));
  }
  if (d.Where.empty()) lines.emplace_back("(no relevant symbols)");

  // The size budget is applied once to the finished lines, so the sections above limit single
  // lines but do not count the total.
  return assembleBrief(lines, kDossierTextBudget);
}

std::string dossierContinueText(const DossierInputs& in) {
  return renderDossierText(in.query, in.topic, buildDossierOpt(in), in.now);
}

std::vector<std::string> dossierBrief(int limit, const Dossier& d) {
  std::vector<std::string> out;
  if (!d.Checkpoint) return out;
  const CheckpointPayload p = memory::decodeCheckpointPayload(d.Checkpoint->Payload);
  // Uses d.Status and not p.Status, because the former already holds the fallback for a checkpoint
  // without a status.
  out.push_back(fmt::format("checkpoint {} [{}]: {}", localMinute(d.Checkpoint->TS.time),
                            d.Checkpoint->Topic, compactText(d.Status, 200)));
  if (!blank(p.Next)) out.push_back("next: " + compactText(p.Next, 220));
  // The last line goes to one warning: the first trap, else the first open item, else the first
  // changed file. With no such thing the brief is simply shorter.
  if (!d.Traps.empty()) {
    out.push_back("trap: " + compactText(d.Traps.front(), 200));
  } else if (!p.Open.empty()) {
    out.push_back("open: " + compactText(p.Open.front(), 200));
  } else {
    for (const DossierDelta& x : d.Delta) {
      if (!x.Changed) continue;
      out.push_back(compactText(
          "changed since: " + x.Path + (x.Summary.empty() ? "" : " — " + x.Summary), 200));
      break;
    }
  }
  // Limits of 0, -1 or 7 all mean 3. The cut drops lines from the end, so the order in which they
  // were added is their priority.
  const size_t n = (limit >= 1 && limit <= 3) ? size_t(limit) : 3;
  if (out.size() > n) out.resize(n);
  return out;
}

// ---- the event-object view ------------------------------------------------

Json checkpointEntryDelta(const index::StorePtr& store, const projects::SessionsDBPtr& sdb,
                          const Json& entry) {
  Json out = Json::array();
  JournalEvent e;
  // An entry that does not decode is no checkpoint.
  if (!memory::decodeJournalEvent(encodeJSON(entry), e).isOk() || e.Type != "checkpoint")
    return out;
  // Asking from the entry's own time is enough, since buildDelta ignores what is not later than
  // it; the 24-hour window of the full build serves its timeline.
  std::vector<HistoryDigest> digests;
  if (sdb) digests = HistoryStore(sdb).DigestSince(e.TS.time);
  // Without a database the root is empty and the disk is not consulted: hashes can then be checked
  // against the index alone.
  const std::string root = sdb ? sdb->root() : std::string();
  for (const DossierDelta& x : buildDelta(store, root, &e, digests))
    out.push_back(dossierDeltaToJson(x));
  return out;
}

// The projects side gets the delta as an installed function and needs no call into this namespace
// by name. Run it before that side is expected to show checkpoint deltas.
void installDossierReaders() {
  projects::setCheckpointDeltaReader(checkpointEntryDelta);
}

}  // namespace zv::knowledge
