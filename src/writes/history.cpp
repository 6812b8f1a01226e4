/*
 * Keeps a project's edit history as JSON values in one bucket, under keys made of a day and a time
 * in nanoseconds. Writers build an entry, encode it and store it inside an update transaction;
 * readers walk the keys, skip values that do not decode and sort the rest newest first. The day in
 * a key follows the entry's own offset, so key order is only roughly time order, which is why
 * readers sort and allow a margin of days. The store's methods take mu_ around database access,
 * while the team hooks run outside it.
 */
#include "writes/history.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/log.h"
#include "base/recordreader.h"
#include "base/seam.h"
#include "base/text.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/timeline.h"

namespace zv::writes {
namespace {

// The hooks live in the current services object, the same place setHistoryTeamHooks writes to, so
// each services object has its own.
HistoryTeamHooks teamHooks() {
  return projects::services().state<Seam<HistoryTeamHooks>>().get();
}

Json textList(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const std::string& s : v)
    a.push_back(s);
  return a;
}

// The field names here must match those fileDiffToJson writes.
void readDiff(RecordReader& r, FileDiff& d) {
  r.text("file", d.File)
      .texts("added_syms", d.AddedSyms)
      .texts("removed_syms", d.RemovedSyms)
      .text("patch", d.Patch)
      .integer("lines_added", d.LinesAdded)
      .integer("lines_removed", d.LinesRemoved);
}

// Leaves out the patch and the line counts, so a digest does not carry patch text around.
void readDigestDiff(RecordReader& r, FileDiffDigest& d) {
  r.text("file", d.File).texts("added_syms", d.AddedSyms).texts("removed_syms", d.RemovedSyms);
}

// The "id" of a stored value (the last member named "id" in any case), or
// empty when the value is no object or has no text id.
std::string storedID(std::string_view value) {
  // The parser is kept per thread to reuse its buffers. A document lives only until the parser's
  // next parse, so the id is copied into a string before returning. The true argument lets
  // simdjson copy the value into a buffer with the padding it needs.
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(value.data(), value.size(), true).get(doc) != simdjson::SUCCESS) return {};
  simdjson::dom::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) return {};
  std::string id;
  for (auto field : obj) {
    if (field.key.size() != 2 || !equalFold(field.key, "id")) continue;
    std::string_view s;
    // A later match replaces an earlier one, even with nothing: {"id":"a","ID":"b"} gives "b", and
    // {"id":"a","ID":5} gives an empty id.
    id = field.value.get_string().get(s) == simdjson::SUCCESS ? std::string(s) : std::string();
  }
  return id;
}

// Whether any decodable stored value carries the id (the scan without a set).
bool idStored(kv::Bucket& b, const std::string& id) {
  bool found = false;
  auto cur = b.cursor();
  for (bool ok = cur->first(); ok && !found; ok = cur->next()) {
    auto e = decodeHistoryEntry(cur->value());
    if (e && e->ID == id) found = true;
  }
  return found;
}

}  // namespace

// Empty lists, an empty patch and zero counts are left out, so a reader must take an absent field
// as empty or zero.
Json fileDiffToJson(const FileDiff& d) {
  Json j = Json::object();
  j["file"] = d.File;
  if (!d.AddedSyms.empty()) j["added_syms"] = textList(d.AddedSyms);
  if (!d.RemovedSyms.empty()) j["removed_syms"] = textList(d.RemovedSyms);
  if (!d.Patch.empty()) j["patch"] = d.Patch;
  if (d.LinesAdded != 0) j["lines_added"] = d.LinesAdded;
  if (d.LinesRemoved != 0) j["lines_removed"] = d.LinesRemoved;
  return j;
}

// Unlike in a single diff, the four totals are written even when zero; only author, agent and
// source are dropped when empty.
Json historyEntryToJson(const HistoryEntry& e) {
  Json j = Json::object();
  j["id"] = e.ID;
  j["ts"] = formatOffsetTime(e.Timestamp);
  j["files"] = textList(e.Files);
  Json diffs = Json::array();
  for (const FileDiff& d : e.Diffs)
    diffs.push_back(fileDiffToJson(d));
  j["diffs"] = std::move(diffs);
  j["ai_note"] = e.AINote;
  j["syms_added"] = e.SymsAdded;
  j["syms_removed"] = e.SymsRemoved;
  j["lines_added"] = e.LinesAdded;
  j["lines_removed"] = e.LinesRemoved;
  if (!e.Author.empty()) j["author"] = e.Author;
  if (!e.Agent.empty()) j["agent"] = e.Agent;
  if (!e.Source.empty()) j["source"] = e.Source;
  return j;
}

std::string encodeHistoryEntry(const HistoryEntry& e) {
  return encodeJSON(historyEntryToJson(e));
}

