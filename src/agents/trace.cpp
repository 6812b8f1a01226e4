/*
 * Turns the hook events before and after a tool call into trace rows in the sessions database. The
 * first event stores a start time under a key that the second one builds again to find it; the
 * second then measures the response and buffers a row for its database. Buffered rows are written
 * when 64 have gathered, when the timer fires, or before a listing reads the bucket. Pending
 * starts and buffers belong to the run's services object, each behind its own mutex, and database
 * work is done with neither held.
 */
#include "agents/trace.h"

#include <simdjson.h>

#include <fmt/core.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <numeric>
#include <unordered_map>

#include "agents/testing/trace.h"
#include "agents/tracehints.h"
#include "agents/traceredact.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "projects/freshstart.h"
#include "projects/services.h"

namespace zv::agents {

namespace {

constexpr size_t kPendMax = 4096;
constexpr auto kPendStale = std::chrono::seconds(900);
constexpr size_t kTraceBatch = 64;
constexpr std::chrono::milliseconds kTraceDelay{1500};
constexpr auto kTraceKeep = std::chrono::hours(24 * 30);
constexpr size_t kUseIDMax = 64;

// ---- pending calls ----

struct TracePending {
  // The start of the call, from the host's timestamp when it could be read.
  SysTime at{};
  // The caller's clock at the put. Eviction goes by this one, so an odd host timestamp does not
  // make an entry look stale.
  SysTime seen{};
};

struct PendTable {
  std::mutex mu;
  std::unordered_map<std::string, TracePending> m;  // guarded by mu
};

// ---- buffers ----

using WeakDB = std::weak_ptr<projects::SessionsDB>;

// Rows are keyed by weak pointers so that a buffer does not keep a database alive; owner_less
// keeps the map order valid after a database is gone.
struct Buffers {
  std::mutex mu;  // every field below
  std::map<WeakDB, std::vector<TraceRec>, std::owner_less<WeakDB>> rows;
  std::map<WeakDB, std::string, std::owner_less<WeakDB>> flushDay;
  // True from the first buffered row until traceFlushAll runs. A flush of a full batch leaves it
  // set, as the timer is still due.
  bool armed = false;
  std::unique_ptr<projects::TimerHandle> timer;
  projects::AfterFunc after;
};

// The pending calls and the buffers of one run, in its services object; the
// end of the run stops its flush timer.
struct TraceRun {
  PendTable pend;
  Buffers buffers;
  TraceRun() = default;
  TraceRun(const TraceRun&) = delete;
  TraceRun& operator=(const TraceRun&) = delete;
  ~TraceRun() {
    if (buffers.timer) buffers.timer->stop();
  }
};

TraceRun& traceRun() {
  return projects::services().state<TraceRun>();
}
PendTable& pend() {
  return traceRun().pend;
}
Buffers& buffers() {
  return traceRun().buffers;
}

// The text is hashed into the pending key, so both events of a call must use this same form.
// Invalid UTF-8 is replaced because dump would otherwise throw.
std::string rawOf(const Json& v) {
  if (v.is_null() || v.is_discarded()) return {};
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool usable(const SessionsDBPtr& sdb) {
  return sdb && !sdb->closed();
}

// The zero padding makes byte order follow time within a day. The suffix has three digits, so
// position 1002 is written as 002.
std::string traceKey(const TraceRec& r, size_t pos) {
  return fmt::format("{}:{:019d}:{:03d}", dayKey(r.TS), unixNano(r.TS), pos % 1000);
}

}  // namespace

TraceHookExtra traceHookExtra(const Json& hook) {
  TraceHookExtra x;
  if (!hook.is_object()) return x;
  if (auto it = hook.find("tool_use_id"); it != hook.end() && it->is_string())
    x.toolUseID = it->get<std::string>();
  // The first of the two names with a non-null value wins. The result points into hook, which must
  // outlive it.
  for (const char* k : {"tool_response", "tool_result"}) {
    auto it = hook.find(k);
    if (it != hook.end() && !it->is_null()) {
      x.response = &*it;
      break;
    }
  }
  if (auto it = hook.find("error"); it != hook.end()) x.error = &*it;
  if (auto it = hook.find("is_interrupt"); it != hook.end() && it->is_boolean())
    x.isInterrupt = it->get<bool>();
  return x;
}

// Reads seconds since the epoch with a point or a comma before the fraction. Text that is empty,
// malformed or out of range gives the zero time, which the callers replace with their own clock.
SysTime traceHostTime(std::string_view text) {
  std::string s(text);
  if (size_t c = s.find(','); c != std::string::npos) s[c] = '.';
  std::string_view t = trimSpace(s);
  if (t.empty()) return {};
  // Whole seconds and up to nine fraction digits exactly; anything else
  // through the C reader.
  size_t i = 0;
  int64_t secs = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9' && i < 12)
    secs = secs * 10 + (t[i++] - '0');
  if (i > 0 && i <= 11) {
    int64_t frac = 0;
    int digits = 0;
    bool ok = true;
    if (i < t.size()) {
      if (t[i] != '.') ok = false;
      ++i;
      for (; ok && i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9')
          ok = false;
        else if (digits < 9) {
          frac = frac * 10 + (t[i] - '0');
          ++digits;
        }
      }
    }
    if (ok) {
      if (secs < 1000000000) return {};
      // Pads the fraction to nanoseconds: "1767000000,25" has frac 25 after two digits, and seven
      // more zeros make it 250000000.
      for (; digits < 9; ++digits)
        frac *= 10;
      return fromUnixNano(secs * 1000000000 + frac);
    }
  }
  // Forms such as "1.767e9" end up here, at the precision of a double.
  std::string buf(t);
  char* end = nullptr;
  double d = std::strtod(buf.c_str(), &end);
  // The negated comparison also refuses NaN, and the upper bound keeps d * 1e9 within a signed
  // 64-bit integer, whose limit is about 9.22e18.
  if (end == buf.c_str() || *end != '\0' || !(d >= 1e9) || d > 9.2e9) return {};
  return fromUnixNano(static_cast<int64_t>(d * 1e9));
}

std::string tracePendKey(std::string_view hostSession, std::string_view useID,
                         std::string_view tool, std::string_view rawToolInput) {
  std::string k(hostSession);
  k += '|';
  if (!useID.empty()) {
    k += useID;
    return k;
  }
  // Without an id the tool name and the first 8 bytes of the input's SHA-1, as 16 hex digits,
  // stand in for it. Equal inputs to one tool in one session then share a key.
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(rawToolInput.data()), rawToolInput.size(), md);
  k += tool;
  k += '|';
  k += hexEncode(std::string_view(reinterpret_cast<const char*>(md), 8));
  return k;
}

void tracePendPut(const std::string& key, SysTime start, SysTime now) {
  PendTable& t = pend();
  std::lock_guard<std::mutex> lk(t.mu);
  // A full table first loses entries older than 900 seconds, and everything if that frees no room.
  // A lost entry costs its row only the duration and the true start time.
  if (t.m.size() >= kPendMax) {
    for (auto it = t.m.begin(); it != t.m.end();) {
      if (it->second.seen < now - kPendStale)
        it = t.m.erase(it);
      else
        ++it;
    }
    if (t.m.size() >= kPendMax) t.m.clear();
  }
  // A second put under the same key changes nothing: the first start stays.
  t.m.try_emplace(key, TracePending{start, now});
}

// Removes the entry, so one start serves one finished call.
std::pair<SysTime, bool> tracePendTake(const std::string& key) {
  PendTable& t = pend();
  std::lock_guard<std::mutex> lk(t.mu);
  auto it = t.m.find(key);
  if (it == t.m.end()) return {SysTime{}, false};
  SysTime at = it->second.at;
  t.m.erase(it);
  return {at, true};
}

std::string agentTracePre(const SessionsDBPtr& sdb, const std::string& root,
                          const std::string& hostSession, const std::string& callerCode,
                          const std::string& tool, const Json& toolInput, const Json& hookInput,
                          std::string_view zvTs, SysTime now) {
  TraceHookExtra x = traceHookExtra(hookInput);
  SysTime start = traceHostTime(zvTs);
  if (start == SysTime{}) start = now;
  std::string name(trimSpace(tool));
  // The name is trimmed here as in agentTracePost; otherwise the two keys would differ for calls
  // without an id.
  tracePendPut(tracePendKey(hostSession, x.toolUseID, name, rawOf(toolInput)), start, now);
  return agentTraceHint(sdb, root, callerCode, name, toolInput, now);
}

TraceRec agentTracePost(const SessionsDBPtr& sdb, const std::string& root,
                        const std::string& provider, const std::string& hostSession, bool fromSub,
                        int64_t respBytes, const AgentSession& main, const AgentSession& sub,
                        const std::string& tool, const Json& toolInput, const Json& hookInput,
                        std::string_view zvTs, bool failed, SysTime now) {
  TraceHookExtra x = traceHookExtra(hookInput);
  SysTime end = traceHostTime(zvTs);
  if (end == SysTime{}) end = now;

  TraceRec row;
  row.TS = end;
  row.Session = main.ID;
  row.Provider = provider;
  row.Tool = std::string(trimSpace(tool));
  row.Kind = traceKind(row.Tool);
  row.UseID = traceCut(x.toolUseID, kUseIDMax);
  row.Outcome = "ok";
  if (fromSub) {
    row.Sub = sub.ID;
    row.SubType = sub.SubagentType;
  }
  auto [start, found] =
      tracePendTake(tracePendKey(hostSession, x.toolUseID, row.Tool, rawOf(toolInput)));
  // With no start found, or one later than the end, the row keeps the end as its time and gets no
  // duration, so a negative one cannot arise.
  if (found && start <= end) {
    row.TS = start;
    row.DurMS = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  }
  // Has to run before the branches on the kind: they use row.File, which nothing else here sets.
  agentTraceSummarize(row, root, toolInput);

  static const Json kNone;
  const Json& resp = x.response ? *x.response : kNone;
  TraceMeasures m;
  if (failed) {
    row.Outcome = x.isInterrupt ? "interrupted" : "error";
    m = traceMeasure(x.error ? *x.error : kNone);
  } else if (m = traceMeasure(resp); resp.is_object()) {
    bool isError = false;
    std::string err;
    if (auto it = resp.find("is_error"); it != resp.end() && it->is_boolean())
      isError = it->get<bool>();
    if (auto it = resp.find("error"); it != resp.end() && it->is_string())
      err = it->get<std::string>();
    // An error text counts only when it is the whole measured response. With 12 bytes of error and
    // 12 measured the outcome is "error"; with 40 measured there is other output too, and it stays
    // "ok" unless is_error is set.
    if (isError || (!err.empty() && static_cast<int64_t>(err.size()) == m.bytes))
      row.Outcome = "error";
  }
  row.OutBytes = m.bytes;
  row.OutLines = m.lines;
  // The caller's byte count is used only when the response itself measured nothing.
  if (row.OutBytes == 0 && respBytes > 0) row.OutBytes = respBytes;

  // Reads and edits of a subagent are noted under its own id, apart from those of the main
  // session.
  const std::string& caller = row.Sub.empty() ? row.Session : row.Sub;
  if (row.Kind == "read") {
    if (m.numLines > 0) row.OutLines = m.numLines;
    row.FileLen = m.totalLines;
    // The response only fills in a start that is still 0. A start line of 1 is left as 0, because
    // the test for a whole-file read below relies on From and To both being 0.
    if (row.From == 0 && m.startLine > 1) row.From = m.startLine;
  } else if (row.Kind == "edit") {
    // For an edit the size of the response is dropped, and the range of new lines it reports is
    // kept instead.
    row.OutBytes = row.OutLines = 0;
    if (m.firstNew > 0) {
      row.From = m.firstNew;
      row.To = m.lastNew;
    }
    traceNoteEdit(caller, row.File, end);
  }
  if (row.Kind == "read" && !row.File.empty() && row.Outcome == "ok") {
    traceNoteRead(caller, row.File, row.From, row.To, row.OutLines, row.TS);
    // Only a successful read without a range, of more than 300 lines, gets as far as the index
    // lookup, and it is noted only if the file has at least two symbols. The amount is a quarter
    // of the bytes rounded up: 1201 bytes give 301.
    if (row.From == 0 && row.To == 0 && std::max(row.FileLen, row.OutLines) > 300) {
      std::optional<index::FileRecord> rec = traceIndexedFile(root, row.File);
      if (rec && rec->Symbols.size() > 1) traceNoteWhole(caller, (row.OutBytes + 3) / 4, row.TS);
    }
  }
  traceAppend(sdb, row, now);
  return row;
}

void traceAppend(const SessionsDBPtr& sdb, const TraceRec& row, SysTime now) {
  if (!usable(sdb)) return;
  Buffers& b = buffers();
  bool arm = false, full = false;
  projects::AfterFunc after;
  {
    std::lock_guard<std::mutex> lk(b.mu);
    std::vector<TraceRec>& q = b.rows[sdb];
    q.push_back(row);
    full = q.size() >= kTraceBatch;
    // Only the append that finds no timer armed starts one. Later rows do not push it back, so the
    // first row sets when it fires.
    if (!b.armed) {
      b.armed = true;
      arm = true;
      after = b.after;
    }
  }
  // The timer is created with the mutex released, because a test's factory may call fire at once
  // and traceFlushAll locks the same mutex. The armed flag, set above under the lock, keeps a
  // second thread from creating another timer meanwhile.
  if (arm) {
    auto fire = [] { traceFlushAll(nowTime()); };
    std::unique_ptr<projects::TimerHandle> t =
        after ? after(kTraceDelay, fire) : projects::realAfter("trace-flush", kTraceDelay, fire);
    std::lock_guard<std::mutex> lk(b.mu);
    b.timer = std::move(t);
  }
  // Outside the lock too, as traceFlush takes it itself.
  if (full) traceFlush(sdb, now);
}

void traceFlushAll(SysTime now) {
  Buffers& b = buffers();
  std::vector<SessionsDBPtr> dbs;
  {
    std::lock_guard<std::mutex> lk(b.mu);
    // Cleared under the same lock that collects the databases, so a row appended after this point
    // arms a new timer.
    b.armed = false;
    for (auto it = b.rows.begin(); it != b.rows.end();) {
      // The strong pointer keeps the database alive until its flush below is done. Rows of a
      // database that is already gone are dropped.
      SessionsDBPtr db = it->first.lock();
      if (!db) {
        it = b.rows.erase(it);
        continue;
      }
      dbs.push_back(std::move(db));
      ++it;
    }
  }
  for (const SessionsDBPtr& db : dbs)
    traceFlush(db, now);
}

void traceFlush(const SessionsDBPtr& sdb) {
  traceFlush(sdb, nowTime());
}

void traceFlush(const SessionsDBPtr& sdb, SysTime now) {
  if (!sdb) return;
  Buffers& b = buffers();
  std::vector<TraceRec> rows;
  std::string today = dayKey(now);
  bool newDay = false;
  {
    std::lock_guard<std::mutex> lk(b.mu);
    if (auto it = b.rows.find(sdb); it != b.rows.end()) {
      // Rows leave the buffer before the write, so two flushes at once cannot both store them.
      // They are not put back when the database is closed or the update fails.
      rows.swap(it->second);
      b.rows.erase(it);
    }
    // The day is empty at a database's first flush in a run, so that flush counts as a new day and
    // prunes, even with no rows waiting.
    std::string& day = b.flushDay[sdb];
    newDay = day != today;
    day = today;
  }
  if ((rows.empty() && !newDay) || sdb->closed()) return;
  Status s = sdb->update(kTraceBucket, [&](kv::Tx& tx) -> Status {
    Result<kv::Bucket*> bk = tx.createBucketIfNotExists(kTraceBucket);
    if (!bk.isOk()) return bk.status();
    kv::Bucket* bucket = bk.value();
    for (size_t i = 0; i < rows.size(); ++i) {
      // A key taken already (one start nanosecond, one batch position) moves
      // on to the next free suffix, so no row overwrites another.
      std::string key;
      // Example: two rows of one batch with the same start get suffixes 000 and 001. A later batch
      // whose first row has that start finds both taken and uses 002.
      for (size_t k = 0; k < 1000; ++k) {
        std::string cand = traceKey(rows[i], i + k);
        if (!bucket->has(cand)) {
          key = std::move(cand);
          break;
        }
      }
      if (key.empty()) continue;  // a thousand rows of one nanosecond
      ZV_RETURN_IF_ERROR(bucket->put(key, encodeJSON(traceRecToJson(rows[i]))));
    }
    // Runs in the same transaction as the new rows, with the day 30 days back as its limit.
    if (newDay) projects::pruneByDate(tx, kTraceBucket, dayKey(now - kTraceKeep));
    return Status::ok();
  });
  if (!s.isOk()) logf("trace: write of {} rows failed: {}", rows.size(), s.message());
}

namespace {

// Calls fn with the stored text of every row of the local days from..to in
// key order, the buffer flushed first.
void traceScan(const SessionsDBPtr& sdb, std::string_view fromDay, std::string_view toDay,
               SysTime now, const std::function<void(std::string_view)>& fn) {
  if (!usable(sdb)) return;
  traceFlush(sdb, now);
  std::string from, to;
  for (char c : fromDay)
    if (c != '-') from += c;
  for (char c : toDay)
    if (c != '-') to += c;
  // The semicolon is the character right after the colon that follows the day in a key. With
  // "2026-01-02" the bound is "20260102;", which sorts after each key of that day and before those
  // of the next, so the last day is included.
  to += ';';
  Status s = sdb->view(kTraceBucket, [&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kTraceBucket);
    if (b == nullptr) return Status::ok();
    std::unique_ptr<kv::Cursor> c = b->cursor();
    for (bool ok = c->seek(from); ok && c->key() < to; ok = c->next())
      fn(c->value());
    return Status::ok();
  });
  if (!s.isOk()) logf("trace: listing failed: {}", s.message());
}

}  // namespace

