/*
 * Folds usage records into one fact per tool and session, and answers the insights request with
 * summaries, a session list and a comparison of resumed sessions that did or did not start from
 * memory. UsageSessFacts::note loads a stored fact on first use, updates it in memory and marks it
 * changed; saveTx then writes the marked facts in the caller's transaction. The request handler
 * reads the facts back, derives the resumed sessions from them and joins them to the raw rows. The
 * "tool|session" string ties these together: it is the bucket key, the join key and the member of
 * the resume set.
 */
#include "usage/insights.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

#include "base/http_iface.h"
#include "base/ondemand.h"
#include "base/text.h"
#include "kv/longkey.h"
#include "usage/api.h"
#include "usage/collect.h"
#include "usage/costs.h"
#include "usage/fastfields.h"
#include "usage/rebuild.h"
#include "usage/store.h"

namespace zv::usage {

namespace {

int64_t unixMinute(SysTime t) {
  return unixSeconds(t) / 60;
}

// The minute comes first and the key is split at its first bar, so a model name may itself contain
// one.
std::string minuteKey(int64_t minute, std::string_view model) {
  return std::to_string(minute) + "|" + std::string(model);
}

bool hasTokens(const UsageTokens& t) {
  return t.Input != 0 || t.Output != 0 || t.CacheWrite != 0 || t.CacheWrite1h != 0 ||
         t.CacheRead != 0 || t.Reasoning != 0;
}

// The same clock time n local calendar days later (n < 0: earlier).
SysTime shiftLocalDays(SysTime t, int n) {
  const time_t s = static_cast<time_t>(unixSeconds(t));
  std::tm tm;
  localtime_r(&s, &tm);
  // mktime carries a day outside the month into the neighbouring month, so no range check is
  // needed: day 3 minus 5 lands in the month before.
  tm.tm_mday += n;
  // Makes mktime work out daylight saving for the new date; the old flag could move the clock time
  // by an hour.
  tm.tm_isdst = -1;
  const time_t out = std::mktime(&tm);
  // time_t holds whole seconds, so the fraction is kept apart and added back.
  const auto frac = t - fromUnixSeconds(unixSeconds(t));
  return fromUnixSeconds(static_cast<int64_t>(out)) + frac;
}

double roundTo(double x, double scale) {
  return std::round(x * scale) / scale;  // half away from zero
}

Json timesJson(const std::vector<SysTime>& list) {
  Json a = Json::array();
  for (SysTime t : list)
    a.push_back(formatStoreTime(t));
  return a;
}

// A missing or null key is a success that leaves `out` as it is; only another type or an
// unreadable time fails.
bool decodeTime(const Json& j, const char* key, SysTime& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  Result<SysTime> t = parseStoreTime(it->get<std::string>());
  if (!t) return false;
  out = *t;
  return true;
}

bool decodeTimes(const Json& j, const char* key, std::vector<SysTime>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  // Gathered apart, so one bad element leaves the caller's list unchanged.
  std::vector<SysTime> v;
  for (const Json& e : *it) {
    if (!e.is_string()) return false;
    Result<SysTime> t = parseStoreTime(e.get<std::string>());
    if (!t) return false;
    v.push_back(*t);
  }
  out = std::move(v);
  return true;
}

// This is also the form of the stored keys: with another form, the facts already in the bucket
// would no longer be found.
std::string factKey(std::string_view tool, std::string_view session) {
  return std::string(tool) + "|" + std::string(session);
}

// A byte source that stops after n bytes of src.
ByteSource limitedSource(ByteSource src, int64_t n) {
  // Held by shared_ptr so that copies of the returned source draw on the same remainder.
  auto left = std::make_shared<int64_t>(n);
  return [src = std::move(src), left](char* buf, size_t want) -> Result<size_t> {
    // Besides ending the input, this keeps a negative remainder out of the cast below, where it
    // would become a huge length.
    if (*left <= 0) return size_t{0};
    const size_t ask = std::min<size_t>(want, static_cast<size_t>(*left));
    Result<size_t> got = src(buf, ask);
    // Short reads are normal, so what arrived is subtracted and not what was asked for.
    if (got) *left -= static_cast<int64_t>(*got);
    return got;
  };
}

}  // namespace

// Without a bar the result is {0, ""}. A first part that is not wholly a number gives minute 0 but
// keeps the model: "120|m" gives {120, "m"} and "12x|m" gives {0, "m"}.
std::pair<int64_t, std::string> usageSplitMinuteKey(std::string_view key) {
  const size_t bar = key.find('|');
  if (bar == std::string_view::npos) return {0, ""};
  int64_t minute = 0;
  const std::string_view num = key.substr(0, bar);
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), minute);
  if (ec != std::errc() || p != num.data() + num.size()) minute = 0;
  return {minute, std::string(key.substr(bar + 1))};
}

