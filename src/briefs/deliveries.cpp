/*
 * Turns the certified code shown in a brief into delivery records and follows each one from "sent"
 * to "confirmed". briefCodeRecord either parks a delivery in the thread's hold or passes it to
 * recordNow, which writes it to the store and then lists it in a pending table under session and
 * name. briefCodeConfirm later takes matching entries out of that table, hands their items to the
 * installed sink and rewrites the stored record. briefDeliveredList reads the records back, and
 * procMarkDelivered compares them with an agent's read steps. The table and the two installed
 * callbacks sit behind separate mutexes, and neither is held during a store write or a callback.
 */
#include "briefs/deliveries.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/pathguard.h"
#include "base/text.h"
#include "briefs/assembly.h"
#include "briefs/codeitems.h"
#include "briefs/namedtopics.h"
#include "projects/services.h"
#include "writes/claims.h"

namespace zv::briefs {

namespace {

constexpr size_t kPendingPerKey = 16;
constexpr size_t kPendingKeys = 512;
// Measured against the time of the delivery being recorded, not the wall clock, and applied only
// while the table is over kPendingKeys.
constexpr auto kPendingStale = std::chrono::hours(6);
constexpr auto kKeep = std::chrono::hours(24 * 30);

// One object is shared by the session's list and the name's list, so setting done through one key
// is seen through the other.
struct Pending {
  projects::SessionsDBPtr sdb;
  std::string key;  // store key, "" when not stored
  BriefDelivery d;
  // Set under the table's mutex by the confirmation that takes the entry; from then on that call
  // alone changes d.
  bool done = false;
};
using PendingPtr = std::shared_ptr<Pending>;

// The deliveries of one run waiting for their confirmation, in its services
// object.
struct Table {
  std::mutex mu;
  std::map<std::string, std::vector<PendingPtr>, std::less<>> byKey;  // guarded by mu
};

Table& table() {
  return projects::services().state<Table>();
}

// What the wiring installed for the run, in its services object beside the
// pending table the sink confirms from.
struct Seams {
  std::mutex mu;
  DeliveredSink sink;        // guarded by mu
  StartTaskTextFn taskText;  // guarded by mu
};

Seams& seams() {
  return projects::services().state<Seams>();
}

// Folds ASCII letters only; other bytes, including UTF-8 sequences, stay as they are, so the
// result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower(a) == lower(b);
}

// Drops from the front, so the oldest entries go first: a 17th entry pushes out exactly one.
void appendCapped(std::vector<PendingPtr>& list, const PendingPtr& p) {
  list.push_back(p);
  if (list.size() > kPendingPerKey)
    list.erase(list.begin(), list.begin() + static_cast<long>(list.size() - kPendingPerKey));
}

// Checked again at each use, because a pending entry can outlive the moment its database is
// closed.
bool usable(const projects::SessionsDBPtr& sdb) {
  return sdb != nullptr && !sdb->closed();
}

// Brings both accepted day forms to the key's form: "2024-03-05" and "20240305" both give
// "20240305". Nothing else is validated.
std::string digitsOnly(std::string_view day) {
  std::string out;
  for (char c : day)
    if (c != '-') out += c;
  return out;
}

}  // namespace

// Empty strings are left out, while items and confirmed_at are always written, even for a delivery
// that is still "sent".
Json briefDeliveryToJson(const BriefDelivery& d) {
  Json j = Json::object();
  j["ts"] = formatRFC3339Nano(d.TS);
  if (!d.Session.empty()) j["session"] = d.Session;
  if (!d.Name.empty()) j["name"] = d.Name;
  Json items = Json::array();
  for (const BriefDeliveredSym& s : d.Items) {
    Json it = Json::object();
    it["file"] = s.File;
    it["start"] = s.Start;
    it["end"] = s.End;
    if (!s.Symbol.empty()) it["symbol"] = s.Symbol;
    if (!s.Hash.empty()) it["hash"] = s.Hash;
    items.push_back(std::move(it));
  }
  j["items"] = std::move(items);
  if (!d.Status.empty()) j["status"] = d.Status;
  j["confirmed_at"] = formatStoreTime(d.ConfirmedAt);
  return j;
}