std::vector<TraceRec> traceList(const SessionsDBPtr& sdb, std::string_view fromDay,
                                std::string_view toDay, SysTime now) {
  std::vector<TraceRec> out;
  traceScan(sdb, fromDay, toDay, now, [&](std::string_view value) {
    // A row that cannot be decoded is left out and the listing goes on.
    Result<TraceRec> r = traceRecFromJson(value);
    if (r.isOk()) out.push_back(std::move(r.value()));
  });
  // Rows come in key order, which is nearly always time order: a sorted
  // list is kept as it is; otherwise the stable order by time is found over
  // indices and the rows are moved once.
  auto byTime = [](const TraceRec& a, const TraceRec& b) { return a.TS < b.TS; };
  if (std::is_sorted(out.begin(), out.end(), byTime)) return out;
  std::vector<size_t> order(out.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return byTime(out[a], out[b]); });
  std::vector<TraceRec> sorted;
  sorted.reserve(out.size());
  for (size_t i : order)
    sorted.push_back(std::move(out[i]));
  return sorted;
}

// Reads just the five fields of a mark instead of building whole records. The views given to fn
// point into the parser's buffer, which the next row on this thread reuses, so fn must copy what
// it keeps and must not call traceMarks itself.
void traceMarks(const SessionsDBPtr& sdb, std::string_view fromDay, std::string_view toDay,
                SysTime now, const std::function<void(const TraceMark&)>& fn) {
  thread_local simdjson::dom::parser parser;
  traceScan(sdb, fromDay, toDay, now, [&](std::string_view value) {
    simdjson::dom::element doc;
    simdjson::dom::object obj;
    // The last argument lets simdjson copy the value into a padded buffer: it reads past the end
    // of its input, and stored values carry no padding.
    if (parser.parse(value.data(), value.size(), true).get(doc) != simdjson::SUCCESS) {
      // What the fast reader refuses, the full one decides.
      Result<TraceRec> r = traceRecFromJson(value);
      if (r.isOk()) fn(TraceMark{r->TS, r->Session, r->Sub, r->Outcome, r->Provider});
      return;
    }
    if (doc.get_object().get(obj) != simdjson::SUCCESS) return;
    // As the full reader: the last member of a name counts, and one that is
    // not text reads as "".
    std::string_view ts, fields[4];
    static constexpr std::string_view kNames[4] = {"session", "sub", "outcome", "provider"};
    for (auto field : obj) {
      std::string_view* to = nullptr;
      if (field.key == "ts") {
        to = &ts;
      } else {
        for (size_t i = 0; i < 4; ++i)
          if (field.key == kNames[i]) to = &fields[i];
      }
      if (to == nullptr) continue;
      if (field.value.get_string().get(*to) != simdjson::SUCCESS) *to = {};
    }
    TraceMark m{SysTime{}, fields[0], fields[1], fields[2], fields[3]};
    // A row without a time is still passed on, with the zero time; one whose time does not parse
    // is skipped.
    if (!ts.empty()) {
      Result<SysTime> t = parseStoreTime(ts);
      if (!t.isOk()) return;
      m.TS = t.value();
    }
    fn(m);
  });
}