void UsageSessFact::note(const UsageRecord& r) {
  // The first directory seen is kept, except that one from a side chain gives way to the first one
  // from the main chain.
  if (!trimSpace(r.Cwd).empty() && (Cwd.empty() || (CwdSide && !r.Sidechain))) {
    Cwd = usageCleanCwd(r.Cwd);
    CwdSide = r.Sidechain;
  }
  // Records may arrive out of order, so First can still move back. The window moves with it: if
  // First goes from minute 100 to 90, the entries at 90 plus the window length or later must go.
  // Since its end never moves forward, an entry refused before never has to be restored.
  if (First == SysTime{} || r.TS < First) {
    First = r.TS;
    const int64_t end = unixMinute(First) + kInsightsWindowMinutes;
    for (auto it = Early.begin(); it != Early.end();)
      it = usageSplitMinuteKey(it->first).first >= end ? Early.erase(it) : std::next(it);
  }
  if (r.TS > Last) Last = r.TS;
  // A turn is a main-chain record with at least one message. Turns counts them all, while
  // FirstTurns holds just the earliest few.
  if (r.Messages >= 1 && !r.Sidechain) {
    ++Turns;
    FirstTurns.push_back(r.TS);
    // Sorting before the cut lets a late-arriving early turn push out a later one.
    std::sort(FirstTurns.begin(), FirstTurns.end());
    if (FirstTurns.size() > static_cast<size_t>(kInsightsStartTurns))
      FirstTurns.resize(kInsightsStartTurns);
  }
  const int64_t minute = unixMinute(r.TS);
  // First has been brought up to date above, which this test relies on. Tokens are kept per minute
  // and model, so that the window can still shrink and each model can be priced by itself.
  if (hasTokens(r.Tokens) && minute < unixMinute(First) + kInsightsWindowMinutes)
    Early[minuteKey(minute, r.Model)] += r.Tokens;
  for (const std::string& name : r.Zorvane) {
    ++Calls[name];
    if (name != "memory_get") continue;
    // A side-chain call is counted and may enter MemCalls, but it does not set MemFirst, so it
    // can't make the session count as started from memory.
    if (!r.Sidechain && (MemFirst == SysTime{} || MemFirst > r.TS)) MemFirst = r.TS;
    if (MemCalls.size() < kInsightsMemCalls) MemCalls.push_back(r.TS);
  }
}

// True when the main chain's first memory_get came no later than the last of the starting turns. A
// session that has not reached that many turns passes with any such call.
bool UsageSessFact::startedFromMemory() const {
  if (MemFirst == SysTime{}) return false;
  if (FirstTurns.size() < static_cast<size_t>(kInsightsStartTurns)) return true;
  return MemFirst <= FirstTurns[kInsightsStartTurns - 1];
}

// A model without a price is cached as an empty optional, so it too is looked up just once. The
// reference returned is to the entry in the cache.
const std::optional<UsagePrice>& UsagePriceMemo::operator()(const std::string& model) {
  auto it = cache_.find(model);
  if (it == cache_.end()) it = cache_.emplace(model, usagePriceFor(table_, model)).first;
  return it->second;
}

UsageSessFact::EarlyTotals UsageSessFact::earlyTotals(const std::vector<UsagePrice>& prices) const {
  UsagePriceMemo memo(prices);
  return earlyTotals(memo);
}

// Tokens of an unpriced model are added to the total but not to usd, and they clear `known`: usd
// then covers the priced part alone. An entry that totals 0 has no cost to miss and leaves `known`
// set.
UsageSessFact::EarlyTotals UsageSessFact::earlyTotals(UsagePriceMemo& price) const {
  EarlyTotals out;
  for (const auto& [key, t] : Early) {
    out.tokens += t;
    const std::string model = usageSplitMinuteKey(key).second;
    if (const std::optional<UsagePrice>& p = price(model))
      out.usd += usageCost(t, *p);
    else if (t.total() > 0)
      out.known = false;
  }
  return out;
}