Result<HistoryEntry> decodeHistoryEntry(std::string_view value) {
  RecordReader r = RecordReader::fromText(value);
  if (!r.isObject()) return Status::corruption("history entry: not a JSON object");
  HistoryEntry e;
  r.text("id", e.ID)
      .time("ts", e.Timestamp)
      .texts("files", e.Files)
      .objects<FileDiff>("diffs", e.Diffs, readDiff)
      .text("ai_note", e.AINote)
      .integer("syms_added", e.SymsAdded)
      .integer("syms_removed", e.SymsRemoved)
      .integer("lines_added", e.LinesAdded)
      .integer("lines_removed", e.LinesRemoved)
      .text("author", e.Author)
      .text("agent", e.Agent)
      .text("source", e.Source);
  // A field error fails the whole entry; the list readers then skip that entry and go on.
  if (!r.error().isOk()) return r.error().wrap("history entry");
  return e;
}

Result<HistoryDigest> decodeHistoryDigest(std::string_view value) {
  RecordReader r = RecordReader::fromText(value);
  if (!r.isObject()) return Status::corruption("history digest: not a JSON object");
  HistoryDigest d;
  r.time("ts", d.Timestamp)
      .texts("files", d.Files)
      .objects<FileDiffDigest>("diffs", d.Diffs, readDigestDiff)
      .integer("syms_added", d.SymsAdded)
      .integer("syms_removed", d.SymsRemoved);
  if (!r.error().isOk()) return r.error().wrap("history digest");
  return d;
}

// The day is taken in the entry's own offset, the number from the instant. 2024-03-02 00:30 at
// +02:00 gives "20240302:1709332200000000000", although it is still 1 March in UTC. Entries with
// the same day and nanosecond share a key.
std::string historyKey(const OffsetTime& t) {
  return formatInOffset(t, "%Y%m%d") + ":" + std::to_string(unixNano(t.time));
}

// Stores the entry unless its key or its ID is already there. Both cases return ok, so the status
// does not tell whether anything was written. A zero timestamp is filled in on the caller's entry.
// Passing the same ids for several calls in one transaction spares a scan of the bucket for each.
Status historyPutIfAbsentTx(kv::Tx& tx, HistoryEntry& e, HistoryTxIds* ids) {
  if (e.ID.empty()) return Status::invalidArgument(std::string(kHistoryNoIDError));
  if (e.Timestamp.isZero()) e.Timestamp = offsetNow();
  const std::string value = encodeHistoryEntry(e);
  const std::string key = historyKey(e.Timestamp);
  auto b = tx.createBucketIfNotExists(kHistoryBucket);
  if (!b) return b.status().wrap("history: create bucket");
  kv::Bucket& bucket = **b;
  // The cheap lookup comes before the scan for the ID. A taken key keeps its old value, even if
  // that has another ID.
  if (bucket.get(key)) return Status::ok();
  if (ids != nullptr) {
    const uint64_t count = bucket.entries();
    // The set is refilled when it belongs to another transaction or when the bucket's entry count
    // no longer matches, which means entries came or went by another way.
    if (ids->tx_ != &tx || ids->entries_ != count) {
      ids->ids_.clear();
      auto cur = bucket.cursor();
      for (bool ok = cur->first(); ok; ok = cur->next()) {
        std::string id = storedID(cur->value());
        if (!id.empty()) ids->ids_.insert(std::move(id));
      }
      ids->tx_ = &tx;
      ids->entries_ = count;
    }
    if (ids->ids_.count(e.ID)) return Status::ok();
  } else if (idStored(bucket, e.ID)) {
    return Status::ok();
  }
  if (Status st = bucket.put(key, value); !st) return st.wrap("history: store entry");
  if (ids != nullptr) {
    // Keeps set and count in step with the put: a set filled at 5 entries now holds 6, so the next
    // call finds a match and does not rescan.
    ids->ids_.insert(e.ID);
    ++ids->entries_;
  }
  return Status::ok();
}

HistoryStore::HistoryStore(projects::SessionsDBPtr sdb, std::string root)
    : sdb_(std::move(sdb)), root_(std::move(root)) {
  // Reads the member sdb_, since the parameter has already been moved from.
  if (root_.empty() && sdb_) root_ = sdb_->root();
}

