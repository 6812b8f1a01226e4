/*
 * Turns usage records into JSON and back, and keeps them in a key-value database that usageDB
 * opens on demand and shares through one locked state. The meta, raw-row and pruning functions get
 * their handle from usageDB and then work in a single view or update transaction. The ...Tx
 * functions and usageReadDaily take the transaction or database from the caller, so the same code
 * serves this store and a project's own database. Readers skip values that do not decode and fall
 * back to empty or default results, while usageMetaPut and the ...Tx functions hand back the
 * status.
 */
#include "usage/store.h"
#include "usage/testing/seams.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <mutex>

#include "base/statedir.h"
#include "base/text.h"
#include "kv/longkey.h"
#include "projects/managermeta.h"
#include "projects/services.h"
#include "projects/timeline.h"
#include "usage/jsonfields.h"
#include "usage/prices.h"
#include "usage/readers.h"

namespace zv::usage {

namespace {

// A missing or empty time is a success that leaves out untouched, so a fresh record keeps its zero
// time. Text that is present but does not parse is a failure.
bool jTime(const Json& j, const char* key, SysTime& out) {
  std::string s;
  if (!jText(j, key, s)) return false;
  if (s.empty()) return true;
  auto t = parseStoreTime(s);
  if (!t.isOk()) return false;
  out = t.value();
  return true;
}
// A missing or null map is accepted as empty. One count that is not an integer fails the whole
// map, and out may by then hold the entries before it, so callers must drop the record on false.
bool jKinds(const Json& j, std::map<std::string, int64_t>& out) {
  auto it = j.find("limit_kinds");
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  for (const auto& [k, v] : it->items()) {
    if (!v.is_number_integer()) return false;
    out[k] = v.get<int64_t>();
  }
  return true;
}
// Rounds to six decimals with halves going away from zero. Negative values are mirrored because
// floor alone would pull them the other way: 1.2345678 becomes floor(1234568.3) / 1e6 = 1.234568,
// and -1.2345678 gives -1.234568.
double round6(double x) {
  return x < 0 ? -std::floor(-x * 1e6 + 0.5) / 1e6 : std::floor(x * 1e6 + 0.5) / 1e6;
}

}  // namespace

// Fields left out here are the ones whose default the decoder restores, so a row survives the
// round trip. The exception is the cost, which is rounded on every write.
Json usageDailyToJson(const UsageDaily& d) {
  Json j = Json::object();
  j["day"] = d.Day;
  j["member"] = d.Member;
  j["tool"] = d.Tool;
  j["model"] = d.Model;
  if (!d.ProjectID.empty()) j["project_id"] = d.ProjectID;
  if (!d.Task.empty()) j["task"] = d.Task;
  j["tokens"] = usageTokensToJson(d.Tokens);
  j["cost_usd"] = round6(d.CostUSD);
  if (d.CostKnown) j["cost_known"] = true;
  j["sessions"] = d.Sessions;
  j["messages"] = d.Messages;
  if (d.LimitHits != 0) j["limit_hits"] = d.LimitHits;
  if (!d.LimitKinds.empty()) {
    Json k = Json::object();
    for (const auto& [kind, n] : d.LimitKinds)
      k[kind] = n;
    j["limit_kinds"] = std::move(k);
  }
  j["updated_at"] = formatStoreTime(d.UpdatedAt);
  return j;
}

// Decoding is all or nothing: a failure in one field rejects the row, so callers never see a
// half-filled one. Missing optional fields keep the defaults of a fresh UsageDaily.
std::optional<UsageDaily> usageDailyFromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  UsageDaily d;
  if (!jText(j, "day", d.Day) || !jText(j, "member", d.Member) || !jText(j, "tool", d.Tool) ||
      !jText(j, "model", d.Model) || !jText(j, "project_id", d.ProjectID) ||
      !jText(j, "task", d.Task) || !jNum(j, "cost_usd", d.CostUSD) ||
      !jBool(j, "cost_known", d.CostKnown) || !jInt(j, "sessions", d.Sessions) ||
      !jInt(j, "messages", d.Messages) || !jInt(j, "limit_hits", d.LimitHits) ||
      !jKinds(j, d.LimitKinds) || !jTime(j, "updated_at", d.UpdatedAt))
    return std::nullopt;
  // Missing or null tokens leave the counters at their defaults, but a token value that does not
  // decode rejects the row.
  if (auto it = j.find("tokens"); it != j.end() && !it->is_null()) {
    auto t = usageTokensFromJson(*it);
    if (!t) return std::nullopt;
    d.Tokens = *t;
  }
  return d;
}