// Both decoders below read this form, so a key changed here must be changed in fastFact and
// usageSessFactDecode as well.
Json usageSessFactToJson(const UsageSessFact& f) {
  Json j = Json::object();
  j["tool"] = f.Tool;
  j["session"] = f.Session;
  if (!f.Cwd.empty()) j["cwd"] = f.Cwd;
  if (f.CwdSide) j["cwd_side"] = true;
  j["first"] = formatStoreTime(f.First);
  j["last"] = formatStoreTime(f.Last);
  j["turns"] = f.Turns;
  if (!f.FirstTurns.empty()) j["first_turns"] = timesJson(f.FirstTurns);
  j["mem_first"] = formatStoreTime(f.MemFirst);
  if (!f.MemCalls.empty()) j["mem_calls"] = timesJson(f.MemCalls);
  if (!f.Calls.empty()) {
    Json c = Json::object();
    for (const auto& [k, n] : f.Calls)
      c[k] = n;
    j["calls"] = std::move(c);
  }
  if (!f.Early.empty()) {
    Json e = Json::object();
    for (const auto& [k, t] : f.Early)
      e[k] = usageTokensToJson(t);
    j["early"] = std::move(e);
  }
  return j;
}

namespace {

namespace od = ondemand::od;

// The view points into the parser's memory: copy it before the parser takes another text.
std::string_view fastStr(od::value v) {
  std::string_view s;
  ondemand::must(v.get_string().get(s));
  return s;
}

SysTime fastTime(od::value v) {
  Result<SysTime> t = parseStoreTime(fastStr(v));
  if (!t) throw ondemand::UseTree{};
  return *t;
}

std::vector<SysTime> fastTimes(od::value v) {
  od::array a;
  ondemand::must(v.get_array().get(a));
  std::vector<SysTime> out;
  for (auto e : a) {
    od::value x;
    ondemand::must(std::move(e).get(x));
    out.push_back(fastTime(x));
  }
  return out;
}

// A fact in the form usageSessFactToJson writes, on simdjson's road; UseTree
// for anything else (nulls included), which the tree decoder then judges.
void fastFact(std::string_view text, UsageSessFact& f) {
  // One parser per thread, so its buffers are reused from fact to fact. The document lives in
  // those buffers, so whatever is kept must be copied out before the next call.
  thread_local ondemand::PaddedParser pp;
  od::document doc;
  od::object obj = ondemand::rootObject(pp, text, doc);
  // Filled apart and moved into `f` at the very end, so a throw halfway leaves the caller's fact
  // as it was.
  UsageSessFact out;
  ondemand::eachField(obj, [&](std::string_view key, od::value& v) {
    if (ondemand::isNull(v)) throw ondemand::UseTree{};
    if (key == "tool") {
      out.Tool = fastStr(v);
    } else if (key == "session") {
      out.Session = fastStr(v);
    } else if (key == "cwd") {
      out.Cwd = fastStr(v);
    } else if (key == "cwd_side") {
      ondemand::must(v.get_bool().get(out.CwdSide));
    } else if (key == "first") {
      out.First = fastTime(v);
    } else if (key == "last") {
      out.Last = fastTime(v);
    } else if (key == "mem_first") {
      out.MemFirst = fastTime(v);
    } else if (key == "turns") {
      ondemand::must(v.get_int64().get(out.Turns));
    } else if (key == "first_turns") {
      out.FirstTurns = fastTimes(v);
    } else if (key == "mem_calls") {
      out.MemCalls = fastTimes(v);
    } else if (key == "calls" || key == "early") {
      od::object o;
      ondemand::must(v.get_object().get(o));
      const bool calls = key == "calls";
      ondemand::eachField(o, [&](std::string_view k, od::value& e) {
        if (calls) {
          int64_t n = 0;
          ondemand::must(e.get_int64().get(n));
          out.Calls[std::string(k)] = n;
        } else {
          out.Early[std::string(k)] = fastTokens(e);
        }
      });
    }
  });
  ondemand::mustEnd(doc);
  f = std::move(out);
}

}  // namespace