// Works on a copy, so neither the stamped author nor the cleared patches reach the caller. An
// entry with the same key is overwritten; PutIfAbsent is the variant that keeps it.
Status HistoryStore::Put(const HistoryEntry& in) {
  if (!sdb_) return Status::error("history: no project databases");
  HistoryEntry e = in;
  const HistoryTeamHooks team = teamHooks();
  // Stamped before encoding, so that the stored value and the published event carry the same
  // author.
  if (team.stampTeamAuthor) team.stampTeamAuthor(root_, e.Author);
  {
    std::lock_guard lk(mu_);
    const std::string key = historyKey(e.Timestamp);
    const std::string value = encodeHistoryEntry(e);
    Status st = sdb_->update(kHistoryBucket, [&](kv::Tx& tx) -> Status {
      auto b = tx.createBucketIfNotExists(kHistoryBucket);
      if (!b) return b.status().wrap("history: create bucket");
      return (*b)->put(key, value);
    });
    if (!st) return st.wrap("history: store entry");
  }
  // Reached only after the entry is stored. Clearing the patches makes fileDiffToJson omit them,
  // so the event has files, symbols and counts but no patch text.
  if (team.publishTeamEvent) {
    for (FileDiff& d : e.Diffs)
      d.Patch.clear();
    team.publishTeamEvent(root_, std::string(kEditSummaryKind), historyEntryToJson(e));
  }
  return Status::ok();
}

Status HistoryStore::PutIfAbsent(HistoryEntry& e) {
  if (e.ID.empty()) return Status::invalidArgument(std::string(kHistoryNoIDError));
  // Set before the transaction, so the caller sees the time even when the update fails.
  if (e.Timestamp.isZero()) e.Timestamp = offsetNow();
  if (!sdb_) return Status::error("history: no project databases");
  std::lock_guard lk(mu_);
  HistoryTxIds ids;
  return sdb_->update(kHistoryBucket,
                      [&](kv::Tx& tx) -> Status { return historyPutIfAbsentTx(tx, e, &ids); });
}

// Decodes and sorts everything before cutting to n, because key order is not exact time order. An
// n of zero or less returns all entries.
std::vector<HistoryEntry> HistoryStore::List(int n) const {
  std::vector<HistoryEntry> out;
  if (!sdb_) return out;
  std::lock_guard lk(mu_);
  logIfFailed("history: list", sdb_->view(kHistoryBucket, [&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kHistoryBucket);
    if (b == nullptr) return Status::ok();
    auto cur = b->cursor();
    for (bool ok = cur->first(); ok; ok = cur->next()) {
      auto e = decodeHistoryEntry(cur->value());
      if (e) out.push_back(std::move(*e));
    }
    return Status::ok();
  }));
  std::stable_sort(out.begin(), out.end(), [](const HistoryEntry& a, const HistoryEntry& b) {
    return a.Timestamp.time > b.Timestamp.time;
  });
  if (n > 0 && static_cast<size_t>(n) < out.size()) out.resize(static_cast<size_t>(n));
  return out;
}

std::vector<HistoryEntry> HistoryStore::ListSince(SysTime since) const {
  std::vector<HistoryEntry> out;
  if (!sdb_) return out;
  // Two days of margin cover every offset a stored time may carry.
  const std::string fromDay = dayKey(since - std::chrono::hours(48));
  const int64_t sinceNs = unixNano(since);
  std::lock_guard lk(mu_);
  logIfFailed("history: list since", sdb_->view(kHistoryBucket, [&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kHistoryBucket);
    if (b == nullptr) return Status::ok();
    auto cur = b->cursor();
    // Walks from the newest day backwards, so the loop can end at the first key before fromDay;
    // YYYYMMDD text compares in date order.
    for (bool ok = cur->last(); ok; ok = cur->prev()) {
      const std::string& k = cur->key();
      if (k.size() >= 8 && std::string_view(k).substr(0, 8) < fromDay) break;
      // The key carries the entry's Unix nanoseconds: older entries of the
      // same days are passed over without decoding them.
      if (k.size() > 9 && k[8] == ':') {
        int64_t ns = 0;
        const char* first = k.data() + 9;
        const char* last = k.data() + k.size();
        // Skips only when the rest of the key is one whole number. Any other key falls through and
        // is judged by the time in its value.
        if (auto [p, ec] = std::from_chars(first, last, ns);
            ec == std::errc() && p == last && ns < sinceNs)
          continue;
      }
      auto e = decodeHistoryEntry(cur->value());
      if (e && e->Timestamp.time >= since) out.push_back(std::move(*e));
    }
    return Status::ok();
  }));
  std::stable_sort(out.begin(), out.end(), [](const HistoryEntry& a, const HistoryEntry& b) {
    return a.Timestamp.time > b.Timestamp.time;
  });
  return out;
}

// Works by whole days: entries from earlier on the day of since are returned too. A zero time
// means no bound.
std::vector<HistoryDigest> HistoryStore::DigestSince(SysTime since) const {
  return digestsFromDay(since == SysTime{} ? std::string() : dayKey(since));
}

// Takes the day in the offset of since itself, as historyKey does for an entry.
std::vector<HistoryDigest> HistoryStore::DigestSince(const OffsetTime& since) const {
  return digestsFromDay(since.isZero() ? std::string() : formatInOffset(since, "%Y%m%d"));
}

