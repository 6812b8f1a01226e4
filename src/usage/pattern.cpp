/*
 * Turns usage records into hour rows and limit events, merges them into the store, trims them by
 * age and serves them as JSON. A pass feeds records, and the replayed ones of a back-fill, to
 * UsagePatternAcc::note, then calls saveTx once inside its transaction. Codex windows take another
 * path: a recorder keeps the newest set in a locked state in memory, a flush writes it within a
 * transaction, and a separate call after the commit clears the change mark. The pattern view joins
 * raw rows, hour rows, events and the stored windows; the limits view reads raw rows alone.
 */
#include "usage/pattern.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>
#include <vector>

#include "base/http_iface.h"
#include "base/ondemand.h"
#include "base/text.h"
#include "kv/longkey.h"
#include "projects/services.h"
#include "usage/api.h"
#include "usage/collect.h"
#include "usage/costs.h"
#include "usage/fastfields.h"
#include "usage/insights.h"
#include "usage/jsonfields.h"
#include "usage/prices.h"
#include "usage/rebuild.h"
#include "usage/store.h"

namespace zv::usage {

namespace {

// Looks at each counter by itself instead of at total(), so a record that carries nothing but
// reasoning tokens still gets an hour row.
bool anyTokens(const UsageTokens& t) {
  return t.Input != 0 || t.Output != 0 || t.CacheWrite != 0 || t.CacheWrite1h != 0 ||
         t.CacheRead != 0 || t.Reasoning != 0;
}

// Pads to 20 digits so that the byte order of keys is time order from 1970 on: 1700000000000000000
// has 19 digits and gets one leading zero. The prune and the event view depend on this order to
// seek and to stop early.
std::string nanoKey(SysTime t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%020" PRId64, unixNano(t));
  return buf;
}

// RFC 3339 without fractional seconds in the offset the time carries.
std::string secondsInOffset(const OffsetTime& t) {
  OffsetTime s = t;
  s.time = fromUnixSeconds(unixSeconds(t.time));
  // A cut to whole seconds that goes toward zero turns -0.5 s into 0, which lies after the input;
  // stepping back gives -1, the second that contains it.
  if (s.time > t.time) s.time -= std::chrono::seconds(1);  // before 1970
  return formatOffsetTime(s);
}

std::string localSeconds(int64_t unix) {
  return formatRFC3339(fromUnixSeconds(unix));
}

// The local midnight of a day YYYY-MM-DD.
std::optional<SysTime> dayStart(std::string_view day) {
  if (day.size() != 10) return std::nullopt;
  std::string k;
  // The separators are skipped by position and not checked: "2024-03-05" becomes "20240305", and
  // parseDayKey judges the result.
  k.append(day.substr(0, 4)).append(day.substr(5, 2)).append(day.substr(8, 2));
  Result<SysTime> t = parseDayKey(k);
  if (!t) return std::nullopt;
  return *t;
}

// Weekday (Monday 0) and hour of a local hour text, when it reads back as one.
std::optional<std::pair<int, int>> localHourCell(std::string_view hour) {
  if (hour.size() != 13 || hour[10] != 'T') return std::nullopt;
  std::tm tm{};
  int y, mo, d, h;
  if (std::sscanf(std::string(hour).c_str(), "%4d-%2d-%2dT%2d", &y, &mo, &d, &h) != 4)
    return std::nullopt;
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  // Half past keeps the probe well inside the hour, and -1 below lets mktime decide on daylight
  // saving. An hour that the clock skips in spring comes back as another one, and a day such as
  // 2024-02-31 comes back in March; in both cases the text comparison further down refuses it.
  tm.tm_min = 30;
  tm.tm_isdst = -1;
  const time_t s = std::mktime(&tm);
  if (s == static_cast<time_t>(-1)) return std::nullopt;
  std::tm back;
  localtime_r(&s, &back);
  char buf[24];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H", &back);
  if (std::string_view(buf) != hour) return std::nullopt;
  // tm_wday counts Sunday as 0, so adding 6 modulo 7 moves Monday from 1 to 0 and Sunday from 0 to
  // 6.
  return std::make_pair((back.tm_wday + 6) % 7, back.tm_hour);
}

// Running sum of one tool over a day or an hour. USD is kept unrounded; Known is false when some
// of the tokens had no price, so that USD leaves them out.
struct Cell {
  int64_t Tokens = 0;
  double USD = 0;
  bool Known = false;
  int64_t In = 0, Out = 0, CW = 0, CR = 0;