// UseTree says only that the fast road can't handle the text, not that the text is bad. It is then
// parsed again as a tree, and that decoder's answer is the result.
bool usageSessFactDecodeText(std::string_view text, UsageSessFact& f) {
  try {
    UsageSessFact out = f;
    fastFact(text, out);
    f = std::move(out);
    return true;
  } catch (const ondemand::UseTree&) {
  }
  Result<Json> j = parseJSON(text);
  return j && usageSessFactDecode(*j, f);
}

// A field of the wrong type makes the result false, but the other fields are still read, so `f`
// may be partly filled on failure. UsageSessFacts::get keeps such a fact, while usageLoadFacts and
// usageInsightsPrune pass over it.
bool usageSessFactDecode(const Json& j, UsageSessFact& f) {
  if (!j.is_object()) return false;
  bool ok = true;
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (it->is_string())
      out = it->get<std::string>();
    else
      ok = false;
  };
  text("tool", f.Tool);
  text("session", f.Session);
  text("cwd", f.Cwd);
  if (auto it = j.find("cwd_side"); it != j.end() && !it->is_null()) {
    if (it->is_boolean())
      f.CwdSide = it->get<bool>();
    else
      ok = false;
  }
  // The call stands before `&& ok` on purpose: the other way round, one earlier failure would
  // short-circuit it and leave this field unread.
  ok = decodeTime(j, "first", f.First) && ok;
  ok = decodeTime(j, "last", f.Last) && ok;
  ok = decodeTime(j, "mem_first", f.MemFirst) && ok;
  if (auto it = j.find("turns"); it != j.end() && !it->is_null()) {
    if (it->is_number_integer())
      f.Turns = it->get<int64_t>();
    else
      ok = false;
  }
  ok = decodeTimes(j, "first_turns", f.FirstTurns) && ok;
  ok = decodeTimes(j, "mem_calls", f.MemCalls) && ok;
  if (auto it = j.find("calls"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) {
      ok = false;
    } else {
      for (const auto& [k, v] : it->items()) {
        if (v.is_number_integer())
          f.Calls[k] = v.get<int64_t>();
        else
          ok = false;
      }
    }
  }
  if (auto it = j.find("early"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) {
      ok = false;
    } else {
      for (const auto& [k, v] : it->items()) {
        if (std::optional<UsageTokens> t = usageTokensFromJson(v))
          f.Early[k] = *t;
        else
          ok = false;
      }
    }
  }
  return ok;
}

UsageSessFact& UsageSessFacts::get(const std::string& tool, const std::string& session) {
  const std::string key = factKey(tool, session);
  auto it = facts_.find(key);
  if (it != facts_.end()) return it->second;
  UsageSessFact f;
  // The database is looked up once. own_ is set even if that fails, and facts then start out
  // empty.
  if (!own_) {
    if (Result<projects::DbRef> db = usageDB(); db) db_ = *db;
    own_ = true;
  }
  if (db_) {
    // Holds its own copy of the text, so decoding can wait until the transaction is over.
    std::optional<std::string> raw;
    (void)db_->view([&](kv::Tx& tx) -> Status {
      if (kv::Bucket* b = tx.bucket(kUsageSessFactsBucket)) raw = b->get(key);
      return Status::ok();
    });
    if (raw) (void)usageSessFactDecodeText(*raw, f);
  }
  // Set after decoding, so the fact agrees with its key whatever the stored text says.
  f.Tool = tool;
  f.Session = session;
  return facts_.emplace(key, std::move(f)).first->second;
}

void UsageSessFacts::note(const UsageRecord& r) {
  // Without a session there is no key, and without a time the record can't be placed in the
  // window.
  if (r.Session.empty() || r.TS == SysTime{}) return;
  get(r.Tool, r.Session).note(r);
  changed_.insert(factKey(r.Tool, r.Session));
}

// Works inside the caller's transaction, so the facts are committed or dropped together with its
// other writes. changed_ is not cleared, so another call writes the same facts again. at() finds
// each fact because note calls get before it marks the key.
Status UsageSessFacts::saveTx(kv::Tx& tx) {
  if (changed_.empty()) return Status::ok();
  Result<kv::Bucket*> b = tx.createBucketIfNotExists(kUsageSessFactsBucket);
  if (!b) return b.status();
  for (const std::string& key : changed_)
    if (Status s = (*b)->put(key, usageSessFactToJson(facts_.at(key)).dump()); !s) return s;
  return Status::ok();
}

