/*
 * Turns conversation records and stream events into JSON and back, and keeps both on disk: records
 * in a database bucket, events as numbered lines in a file per conversation. The record's Seq ties
 * the two together: orchAppend raises it through orchUpdate first and writes the lines afterwards,
 * so the database decides the numbers. Reading goes the other way, from the number at the head of
 * a line, which lets orchRead start near the end of the file and drop lines without parsing them.
 * Writers share the two locks in StoreLocks, and the append lock is taken before the record lock.
 */
#include "orch/store.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <mutex>

#include "agents/traceredact.h"
#include "base/civildate.h"
#include "base/hash.h"
#include "base/text.h"
#include "platform/filerange.h"
#include "platform/paths.h"
#include "platform/secure.h"
#include "projects/datadir.h"
#include "projects/services.h"

namespace zv::orch {

namespace {

// The run's writer locks: records, then (taken first when both) the streams.
struct StoreLocks {
  std::mutex record;
  std::mutex append;
};
// The pair lives in the services' state, not in a static here, so its lifetime follows that state.
StoreLocks& locks() {
  return projects::services().state<StoreLocks>();
}

// Writes the key even for a zero time, unlike putTimeIf.
void putTime(Json& j, const char* key, SysTime t) {
  j[key] = formatStoreTime(t);
}
// A zero time means "not set" and leaves the key out. timeOf turns a missing key back into the
// zero time, so the round trip loses nothing.
void putTimeIf(Json& j, const char* key, SysTime t) {
  if (t != SysTime{}) j[key] = formatStoreTime(t);
}
void putTextIf(Json& j, const char* key, const std::string& s) {
  if (!s.empty()) j[key] = s;
}
void putCostIf(Json& j, const char* key, double v) {
  if (v != 0) j[key] = v;
}

// A missing key and a value of another type both read as empty, so a damaged field costs that
// field and not the whole record. The three readers below follow the same rule with 0 or the zero
// time.
std::string textOf(const Json& j, const char* key) {
  const Json* v = findKey(j, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}
int64_t intOf(const Json& j, const char* key) {
  const Json* v = findKey(j, key);
  if (!v || !v->is_number()) return 0;
  // A number stored as a float is cut towards zero: 7.9 reads as 7.
  return v->is_number_float() ? static_cast<int64_t>(v->get<double>()) : v->get<int64_t>();
}
double numOf(const Json& j, const char* key) {
  const Json* v = findKey(j, key);
  return v && v->is_number() ? v->get<double>() : 0;
}
SysTime timeOf(const Json& j, const char* key) {
  const Json* v = findKey(j, key);
  if (!v || !v->is_string()) return {};
  Result<SysTime> t = parseStoreTime(v->get<std::string>());
  return t.isOk() ? *t : SysTime{};
}

Json turnToJson(const OrchTurn& t) {
  Json j = Json::object();
  j["n"] = t.N;
  j["prompt"] = t.Prompt;
  putTime(j, "at", t.At);
  putTimeIf(j, "ended", t.Ended);
  j["status"] = t.Status;
  putTextIf(j, "result", t.Result);
  putCostIf(j, "cost_usd", t.CostUSD);
  j["from_seq"] = t.FromSeq;
  return j;
}

Json branchToJson(const OrchBranch& b) {
  Json j = Json::object();
  j["id"] = b.ID;
  putTextIf(j, "parent", b.Parent);
  putTextIf(j, "type", b.Type);
  putTextIf(j, "desc", b.Desc);
  j["turn"] = b.Turn;
  putTime(j, "at", b.At);
  putTimeIf(j, "ended", b.Ended);
  j["status"] = b.Status;
  putTextIf(j, "result", b.Result);
  return j;
}

// Two things here must stay as they are for seqOfLine: "seq" is the first key, and "ts" is written
// even when zero, so that a comma follows the number.
Json eventToJson(const OrchEvent& e) {
  Json j = Json::object();
  j["seq"] = e.Seq;
  putTime(j, "ts", e.TS);
  j["k"] = e.K;
  putTextIf(j, "text", e.Text);
  putTextIf(j, "name", e.Name);
  putTextIf(j, "id", e.ID);
  putTextIf(j, "parent", e.Parent);
  putTextIf(j, "input", e.Input);
  putTextIf(j, "req", e.Req);
  // Three states are kept apart: unset leaves the key out, while true and false are both written.
  if (e.OK) j["ok"] = *e.OK;
  putCostIf(j, "cost", e.Cost);
  if (e.Turn != 0) j["turn"] = e.Turn;
  return j;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// A field added here needs its line in orchFromJson too: orchUpdate rewrites the whole record from
// the parsed struct, so a key that is not read back is lost at the next change.
Json orchToJson(const Orch& o) {
  Json j = Json::object();
  j["id"] = o.ID;
  j["root"] = o.Root;
  j["provider"] = o.Provider;
  j["perm"] = o.Perm;
  putTextIf(j, "model", o.Model);
  putTextIf(j, "effort", o.Effort);
  j["name"] = o.Name;
  j["title"] = o.Title;
  putTextIf(j, "provider_session", o.ProviderSession);
  putTextIf(j, "session", o.Session);
  j["status"] = o.Status;
  putTime(j, "started", o.Started);
  putTime(j, "last_at", o.LastAt);
  putTimeIf(j, "ended", o.Ended);
  putTextIf(j, "err", o.Err);
  putCostIf(j, "cost_usd", o.CostUSD);
  j["seq"] = o.Seq;
  Json turns = Json::array();
  for (const OrchTurn& t : o.Turns)
    turns.push_back(turnToJson(t));
  j["turns"] = std::move(turns);
  Json branches = Json::array();
  for (const OrchBranch& b : o.Branches)
    branches.push_back(branchToJson(b));
  j["branches"] = std::move(branches);
  putTextIf(j, "by", o.By);
  return j;
}

// Fails only when the value is not an object. Missing or mistyped fields take their defaults, and
// the caller gets no sign of it.
Result<Orch> orchFromJson(const Json& j) {
  if (!j.is_object()) return Status::invalidArgument("conversation: not an object");
  Orch o;
  o.ID = textOf(j, "id");
  o.Root = textOf(j, "root");
  o.Provider = textOf(j, "provider");
  o.Perm = textOf(j, "perm");
  o.Model = textOf(j, "model");
  o.Effort = textOf(j, "effort");
  o.Name = textOf(j, "name");
  o.Title = textOf(j, "title");
  o.ProviderSession = textOf(j, "provider_session");
  o.Session = textOf(j, "session");
  o.Status = textOf(j, "status");
  o.Started = timeOf(j, "started");
  o.LastAt = timeOf(j, "last_at");
  o.Ended = timeOf(j, "ended");
  o.Err = textOf(j, "err");
  o.CostUSD = numOf(j, "cost_usd");
  o.Seq = intOf(j, "seq");
  if (const Json* ts = findKey(j, "turns"); ts && ts->is_array())
    for (const Json& t : *ts) {
      // An entry that is not an object is dropped alone; the turns around it are kept.
      if (!t.is_object()) continue;
      OrchTurn x;
      x.N = static_cast<int>(intOf(t, "n"));
      x.Prompt = textOf(t, "prompt");
      x.At = timeOf(t, "at");
      x.Ended = timeOf(t, "ended");
      x.Status = textOf(t, "status");
      x.Result = textOf(t, "result");
      x.CostUSD = numOf(t, "cost_usd");
      x.FromSeq = intOf(t, "from_seq");
      o.Turns.push_back(std::move(x));
    }
  if (const Json* bs = findKey(j, "branches"); bs && bs->is_array())
    for (const Json& b : *bs) {
      if (!b.is_object()) continue;
      OrchBranch x;
      x.ID = textOf(b, "id");
      x.Parent = textOf(b, "parent");
      x.Type = textOf(b, "type");
      x.Desc = textOf(b, "desc");
      x.Turn = static_cast<int>(intOf(b, "turn"));
      x.At = timeOf(b, "at");
      x.Ended = timeOf(b, "ended");
      x.Status = textOf(b, "status");
      x.Result = textOf(b, "result");
      o.Branches.push_back(std::move(x));
    }
  o.By = textOf(j, "by");
  return o;
}

std::string orchEventLine(const OrchEvent& e) {
  return encodeJSON(eventToJson(e));
}

Result<OrchEvent> orchEventFromLine(std::string_view line) {
  Result<Json> pj = parseJSON(line);
  if (!pj.isOk()) return pj.status();
  const Json& j = *pj;
  if (!j.is_object()) return Status::invalidArgument("event: not an object");
  OrchEvent e;
  e.Seq = intOf(j, "seq");
  e.TS = timeOf(j, "ts");
  e.K = textOf(j, "k");
  e.Text = textOf(j, "text");
  e.Name = textOf(j, "name");
  e.ID = textOf(j, "id");
  e.Parent = textOf(j, "parent");
  e.Input = textOf(j, "input");
  e.Req = textOf(j, "req");
  // Only a real boolean sets OK, so a text or a number under "ok" leaves it unset.
  if (const Json* ok = findKey(j, "ok"); ok && ok->is_boolean()) e.OK = ok->get<bool>();
  e.Cost = numOf(j, "cost");
  e.Turn = static_cast<int>(intOf(j, "turn"));
  return e;
}

std::string orchNewID() {
  return "o-" + hexEncode(randomBytes(5));
}

// The length test comes first, so the prefix and the ten digits after it are known to exist.
// Upper-case digits pass as well, though orchNewID does not make them. An id that passes holds no
// dot or path separator, which matters because orchStreamPath joins the id into a file name as it
// is.
bool validOrchID(std::string_view id) {
  if (id.size() != 12 || id.substr(0, 2) != "o-") return false;
  return std::all_of(id.begin() + 2, id.end(), isHex);
}

std::string orchCut(std::string_view text, size_t n) {
  // Masking comes before cutting: a credential cut in half might no longer be recognised, and its
  // first part would stay in the text.
  std::string s = agents::traceRedact(trimSpace(text));
  if (runeCount(s) <= n) return s;
  std::string out(utf8CutRunes(s, n));
  // The ellipsis comes on top of the n code points, so a cut text has n + 1. A text of exactly n
  // is returned whole.
  out += "\xE2\x80\xA6";
  return out;
}

// Takes no lock and replaces the stored value, Seq included. Saving a copy read earlier would undo
// changes made since, so a record that others may be writing is changed through orchUpdate.
Status orchSave(const projects::SessionsDBPtr& sdb, const Orch& o) {
  if (!sdb || !sdb->sessions()) return Status::invalidArgument("conversation store: no database");
  std::string value = encodeJSON(orchToJson(o));
  return sdb->sessions()->update([&](kv::Tx& tx) -> Status {
    Result<kv::Bucket*> b = tx.createBucketIfNotExists(kOrchBucket);
    if (!b.isOk()) return b.status();
    return (*b)->put(o.ID, value);
  });
}

// A missing record, a database error and a value that does not parse all come back as nothing.
// Parsing waits until the read transaction is over.
std::optional<Orch> orchGet(const projects::SessionsDBPtr& sdb, const std::string& id) {
  if (!sdb || !sdb->sessions() || id.empty()) return std::nullopt;
  std::optional<std::string> raw;
  Status s = sdb->sessions()->view([&](kv::Tx& tx) -> Status {
    if (kv::Bucket* b = tx.bucket(kOrchBucket)) raw = b->get(id);
    return Status::ok();
  });
  if (!s.isOk() || !raw) return std::nullopt;
  Result<Json> j = parseJSON(*raw);
  if (!j.isOk()) return std::nullopt;
  Result<Orch> o = orchFromJson(*j);
  if (!o.isOk()) return std::nullopt;
  return std::move(*o);
}

// The mutex is not recursive, so a change that calls orchUpdate or orchAppend would block on
// itself. When the save fails, the change has already run, so values it captured count only if a
// record is returned.
std::optional<Orch> orchUpdate(const projects::SessionsDBPtr& sdb, const std::string& id,
                               const std::function<void(Orch&)>& change) {
  std::lock_guard lk(locks().record);
  std::optional<Orch> o = orchGet(sdb, id);
  if (!o) return std::nullopt;
  change(*o);
  if (!orchSave(sdb, *o).isOk()) return std::nullopt;
  return o;
}

std::vector<Orch> orchList(const projects::SessionsDBPtr& sdb, SysTime from, SysTime to) {
  std::vector<Orch> out;
  if (!sdb || !sdb->sessions()) return out;
  ignoreError(sdb->sessions()->view([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kOrchBucket);
    if (!b) return Status::ok();
    return b->forEach([&](std::string_view, std::string_view v) -> Status {
      Result<Json> j = parseJSON(v);
      // Returning ok steps over an unreadable record; an error here would end the walk and hide
      // the records after it.
      if (!j.isOk()) return Status::ok();
      Result<Orch> o = orchFromJson(*j);
      if (!o.isOk()) return Status::ok();
      // A conversation without an end time counts as lasting until its last activity.
      SysTime end = o->Ended != SysTime{} ? o->Ended : o->LastAt;
      // The lower bound is inclusive and the upper one exclusive: with from 240 and to 300, a
      // conversation from 200 to 250 is kept and one that starts at 300 is not.
      if ((to == SysTime{} || o->Started < to) && (from == SysTime{} || end >= from))
        out.push_back(std::move(*o));
      return Status::ok();
    });
  }),
              "a list returns what it read");
  std::stable_sort(out.begin(), out.end(),
                   [](const Orch& a, const Orch& b) { return a.Started < b.Started; });
  return out;
}

void orchPrune(const std::string& root, const projects::SessionsDBPtr& sdb, SysTime now) {
  // The days are taken off the local date and not as 90 times 24 hours, so the cutoff keeps the
  // same wall-clock time across a change to or from summer time.
  CivilDateTime c = localCivil(now);
  c.date = civilFromDays(daysFromCivil(c.date) - kOrchKeepDays);
  // The civil time stops at whole seconds, so the fraction of now is added back: a now at
  // 12:00:00.250 gives a cutoff at 12:00:00.250.
  SysTime cutoff = localInstant(c) + (now - std::chrono::floor<std::chrono::seconds>(now));
  std::vector<std::string> ids;
  for (const Orch& o : orchList(sdb, {}, {}))
    if (o.LastAt < cutoff) ids.push_back(o.ID);
  // Also covers a null database: orchList then returns an empty list, and the dereference below is
  // not reached.
  if (ids.empty()) return;
  ignoreError(sdb->sessions()->update([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kOrchBucket);
    if (!b) return Status::ok();
    for (const std::string& id : ids) {
      ZV_RETURN_IF_ERROR(b->del(id));
      // The result is not looked at, since a conversation without events has no file to remove.
      std::remove(orchStreamPath(root, id).c_str());
    }
    return Status::ok();
  }),
              "a failed prune leaves the records for the next one");
}

std::string orchStreamPath(const std::string& root, const std::string& id) {
  return platform::joinPath(platform::joinPath(projects::projectDataDir(root), "orch"),
                            id + ".jsonl");
}

void orchAppend(const projects::SessionsDBPtr& sdb, const std::string& root, const std::string& id,
                std::vector<OrchEvent>& events) {
  if (events.empty()) return;
  // Held from taking the numbers to writing the lines. With the record lock alone, a batch
  // numbered 8 to 10 could reach the file after number 11, and startOffsetFor relies on rising
  // numbers.
  std::lock_guard lk(locks().append);
  SysTime now = nowTime();
  int64_t base = 0;
  // The new Seq is stored before a line is written, so a failure in between leaves a gap and not a
  // number used twice. With Seq 7 and three events, base is 7, the record goes to 10 and the
  // events get 8, 9 and 10.
  std::optional<Orch> o = orchUpdate(sdb, id, [&](Orch& r) {
    base = r.Seq;
    r.Seq += static_cast<int64_t>(events.size());
    r.LastAt = now;
  });
  if (!o) return;
  std::string path = orchStreamPath(root, id);
  std::string dataDir = projects::projectDataDir(root);
  if (!projects::ensureDataDir(root, dataDir).isOk()) return;
  if (platform::makeFolderChain(platform::dirName(path), 0700, nullptr) != 0) return;
  // Tests the size before this batch, so the file can end up above the limit by one batch. The
  // returns up to here leave the events' own Seq as the caller passed it.
  if (platform::fileSizeOf(path) > kOrchStreamMax) return;
  std::string buf;
  for (size_t i = 0; i < events.size(); ++i) {
    OrchEvent& e = events[i];
    e.Seq = base + static_cast<int64_t>(i) + 1;
    if (e.TS == SysTime{}) e.TS = now;
    buf += orchEventLine(e);
    buf += '\n';
  }
  ignoreError(platform::appendOnce(path, buf, 0600), "a stream write that fails is not reported");
}

int64_t seqOfLine(std::string_view line) {
  constexpr std::string_view kHead = "{\"seq\":";
  if (line.size() <= 6 || line.substr(0, kHead.size()) != kHead) return 0;
  std::string_view rest = line.substr(kHead.size());
  size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return 0;
  int64_t v = 0;
  // The digits must reach exactly to the comma, so "x1" and "12 " both give 0. Stored numbers
  // start at 1, which leaves 0 free to mean "no number".
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + comma, v);
  if (ec != std::errc() || p != rest.data() + comma) return 0;
  return v;
}

namespace {

// The offset of the first stream line worth reading for `after`: found from
// the end backwards, so a poll for the newest events reads about as many bytes
// as it returns, whatever the stream's length. Lines are in increasing order
// (appends are serialised), so the line after the last one numbered at or
// below `after` is the start.
int64_t startOffsetFor(const platform::FileReader& f, int64_t size, int64_t after) {
  if (after <= 0) return 0;
  constexpr size_t kChunk = 64 << 10;
  std::string chunk, head;
  int64_t end = size;
  while (end > 0) {
    int64_t from = std::max<int64_t>(0, end - static_cast<int64_t>(kChunk));
    // Falling back to offset 0 only costs time: orchRead filters by number again and returns the
    // same events.
    if (f.readAt(from, static_cast<size_t>(end - from), chunk) < 0) return 0;
    for (size_t i = chunk.size(); i-- > 0;) {
      if (chunk[i] != '\n') continue;
      int64_t lineStart = from + static_cast<int64_t>(i) + 1;
      // The line feed that ends the file has no line after it.
      if (lineStart >= size) continue;
      // The head is read from the file and not from the chunk, because a line may start at the
      // chunk's end. 32 bytes are enough: 7 for the opening, at most 19 digits and the comma make
      // 27.
      if (f.readAt(lineStart, 32, head) <= 0) continue;
      int64_t seq = seqOfLine(head);
      // The line returned is itself not wanted, and orchRead drops it by its number. A line
      // without a number gives 0 and the search goes on to the one before.
      if (seq > 0 && seq <= after) return lineStart;
    }
    end = from;
  }
  // The first line has no line feed before it and is not tested; offset 0 is right for that case
  // too.
  return 0;
}

}  // namespace

std::vector<OrchEvent> orchRead(const std::string& root, const std::string& id, int64_t after,
                                int limit) {
  std::vector<OrchEvent> out;
  platform::FileReader f;
  if (!f.open(orchStreamPath(root, id))) return out;
  int64_t size = f.size();
  if (size <= 0) return out;
  int64_t off = startOffsetFor(f, size, after);
  std::string buf, chunk;
  constexpr size_t kChunk = 256 << 10;
  size_t pos = 0;
  // A limit of 0 or less means no limit. Skipped lines do not count towards it.
  while (limit <= 0 || static_cast<int>(out.size()) < limit) {
    size_t nl = buf.find('\n', pos);
    if (nl == std::string::npos) {
      if (buf.size() - pos > kOrchReadLineMax) break;  // a line over the limit ends the reading
      if (off >= size) {
        if (pos >= buf.size()) break;
        nl = buf.size();  // the last line without its line feed
      } else {
        // Drops the lines already handled and keeps the unfinished one at the front, so the next
        // chunk completes it.
        buf.erase(0, pos);
        pos = 0;
        int64_t n = f.readAt(off, kChunk, chunk);
        if (n <= 0) break;
        off += n;
        buf += chunk;
        continue;
      }
    }
    std::string_view line(buf.data() + pos, nl - pos);
    pos = nl + 1;
    if (line.size() > kOrchReadLineMax) break;
    // Comparing the number first saves parsing lines the caller already has. With after at 0 this
    // also drops lines that have no number.
    if (seqOfLine(line) <= after) continue;
    Result<OrchEvent> e = orchEventFromLine(line);
    if (e.isOk()) out.push_back(std::move(*e));
    // True only for a last line without a line feed. pos is then one past the end, and another
    // round would make buf.size() - pos wrap around.
    if (nl >= buf.size()) break;
  }
  return out;
}

}  // namespace zv::orch