// Fails only on text that is not JSON or not an object. A missing field or one of the wrong type
// falls back to "", 0 or the default time, and items that are not objects are skipped.
Result<BriefDelivery> briefDeliveryFromJson(std::string_view text) {
  Result<Json> r = parseJSON(text);
  if (!r.isOk()) return r.status();
  const Json& j = r.value();
  if (!j.is_object()) return Status::error("brief delivery: not a JSON object");
  auto str = [](const Json& o, const char* k) -> std::string {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto num = [](const Json& o, const char* k) -> int64_t {
    auto it = o.find(k);
    return it != o.end() && it->is_number() ? it->get<int64_t>() : 0;
  };
  BriefDelivery d;
  if (auto t = parseStoreTime(str(j, "ts")); t.isOk()) d.TS = t.value();
  d.Session = str(j, "session");
  d.Name = str(j, "name");
  d.Status = str(j, "status");
  if (auto t = parseStoreTime(str(j, "confirmed_at")); t.isOk()) d.ConfirmedAt = t.value();
  if (auto it = j.find("items"); it != j.end() && it->is_array()) {
    for (const Json& o : *it) {
      if (!o.is_object()) continue;
      d.Items.push_back(
          {str(o, "file"), num(o, "start"), num(o, "end"), str(o, "symbol"), str(o, "hash")});
    }
  }
  return d;
}

// The zero padding makes byte order equal time order within a day: 999 becomes
// "0000000000000000999". Range scans and the newest-first search in procMarkDelivered both build
// on this order.
std::string briefDeliveryKey(SysTime ts) {
  return fmt::format("{}:{:019d}", dayKey(ts), unixNano(ts));
}

std::vector<BriefDeliveredSym> deliveredSyms(const std::vector<BriefCodeItem>& shown) {
  std::vector<BriefDeliveredSym> out;
  out.reserve(shown.size());
  for (const BriefCodeItem& c : shown)
    out.push_back({c.File, c.Start, c.End, c.Symbol, c.Hash});
  return out;
}

void setDeliveredSink(DeliveredSink fn) {
  Seams& sm = seams();
  std::lock_guard<std::mutex> lk(sm.mu);
  sm.sink = std::move(fn);
}

namespace {
// Per thread, so a hold on one thread never captures what another thread records.
thread_local DeliveryHoldPtr tHold;

// Declared ahead of its definition because DeliveryHold::commit calls it directly. Going through
// briefCodeRecord would send the deliveries back into whatever hold the thread has installed.
void recordNow(const projects::SessionsDBPtr& sdb, const std::string& session,
               const std::string& name, const std::vector<BriefDeliveredSym>& items, SysTime now);
}  // namespace

void DeliveryHold::add(const projects::SessionsDBPtr& sdb, const std::string& session,
                       const std::string& name, const std::vector<BriefDeliveredSym>& items,
                       SysTime ts) {
  std::lock_guard lk(mu_);
  // A delivery that arrives after the commit is dropped, not recorded late.
  if (committed_) return;
  held_.push_back({sdb, session, name, items, ts});
}

bool DeliveryHold::commit() {
  std::vector<Held> out;
  {
    std::lock_guard lk(mu_);
    if (committed_) return false;
    // The flag and the swap happen under one lock, so two racing commits cannot both take the
    // list. The loser returns false at once, possibly before the winner has finished recording.
    committed_ = true;
    out.swap(held_);
  }
  // Runs after mu_ is released, so add() and size() on other threads do not wait for store writes.
  for (const Held& h : out)
    recordNow(h.sdb, h.session, h.name, h.items, h.ts);
  return true;
}

size_t DeliveryHold::size() const {
  std::lock_guard lk(mu_);
  return held_.size();
}

// Scopes nest: each keeps the hold it replaced and must end on the thread that opened it, in
// reverse order. Passing null suspends an outer hold, so deliveries inside the scope are recorded
// at once.
ScopedDeliveryHold::ScopedDeliveryHold(DeliveryHoldPtr hold) : prev_(std::move(tHold)) {
  tHold = std::move(hold);
}

ScopedDeliveryHold::~ScopedDeliveryHold() {
  tHold = std::move(prev_);
}

DeliveryHoldPtr currentDeliveryHold() {
  return tHold;
}

void briefCodeRecord(const projects::SessionsDBPtr& sdb, const std::string& session,
                     const std::string& name, const std::vector<BriefDeliveredSym>& items,
                     SysTime now) {
  // Tested before the hold is consulted, since recordNow does not repeat the check when the hold
  // is committed.
  if (items.empty() || (session.empty() && name.empty())) return;
  if (tHold) {
    tHold->add(sdb, session, name, items, now);
    return;
  }
  recordNow(sdb, session, name, items, now);
}

namespace {
void recordNow(const projects::SessionsDBPtr& sdb, const std::string& session,
               const std::string& name, const std::vector<BriefDeliveredSym>& items, SysTime now) {
  auto p = std::make_shared<Pending>();
  p->sdb = sdb;
  p->d.TS = now;
  p->d.Session = session;
  p->d.Name = name;
  p->d.Status = "sent";
  p->d.Items = items;
  // Storing comes before the entry enters the table, so p->key is final before another thread can
  // find the entry. Without a usable database the delivery is still pended, with an empty key.
  if (usable(sdb)) {
    const std::string key = briefDeliveryKey(now);
    const std::string value = encodeJSON(briefDeliveryToJson(p->d));
    Status s = sdb->update(kBriefCodeBucket, [&](kv::Tx& tx) -> Status {
      Result<kv::Bucket*> b = tx.createBucketIfNotExists(kBriefCodeBucket);
      if (!b.isOk()) return b.status();
      ZV_RETURN_IF_ERROR(b.value()->put(key, value));
      // Pruning shares the transaction with the insert. The cut-off is a day key, so it moves in
      // whole days, counted back from the delivery's own time.
      projects::pruneByDate(tx, kBriefCodeBucket, dayKey(now - kKeep));
      return Status::ok();
    });
    if (s.isOk()) {
      p->key = key;
    } else {
      logf("brief code: storing the delivery failed: {}", s.message());
    }
  }
  Table& t = table();
  std::lock_guard<std::mutex> lk(t.mu);
  // The sweep looks at the last entry of each key. With a last entry from 03:00, a delivery at
  // 09:01 removes the key, while one at exactly 09:00 keeps it. Fresh keys stay even if the table
  // remains above the limit.
  if (t.byKey.size() > kPendingKeys) {
    for (auto it = t.byKey.begin(); it != t.byKey.end();) {
      if (it->second.empty() || it->second.back()->d.TS + kPendingStale < now) {
        it = t.byKey.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Both lists get the same pointer. If the session equals the lowered name, one list holds it
  // twice, and the done flag still limits it to one confirmation.
  if (!session.empty()) appendCapped(t.byKey[session], p);
  if (!name.empty()) appendCapped(t.byKey[lower(name)], p);
}
}  // namespace

void briefCodeConfirm(const std::string& session, SysTime at,
                      const std::vector<std::string>& names) {
  std::vector<PendingPtr> got;
  DeliveredSink sink;
  {
    Table& t = table();
    std::lock_guard<std::mutex> lk(t.mu);
    if (t.byKey.empty()) return;
    // The session is looked up exactly as given and names in lower case, matching how recordNow
    // files them. A repeated key does no harm, as the first pass has already erased it.
    std::vector<std::string> keys{session};
    for (const std::string& n : names)
      keys.push_back(lower(n));
    for (const std::string& k : keys) {
      if (k.empty()) continue;
      auto it = t.byKey.find(k);
      if (it == t.byKey.end()) continue;
      for (const PendingPtr& p : it->second) {
        // Entries already confirmed through their other key are skipped here. A delivery made
        // exactly at the given time counts as confirmed.
        if (p->done || p->d.TS > at) continue;
        p->done = true;
        got.push_back(p);
      }
      t.byKey.erase(it);
    }
  }
  {
    Seams& sm = seams();
    std::lock_guard<std::mutex> lk(sm.mu);
    // Copied so that the sink runs without the mutex; a sink replaced meanwhile may still get this
    // batch.
    sink = sm.sink;
  }
  for (const PendingPtr& p : got) {
    p->d.Status = "confirmed";
    p->d.ConfirmedAt = at;
    if (sink) {
      // The sink receives the delivery time, not the confirmation time, and the name in its
      // recorded spelling rather than in lower case.
      if (!p->d.Session.empty()) sink(p->d.Session, p->d.Items, p->d.TS);
      if (!p->d.Name.empty()) sink(p->d.Name, p->d.Items, p->d.TS);
    }
    // A delivery that was never stored has reached the sink by now; only the rewrite is skipped.
    if (p->key.empty() || !usable(p->sdb)) continue;
    const std::string value = encodeJSON(briefDeliveryToJson(p->d));
    Status s = p->sdb->update(kBriefCodeBucket, [&](kv::Tx& tx) -> Status {
      kv::Bucket* b = tx.bucket(kBriefCodeBucket);
      // Without the has() test, put would bring back a record that pruning had removed.
      if (b == nullptr || !b->has(p->key)) return Status::ok();  // pruned meanwhile
      return b->put(p->key, value);
    });
    if (!s.isOk()) logf("brief code: confirming the delivery failed: {}", s.message());
  }
}

std::vector<BriefDelivery> briefDeliveredList(const projects::SessionsDBPtr& sdb,
                                              std::string_view fromDay, std::string_view toDay) {
  std::vector<BriefDelivery> out;
  if (!usable(sdb)) return out;
  const std::string from = digitsOnly(fromDay);
  // ';' is the byte right after ':', so the bound takes in the whole last day: "20240306:…" sorts
  // below "20240306;" and "20240307:…" above it. An empty toDay gives ";", which sorts after all
  // digits and leaves the end open.
  const std::string to = digitsOnly(toDay) + ";";
  Status s = sdb->view(kBriefCodeBucket, [&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kBriefCodeBucket);
    if (b == nullptr) return Status::ok();
    std::unique_ptr<kv::Cursor> c = b->cursor();
    for (bool ok = c->seek(from); ok && c->key() < to; ok = c->next()) {
      Result<BriefDelivery> d = briefDeliveryFromJson(c->value());
      if (d.isOk()) out.push_back(std::move(d.value()));
    }
    return Status::ok();
  });
  if (!s.isOk()) logf("brief code: listing failed: {}", s.message());
  // After a failed scan this returns whatever was collected up to then.
  return out;
}

void setStartTaskText(StartTaskTextFn fn) {
  Seams& sm = seams();
  std::lock_guard<std::mutex> lk(sm.mu);
  sm.taskText = std::move(fn);
}

std::string briefStartCode(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                           const std::string& root, const std::string& session, SysTime now) {
  if (session.empty()) return "";
  StartTaskTextFn taskText;
  {
    Seams& sm = seams();
    std::lock_guard<std::mutex> lk(sm.mu);
    taskText = sm.taskText;
  }
  // The trimmed text is copied into an owning string in the same expression, while the callback's
  // result still exists. The callback runs outside the mutex.
  const std::string text = taskText ? std::string(trimSpace(taskText(root, sdb, session))) : "";
  if (text.empty()) return "";
  AgentBriefOpts o;
  o.Query = text;
  o.Intent = text;
  o.Session = session;
  o.Name = writes::claimDeclaredName(session);
  o.NamedTopics = briefNamedTopics(sdb, text);
  AgentBrief b = buildAgentBrief(st, sdb, root, o, now);
  BriefCodeRender r = renderBriefCode(b.Code, 2400);
  if (r.shown.empty()) return "";
  // Recorded with an empty name, although the brief was built with the declared one, so this
  // delivery is pended and confirmed under the session code alone. Only the items that fitted into
  // the rendering are recorded.
  briefCodeRecord(sdb, session, "", deliveredSyms(r.shown), now);
  // Leading line breaks are stripped and one is added at the end.
  size_t from = r.text.find_first_not_of('\n');
  return (from == std::string::npos ? std::string() : r.text.substr(from)) + "\n";
}

Json procSummaryToJson(const ProcSummary& s) {
  Json j = Json::object();
  j["steps"] = s.Steps;
  j["native"] = s.Native;
  j["zorvane"] = s.Zorvane;
  j["zorvane_ratio"] = s.ZorvaneRatio;
  j["tokens"] = s.Tokens;
  j["read_tokens"] = s.ReadTokens;
  j["repeats"] = s.Repeats;
  j["repeat_tokens"] = s.RepeatTokens;
  j["whole_reads"] = s.WholeReads;
  j["whole_tokens"] = s.WholeTokens;
  j["saveable"] = s.Saveable;
  j["errors"] = s.Errors;
  j["hook_rows"] = s.HookRows;
  if (s.Truncated) j["truncated"] = true;
  j["delivered_reads"] = s.Delivered;
  j["delivered_tokens"] = s.DeliveredTokens;
  j["briefs_sent"] = s.BriefsSent;
  j["briefs_confirmed"] = s.BriefsConfirmed;
  return j;
}

Json procStepToJson(const ProcStep& s) {
  Json j = Json::object();
  j["ts"] = formatRFC3339Nano(s.TS);
  if (s.DurMS != 0) j["dur_ms"] = s.DurMS;
  j["who"] = s.Who;
  j["code"] = s.Code;
  if (s.Sub) j["sub"] = true;
  if (!s.SubType.empty()) j["sub_type"] = s.SubType;
  j["provider"] = s.Provider;
  j["source"] = s.Source;
  j["tool"] = s.Tool;
  j["kind"] = s.Kind;
  j["what"] = s.What;
  if (!s.File.empty()) j["file"] = s.File;
  if (s.Lines != 0) j["lines"] = s.Lines;
  j["tokens"] = s.Tokens;
  j["outcome"] = s.Outcome;
  if (!s.Flags.empty()) j["flags"] = s.Flags;
  if (!s.Hint.empty()) j["hint"] = s.Hint;
  if (s.Saveable != 0) j["saveable"] = s.Saveable;
  return j;
}

Json procAgentToJson(const ProcAgent& a) {
  Json j = Json::object();
  j["who"] = a.Who;
  j["code"] = a.Code;
  if (a.Sub) j["sub"] = true;
  if (!a.SubType.empty()) j["sub_type"] = a.SubType;
  j["provider"] = a.Provider;
  j["steps"] = a.Steps;
  j["native"] = a.Native;
  j["zorvane"] = a.Zorvane;
  j["tokens"] = a.Tokens;
  j["saveable"] = a.Saveable;
  j["first"] = formatRFC3339Nano(a.First);
  j["last"] = formatRFC3339Nano(a.Last);
  return j;
}

Json procRoundToJson(const ProcRound& r) {
  Json j = Json::object();
  j["ts"] = formatRFC3339Nano(r.TS);
  j["who"] = r.Who;
  j["kind"] = r.Kind;
  if (!r.File.empty()) j["file"] = r.File;
  j["tokens"] = r.Tokens;
  j["saveable"] = r.Saveable;
  j["suggestion"] = r.Suggestion;
  return j;
}

Json procRepeatToJson(const ProcRepeat& r) {
  Json j = Json::object();
  j["who"] = r.Who;
  j["file"] = r.File;
  j["count"] = r.Count;
  j["times"] = r.Times;
  j["tokens"] = r.Tokens;
  return j;
}

namespace {

// Gives JSON null for an empty list, where procViewToJson writes steps as an array in every case.
template <class T, class F>
Json listOrNull(const std::vector<T>& xs, F toJson) {
  if (xs.empty()) return nullptr;
  Json a = Json::array();
  for (const T& x : xs)
    a.push_back(toJson(x));
  return a;
}

}  // namespace

Json procViewToJson(const ProcView& v) {
  Json j = Json::object();
  j["from"] = v.From;
  j["to"] = v.To;
  if (!v.Who.empty()) j["who"] = v.Who;
  j["big"] = v.Big;
  j["summary"] = procSummaryToJson(v.Summary);
  j["agents"] = listOrNull(v.Agents, procAgentToJson);
  j["rounds"] = listOrNull(v.Rounds, procRoundToJson);
  j["repeats"] = listOrNull(v.Repeats, procRepeatToJson);
  Json steps = Json::array();
  for (const ProcStep& s : v.Steps)
    steps.push_back(procStepToJson(s));
  j["steps"] = std::move(steps);
  j["total"] = v.Total;
  j["offset"] = v.Offset;
  j["limit"] = v.Limit;
  if (v.Next != 0) j["next"] = v.Next;
  j["hints"] = v.Hints;
  return j;
}

// Adds to the summary counters and appends flags, so it must run once per view; a second run would
// count everything twice. The deliveries must come oldest first, as briefDeliveredList returns
// them.
void procMarkDelivered(ProcView& v, const std::vector<ProcTraceRow>& rows,
                       const std::vector<BriefDelivery>& deliveries) {
  if (deliveries.empty()) return;
  // 1. The briefs of the view's reader.
  for (const BriefDelivery& d : deliveries) {
    if (v.Who.empty() || iequal(v.Who, d.Name) || v.Who == d.Session) {
      // Sent includes the confirmed ones: three matching deliveries with one confirmed give 3 sent
      // and 1 confirmed. An empty filter counts all deliveries.
      ++v.Summary.BriefsSent;
      if (d.Status == "confirmed") ++v.Summary.BriefsConfirmed;
    }
  }
  // 2. The confirmed deliveries of any session.
  std::vector<const BriefDelivery*> conf;
  for (const BriefDelivery& d : deliveries)
    if (d.Status != "sent") conf.push_back(&d);
  if (conf.empty()) return;
  // 3. The trace rows by (code, time, tool).
  auto rowKey = [](std::string_view code, int64_t ns, std::string_view tool) {
    // The separator keeps neighbouring fields apart, so code "a1" with time 2 differs from code
    // "a" with time 12. A step finds its row only if the nanosecond is the same.
    return fmt::format("{}\x1f{}\x1f{}", code, ns, tool);
  };
  std::map<std::string, const ProcTraceRow*> byKey;
  for (const ProcTraceRow& r : rows)
    byKey.emplace(rowKey(r.Code, r.TSNano, r.Tool), &r);
  // 4. The newest edit of each (code, file).
  std::map<std::string, SysTime> edits;
  for (const ProcStep& s : v.Steps) {
    if (s.Kind != "edit" || s.File.empty()) continue;
    // The NUL is built as a one-character string because appending the literal "\0" would add
    // nothing.
    std::string k = s.Code + std::string(1, '\0') + s.File;
    auto it = edits.find(k);
    if (it == edits.end() || s.TS > it->second) edits[k] = s.TS;
  }
  constexpr int64_t kOpenEnd = int64_t{1} << 30;
  auto lo = [](int64_t x) { return x < 1 ? int64_t{1} : x; };
  auto hi = [&](int64_t x) { return x < 1 ? kOpenEnd : x; };
  // 5./6. The reads.
  for (ProcStep& s : v.Steps) {
    if (s.Kind != "read" || s.File.empty() || s.Outcome != "ok") continue;
    auto rit = byKey.find(rowKey(s.Code, unixNano(s.TS), s.Tool));
    if (rit == byKey.end()) continue;
    const ProcTraceRow& row = *rit->second;
    std::optional<SysTime> edit;
    if (auto e = edits.find(s.Code + std::string(1, '\0') + s.File); e != edits.end())
      edit = e->second;
    const std::string fileKey = normalizeLockKey(s.File);
    const BriefDeliveredSym* hit = nullptr;
    const BriefDelivery* from = nullptr;
    // Walks from newest to oldest and stops at the first overlap, so the hint names the latest
    // brief that held the lines.
    for (auto it = conf.rbegin(); it != conf.rend() && hit == nullptr; ++it) {
      const BriefDelivery& d = **it;
      // Strictly earlier: a brief with the same timestamp as the read does not count.
      if (!(d.TS < s.TS)) continue;
      if (!((!d.Session.empty() && d.Session == s.Code) ||
            (!d.Name.empty() && iequal(d.Name, s.Who))))
        continue;
      // The newest edit in the view decides, even one made after the read. With a brief at 10:00,
      // a read at 10:05 and an edit at 10:10, the read is not flagged.
      if (edit && d.TS < *edit) continue;
      for (const BriefDeliveredSym& item : d.Items) {
        // Both paths go through the same normalization, so they are compared as keys and not as
        // raw spellings.
        if (normalizeLockKey(item.File) != fileKey) continue;
        // Any shared line is enough. An item at 40-60 matches a read of 55-80, since 40 <= 80 and
        // 60 >= 55, but not a read of 61-80.
        if (lo(item.Start) <= hi(row.To) && hi(item.End) >= lo(row.From)) {
          hit = &item;
          from = &d;
          break;
        }
      }
    }
    if (hit == nullptr) continue;
    s.Flags.push_back("delivered");
    // A hint set earlier is kept; the flag and the counters apply either way.
    if (s.Hint.empty())
      s.Hint = fmt::format("{} ({}-{}) was in the brief at {}, CERTIFIED #{}", hit->Symbol,
                           hit->Start, hit->End, formatLocal(from->TS, "%H:%M"), hit->Hash);
    ++v.Summary.Delivered;
    // The step's full token count is added, even if only part of the read overlaps the item.
    v.Summary.DeliveredTokens += s.Tokens;
  }
}

}  // namespace zv::briefs