// The order of the parts matters: usageReadDaily scans by the leading day and
// usageReplaceMemberDayTx by day and member. ProjectID is not part of the key, so rows that differ
// only in it share one entry. An empty task still leaves the last bar, as in
// "2026-12-01|ann|claude_code|b|".
std::string usageDailyKey(const UsageDaily& d) {
  return d.Day + "|" + d.Member + "|" + d.Tool + "|" + d.Model + "|" + d.Task;
}

Json usagePlanToJson(const UsagePlan& p) {
  Json j = Json::object();
  j["member"] = p.Member;
  j["tool"] = p.Tool;
  j["plan"] = p.Plan;
  if (!p.Name.empty()) j["name"] = p.Name;
  j["monthly_usd"] = p.MonthlyUSD;
  if (p.Metered) j["metered"] = true;
  if (!p.ID.empty()) j["id"] = p.ID;
  if (!p.PeriodStart.empty()) j["period_start"] = p.PeriodStart;
  if (!p.PeriodEnd.empty()) j["period_end"] = p.PeriodEnd;
  j["updated_at"] = formatStoreTime(p.UpdatedAt);
  if (!p.UpdatedBy.empty()) j["updated_by"] = p.UpdatedBy;
  return j;
}

// Works as usageDailyFromJson does: one field that fails to decode drops the whole plan.
std::optional<UsagePlan> usagePlanFromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  UsagePlan p;
  if (!jText(j, "member", p.Member) || !jText(j, "tool", p.Tool) || !jText(j, "plan", p.Plan) ||
      !jText(j, "name", p.Name) || !jNum(j, "monthly_usd", p.MonthlyUSD) ||
      !jBool(j, "metered", p.Metered) || !jText(j, "id", p.ID) ||
      !jText(j, "period_start", p.PeriodStart) || !jText(j, "period_end", p.PeriodEnd) ||
      !jTime(j, "updated_at", p.UpdatedAt) || !jText(j, "updated_by", p.UpdatedBy))
    return std::nullopt;
  return p;
}

Json usageSettingsToJson(const UsageSettings& s) {
  Json j = Json::object();
  j["enabled"] = s.Enabled;
  j["updated_at"] = formatStoreTime(s.UpdatedAt);
  return j;
}

Json usageBudgetToJson(const UsageBudget& b) {
  Json j = Json::object();
  j["monthly_usd"] = b.MonthlyUSD;
  j["basis"] = b.Basis;
  j["alert_pct"] = b.AlertPct;
  j["updated_at"] = formatStoreTime(b.UpdatedAt);
  if (!b.UpdatedBy.empty()) j["updated_by"] = b.UpdatedBy;
  return j;
}

// ---- the store ----

namespace {

// The mutex guards the other three fields. db and path belong together: path names the file that
// db was opened from, and both are cleared when the handle is given up.
struct StoreState {
  std::mutex mu;
  projects::DbRef db;
  std::string path;
  uint64_t mapSize = 0;  // a test's small map
};

StoreState& storeState() {
  return projects::services().state<StoreState>();
}

// Buckets created at each open of the store. The plans bucket is not among them because plans are
// kept in project databases.
constexpr std::string_view kBuckets[] = {
    kUsageFilesBucket, kUsageSeenBucket,      kUsageSessionsBucket, kUsageDailyBucket,
    kUsageMetaBucket,  kUsageSessFactsBucket, kUsageHourlyBucket,   kUsageLimitLogBucket};

}  // namespace

