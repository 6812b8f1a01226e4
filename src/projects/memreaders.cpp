/*
 * Reads stored records as decoded JSON objects, either straight from a bucket inside a view
 * transaction or through reader functions that higher layers install. The setters swap in a whole
 * set of readers. The mem functions fetch the current set, test the one member they need and give
 * an empty or unchanged answer when it is missing, so a call made before installation is not an
 * error. The history search at the end walks its bucket from a day key onward and keeps one best
 * match.
 */
#include "projects/memreaders.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/log.h"
#include "base/seam.h"
#include "base/text.h"
#include "kv/kv.h"
#include "projects/services.h"

namespace zv::projects {

std::vector<Json> bucketObjects(const SessionsDBPtr& sdb, std::string_view bucket) {
  std::vector<Json> out;
  if (!sdb) return out;
  // A failed view is only logged, so whatever was collected before the failure is still returned.
  logIfFailed("read " + std::string(bucket), sdb->view(bucket, [&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(bucket);
    // A bucket that was never created counts as empty and is not reported as a failure.
    if (b == nullptr) return Status::ok();
    return b->forEach([&](const std::string&, const std::string& v) -> Status {
      auto j = parseJSON(v);
      // A value that does not decode is passed over with an ok status, since an error returned
      // here would end the walk and hide the records after it.
      if (j && j->is_object()) out.push_back(std::move(j.value()));
      return Status::ok();
    });
  }));
  return out;
}

std::optional<Json> bucketObjectByID(const SessionsDBPtr& sdb, std::string_view bucket,
                                     std::string_view id) {
  // Only the wanted id is trimmed. The stored id is compared as it stands, with its case.
  std::string want(trimSpace(id));
  if (!sdb || want.empty()) return std::nullopt;
  std::optional<Json> found;
  logIfFailed("read " + std::string(bucket), sdb->view(bucket, [&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(bucket);
    if (b == nullptr) return Status::ok();
    // The owners key their records by id: look there first, then scan.
    if (auto v = b->get(want)) {
      auto j = parseJSON(*v);
      // The key alone is not trusted: if key "7" holds a record with id "9", a search for "7" goes
      // on to the scan.
      if (j && j->is_object() && getStringCI(*j, "id") == want) {
        found = std::move(j.value());
        return Status::ok();
      }
    }
    auto cur = b->cursor();
    // With duplicate ids the first in key order wins. An id that is not there costs a decode of
    // the whole bucket.
    for (bool ok = cur->first(); ok; ok = cur->next()) {
      auto j = parseJSON(cur->value());
      if (j && j->is_object() && getStringCI(*j, "id") == want) {
        found = std::move(j.value());
        break;
      }
    }
    return Status::ok();
  }));
  return found;
}

namespace {

// The readers above the project layer, seams of the run's services object.
struct ReaderSeams {
  Seam<MemoryRecordReaders> memory;
  Seam<CheckpointDeltaReader> delta;
  Seam<CodeMapRecordReaders> codeMaps;
};
ReaderSeams& readerSeams() {
  return services().state<ReaderSeams>();
}

}  // namespace

void setMemoryRecordReaders(MemoryRecordReaders r) {
  readerSeams().memory.set(std::move(r));
}

void setCheckpointDeltaReader(CheckpointDeltaReader r) {
  readerSeams().delta.set(std::move(r));
}

Json memCheckpointDelta(const StorePtr& store, const SessionsDBPtr& sdb, const Json& entry) {
  // The shared pointer keeps this function alive for the length of the call, even if a setter
  // swaps in another one meanwhile.
  const std::shared_ptr<const CheckpointDeltaReader> r = readerSeams().delta.ref();
  if (!*r) return Json::array();
  return (*r)(store, sdb, entry);
}

MemoryRecordReaders memoryRecordReaders() {
  // Each caller works on its own copy, so a swap in the middle of a call cannot mix members of two
  // sets.
  return readerSeams().memory.get();
}

bool memIsNoteKind(std::string_view kind) {
  auto r = memoryRecordReaders();
  // The member is tested first because calling an empty std::function throws
  // std::bad_function_call.
  return r.isNoteKind && r.isNoteKind(kind);
}

bool memIsFormFormat(std::string_view format) {
  auto r = memoryRecordReaders();
  return r.isFormFormat && r.isFormFormat(format);
}

std::vector<Json> memListNotes(const SessionsDBPtr& sdb) {
  auto r = memoryRecordReaders();
  // A null database is answered here, so the installed list and get readers are not called with
  // one by these wrappers.
  if (!sdb || !r.listNotes) return {};
  return r.listNotes(sdb);
}

std::optional<Json> memGetNote(const SessionsDBPtr& sdb, std::string_view id) {
  auto r = memoryRecordReaders();
  if (!sdb || !r.getNote) return std::nullopt;
  return r.getNote(sdb, id);
}

std::vector<Json> memListJournal(const SessionsDBPtr& sdb) {
  auto r = memoryRecordReaders();
  if (!sdb || !r.listJournal) return {};
  return r.listJournal(sdb);
}

std::optional<Json> memGetJournalEntry(const SessionsDBPtr& sdb, std::string_view id) {
  auto r = memoryRecordReaders();
  if (!sdb || !r.getJournalEntry) return std::nullopt;
  return r.getJournalEntry(sdb, id);
}

Json memCheckpointOf(const Json& entry) {
  auto r = memoryRecordReaders();
  // The fallback is an empty object, not null, so callers can look up keys in it without a
  // separate test.
  if (!r.checkpointOf) return Json::object();
  return r.checkpointOf(entry);
}

std::vector<Json> memListMemories(const SessionsDBPtr& sdb) {
  auto r = memoryRecordReaders();
  if (!sdb || !r.listMemories) return {};
  return r.listMemories(sdb);
}

std::optional<Json> memGetMemory(const SessionsDBPtr& sdb, std::string_view id) {
  auto r = memoryRecordReaders();
  if (!sdb || !r.getMemory) return std::nullopt;
  return r.getMemory(sdb, id);
}

namespace {

CodeMapRecordReaders codeMapRecordReaders() {
  return readerSeams().codeMaps.get();
}

}  // namespace

void setCodeMapRecordReaders(CodeMapRecordReaders r) {
  readerSeams().codeMaps.set(std::move(r));
}

std::vector<Json> memListCodeMaps(const SessionsDBPtr& sdb) {
  auto r = codeMapRecordReaders();
  if (!sdb || !r.listCodeMaps) return {};
  return r.listCodeMaps(sdb);
}

std::optional<Json> memGetCodeMap(const SessionsDBPtr& sdb, std::string_view id) {
  auto r = codeMapRecordReaders();
  if (!sdb || !r.getCodeMap) return std::nullopt;
  return r.getCodeMap(sdb, id);
}

Json memCodemapWhere(const StorePtr& store, const std::string& root, const Json& codemap) {
  auto r = codeMapRecordReaders();
  // The store is handed on without a null test, unlike the database in the list and get wrappers,
  // so the installed reader has to cope with a null one.
  if (!r.codemapWhere) return codemap;
  return r.codemapWhere(store, root, codemap);
}

Json noteWhere(const StorePtr&, const std::string&, const Json&) {
  return Json::array();
}

std::string normalizeHistoryPath(std::string_view p) {
  std::string s(trimSpace(p));
  // Only the separators change: " src\a.cpp" becomes "src/a.cpp", while "a//b" and "a/./b" stay
  // different from "a/b".
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::optional<HistoryHit> historyDiffNear(const SessionsDBPtr& sdb, std::string_view path,
                                          SysTime t, std::string_view agent) {
  const std::string want = normalizeHistoryPath(path);
  if (!sdb || want.empty()) return std::nullopt;
  // Both ends count, because the tests below are strict: for t = 12:00:00, entries stamped
  // 11:58:00 and 12:03:00 are still considered.
  const SysTime from = t - std::chrono::minutes(2);
  const SysTime to = t + std::chrono::minutes(3);
  std::optional<HistoryHit> best;
  // Says whether the current best is by the wanted agent; it has a meaning only once best is set
  // and must change together with it.
  bool bestAgent = false;
  auto dist = [&](SysTime ts) { return ts > t ? ts - t : t - ts; };
  logIfFailed("read note history", sdb->view(kHistoryBucket, [&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kHistoryBucket);
    if (b == nullptr) return Status::ok();
    auto cur = b->cursor();
    for (bool ok = cur->seek(dayKey(from)); ok; ok = cur->next()) {
      auto j = parseJSON(cur->value());
      if (!j || !j->is_object()) continue;
      auto ts = parseRFC3339(getStringCI(*j, "ts"));
      if (!ts) continue;
      // Stopping here relies on the keys running in time order; an older entry stored under a
      // later key would not be reached.
      if (*ts > to) break;
      // The seek starts from a day key, so entries before the window can come up first.
      if (*ts < from) continue;
      const std::string who = getStringCI(*j, "agent");
      // With an empty agent no entry counts as the agent's, and distance alone decides.
      const bool byAgent = !agent.empty() && equalFold(who, agent);
      const Json* diffs = findKeyCI(*j, "diffs");
      if (diffs == nullptr || !diffs->is_array()) continue;
      for (const Json& d : *diffs) {
        if (!d.is_object() || normalizeHistoryPath(getStringCI(d, "file")) != want) continue;
        bool take = false;
        // For t = 12:00:00, somebody else's change at 12:00:10 gives way to the agent's at
        // 12:02:00, and no later change by others can take it back. Between two of equal standing
        // at 11:59 and 12:01 the strict "<" keeps 11:59, which was met first.
        if (!best)
          take = true;
        else if (byAgent && !bestAgent)
          take = true;
        else if (byAgent == bestAgent && dist(*ts) < dist(best->ts))
          take = true;
        if (!take) continue;
        HistoryHit h;
        h.ts = *ts;
        // The file name keeps its stored spelling; the normalized form serves only the comparison.
        h.diff.file = getStringCI(d, "file");
        h.diff.patch = getStringCI(d, "patch");
        h.diff.linesAdded = getIntCI(d, "lines_added");
        h.diff.linesRemoved = getIntCI(d, "lines_removed");
        // Anything but an array is ignored, so both symbol lists stay arrays, empty by default.
        if (const Json* a = findKeyCI(d, "added_syms"); a && a->is_array()) h.diff.addedSyms = *a;
        if (const Json* r = findKeyCI(d, "removed_syms"); r && r->is_array())
          h.diff.removedSyms = *r;
        best = std::move(h);
        bestAgent = byAgent;
      }
    }
    return Status::ok();
  }));
  return best;
}

}  // namespace zv::projects