  void add(const UsageTokens& t, double cost, bool priced) {
    // The first add starts Known at true, and an unpriced row with tokens turns it off for the
    // rows after it too: 100 priced, 50 unpriced and 20 priced tokens give 170 tokens, the cost of
    // 120 and Known false. This must run before the sums change.
    if (Tokens == 0 && USD == 0) Known = true;
    Tokens += t.total();
    In += t.Input;
    Out += t.Output;
    CW += t.CacheWrite + t.CacheWrite1h;
    CR += t.CacheRead;
    USD += cost;
    if (!priced) Known = false;
  }
};

// Rounds half up by adding 0.5 and cutting: 1.236 gives 124.1, then 124, then 1.24. The cut goes
// toward zero, so the rounding holds for amounts of zero or more. It is applied to finished sums,
// which keeps rounding errors from piling up row by row.
double cents(double usd) {
  return static_cast<double>(static_cast<int64_t>(usd * 100 + 0.5)) / 100;
}

Json cellJson(const Cell& c) {
  Json j = Json::object();
  j["tokens"] = c.Tokens;
  j["usd"] = cents(c.USD);
  j["known"] = c.Known;
  j["in"] = c.In;
  j["out"] = c.Out;
  j["cw"] = c.CW;
  j["cr"] = c.CR;
  return j;
}

Json toolsJson(const std::map<std::string, Cell>& tools) {
  Json j = Json::object();
  for (const auto& [tool, c] : tools)
    j[tool] = cellJson(c);
  return j;
}

// mu guards the other fields. The two generation numbers tell, once a commit is reported, whether
// the snapshot that was written is still the one held.
struct CodexWinState {
  std::mutex mu;
  UsageCodexSnapshot snap;
  bool changed = false;
  uint64_t gen = 0;      // grows with every change
  uint64_t flushed = 0;  // the generation the last flush wrote
};
CodexWinState& winState() {
  return projects::services().state<CodexWinState>();
}

std::optional<UsageWindow> windowOf(const CxWindow& w) {
  if (!w.present) return std::nullopt;
  return UsageWindow{w.UsedPercent, w.WindowMinutes, w.ResetsAt};
}

Json windowJson(const UsageWindow& w) {
  Json j = Json::object();
  j["used_percent"] = w.UsedPercent;
  j["window_minutes"] = w.WindowMinutes;
  j["resets_at"] = w.ResetsAt;
  return j;
}

// Absent or null fields keep 0. A field of the wrong type refuses the window, and
// usageCodexSnapshotFromJson then refuses the whole snapshot.
std::optional<UsageWindow> windowFromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  UsageWindow w;
  if (auto it = j.find("used_percent"); it != j.end() && !it->is_null()) {
    if (!it->is_number()) return std::nullopt;
    w.UsedPercent = it->get<double>();
  }
  if (!jInt(j, "window_minutes", w.WindowMinutes) || !jInt(j, "resets_at", w.ResetsAt))
    return std::nullopt;
  return w;
}

// Whether a place passes the project filter.
struct PlaceFilter {
  std::string id;
  std::vector<UsageProjectRef> index;
  bool operator()(std::string_view cwd, std::string_view hash) const {
    // Without an id everything passes, places outside any project included; with an id, a place
    // that matches no project fails.
    if (id.empty()) return true;
    const UsageProjectRef* p = usageProjectFor(index, cwd, hash);
    return p != nullptr && p->ID == id;
  }
};

std::set<std::string> daySet(const std::string& from, const std::string& to) {
  const std::vector<std::string> list = usageDaysBetween(from, to);
  return std::set<std::string>(list.begin(), list.end());
}

}  // namespace

// With the hour in front, keys sort by local time and a range of days is one cursor walk. Empty
// parts keep their separators, so a lone cwd and a lone project hash give different keys.
std::string usageHourKey(const UsageHourRow& r) {
  return kv::longKey(r.Hour + "|" + r.Tool + "|" + r.Model + "|" + r.Cwd + "|" + r.ProjectHash);
}