// The whole check, open and setup runs under the lock, so two threads asking at once cannot both
// open the file. The returned reference is used after the lock is gone.
Result<projects::DbRef> usageDB() {
  StoreState& st = storeState();
  std::lock_guard lk(st.mu);
  const std::string path = stateFile(kUsageStoreFile);
  // The path is computed anew on each call, so a changed state folder is noticed here. A handle
  // that was closed elsewhere is not reused either.
  if (st.db && st.path == path && !st.db->closed()) return st.db;
  // The old handle is given up before the new file is opened. If that open then fails, the state
  // is empty and the next call tries again from the start.
  if (st.db) {
    (void)projects::releaseDb(std::move(st.db));
    st.db.reset();
    st.path.clear();
  }
  kv::Options opts;
  opts.mode = 0600;
  opts.timeout = std::chrono::milliseconds(3000);
  opts.mapSize = st.mapSize;
  Result<projects::DbRef> db = projects::openDbFile(path, opts);
  if (!db) return db.status();
  // Dropping the old bucket and creating the current ones share one transaction, so a failure part
  // way leaves the file as it was.
  Status s = (*db)->update([](kv::Tx& tx) -> Status {
    // The bucket and its "proof_served_since" record go together; other meta records stay. The
    // record is looked for only when the bucket exists, so later opens skip this step.
    if (tx.bucket("usage_proof_served") != nullptr) {
      if (Status d = tx.deleteBucket("usage_proof_served"); !d) return d;
      if (kv::Bucket* meta = tx.bucket(kUsageMetaBucket)) {
        if (meta->has("proof_served_since"))
          if (Status d = meta->del("proof_served_since"); !d) return d;
      }
    }
    for (std::string_view b : kBuckets)
      if (Result<kv::Bucket*> r = tx.createBucketIfNotExists(b); !r) return r.status();
    return Status::ok();
  });
  // A database whose setup failed is released and not remembered, so the next caller repeats the
  // setup instead of getting a store without its buckets.
  if (!s) {
    (void)projects::releaseDb(std::move(*db));
    return s;
  }
  // Remembered only after setup succeeded. The reader installed below goes through usageDB and so
  // needs the lock still held here; it must run later, not during its registration, or this thread
  // would block on its own mutex.
  st.db = *db;
  st.path = path;
  // Prices read the user's rows through this open handle from now on.
  setUsageMetaReader(UsageMetaReader{[](std::string_view name) { return usageMetaRaw(name); }});
  return st.db;
}

// The map size is read only when a database is opened, so an open handle is dropped to make the
// next usageDB call use the new size.
void setUsageStoreMapSizeForTest(uint64_t bytes) {
  StoreState& st = storeState();
  std::lock_guard lk(st.mu);
  st.mapSize = bytes;
  if (st.db) {
    (void)projects::releaseDb(std::move(st.db));
    st.db.reset();
    st.path.clear();
  }
}

std::optional<std::string> usageMetaRaw(std::string_view name) {
  Result<projects::DbRef> db = usageDB();
  if (!db) return std::nullopt;
  std::optional<std::string> out;
  (void)(*db)->view([&](kv::Tx& tx) -> Status {
    if (kv::Bucket* b = tx.bucket(kUsageMetaBucket)) out = b->get(name);
    return Status::ok();
  });
  return out;
}

// out is assigned only after the text has parsed, so on false the caller's value is unchanged.
bool usageMetaGet(std::string_view name, Json& out) {
  std::optional<std::string> raw = usageMetaRaw(name);
  if (!raw) return false;
  Result<Json> j = parseJSON(*raw);
  if (!j) return false;
  out = std::move(*j);
  return true;
}

Status usageMetaPut(std::string_view name, const Json& value) {
  Result<projects::DbRef> db = usageDB();
  if (!db) return db.status();
  // The text is built before the write transaction starts, which keeps the transaction short.
  const std::string text = value.dump();
  return (*db)->update([&](kv::Tx& tx) -> Status {
    Result<kv::Bucket*> b = tx.createBucketIfNotExists(kUsageMetaBucket);
    if (!b) return b.status();
    return (*b)->put(name, text);
  });
}

UsageSettings usageSettings() {
  Json j;
  if (usageMetaGet("settings", j) && j.is_object()) {
    UsageSettings s;
    // The time needs its own test because jTime also succeeds when the field is missing. A record
    // with just "enabled": false therefore falls through to the defaults and answers enabled.
    if (jBool(j, "enabled", s.Enabled) && jTime(j, "updated_at", s.UpdatedAt) &&
        s.UpdatedAt != SysTime{})
      return s;
  }
  return UsageSettings{};
}