// Reads the files again up to the offset already collected and hands the records to `sink`. The
// stored file state is not written; the keys met are merged into `seen` for the caller.
void usageReplayClaude(const projects::DbRef& db, std::map<std::string, UsageSeen>& seen,
                       const UsageEmit& sink) {
  if (!db) return;
  const UsageCollector& c = claudeUsageCollector();
  for (const std::string& path : c.files()) {
    const std::string key = kv::longKey(path);
    std::optional<UsageFileState> state;
    std::optional<std::string> stored;
    (void)db->view([&](kv::Tx& tx) -> Status {
      if (kv::Bucket* f = tx.bucket(kUsageFilesBucket))
        if (std::optional<std::string> v = f->get(key))
          if (Result<Json> j = parseJSON(*v); j) state = usageFileStateFromJson(*j);
      if (kv::Bucket* s = tx.bucket(kUsageSeenBucket)) stored = s->get(key);
      return Status::ok();
    });
    // No stored progress means that nothing of this file has been collected, so there is nothing
    // to replay.
    if (!state || state->Offset <= 0) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    // parse works on this copy and on an empty key set, so the replay neither changes the stored
    // progress nor starts from the keys of earlier runs.
    UsageFileState copy = *state;
    UsageSeen fresh;
    (void)c.parse(limitedSource(fdByteSource(fd), state->Offset), copy, fresh, sink);
    ::close(fd);
    // The stored set is decoded only when the caller has none for this path; otherwise keys it has
    // gathered in memory would be lost.
    auto it = seen.find(path);
    if (it == seen.end())
      it = seen.emplace(path, stored ? UsageSeen::decode(*stored) : UsageSeen{}).first;
    UsageSeen& merged = it->second;
    for (uint64_t k : fresh.keys)
      merged.add(k);  // marks the set changed when a key was new
  }
}

bool usageSessBackfill(UsageSessFacts& acc, std::map<std::string, UsageSeen>& seen, SysTime) {
  Json marker;
  // Replaying twice into the same facts would count turns and calls twice, so an existing marker
  // ends it here. The marker is not written by this function; true tells the caller that a replay
  // was made.
  if (usageMetaGet("sess_facts_v1", marker)) return false;
  Result<projects::DbRef> db = usageDB();
  if (!db) return false;
  usageReplayClaude(*db, seen, [&](const UsageRecord& r) { acc.note(r); });
  return true;
}

void usageInsightsPrune(SysTime now) {
  Result<projects::DbRef> db = usageDB();
  if (!db) return;
  // Compared with Last and not with First, so a long-running session is kept as long as it is in
  // use.
  const SysTime cutoff = shiftLocalDays(now, -90);
  (void)(*db)->update([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kUsageSessFactsBucket);
    if (b == nullptr) return Status::ok();
    // Keys are gathered first and deleted after the walk, so the bucket does not change under
    // forEach.
    std::vector<std::string> gone;
    (void)b->forEach([&](const std::string& k, const std::string& v) -> Status {
      UsageSessFact f;
      if (usageSessFactDecodeText(v, f) && f.Last < cutoff) gone.push_back(k);
      return Status::ok();
    });
    for (const std::string& k : gone)
      if (Status s = b->del(k); !s) return s;
    return Status::ok();
  });
}

// Facts that can't be decoded are left out, and a null database gives an empty list.
std::vector<UsageSessFact> usageLoadFacts(const projects::DbRef& db) {
  std::vector<UsageSessFact> out;
  if (!db) return out;
  (void)db->view([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kUsageSessFactsBucket);
    if (b == nullptr) return Status::ok();
    return b->forEachView([&](std::string_view, std::string_view v) -> Status {
      UsageSessFact f;
      if (usageSessFactDecodeText(v, f)) out.push_back(std::move(f));
      return Status::ok();
    });
  });
  return out;
}

// The share of cache reads in the input side, in percent to one decimal; output and reasoning
// tokens don't count. With 1 of 3 tokens read from the cache, 333.3 rounds to 333 and gives 33.3.
// No input at all gives 0.
double usageCacheReusePct(const UsageTokens& t) {
  const int64_t den = t.Input + t.CacheWrite + t.CacheWrite1h + t.CacheRead;
  if (den == 0) return 0;
  return std::round(static_cast<double>(t.CacheRead) / static_cast<double>(den) * 1000) / 10;
}