// Hints count as on unless exactly "off" is stored: a closed store, a missing bucket or key and a
// failed read all give false.
bool traceHintsOff(const SessionsDBPtr& sdb) {
  if (!usable(sdb)) return false;
  bool off = false;
  Status st = sdb->view(kTraceCfgBucket, [&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kTraceCfgBucket);
    if (b == nullptr) return Status::ok();
    std::optional<std::string> v = b->get("hints");
    off = v && *v == "off";
    return Status::ok();
  });
  logIfFailed("trace: read the hints setting", st);
  return off;
}

Status traceSetHints(const SessionsDBPtr& sdb, bool on) {
  if (!usable(sdb)) return Status::error("project store unavailable");
  return sdb->update(kTraceCfgBucket, [&](kv::Tx& tx) -> Status {
    Result<kv::Bucket*> b = tx.createBucketIfNotExists(kTraceCfgBucket);
    if (!b.isOk()) return b.status();
    return b.value()->put("hints", on ? "on" : "off");
  });
}

// Takes effect the next time a timer is armed; one already running stays as it is.
void setTraceAfterFunc(projects::AfterFunc fn) {
  Buffers& b = buffers();
  std::lock_guard<std::mutex> lk(b.mu);
  b.after = std::move(fn);
}

void installTraceFreshStart() {
  // Starts from the services already installed and replaces one member, so that the others survive
  // the set.
  projects::FreshServices fs = projects::freshServices();
  fs.traceFlush = [](const SessionsDBPtr& sdb) { traceFlush(sdb); };
  projects::setFreshServices(std::move(fs));
}

}  // namespace zv::agents