std::string usageMember() {
  std::string m = asciiLower(trimSpace(projects::teamAuthorIdentity()));
  // Tested after trimming, so an identity of blanks alone also counts as "local". Rows stored
  // under that name can later be replaced through the alsoLocal option of usageReplaceMemberDayTx.
  if (m.empty() || m == "0") return "local";
  return m;
}

// The text has fixed width with the year first, so comparing two days as strings compares them as
// dates. The scans and cutoffs below rely on this.
std::string usageDay(SysTime t) {
  return formatLocal(t, "%Y-%m-%d");
}

namespace {
// Noon of the local day, so one added day never lands on the same date
// across a daylight saving change.
bool parseDay(std::string_view s, std::tm& tm) {
  // Only ten characters of the exact shape get past these checks, so the stoi calls below see
  // plain digits and cannot throw.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  tm = {};
  tm.tm_year = std::stoi(std::string(s.substr(0, 4))) - 1900;
  tm.tm_mon = std::stoi(std::string(s.substr(5, 2))) - 1;
  tm.tm_mday = std::stoi(std::string(s.substr(8, 2)));
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  // mktime moves an impossible date to a real one, so a changed day or month shows that the input
  // did not exist: 2026-02-30 turns into 2 March, and 2 is not 30. The copy keeps tm as it was
  // entered.
  std::tm check = tm;
  if (std::mktime(&check) == -1) return false;
  return check.tm_mday == tm.tm_mday && check.tm_mon == tm.tm_mon;
}
std::string fmtDay(const std::tm& tm) {
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}
}  // namespace

// A reversed range needs no check of its own, since the first day already compares greater than
// the last and the loop ends with nothing added.
std::vector<std::string> usageDaysBetween(std::string_view first, std::string_view last) {
  std::tm a, b;
  if (!parseDay(first, a) || !parseDay(last, b)) return {};
  const std::string lastText = fmtDay(b);
  std::vector<std::string> out;
  for (int i = 0; i < 400; ++i) {
    // Each day is counted from the first one and not from the previous result, so nothing carries
    // over between rounds. mktime turns the overflow into a date: 2026-03-28 plus 4 is day 32 of
    // March, which becomes 1 April. Setting tm_isdst to -1 lets it find the right offset for each
    // date.
    std::tm d = a;
    d.tm_mday += i;
    d.tm_isdst = -1;
    std::mktime(&d);
    std::string text = fmtDay(d);
    if (text > lastText) break;
    out.push_back(std::move(text));
  }
  return out;
}

// Each part that differs gives a separate row. The day must stay in front, because
// usageRawRowsForDays seeks by it and usagePruneRaw stops by it.
std::string usageSessionKey(const UsageSessionRow& r) {
  return kv::longKey(r.Day + "|" + r.Tool + "|" + r.Session + "|" + r.Model + "|" + r.Cwd +
                     r.ProjectHash);
}

std::vector<UsageSessionRow> usageRawRowsForDays(const std::set<std::string>& days) {
  std::vector<UsageSessionRow> out;
  Result<projects::DbRef> db = usageDB();
  if (!db) return out;
  (void)(*db)->view([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kUsageSessionsBucket);
    if (b == nullptr) return Status::ok();
    auto c = b->cursor();
    // The set hands out the days in ascending order, so rows come back grouped by day with the
    // oldest first, and no day is read twice.
    for (const std::string& day : days) {
      const std::string prefix = day + "|";
      for (bool ok = c->seek(prefix); ok && hasPrefix(c->key(), prefix); ok = c->next()) {
        Result<Json> j = parseJSON(c->value());
        if (!j) continue;
        if (auto r = usageSessionRowFromJson(*j)) out.push_back(std::move(*r));
      }
    }
    return Status::ok();
  });
  return out;
}