Json usageHourRowToJson(const UsageHourRow& r) {
  Json j = Json::object();
  j["hour"] = r.Hour;
  j["tool"] = r.Tool;
  j["model"] = r.Model;
  if (!r.Cwd.empty()) j["cwd"] = r.Cwd;
  if (!r.ProjectHash.empty()) j["project_hash"] = r.ProjectHash;
  j["tokens"] = usageTokensToJson(r.Tokens);
  j["messages"] = r.Messages;
  return j;
}

namespace {

namespace od = ondemand::od;

// The stored form of an hour row on simdjson's road; UseTree for anything
// the tree decoder must judge.
UsageHourRow fastHourRow(std::string_view text) {
  // One parser per thread, since a simdjson parser must outlive its document and cannot serve two
  // threads at once. A second parse on it ends the first document, so nothing inside this function
  // may decode another row.
  thread_local ondemand::PaddedParser pp;
  od::document doc;
  od::object obj = ondemand::rootObject(pp, text, doc);
  UsageHourRow r;
  ondemand::eachField(obj, [&](std::string_view key, od::value& v) {
    if (key == "hour")
      fastText(v, r.Hour);
    else if (key == "tool")
      fastText(v, r.Tool);
    else if (key == "model")
      fastText(v, r.Model);
    else if (key == "cwd")
      fastText(v, r.Cwd);
    else if (key == "project_hash")
      fastText(v, r.ProjectHash);
    else if (key == "messages")
      fastInt(v, r.Messages);
    else if (key == "tokens" && !ondemand::isNull(v))
      r.Tokens = fastTokens(v);
  });
  // On-demand parsing reads just what it is asked for, so text after the closing brace would go
  // unnoticed without this check.
  ondemand::mustEnd(doc);
  return r;
}

// Declared ahead because the fallback in usageHourRowFromJson needs it.
std::optional<UsageHourRow> treeHourRow(std::string_view text);

}  // namespace

// Tries the fast decoder first and starts again from the full text on UseTree. The half-filled row
// of the first try is dropped with the exception, so fields of the two decoders never mix.
std::optional<UsageHourRow> usageHourRowFromJson(std::string_view text) {
  try {
    return fastHourRow(text);
  } catch (const ondemand::UseTree&) {
    return treeHourRow(text);
  }
}

