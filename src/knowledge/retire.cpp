/*
 * Ages code maps and notes whose symbols resolve to nothing through three stages: missing, under
 * review, retracted. The loop and the scheduler both end in runCodemapRetirePass, which looks up
 * the open databases by root and hands them to retireCodemaps with a single time value. The
 * missing mark sits in the level-1 state for both kinds of record; the review time sits in the
 * code map entry itself but, for a note, in that same state. codemapConfirmFromMemorySet ends a
 * map's review from outside a pass, and codemapsReviewText reads the marks back as text.
 */
#include "knowledge/retire.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/gosafe.h"
#include "base/json.h"
#include "base/log.h"
#include "base/seam.h"
#include "base/settings.h"
#include "base/text.h"
#include "index/store.h"
#include "knowledge/codemapplaces.h"
#include "knowledge/conflicts.h"
#include "knowledge/level1.h"
#include "knowledge/resolve.h"
#include "knowledge/retract.h"
#include "knowledge/testing/retire.h"
#include "memory/notestore.h"
#include "memory/records.h"
#include "memory/supersede.h"
#include "projects/registry.h"
#include "projects/services.h"

namespace zv::knowledge {
namespace {

constexpr std::chrono::hours kDay{24};

// ---- Clock and timers -------------------------------------------------------

// The clock and timers are a seam of the run's services object.
struct TimersSlot {
  Seam<RetireTimers> value;
};
Seam<RetireTimers>& timers() {
  return projects::services().state<TimersSlot>().value;
}

// Falls back to the real clock when no replacement is set, so installing an empty RetireTimers
// restores normal time.
SysTime retireNow() {
  const auto t = timers().ref();
  return t->now ? t->now() : nowTime();
}

// Starts a timer; the handle is dropped (a pass is never cancelled, and the
// real timer keeps running without its handle).
void startAfter(std::chrono::milliseconds d, std::function<void()> fn) {
  // Taken by value, so replacing the timers while the call runs does not pull the function away.
  const projects::AfterFunc f = timers().ref()->after;
  std::unique_ptr<projects::TimerHandle> h =
      f ? f(d, std::move(fn)) : projects::realAfter("codemap-retire", d, std::move(fn));
  (void)h;
}

// ---- Loop and scheduler state ------------------------------------------------

struct SchedState {
  std::mutex mu;
  // Roots with a timer booked whose pass has not begun yet; further requests for them are dropped.
  std::set<std::string> pending;             // guarded by mu
  // When the latest scheduled pass of a root started, not when it ended. Loop passes do not write
  // it, so they do not delay scheduled ones.
  std::map<std::string, SysTime> lastStart;  // guarded by mu
};

struct LoopState {
  std::mutex mu;
  // Roots are added and not removed, so a root keeps its one loop even after its store is closed
  // and opened again.
  std::set<std::string> started;  // guarded by mu
};

// The scheduler and the started loops of one run, in its services object.
struct RetireRun {
  SchedState sched;
  LoopState loops;
};

SchedState& sched() {
  return projects::services().state<RetireRun>().sched;
}
LoopState& loops() {
  return projects::services().state<RetireRun>().loops;
}

// Books the next tick after the pass returns, so the six hours count from its end and two loop
// passes of one root do not overlap. The chain lives on because runCodemapRetirePass swallows
// exceptions: one escaping here would skip the booking, and startCodemapRetireLoop would refuse to
// start the root again.
void loopTick(const std::string& root) {
  runCodemapRetirePass(root, retireNow());
  startAfter(std::chrono::duration_cast<std::chrono::milliseconds>(kRetireLoopEvery),
             [root] { loopTick(root); });
}

// ---- Pass helpers --------------------------------------------------------------

std::string dayOf(const OffsetTime& t) {
  return formatInOffset(t, "%Y-%m-%d");
}
// Moves the instant by whole 24-hour days and keeps the stored offset, so both dates of a review
// line are in the same offset: 2026-05-28 plus 3 prints 2026-05-31.
std::string dayOfPlus(const OffsetTime& t, int64_t days) {
  OffsetTime u = t;
  u.time += kDay * days;
  return dayOf(u);
}

// Inclusive, and counted in exact 24-hour steps rather than calendar dates: for 3 days, 71:59:59
// is too early and 72:00:00 is enough.
bool atLeastDays(SysTime from, SysTime to, int64_t days) {
  return to - from >= kDay * days;
}

// Joins at most three names and gives no sign of the rest: A, B, C, D prints "A, B, C".
std::string firstSymbols(const std::vector<std::string>& symbols) {
  std::string out;
  for (size_t i = 0; i < symbols.size() && i < 3; ++i) {
    if (i > 0) out += ", ";
    out += symbols[i];
  }
  return out;
}

// Retracts through memoryRetract under kSystemAgent. That agent matters later: codemapsReviewText
// lists a retired map only when the retraction carries it.
void retractAuto(const projects::StorePtr& store, const projects::SessionsDBPtr& sdb,
                 const std::string& root, const std::string& id, const char* topic,
                 const OffsetTime& reviewSince, SysTime now) {
  RetractArgs a;
  a.ID = id;
  a.Topic = topic;
  Json p = Json::object();
  p["reason"] = "auto: no symbol found since " + dayOf(reviewSince);
  a.Payload = encodeJSON(p);
  // A failure leaves the record as it was; the next pass tries again.
  logIfFailed("retire " + id, memoryRetract(store, sdb, root, kSystemAgent, a, now));
}

// A JSON list of strings; false for anything else (null reads as no items).
bool decodeStringList(std::string_view raw, std::vector<std::string>& out) {
  out.clear();
  auto j = parseJSON(raw);
  if (!j.isOk()) return false;
  if (j.value().is_null()) return true;
  if (!j.value().is_array()) return false;
  // A wrong item ends the read with the earlier ones already in out: ["a", 1] returns false and
  // leaves "a". Callers must drop the list after false.
  for (const Json& v : j.value()) {
    if (!v.is_string()) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}

// Matches keys without regard to case, and the last match wins. The map sorts by bytes, so with
// both "Files" and "files" present the lower-case one is used. The pointer leads into the payload
// and is valid only as long as it.
const std::string* payloadValue(const ConfirmPayload& p, std::string_view key) {
  const std::string* found = nullptr;
  for (const auto& [k, v] : p)
    if (equalFold(k, key)) found = &v;
  return found;
}

}  // namespace

void setRetireTimers(RetireTimers t) {
  timers().set(std::move(t));
}

void startCodemapRetireLoop(const std::string& root, const projects::StorePtr& store) {
  if (!store || root.empty()) return;
  {
    std::lock_guard<std::mutex> lk(loops().mu);
    // Check and claim are one step under the lock, so two callers at once still give one loop.
    if (!loops().started.insert(root).second) return;
  }
  // The closure carries the root and not the store, so each pass works on whatever store is open
  // at that time.
  startAfter(std::chrono::duration_cast<std::chrono::milliseconds>(kRetireLoopFirst),
             [root] { loopTick(root); });
}

void scheduleCodemapRetire(const projects::StorePtr& store) {
  if (!store || store->root().empty()) return;
  const std::string root = store->root();
  std::chrono::milliseconds delay = kRetireScheduleDelay;
  {
    std::lock_guard<std::mutex> lk(sched().mu);
    // A root already in the set has a timer on its way whose pass will also see this write, so the
    // request can be dropped.
    if (!sched().pending.insert(root).second) return;
    auto it = sched().lastStart.find(root);
    if (it != sched().lastStart.end()) {
      auto since = std::chrono::duration_cast<std::chrono::milliseconds>(retireNow() - it->second);
      auto rest =
          std::chrono::duration_cast<std::chrono::milliseconds>(kRetireScheduleSpacing) - since;
      // Lengthens the delay only when the spacing asks for more than the usual 10 s. Last start 20
      // s ago: rest is 40 s, so the delay is 40 s. Last start 55 s ago: rest is 5 s, so it stays
      // 10 s.
      if (since < kRetireScheduleSpacing && rest > delay) delay = rest;
    }
  }
  startAfter(delay, [root] {
    const SysTime now = retireNow();
    {
      std::lock_guard<std::mutex> lk(sched().mu);
      // Cleared before the pass, not after it: a write that lands while the pass runs can then
      // book another one instead of being lost. The start time is stored under the same lock, so
      // that new booking is spaced from this pass.
      sched().pending.erase(root);
      sched().lastStart[root] = now;
    }
    runCodemapRetirePass(root, now);
  });
}

void runCodemapRetirePass(const std::string& root, SysTime now) {
  try {
    projects::SessionsDBPtr sdb = projects::sdbOpenFor(root);
    if (!sdb) return;
    projects::StorePtr store = projects::storeOpenFor(root);
    if (!store) return;
    retireCodemaps(store, sdb, root, now);
  } catch (...) {
    // A failed pass is dropped; the next one tries again.
  }
}

int64_t codemapRetractDays(const std::string& root) {
  std::optional<Settings> s = readSettingsFile(root, /*dropBOM=*/false);
  return s ? s->codemapRetractDays() : 3;
}

bool codemapAllMissing(index::ProofSource& src, const CodeMapEntry& m) {
  std::vector<ResolvedRef> refs = resolveRefsIn(&src, m.Symbols, {});
  // none_of is true for an empty range, so without this check a map whose symbols give no place to
  // look at would count as missing.
  if (refs.empty()) return false;
  return std::none_of(refs.begin(), refs.end(), [](const ResolvedRef& r) { return r.Found; });
}

void retireCodemaps(const projects::StorePtr& store, const projects::SessionsDBPtr& sdb,
                    const std::string& root, SysTime now) {
  if (!store || !sdb || root.empty()) return;
  std::error_code ec;
  // Without the folder or any indexed file, sound records could look missing, so the pass stops
  // before it touches a mark. The error_code form makes a file system error read as "not a
  // directory" instead of throwing.
  if (!std::filesystem::is_directory(root, ec)) return;
  index::RecordListPtr files = store->cachedFiles();
  if (!files || files->empty()) return;

  std::optional<CodeMapStore> cms = CodeMapStore::of(sdb);
  if (!cms) return;
  // R is the days under review before retraction, U the days missing before review. Zero means
  // opposite things: R = 0 turns automatic retraction off, while U = 0 sends a record to review on
  // the first finding.
  const int64_t R = codemapRetractDays(root);
  const int64_t U = memoryUnresolvedDays(root);
  index::ProofSource src;
  src.root = root;
  src.st = store;
  // A snapshot for the whole pass: marks written by l1Update below do not show up in stateOf. That
  // is why missingFor returns zero itself after starting the count.
  const std::map<std::string, L1State> states = l1All(sdb);
  auto stateOf = [&](const std::string& id) -> L1State {
    auto it = states.find(id);
    return it == states.end() ? L1State{} : it->second;
  };
  const OffsetTime nowAt = localOffsetTime(now);
  // How long the record has been missing; the first finding starts the count.
  auto missingFor = [&](const std::string& id) -> std::chrono::nanoseconds {
    L1State st = stateOf(id);
    if (!st.MissingSince.isZero()) return now - st.MissingSince.time;
    l1Update(sdb, id, [&](L1State& s) { s.MissingSince = nowAt; });
    return std::chrono::nanoseconds{0};
  };
  auto clearMarks = [&](const std::string& id) {
    L1State st = stateOf(id);
    // With neither mark set there is nothing to write, so records that resolve normally cost no
    // update.
    if (st.MissingSince.isZero() && st.ReviewSince.isZero()) return;
    l1Update(sdb, id, [](L1State& s) {
      s.MissingSince = OffsetTime{};
      s.ReviewSince = OffsetTime{};
    });
  };

  // Taken by copy, because the entry is changed here and written back with PutAs.
  for (CodeMapEntry m : cms->List()) {
    // Skipped entries keep their marks as they are; they are neither aged nor cleared.
    if (m.Status != "done" || m.Symbols.empty()) continue;
    if (codemapAllMissing(src, m)) {
      // A pass moves a map by one stage at most. With U = 2 and R = 3, a map first found missing
      // on day 0 goes under review on day 2 and is retracted on day 5 at the earliest; a late pass
      // pushes the later date back, since the review time is the time of the pass.
      if (!m.ReviewSince.isZero()) {
        if (R > 0 && atLeastDays(m.ReviewSince.time, now, R))
          retractAuto(store, sdb, root, m.ID, "Codemap", m.ReviewSince, now);
      } else if (missingFor(m.ID) >= kDay * U) {
        m.ReviewSince = nowAt;
        // The event follows only a stored review time. If the write fails, the missing mark stays
        // and the next pass tries again.
        if (cms->PutAs(kSystemAgent, m).isOk())
          level1Event(root, "codemap", "review", kSystemAgent, m.ID,
                      "da rivedere: " + m.Key + " " + m.Label + " \u2014 nessun simbolo trovato");
      }
      continue;
    }
    // Both places must be cleared. An old missing mark left behind would let a symbol lost again
    // later skip the U days of waiting.
    clearMarks(m.ID);
    if (!m.ReviewSince.isZero()) {
      m.ReviewSince = OffsetTime{};
      ignoreError(cms->PutAs(kSystemAgent, m), "the next pass clears the review time again");
    }
  }

  for (const memory::Note& n : memory::currentNotes(sdb, memory::NoteStore::of(sdb).List())) {
    // noteIsTrap is asked apart from Kind, so a note of another kind, such as a decision, can be
    // checked too.
    if (n.Symbols.empty() || !(n.Kind == "fact" || noteIsTrap(n))) continue;
    std::vector<ResolvedRef> refs = resolveRefsIn(&src, n.Symbols, {});
    const bool allMissing =
        !refs.empty() &&
        std::none_of(refs.begin(), refs.end(), [](const ResolvedRef& r) { return r.Found; });
    const L1State st = stateOf(n.ID);
    if (!allMissing) {
      clearMarks(n.ID);
      continue;
    }
    if (!st.ReviewSince.isZero()) {
      if (R > 0 && atLeastDays(st.ReviewSince.time, now, R))
        retractAuto(store, sdb, root, n.ID, "Memory", st.ReviewSince, now);
    } else if (missingFor(n.ID) >= kDay * U) {
      // The note itself is not rewritten; its review time exists only in the level-1 state.
      l1Update(sdb, n.ID, [&](L1State& s) { s.ReviewSince = nowAt; });
      level1Event(root, level1KindOf(sdb, n.ID), "review", kSystemAgent, n.ID,
                  "da rivedere: " + n.ID + " \u2014 nessun simbolo trovato (" +
                      firstSymbols(n.Symbols) + ")");
    }
  }

  // Runs after both loops, so decisions are compared as they stand once this pass has retracted
  // its records.
  announceConflicts(sdb, decisionConflicts(sdb));
}

// Edits a copy of the entry and stores it with one PutAs at the end, so a refused value leaves the
// stored map unchanged even if earlier keys were accepted.
CodemapConfirm codemapConfirmFromMemorySet(const projects::StorePtr& store,
                                           const projects::SessionsDBPtr& sdb,
                                           const std::string& root, std::string_view agent,
                                           std::string_view id, const ConfirmPayload& payload) {
  CodemapConfirm out;
  if (!hasPrefix(id, kCodeMapIDPrefix) || !sdb) return out;
  std::optional<CodeMapStore> cms = CodeMapStore::of(sdb);
  if (!cms) return out;
  std::optional<CodeMapEntry> m = cms->Get(id);
  if (!m) return out;
  out.handled = true;
  const bool wasRetracted = m->Retracted.has_value();

  std::vector<std::string> files;
  // Decoded first but applied after "symbols", because codemapSymbolsFromFiles takes the current
  // symbol list, which that key may just have replaced.
  if (const std::string* v = payloadValue(payload, "files"); v && !decodeStringList(*v, files)) {
    out.status = Status::error("files must be an array of paths");
    return out;
  }
  // A key that is present replaces the list, even with null, which reads as no names; an absent
  // key keeps the stored symbols.
  if (const std::string* v = payloadValue(payload, "symbols")) {
    std::vector<std::string> names;
    if (!decodeStringList(*v, names)) {
      out.status = Status::error("symbols must be an array of names");
      return out;
    }
    m->Symbols = cleanNames(names);
  }
  if (!files.empty()) m->Symbols = codemapSymbolsFromFiles(store, root, files, m->Symbols);
  if (const std::string* v = payloadValue(payload, "keywords")) {
    std::vector<std::string> words;
    if (!decodeStringList(*v, words)) {
      out.status = Status::error("keywords must be an array of words");
      return out;
    }
    m->Keywords = cleanKeywords(words);
  }
  if (const std::string* v = payloadValue(payload, "summary")) {
    std::string s(trimSpace(memory::rawString(*v)));
    // A blank summary keeps the old text, so this path can replace a summary but not empty it.
    if (!s.empty()) m->Summary = s;
  }
  // Reached with an empty payload too: naming the id alone is enough to confirm the map and stop
  // its review count.
  m->ReviewSince = OffsetTime{};
  m->UpdatedAt = offsetNow();
  m->Status = "done";
  if (Status st = cms->PutAs(agent, *m); !st.isOk()) {
    out.status = st;
    return out;
  }
  out.text = "codemap " + std::string(wasRetracted ? "restored" : "confirmed") + " " + m->Key +
             ": " + m->Label + " (" + std::to_string(m->Symbols.size()) + " symbols)";
  return out;
}

std::string codemapsReviewText(const projects::SessionsDBPtr& sdb, SysTime now) {
  if (!sdb) return "";
  const int64_t R = codemapRetractDays(sdb->root());
  std::vector<std::string> review, retired, notes;
  if (std::optional<CodeMapStore> cms = CodeMapStore::of(sdb)) {
    for (const CodeMapEntry& m : cms->ListAll()) {
      const std::string label = compactText(m.Label, 80);
      if (m.Retracted) {
        const CodeMapRetraction& r = *m.Retracted;
        // The limit is inclusive: a map retired exactly 14 days ago is still listed.
        if (r.By == kSystemAgent && now - r.At.time <= kDay * kRetiredShownDays)
          retired.push_back("- [" + m.ID + "] " + m.Key + " " + label + " \u2014 " + r.Reason +
                            " (" + dayOf(r.At) + "); restore: memory_set{op:\"update\", id:\"" +
                            m.ID + "\"}");
        continue;
      }
      if (m.ReviewSince.isZero()) continue;
      std::string line = "- [" + m.ID + "] " + m.Key + " " + label +
                         " \u2014 no symbol found since " + dayOf(m.ReviewSince);
      // With R = 0 no pass retracts the map, so no date is promised.
      if (R >= 1) line += "; retires by itself on " + dayOfPlus(m.ReviewSince, R);
      line +=
          " (still valid? memory_set{op:\"update\", id, symbols?, keywords?} or "
          "memory_set{op:\"retract\", id, payload:{reason}})";
      review.push_back(std::move(line));
    }
  }
  std::vector<memory::Note> all;
  bool listed = false;
  for (const auto& [id, st] : l1All(sdb)) {
    // The level-1 states cover code maps as well; the id prefix picks out the notes.
    if (st.ReviewSince.isZero() || !hasPrefix(id, "n_")) continue;
    // The notes are loaded once, and only when at least one is under review.
    if (!listed) {
      all = memory::NoteStore::of(sdb).List();
      listed = true;
    }
    auto n =
        std::find_if(all.begin(), all.end(), [&](const memory::Note& x) { return x.ID == id; });
    if (n == all.end()) continue;
    // The content comes first, so a one-line content is followed by the title, while a longer one
    // is cut at its first line and the title drops out.
    std::string line = "- [" + id + "] " + compactText(firstLine(n->Content + " " + n->Title), 80) +
                       " \u2014 no symbol found (" + firstSymbols(n->Symbols) + ") since " +
                       dayOf(st.ReviewSince);
    if (R >= 1) line += "; archived on " + dayOfPlus(st.ReviewSince, R);
    line +=
        " (still valid? memory_set{op:\"update\", id} confirms; supersedes / op:\"retract\" "
        "corrects)";
    notes.push_back(std::move(line));
  }
  // Sorts by text, which decides the lines that survive the cap below: "n_10" comes before "n_2".
  std::sort(notes.begin(), notes.end());

  std::vector<std::string> out;
  if (!notes.empty()) {
    out.push_back("## DA RIVEDERE \u2014 " + std::to_string(notes.size()) +
                  " trap(s)/fact(s) whose code is not found");
    // Only the lines are capped, not the count in the heading: 14 notes give "14" and ten lines.
    for (size_t i = 0; i < notes.size() && i < kReviewNoteLinesMax; ++i)
      out.push_back(notes[i]);
  }
  if (!review.empty()) {
    out.push_back("## DA RIVEDERE \u2014 " + std::to_string(review.size()) +
                  " code map(s) pointing at nothing");
    out.insert(out.end(), review.begin(), review.end());
  }
  if (!retired.empty()) {
    out.push_back("## CODE MAPS RETIRED \u2014 " + std::to_string(retired.size()) +
                  " (history: GET /codemap?history=1)");
    out.insert(out.end(), retired.begin(), retired.end());
  }
  std::string text;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) text += "\n";
    text += out[i];
  }
  return text;
}

std::string codemapReviewTag(const CodeMapEntry& m) {
  if (m.ReviewSince.isZero()) return "";
  return "[DA RIVEDERE since " + dayOf(m.ReviewSince) + ": no symbol found] ";
}

}  // namespace zv::knowledge