// Two cutoffs are used: whole calendar days for raw rows and exactly 90 times 24 hours for log
// files.
int64_t usagePruneRaw(SysTime now) {
  Result<projects::DbRef> db = usageDB();
  if (!db) return 0;
  std::tm cut;
  int64_t deleted = 0;
  if (!parseDay(usageDay(now), cut)) return 0;
  // The day may go far below 1 here; mktime resolves it. For 2026-12-20 the day becomes -70, which
  // is 2026-09-21, so rows of that day stay and those of 2026-09-20 go.
  cut.tm_mday -= 90;
  cut.tm_isdst = -1;
  std::mktime(&cut);
  const std::string cutDay = fmtDay(cut);
  // The leading int64_t makes the whole product 64-bit; about 7.8e15 nanoseconds would overflow an
  // int.
  const int64_t oldNs = unixNano(now) - int64_t{90} * 24 * 3600 * 1'000'000'000;
  Status s = (*db)->update([&](kv::Tx& tx) -> Status {
    // Starts again from zero so that the count stays right even if the body is run more than once.
    deleted = 0;
    if (kv::Bucket* b = tx.bucket(kUsageSessionsBucket)) {
      // Keys are collected first and the cursor is dropped before the first delete, so no cursor
      // walks a bucket that is changing under it.
      std::vector<std::string> keys;
      auto c = b->cursor();
      for (bool ok = c->first(); ok; ok = c->next()) {
        // Keys are in day order, so the first day that is kept ends the scan.
        if (c->key().substr(0, 10) >= cutDay) break;
        keys.push_back(c->key());
      }
      c.reset();
      for (const std::string& k : keys)
        if (b->del(k)) ++deleted;
    }
    if (kv::Bucket* files = tx.bucket(kUsageFilesBucket)) {
      std::vector<std::string> gone;
      (void)files->forEach([&](const std::string& k, const std::string& v) -> Status {
        Result<Json> j = parseJSON(v);
        if (!j) return Status::ok();
        auto st = usageFileStateFromJson(*j);
        // The cheap age test comes before the file system call. Both must hold: the state is old,
        // and stat can no longer reach the path, so an old log that still exists keeps its read
        // position.
        if (!st || st->ModUnix >= oldNs) return Status::ok();
        struct stat sb;
        if (::stat(st->Path.c_str(), &sb) == 0) return Status::ok();
        gone.push_back(k);
        return Status::ok();
      });
      // A file's seen entry is stored under the same key as its state, so both are removed
      // together.
      kv::Bucket* seen = tx.bucket(kUsageSeenBucket);
      for (const std::string& k : gone) {
        (void)files->del(k);
        if (seen != nullptr) (void)seen->del(k);
      }
    }
    return Status::ok();
  });
  // When the transaction fails its deletes do not take effect, so the count is reported as zero.
  return s ? deleted : 0;
}

// Old rows are deleted first, because a model or task missing from rows would otherwise leave its
// stale key behind. Running it again with the same rows gives the same content, unlike
// usageAddDailyTx. The rows are stored under their own keys and are not checked against day and
// member.
Status usageReplaceMemberDayTx(kv::Tx& tx, std::string_view day, std::string_view member,
                               const std::vector<UsageDaily>& rows, bool alsoLocal) {
  Result<kv::Bucket*> b = tx.createBucketIfNotExists(kUsageDailyBucket);
  if (!b) return b.status();
  // The closing bar keeps a member from matching a longer name: "ann|" does not match "anna|".
  std::vector<std::string> prefixes{std::string(day) + "|" + std::string(member) + "|"};
  // When the member already is "local", a second prefix would list the same keys twice.
  if (alsoLocal && member != "local") prefixes.push_back(std::string(day) + "|local|");
  std::vector<std::string> keys;
  {
    auto c = (*b)->cursor();
    for (const std::string& p : prefixes)
      for (bool ok = c->seek(p); ok && hasPrefix(c->key(), p); ok = c->next())
        keys.push_back(c->key());
  }
  for (const std::string& k : keys)
    if (Status s = (*b)->del(k); !s) return s;
  for (const UsageDaily& r : rows)
    if (Status s = (*b)->put(usageDailyKey(r), usageDailyToJson(r).dump()); !s) return s;
  return Status::ok();
}