namespace {

// Gives nullopt for text that is not a JSON object or has a field of the wrong type. Missing
// fields keep their defaults, so a row without "tokens" is accepted with zero counts.
std::optional<UsageHourRow> treeHourRow(std::string_view text) {
  Result<Json> parsed = parseJSON(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  UsageHourRow r;
  if (!jText(j, "hour", r.Hour) || !jText(j, "tool", r.Tool) || !jText(j, "model", r.Model) ||
      !jText(j, "cwd", r.Cwd) || !jText(j, "project_hash", r.ProjectHash) ||
      !jInt(j, "messages", r.Messages))
    return std::nullopt;
  if (auto it = j.find("tokens"); it != j.end() && !it->is_null()) {
    std::optional<UsageTokens> t = usageTokensFromJson(*it);
    if (!t) return std::nullopt;
    r.Tokens = *t;
  }
  return r;
}

}  // namespace

// Two events with the same nanosecond, tool, session and kind share a key, so storing an event
// again replaces it instead of adding a second one. The time must stay in front for the range
// scans.
std::string UsageLimitEvent::key() const {
  return kv::longKey(nanoKey(At.time) + "|" + Tool + "|" + Session + "|" + Kind);
}

Json usageLimitEventToJson(const UsageLimitEvent& e) {
  Json j = Json::object();
  j["at"] = formatOffsetTime(e.At);
  j["tool"] = e.Tool;
  if (!e.Session.empty()) j["session"] = e.Session;
  j["kind"] = e.Kind;
  if (!e.Cwd.empty()) j["cwd"] = e.Cwd;
  if (!e.ProjectHash.empty()) j["project_hash"] = e.ProjectHash;
  if (e.ResetsAt != 0) j["resets_at"] = e.ResetsAt;
  if (e.WindowMin != 0) j["window_min"] = e.WindowMin;
  return j;
}

std::optional<UsageLimitEvent> usageLimitEventFromJson(std::string_view text) {
  Result<Json> parsed = parseJSON(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  UsageLimitEvent e;
  std::string at;
  if (!jText(j, "at", at) || !jText(j, "tool", e.Tool) || !jText(j, "session", e.Session) ||
      !jText(j, "kind", e.Kind) || !jText(j, "cwd", e.Cwd) ||
      !jText(j, "project_hash", e.ProjectHash) || !jInt(j, "resets_at", e.ResetsAt) ||
      !jInt(j, "window_min", e.WindowMin))
    return std::nullopt;
  // A missing "at" is accepted and leaves the time at its default; a text that does not parse
  // refuses the event.
  if (!at.empty()) {
    Result<OffsetTime> t = parseOffsetTime(at);
    if (!t) return std::nullopt;
    e.At = *t;
  }
  return e;
}

// One record can feed both maps: tokens go to its local hour, a limit kind becomes an event. A
// record without a time is dropped, as neither key could be built from it.
void UsagePatternAcc::note(const UsageRecord& r) {
  if (r.TS == SysTime{}) return;
  const std::string cwd = usageCleanCwd(r.Cwd);
  if (anyTokens(r.Tokens)) {
    UsageHourRow row;
    row.Hour = formatLocal(r.TS, "%Y-%m-%dT%H");
    row.Tool = r.Tool;
    row.Model = r.Model;
    row.Cwd = cwd;
    row.ProjectHash = r.ProjectHash;
    const std::string key = usageHourKey(row);
    // The new row still has zero counts, so the two additions below serve a fresh and an existing
    // key alike. The key is computed beforehand because the row may be moved from here.
    auto [it, made] = hours_.try_emplace(key, std::move(row));
    it->second.Tokens += r.Tokens;
    it->second.Messages += r.Messages;
  }
  if (!r.LimitKind.empty()) {
    UsageLimitEvent e;
    e.At = localOffsetTime(r.TS);
    e.Tool = r.Tool;
    e.Session = r.Session;
    e.Kind = r.LimitKind;
    e.Cwd = cwd;
    e.ProjectHash = r.ProjectHash;
    e.ResetsAt = r.ResetsAt;
    e.WindowMin = r.WindowMinutes;
    // The key is built before the assignment moves the strings out of e. A repeated key keeps the
    // later event.
    events_[e.key()] = std::move(e);
  }
}

// Hour rows are added to what is stored while events are put over it. Saving the same accumulator
// in two committed transactions would therefore double the hours but leave the events unchanged.
// Empty maps create no bucket.
Status UsagePatternAcc::saveTx(kv::Tx& tx) {
  if (!hours_.empty()) {
    Result<kv::Bucket*> b = tx.createBucketIfNotExists(kUsageHourlyBucket);
    if (!b) return b.status();
    for (const auto& [key, row] : hours_) {
      UsageHourRow out = row;
      // A stored row of 100 tokens and a pass of 40 give 140. Where the key is new or the stored
      // text does not decode, the row of this pass is written by itself.
      if (std::optional<std::string> old = (*b)->get(key))
        if (std::optional<UsageHourRow> stored = usageHourRowFromJson(*old)) {
          stored->Tokens += row.Tokens;
          stored->Messages += row.Messages;
          out = std::move(*stored);
        }
      if (Status s = (*b)->put(key, usageHourRowToJson(out).dump()); !s) return s;
    }
  }
  if (!events_.empty()) {
    Result<kv::Bucket*> b = tx.createBucketIfNotExists(kUsageLimitLogBucket);
    if (!b) return b.status();
    for (const auto& [key, e] : events_)
      if (Status s = (*b)->put(key, usageLimitEventToJson(e).dump()); !s) return s;
  }
  return Status::ok();
}

// Runs until the "hourly_v1" marker exists. The marker is not written here: the caller does that
// on true, so a database that cannot be opened returns false and leaves the back-fill for a later
// pass.
bool usagePatternBackfill(UsagePatternAcc& acc, std::map<std::string, UsageSeen>& seen, SysTime) {
  Json marker;
  if (usageMetaGet("hourly_v1", marker)) return false;
  Result<projects::DbRef> db = usageDB();
  if (!db) return false;
  usageReplayClaude(*db, seen, [&](const UsageRecord& r) { acc.note(r); });
  return true;
}

// Hour rows go by whole local days, events by the exact moment. At 10:00 on 2024-03-05 the rows of
// 2023-12-06 stay, while events from before 10:00 on that day are deleted.
void usagePatternPrune(SysTime now) {
  Result<projects::DbRef> db = usageDB();
  if (!db) return;
  const std::string cutDay = usageDayShift(usageDay(now), -90);
  std::tm tm;
  const time_t s = static_cast<time_t>(unixSeconds(now));
  localtime_r(&s, &tm);
  // mktime accepts a day out of range and normalizes it: 5 March less 90 is day -85 of March,
  // which becomes 6 December. With -1 for daylight saving the cut keeps the same wall clock time
  // across a clock change.
  tm.tm_mday -= 90;
  tm.tm_isdst = -1;
  // Puts back the fraction of a second that the tm fields cannot hold.
  const SysTime cut = fromUnixSeconds(static_cast<int64_t>(std::mktime(&tm))) +
                      (now - fromUnixSeconds(unixSeconds(now)));
  const std::string cutKey = nanoKey(cut);
  (void)(*db)->update([&](kv::Tx& tx) -> Status {
    if (kv::Bucket* b = tx.bucket(kUsageHourlyBucket)) {
      // Keys are collected first and deleted after the walk, so the cursor does not move through a
      // bucket that is changing. The walk ends at the first key that is young enough, which relies
      // on the hour leading the key.
      std::vector<std::string> gone;
      auto c = b->cursor();
      for (bool ok = c->first(); ok && c->key().substr(0, 10) < cutDay; ok = c->next())
        gone.push_back(c->key());
      for (const std::string& k : gone)
        if (Status st = b->del(k); !st) return st;
    }
    if (kv::Bucket* b = tx.bucket(kUsageLimitLogBucket)) {
      std::vector<std::string> gone;
      auto c = b->cursor();
      for (bool ok = c->first(); ok && c->key() < cutKey; ok = c->next())
        gone.push_back(c->key());
      for (const std::string& k : gone)
        if (Status st = b->del(k); !st) return st;
    }
    return Status::ok();
  });
}

Json usageCodexSnapshotToJson(const UsageCodexSnapshot& s) {
  Json j = Json::object();
  j["at"] = formatOffsetTime(s.At);
  if (s.Primary) j["primary"] = windowJson(*s.Primary);
  if (s.Secondary) j["secondary"] = windowJson(*s.Secondary);
  return j;
}

std::optional<UsageCodexSnapshot> usageCodexSnapshotFromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  UsageCodexSnapshot s;
  std::string at;
  if (!jText(j, "at", at)) return std::nullopt;
  if (!at.empty()) {
    Result<OffsetTime> t = parseOffsetTime(at);
    if (!t) return std::nullopt;
    s.At = *t;
  }
  // Both windows go through the same steps by way of a pointer to their slot. An absent or null
  // one stays empty; a damaged one refuses the snapshot.
  for (const auto& [key, slot] :
       {std::pair<const char*, std::optional<UsageWindow>*>{"primary", &s.Primary},
        {"secondary", &s.Secondary}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    std::optional<UsageWindow> w = windowFromJson(*it);
    if (!w) return std::nullopt;
    *slot = *w;
  }
  return s;
}

// Replaces the held set as a whole: if the new report has no secondary window, the old one is not
// kept. A report without a time or without any window changes nothing.
void usageRecordCodexWindows(const CxWindow& primary, const CxWindow& secondary, SysTime ts) {
  if (ts == SysTime{} || (!primary.present && !secondary.present)) return;
  CodexWinState& st = winState();
  std::lock_guard lk(st.mu);
  // Records may arrive out of time order, so an older report must not replace a newer one; an
  // equal time does replace.
  if (!st.snap.At.isZero() && ts < st.snap.At.time) return;
  st.snap.At = localOffsetTime(ts);
  st.snap.Primary = windowOf(primary);
  st.snap.Secondary = windowOf(secondary);
  st.changed = true;
  ++st.gen;
}

UsageCodexSnapshot usageCodexSnapshot() {
  CodexWinState& st = winState();
  std::lock_guard lk(st.mu);
  return st.snap;
}

// Writes the held snapshot but leaves `changed` set, because the transaction may still fail. A
// failed commit is then followed by another write in the next pass.
Status usageCodexWinFlushTx(kv::Tx& tx) {
  CodexWinState& st = winState();
  std::lock_guard lk(st.mu);
  if (!st.changed) return Status::ok();
  Result<kv::Bucket*> b = tx.createBucketIfNotExists(kUsageMetaBucket);
  if (!b) return b.status();
  if (Status s = (*b)->put("codex_windows", usageCodexSnapshotToJson(st.snap).dump()); !s) return s;
  // Remembers which generation went into the transaction, for the comparison in
  // usageCodexWinCommitted.
  st.flushed = st.gen;
  return Status::ok();
}

// Memory is emptied after the delete succeeded; if the delete fails, the held snapshot stays as it
// was.
Status usageCodexWinForgetTx(kv::Tx& tx) {
  CodexWinState& st = winState();
  std::lock_guard lk(st.mu);
  if (kv::Bucket* b = tx.bucket(kUsageMetaBucket); b != nullptr)
    if (Status s = b->del("codex_windows"); !s) return s;
  st.snap = UsageCodexSnapshot{};
  st.changed = false;
  // Moves past any generation already flushed, so a late commit report cannot clear the mark of a
  // snapshot recorded after the wipe.
  ++st.gen;
  return Status::ok();
}

// Call it after the commit succeeded. If generation 7 was flushed and a report made it 8 in the
// meantime, the mark stays and the next flush writes 8.
void usageCodexWinCommitted() {
  CodexWinState& st = winState();
  std::lock_guard lk(st.mu);
  if (st.changed && st.flushed == st.gen) st.changed = false;
}

Json usageWindowOut(const std::optional<UsageWindow>& w) {
  // An absent window becomes null here, so the view keeps both names, whereas the stored form
  // leaves the field out.
  if (!w) return nullptr;
  Json j = Json::object();
  j["used_percent"] = w->UsedPercent;
  j["window_minutes"] = w->WindowMinutes;
  if (w->ResetsAt > 0) j["resets_at"] = localSeconds(w->ResetsAt);
  return j;
}

void usagePatternInstall() {
  setUsageNoteCodexWindows(usageRecordCodexWindows);
}

void apiUsagePattern(web::Response& w, web::Request& r) {
  const SysTime now = nowTime();
  auto period = usagePeriod(r, now);
  if (!period) return writeErr(w, 400, kUsageBadPeriod);
  const std::string last = period->second;
  // Today and the 89 days before it make 90: on 2024-03-30 the earliest start is 2024-01-01.
  // std::max works on the texts because YYYY-MM-DD sorts by date.
  const std::string start = std::max(period->first, usageDayShift(usageDay(now), -89));
  const std::vector<UsagePrice> prices = usagePriceTable();
  const PlaceFilter passes{std::string(trimSpace(r.queryValue("project"))), usageProjectIndex()};
  UsagePriceMemo priceOf(prices);

  // Days from the raw rows.
  std::map<std::string, std::map<std::string, Cell>> dayCells;
  // A period that ended before those 90 days has its start after its end, and the list of days
  // then stays empty.
  if (start <= last)
    for (const UsageSessionRow& row : usageRawRowsForDays(daySet(start, last))) {
      if (!passes(row.Cwd, row.ProjectHash) || row.Tokens.total() == 0) continue;
      const std::optional<UsagePrice>& p = priceOf(row.Model);
      // A model without a price adds its tokens at cost 0 and marks the cell as not fully known.
      dayCells[row.Day][row.Tool].add(row.Tokens, p ? usageCost(row.Tokens, *p) : 0, p.has_value());
    }
  Json days = Json::array();
  for (const auto& [day, tools] : dayCells) {
    Json d = Json::object();
    d["day"] = day;
    d["tools"] = toolsJson(tools);
    days.push_back(std::move(d));
  }

  // Created up front so that the reply has these fields, though empty, even when the database
  // cannot be opened.
  Json hours = Json::object(), heat = Json::object(), blocks = Json::array(),
       windows = Json::object();
  std::string hourlySince, blocksSince;
  if (Result<projects::DbRef> db = usageDB(); db) {
    std::map<std::string, std::map<std::string, Cell>> hourCells;
    std::map<std::string, std::vector<std::vector<int64_t>>> grids;
    std::map<std::string, std::optional<std::pair<int, int>>> heatCells;  // by hour text
    (void)(*db)->view([&](kv::Tx& tx) -> Status {
      kv::Bucket* b = tx.bucket(kUsageHourlyBucket);
      if (b == nullptr) return Status::ok();
      auto c = b->cursor();
      // Taken from the oldest key before the seek, so it tells since when hour rows exist,
      // whatever project or period was asked for.
      if (c->first() && c->key().size() > 9) hourlySince = c->key().substr(0, 10);
      // The bare day sorts before its hours, so seeking "2024-03-05" lands on "2024-03-05T00" or
      // the next key present. Comparing ten characters with the last day includes all hours of
      // that day.
      for (bool ok = c->seek(start);
           ok && c->key().size() > 12 && c->key().compare(0, 10, last) <= 0; ok = c->next()) {
        std::optional<UsageHourRow> row = usageHourRowFromJson(c->value());
        if (!row || !passes(row->Cwd, row->ProjectHash)) continue;
        const std::optional<UsagePrice>& p = priceOf(row->Model);
        const int64_t five = row->Tokens.total();
        // A row whose total is 0 counts as priced, so it cannot mark an otherwise priced hour as
        // unknown.
        hourCells[row->Hour][row->Tool].add(row->Tokens, p ? usageCost(row->Tokens, *p) : 0,
                                            p.has_value() || five == 0);
        // Many rows share an hour, so the costly calendar check runs once per hour text; a refused
        // hour is remembered too.
        auto hc = heatCells.find(row->Hour);
        if (hc == heatCells.end())
          hc = heatCells.emplace(row->Hour, localHourCell(row->Hour)).first;
        if (const std::optional<std::pair<int, int>>& at = hc->second) {
          auto& g = grids[row->Tool];
          // The 7 by 24 grid is made on first use, so a tool without a valid hour has none. Tokens
          // of Tuesday 2024-03-05T14 go to g[1][14].
          if (g.empty()) g.assign(7, std::vector<int64_t>(24, 0));
          g[at->first][at->second] += five;
        }
      }
      return Status::ok();
    });
    for (const auto& [hour, tools] : hourCells) {
      // The hour text comes from the stored value and not from the key, so its length is checked
      // before characters 11 and 12 are read.
      if (hour.size() < 13) continue;
      Json h = Json::object();
      h["h"] = (hour[11] - '0') * 10 + (hour[12] - '0');
      h["tools"] = toolsJson(tools);
      const std::string day = hour.substr(0, 10);
      if (!hours.contains(day)) hours[day] = Json::array();
      hours[day].push_back(std::move(h));
    }
    for (auto& [tool, g] : grids)
      heat[tool] = g;

    const std::optional<SysTime> from = dayStart(start);
    const std::optional<SysTime> lastStart = dayStart(last);
    (void)(*db)->view([&](kv::Tx& tx) -> Status {
      kv::Bucket* b = tx.bucket(kUsageLimitLogBucket);
      if (b == nullptr) return Status::ok();
      auto c = b->cursor();
      if (c->first())
        if (std::optional<UsageLimitEvent> e = usageLimitEventFromJson(c->value()))
          blocksSince = usageDay(e->At.time);
      if (!from || !lastStart) return Status::ok();
      const SysTime end = *lastStart + std::chrono::hours(24);
      // The start of the period as a bare time key sorts before the longer event keys of the same
      // nanosecond, so an event exactly at midnight is included.
      for (bool ok = c->seek(nanoKey(*from)); ok; ok = c->next()) {
        std::optional<UsageLimitEvent> e = usageLimitEventFromJson(c->value());
        if (!e || e->At.time >= end) break;
        if (!passes(e->Cwd, e->ProjectHash)) continue;
        Json o = Json::object();
        o["at"] = secondsInOffset(e->At);
        o["tool"] = e->Tool;
        o["kind"] = e->Kind;
        if (!e->Session.empty()) o["session"] = e->Session;
        if (e->ResetsAt > 0) o["resets_at"] = localSeconds(e->ResetsAt);
        if (e->WindowMin != 0) o["window_min"] = e->WindowMin;
        blocks.push_back(std::move(o));
      }
      return Status::ok();
    });

    // Read from the store and not from the held state, so a report shows up here after a pass has
    // committed it.
    Json snapJ;
    if (usageMetaGet("codex_windows", snapJ))
      if (std::optional<UsageCodexSnapshot> s = usageCodexSnapshotFromJson(snapJ);
          s && !s->At.isZero()) {
        Json cx = Json::object();
        cx["at"] = secondsInOffset(s->At);
        cx["primary"] = usageWindowOut(s->Primary);
        cx["secondary"] = usageWindowOut(s->Secondary);
        windows["codex"] = std::move(cx);
      }
  }

  Json j = Json::object();
  j["ok"] = true;
  j["from"] = start;
  j["to"] = last;
  j["project_id"] = passes.id;
  j["days"] = std::move(days);
  j["hours"] = std::move(hours);
  j["hourly_since"] = hourlySince;
  j["heat"] = std::move(heat);
  j["blocks"] = std::move(blocks);
  j["blocks_since"] = blocksSince;
  j["windows"] = std::move(windows);
  writeJSON(w, j);
}

// Lists raw rows with limit hits, newest first, and sums them by kind. Unlike the pattern view it
// uses the period as asked, without moving its start.
void apiUsageLimits(web::Response& w, web::Request& r) {
  const SysTime now = nowTime();
  auto period = usagePeriod(r, now);
  if (!period) return writeErr(w, 400, kUsageBadPeriod);
  const auto& [from, to] = *period;
  const std::string filter(trimSpace(r.queryValue("project")));
  const std::vector<UsageProjectRef> index = usageProjectIndex();
  const UsageProjectLabeler label = usageProjectLabeler();
  std::vector<std::pair<UsageSessionRow, const UsageProjectRef*>> hits;
  int64_t total = 0;
  std::map<std::string, int64_t> byKind;
  for (UsageSessionRow& row : usageRawRowsForDays(daySet(from, to))) {
    if (row.LimitHits <= 0) continue;
    const UsageProjectRef* p = usageProjectFor(index, row.Cwd, row.ProjectHash);
    // Without a filter, hits outside any project are kept with a null pointer and later listed
    // without project fields.
    if (!filter.empty() && (p == nullptr || p->ID != filter)) continue;
    for (const auto& [kind, n] : row.LimitKinds)
      byKind[kind] += n;
    total += row.LimitHits;
    // The row is moved last, after its counts were summed. The pointer beside it comes from the
    // lookup in index, which must stay alive and unchanged while hits is used.
    hits.emplace_back(std::move(row), p);
  }
  // Stable, so rows with the same last time keep the order in which they were read.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const auto& a, const auto& b) { return a.first.Last > b.first.Last; });
  Json list = Json::array();
  for (const auto& [row, p] : hits) {
    Json h = Json::object();
    h["day"] = row.Day;
    h["tool"] = row.Tool;
    h["session"] = row.Session;
    if (!row.Model.empty()) h["model"] = row.Model;
    if (p != nullptr) {
      h["project_id"] = p->ID;
      if (std::string name = label(p->ID); !name.empty()) h["project"] = name;
    }
    h["hits"] = row.LimitHits;
    if (!row.LimitKinds.empty()) {
      Json k = Json::object();
      for (const auto& [kind, n] : row.LimitKinds)
        k[kind] = n;
      h["kinds"] = std::move(k);
    }
    h["first"] = formatStoreTime(row.First);
    h["last"] = formatStoreTime(row.Last);
    list.push_back(std::move(h));
  }
  Json kinds = Json::object();
  for (const auto& [kind, n] : byKind)
    kinds[kind] = n;
  Json j = Json::object();
  j["ok"] = true;
  j["from"] = from;
  j["to"] = to;
  j["project_id"] = filter;
  j["total"] = total;
  j["by_kind"] = std::move(kinds);
  j["hits"] = std::move(list);
  j["raw_retention_days"] = 90;
  writeJSON(w, j);
}

}  // namespace zv::usage