// A session is a resumption when another session in the same place began before it, at most
// kInsightsResumeDays local days earlier. The tools may differ. Facts without a start or a place
// take no part.
std::set<std::string> usageResumeSet(const std::vector<UsageSessFact>& facts,
                                     const UsagePlaceFn& place) {
  std::map<std::string, std::vector<const UsageSessFact*>> groups;
  for (const UsageSessFact& f : facts) {
    if (f.First == SysTime{}) continue;
    std::string p = place(f);
    if (p.empty()) continue;
    groups[std::move(p)].push_back(&f);
  }
  std::set<std::string> out;
  for (auto& [p, list] : groups) {
    std::stable_sort(list.begin(), list.end(), [](const UsageSessFact* a, const UsageSessFact* b) {
      return a->First < b->First;
    });
    for (size_t i = 0; i < list.size(); ++i) {
      const UsageSessFact& f = *list[i];
      const SysTime bound = shiftLocalDays(f.First, -kInsightsResumeDays);
      // Goes from the nearest earlier start backwards. The list is sorted by First, so the first
      // one beyond the bound ends the search.
      for (size_t j = i; j-- > 0;) {
        const UsageSessFact& g = *list[j];
        if (g.First < bound) break;
        // Two sessions with the same start don't make each other resumptions, and neither does the
        // same session id under another tool.
        if (g.Session != f.Session && g.First < f.First) {
          out.insert(factKey(f.Tool, f.Session));
          break;
        }
      }
    }
  }
  return out;
}

namespace {

Json groupJson(const UsageCompareGroup& g) {
  Json j = Json::object();
  j["sessions"] = g.Sessions;
  j["avg_tokens"] = g.AvgTokens;
  j["avg_usd"] = g.AvgUSD;
  j["avg_cache_reuse_pct"] = g.AvgCache;
  if (g.Unpriced) j["unpriced"] = true;
  return j;
}

}  // namespace

Json usageCompareViewToJson(const UsageCompareView& v) {
  Json j = Json::object();
  j["tool"] = v.Tool;
  j["from"] = v.From;
  j["to"] = v.To;
  j["window_minutes"] = v.WindowMinutes;
  j["start_turns"] = v.StartTurns;
  j["resume_days"] = v.ResumeDays;
  j["min_sessions"] = v.MinSessions;
  j["enough"] = v.Enough;
  j["memory"] = groupJson(v.Memory);
  j["no_memory"] = groupJson(v.NoMemory);
  return j;
}

UsageCompareView usageBuildCompare(const std::vector<UsageSessFact>& facts,
                                   const std::set<std::string>& resume,
                                   const std::function<bool(const UsageSessFact&)>& filter,
                                   const std::vector<UsagePrice>& prices, const std::string& from,
                                   const std::string& to) {
  UsageCompareView v;
  v.From = from;
  v.To = to;
  UsagePriceMemo memo(prices);
  for (const UsageSessFact& f : facts) {
    if (f.Tool != v.Tool || resume.count(factKey(f.Tool, f.Session)) == 0) continue;
    if (filter && !filter(f)) continue;
    // A session belongs to the local day it began on, even if it ran on into the next. Days are
    // compared as text, which for YYYY-MM-DD is date order.
    const std::string day = usageDay(f.First);
    if (day < from || day > to) continue;
    const UsageSessFact::EarlyTotals e = f.earlyTotals(memo);
    // A session with no tokens in its opening window would only pull the averages down.
    if (e.tokens.total() == 0) continue;
    UsageCompareGroup& g = f.startedFromMemory() ? v.Memory : v.NoMemory;
    ++g.Sessions;
    g.sum += e.tokens;
    g.sumUSD += e.usd;
    if (!e.known) g.Unpriced = true;
  }
  for (UsageCompareGroup* g : {&v.Memory, &v.NoMemory}) {
    if (g->Sessions == 0) continue;
    // Integer division drops the fraction: 10 tokens over 3 sessions give 3.
    g->AvgTokens = g->sum.total() / g->Sessions;
    g->AvgUSD = roundTo(g->sumUSD / static_cast<double>(g->Sessions), 1000);
    // Taken from the pooled tokens and not as a mean of the sessions' percentages, so large
    // sessions weigh more.
    g->AvgCache = usageCacheReusePct(g->sum);
  }
  v.Enough =
      v.Memory.Sessions >= kInsightsMinSessions && v.NoMemory.Sessions >= kInsightsMinSessions;
  // If either group is too small, the averages of both are cleared, since one alone can't be
  // compared. The session counts stay and show how many there were.
  if (!v.Enough)
    for (UsageCompareGroup* g : {&v.Memory, &v.NoMemory}) {
      g->AvgTokens = 0;
      g->AvgUSD = 0;
      g->AvgCache = 0;
    }
  return v;
}