std::vector<HistoryDigest> HistoryStore::digestsFromDay(const std::string& sinceDay) const {
  std::vector<HistoryDigest> out;
  if (!sdb_) return out;
  std::lock_guard lk(mu_);
  logIfFailed("history: digests", sdb_->view(kHistoryBucket, [&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kHistoryBucket);
    if (b == nullptr) return Status::ok();
    auto cur = b->cursor();
    for (bool ok = cur->last(); ok; ok = cur->prev()) {
      const std::string& k = cur->key();
      if (!sinceDay.empty() && k.size() >= 8 && std::string_view(k).substr(0, 8) < sinceDay) break;
      auto d = decodeHistoryDigest(cur->value());
      if (d) out.push_back(std::move(*d));
    }
    return Status::ok();
  }));
  std::stable_sort(out.begin(), out.end(), [](const HistoryDigest& a, const HistoryDigest& b) {
    return a.Timestamp.time > b.Timestamp.time;
  });
  return out;
}

SysTime HistoryStore::NewestTime() const {
  return NewestTimeBefore(SysTime::max());
}

// Looks first at the digests around the last stored day and reads the whole bucket only if none
// there is older than bound. The bound is exclusive, and a zero time means nothing was found.
SysTime HistoryStore::NewestTimeBefore(SysTime bound) const {
  if (!sdb_) return SysTime{};
  std::string lastDay;
  {
    // This lock ends with the block, because digestsFromDay below takes mu_ itself.
    std::lock_guard lk(mu_);
    logIfFailed("history: newest key", sdb_->view(kHistoryBucket, [&](kv::Tx& tx) -> Status {
      kv::Bucket* b = tx.bucket(kHistoryBucket);
      if (b == nullptr) return Status::ok();
      auto cur = b->cursor();
      if (cur->last()) lastDay = cur->key().substr(0, 8);
      return Status::ok();
    }));
  }
  if (lastDay.empty()) return SysTime{};
  std::string fromDay;
  // The last key need not hold the newest time, as days follow each entry's offset, so the walk
  // starts two days earlier: a last day of 20240615 gives 20240613.
  if (auto mid = parseDayKey(lastDay)) fromDay = dayKey(*mid - std::chrono::hours(48));
  // A last key that is no day key: no bound (the walk then reads everything).
  for (const std::string& day : {fromDay, std::string()}) {
    for (const HistoryDigest& d : digestsFromDay(day))
      if (d.Timestamp.time < bound) return d.Timestamp.time;  // newest first
    // An empty fromDay has already read everything, so a second pass would find nothing new.
    if (day.empty()) break;
  }
  return SysTime{};
}

void setHistoryTeamHooks(HistoryTeamHooks h) {
  projects::services().state<Seam<HistoryTeamHooks>>().set(std::move(h));
}

// Builds one entry from the diffs of a change, adding up their counts, and stores it through
// HistoryStore::Put. It returns nothing and stays silent when there is nothing to record or no
// database for the root.
void recordHistoryEntryFull(const std::string& root, const std::vector<FileDiff>& diffs,
                            const std::string& agent, const std::string& source, SysTime t) {
  HistoryEntry e;
  for (const FileDiff& d : diffs) {
    const int64_t syms = static_cast<int64_t>(d.AddedSyms.size() + d.RemovedSyms.size());
    // A diff with neither symbol nor line changes is dropped; one with 3 added lines and no
    // symbols stays.
    if (syms == 0 && d.LinesAdded + d.LinesRemoved == 0) continue;
    e.Files.push_back(d.File);
    e.SymsAdded += static_cast<int64_t>(d.AddedSyms.size());
    e.SymsRemoved += static_cast<int64_t>(d.RemovedSyms.size());
    e.LinesAdded += d.LinesAdded;
    e.LinesRemoved += d.LinesRemoved;
    e.Diffs.push_back(d);
  }
  if (e.Diffs.empty()) return;
  auto sdb = projects::sdbRegistryGet(root);
  if (!sdb || !*sdb) return;
  const SysTime now = nowTime();
  // A missing or future time becomes now, so no entry is dated ahead of the clock.
  if (t == SysTime{} || t > now) t = now;
  e.Agent = projects::eventAgentLabel(agent);
  // The source is kept only when there is no agent label, so an entry built here never carries
  // both.
  if (e.Agent.empty()) e.Source = source;
  // The ID comes from the moment of recording, not from t, so a backdated entry has an ID later
  // than its timestamp.
  e.ID = "h_" + std::to_string(unixNano(now));
  e.Timestamp = localOffsetTime(t);
  HistoryStore hs(*sdb, root);
  ignoreError(hs.Put(e),
              "a history entry that cannot be stored is dropped; the change stays on disk");
}

}  // namespace zv::writes