// Not repeatable: adding the same rows twice counts them twice.
Status usageAddDailyTx(kv::Tx& tx, const std::vector<UsageDaily>& rows) {
  Result<kv::Bucket*> b = tx.createBucketIfNotExists(kUsageDailyBucket);
  if (!b) return b.status();
  for (const UsageDaily& r : rows) {
    const std::string key = usageDailyKey(r);
    // Stays as it is when the key is new or the stored value does not decode, so an unreadable row
    // is replaced by the incoming one.
    UsageDaily sum = r;
    if (std::optional<std::string> old = (*b)->get(key)) {
      Result<Json> j = parseJSON(*old);
      std::optional<UsageDaily> stored = j ? usageDailyFromJson(*j) : std::nullopt;
      if (stored) {
        // Starting from the stored row keeps its CostKnown and ProjectID, whatever the incoming
        // row says. Input tokens of 10 stored and 5 added give 15.
        sum = *stored;
        sum.Tokens += r.Tokens;
        sum.CostUSD += r.CostUSD;
        sum.Sessions += r.Sessions;
        sum.Messages += r.Messages;
        sum.LimitHits += r.LimitHits;
        for (const auto& [k, n] : r.LimitKinds)
          sum.LimitKinds[k] += n;
        sum.UpdatedAt = r.UpdatedAt;
      }
    }
    if (Status s = (*b)->put(key, usageDailyToJson(sum).dump()); !s) return s;
  }
  return Status::ok();
}

// Both day limits are inclusive, and the member is compared without regard to letter case.
bool UsageFilter::match(const UsageDaily& d) const {
  if (!First.empty() && d.Day < First) return false;
  if (!Last.empty() && d.Day > Last) return false;
  if (!Member.empty() && !equalFold(Member, d.Member)) return false;
  return true;
}

std::vector<UsageDaily> usageReadDaily(const projects::DbRef& db, std::string_view first,
                                       std::string_view last, std::string_view member) {
  std::vector<UsageDaily> out;
  if (!db) return out;
  const UsageFilter f{std::string(first), std::string(last), std::string(member)};
  (void)db->view([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kUsageDailyBucket);
    if (b == nullptr) return Status::ok();
    auto c = b->cursor();
    // Seeking to a bare day lands on that day's first key, since "2026-12-02" sorts before
    // "2026-12-02|ann".
    for (bool ok = first.empty() ? c->first() : c->seek(first); ok; ok = c->next()) {
      // Only the day part is compared. The full key "2026-12-01|ann" sorts after "2026-12-01" and
      // would end the scan before the last day was read.
      if (!last.empty() && std::string_view(c->key()).substr(0, 10) > last) break;
      Result<Json> j = parseJSON(c->value());
      if (!j) continue;
      std::optional<UsageDaily> d = usageDailyFromJson(*j);
      // The key scan only narrows the range; the filter on the decoded row decides, and it is what
      // applies the member.
      if (d && f.match(*d)) out.push_back(std::move(*d));
    }
    return Status::ok();
  });
  return out;
}

std::vector<UsageDaily> projectUsageDaily(const projects::SessionsDBPtr& sdb,
                                          std::string_view first, std::string_view last,
                                          std::string_view member) {
  if (!sdb) return {};
  return usageReadDaily(sdb->knowledge(), first, last, member);
}

std::vector<UsagePlan> projectUsagePlans(const projects::SessionsDBPtr& sdb) {
  std::vector<UsagePlan> out;
  if (!sdb || !sdb->knowledge()) return out;
  (void)sdb->knowledge()->view([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kUsagePlansBucket);
    if (b == nullptr) return Status::ok();
    return b->forEach([&](const std::string&, const std::string& v) -> Status {
      Result<Json> j = parseJSON(v);
      if (!j) return Status::ok();
      if (auto p = usagePlanFromJson(*j)) out.push_back(std::move(*p));
      return Status::ok();
    });
  });
  return out;
}

UsageBudget projectUsageBudget(const projects::SessionsDBPtr& sdb) {
  UsageBudget b;
  Json j;
  if (sdb && projects::getManagerMeta(sdb, "usage_budget", j) && j.is_object()) {
    // Decoded into a separate record, so a failure half way does not mix stored values with
    // defaults.
    UsageBudget r;
    if (jNum(j, "monthly_usd", r.MonthlyUSD) && jText(j, "basis", r.Basis) &&
        jInt(j, "alert_pct", r.AlertPct) && jTime(j, "updated_at", r.UpdatedAt) &&
        jText(j, "updated_by", r.UpdatedBy))
      b = r;
  }
  // Runs for stored and default budgets alike, so callers can rely on a valid basis and
  // percentage. A basis of "API" becomes "real", and an alert of 150 becomes 80.
  if (b.Basis != "api") b.Basis = "real";
  if (b.AlertPct < 1 || b.AlertPct > 100) b.AlertPct = 80;
  return b;
}

}  // namespace zv::usage