namespace {

// One line of the session list, summed from raw rows and completed from the session's fact.
// Without a fact the call counts, Resume and FromMemory keep their defaults. CostKnown is false
// once a row with tokens had no price; cost then holds the priced part.
struct SessionView {
  std::string Tool, Session, ProjectID, Project;
  std::set<std::string> models;
  SysTime First{}, Last{};
  UsageTokens Tokens;
  int64_t Total = 0;
  double cost = 0;
  bool CostKnown = true;
  int64_t Messages = 0;
  int64_t ZorvaneCalls = 0;
  std::map<std::string, int64_t> ZorvaneTools;
  bool Resume = false, FromMemory = false;
};

Json sessionViewJson(const SessionView& s) {
  Json j = Json::object();
  j["tool"] = s.Tool;
  j["session"] = s.Session;
  if (!s.ProjectID.empty()) j["project_id"] = s.ProjectID;
  if (!s.Project.empty()) j["project"] = s.Project;
  if (s.models.empty())
    j["models"] = nullptr;
  else
    j["models"] = std::vector<std::string>(s.models.begin(), s.models.end());
  j["first"] = formatStoreTime(s.First);
  j["last"] = formatStoreTime(s.Last);
  j["tokens"] = usageTokensToJson(s.Tokens);
  j["total_tokens"] = s.Total;
  // Rounded only on output, so that rounding errors don't add up over the rows.
  j["api_equiv_usd"] = usageRoundCents(s.cost);
  j["cost_known"] = s.CostKnown;
  j["messages"] = s.Messages;
  j["zorvane_calls"] = s.ZorvaneCalls;
  if (!s.ZorvaneTools.empty()) {
    Json t = Json::object();
    for (const auto& [k, n] : s.ZorvaneTools)
      t[k] = n;
    j["zorvane_tools"] = std::move(t);
  }
  j["resume"] = s.Resume;
  j["from_memory"] = s.FromMemory;
  return j;
}

}  // namespace

void apiUsageInsights(web::Response& w, web::Request& r) {
  const SysTime now = nowTime();
  auto period = usagePeriod(r, now);
  if (!period) return writeErr(w, 400, kUsageBadPeriod);
  const auto& [from, to] = *period;
  const std::string filter(trimSpace(r.queryValue("project")));
  const std::vector<UsagePrice> prices = usagePriceTable();

  const std::string today = usageDay(now);
  // The summary covers the last 1, 7 and 30 days whatever period was asked for. Today counts as
  // one of them, hence 29 days back; the shorter spans are cut from these same rows.
  const std::vector<UsageDaily> own = usageOwnRows(usageDayShift(today, -29), today, filter);
  Json summary = Json::object();
  for (const auto& [name, days] :
       {std::pair<const char*, int>{"today", 1}, {"d7", 7}, {"d30", 30}}) {
    const std::string start = usageDayShift(today, -(days - 1));
    std::vector<UsageDaily> rows;
    for (const UsageDaily& d : own)
      if (d.Day >= start) rows.push_back(d);
    // No plans are passed, so the totals carry no flat plan cost.
    summary[name] = usageSumsToJson(buildUsageCosts(rows, {}, prices, start, today).Totals);
  }

  Result<projects::DbRef> db = usageDB();
  if (!db) return writeErr(w, 500, db.status().message());

  const std::vector<UsageProjectRef> index = usageProjectIndex();
  const UsageProjectLabeler label = usageProjectLabeler();
  const std::vector<std::string> dayList = usageDaysBetween(from, to);
  std::map<std::string, SessionView> views;
  UsagePriceMemo priceOf(prices);
  for (const UsageSessionRow& row :
       usageRawRowsForDays(std::set<std::string>(dayList.begin(), dayList.end()))) {
    const UsageProjectRef* p = usageProjectFor(index, row.Cwd, row.ProjectHash);
    if (!filter.empty() && (p == nullptr || p->ID != filter)) continue;
    // A session can have several rows, so the first one makes the view and the others add to it.
    auto [it, made] = views.try_emplace(factKey(row.Tool, row.Session));
    SessionView& v = it->second;
    if (made) {
      v.Tool = row.Tool;
      v.Session = row.Session;
    }
    // The first row with a known project names it; later rows don't change it.
    if (v.ProjectID.empty() && p != nullptr) {
      v.ProjectID = p->ID;
      v.Project = label(p->ID);
    }
    v.Tokens += row.Tokens;
    v.Messages += row.Messages;
    // A row without tokens neither lists its model nor makes the cost unknown.
    if (row.Tokens.total() > 0) {
      v.models.insert(row.Model);
      if (const std::optional<UsagePrice>& price = priceOf(row.Model))
        v.cost += usageCost(row.Tokens, *price);
      else
        v.CostKnown = false;
    }
    // A row without a start time must not replace a known one.
    if (v.First == SysTime{} || (row.First != SysTime{} && row.First < v.First))
      v.First = row.First;
    if (row.Last > v.Last) v.Last = row.Last;
  }

  const std::vector<UsageSessFact> facts = usageLoadFacts(*db);
  // Points into `facts`, which must stay unchanged while the map is in use.
  std::map<std::string, const UsageSessFact*> byKey;
  for (const UsageSessFact& f : facts)
    byKey[factKey(f.Tool, f.Session)] = &f;
  // Worked out over all facts, before any project or period filter, because the session being
  // resumed may lie outside the period. Sessions matched to one project share its place; the
  // others go by their own directory.
  const std::set<std::string> resume = usageResumeSet(facts, [&](const UsageSessFact& f) {
    if (const UsageProjectRef* p = usageProjectFor(index, f.Cwd, "")) return p->norm;
    return usageNormPath(f.Cwd);
  });

  std::vector<SessionView> list;
  list.reserve(views.size());
  for (auto& [key, v] : views) {
    v.Total = v.Tokens.total();
    if (auto it = byKey.find(key); it != byKey.end()) {
      const UsageSessFact& f = *it->second;
      for (const auto& [name, n] : f.Calls)
        v.ZorvaneCalls += n;
      v.ZorvaneTools = f.Calls;
      v.Resume = resume.count(key) != 0;
      v.FromMemory = f.startedFromMemory();
    }
    // Sessions with neither tokens nor calls have nothing to show.
    if (v.Total == 0 && v.ZorvaneCalls == 0) continue;
    list.push_back(std::move(v));
  }
  std::sort(list.begin(), list.end(), [](const SessionView& a, const SessionView& b) {
    // Latest first; the session id settles equal times, so the order does not depend on the sort.
    if (a.Last != b.Last) return a.Last > b.Last;
    return a.Session < b.Session;
  });
  // Taken before the cut, so the answer can tell how many sessions there are beyond those listed.
  const size_t total = list.size();
  if (list.size() > kInsightsMaxSessions) list.resize(kInsightsMaxSessions);
  Json sessions = Json::array();
  for (const SessionView& v : list)
    sessions.push_back(sessionViewJson(v));

  std::string factsSince;
  // Stays empty when the marker is absent or not a string.
  if (Json m; usageMetaGet("sess_facts_v1", m) && m.is_string()) factsSince = m.get<std::string>();

  const UsageCompareView cmp = usageBuildCompare(
      facts, resume,
      [&](const UsageSessFact& f) {
        if (filter.empty()) return true;
        const UsageProjectRef* p = usageProjectFor(index, f.Cwd, "");
        return p != nullptr && p->ID == filter;
      },
      prices, from, to);

  Json j = Json::object();
  j["ok"] = true;
  j["from"] = from;
  j["to"] = to;
  j["project_id"] = filter;
  j["summary"] = std::move(summary);
  j["sessions"] = std::move(sessions);
  j["sessions_total"] = total;
  j["raw_retention_days"] = 90;
  j["facts_since"] = factsSince;
  j["compare"] = usageCompareViewToJson(cmp);
  writeJSON(w, j);
}

}  // namespace zv::usage
