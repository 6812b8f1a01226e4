/*
 * Encodes note history entries as JSON and keeps them in one bucket under keys that sort by note,
 * then by time. Writes end in noteHistoryPutTx, run either in a caller's transaction or in the one
 * putRaw opens; Put adds the author stamp before that and the team event after. Reads walk one
 * note's key range or the whole bucket and skip values that do not decode. Without a database,
 * writes fail and reads come back empty.
 */
#include "memory/notehistory.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/recordreader.h"
#include "base/text.h"
#include "memory/teamauthor.h"
#include "projects/teamstub.h"

namespace zv::memory {

Json noteHistoryEntryToJson(const NoteHistoryEntry& e) {
  Json j = Json::object();
  j["id"] = e.ID;
  j["note_id"] = e.NoteID;
  j["ts"] = formatOffsetTime(e.Timestamp);
  j["actor"] = e.Actor;
  j["field"] = e.Field;
  j["old"] = e.Old;
  j["new"] = e.New;
  if (!e.DiffText.empty()) j["diff_text"] = e.DiffText;
  if (!e.Author.empty()) j["author"] = e.Author;
  return j;
}

std::string encodeNoteHistoryEntry(const NoteHistoryEntry& e) {
  return encodeJSON(noteHistoryEntryToJson(e));
}

Status noteHistoryEntryFromJson(const Json& j, NoteHistoryEntry& e) {
  RecordReader r(j);
  r.text("id", e.ID).text("note_id", e.NoteID).time("ts", e.Timestamp).text("actor", e.Actor);
  r.text("field", e.Field).text("old", e.Old).text("new", e.New);
  r.text("diff_text", e.DiffText).text("author", e.Author);
  return r.error();
}

Result<NoteHistoryEntry> decodeNoteHistoryEntry(std::string_view json) {
  auto j = parseJSON(json);
  if (!j) return j.status();
  NoteHistoryEntry e;
  Status st = noteHistoryEntryFromJson(*j, e);
  if (!st.isOk()) return st;
  return e;
}

std::string noteHistoryKey(std::string_view noteID, SysTime t) {
  char digits[24];
  // Zero padding makes byte order equal time order: 5 ns becomes "0000000000000000005" and sorts
  // before any later time. The buffer also holds the longest signed 64-bit value, 20 characters
  // with its sign.
  std::snprintf(digits, sizeof digits, "%019lld", static_cast<long long>(unixNano(t)));
  std::string key(noteID);
  key += ':';
  key += digits;
  return key;
}

Status noteHistoryPutTx(kv::Tx& tx, NoteHistoryEntry e) {
  if (e.Timestamp.time == SysTime{}) e.Timestamp = offsetNow();
  std::string value = encodeNoteHistoryEntry(e);
  auto b = tx.createBucketIfNotExists(kNoteHistoryBucket);
  if (!b) return b.status();
  std::string key = noteHistoryKey(e.NoteID, e.Timestamp.time);
  // The time is part of both key and value, so each step rebuilds both. If ...789 is taken, the
  // entry is stored under ...790 with that same time in "ts".
  while ((*b)->has(key)) {
    e.Timestamp.time += std::chrono::nanoseconds(1);
    value = encodeNoteHistoryEntry(e);
    key = noteHistoryKey(e.NoteID, e.Timestamp.time);
  }
  // has returns only a bool, so an error the transaction met during the lookups must be caught
  // here, before the put.
  if (!tx.err().isOk()) return tx.err();
  return (*b)->put(key, value);
}

NoteHistoryStore::NoteHistoryStore(projects::DbRef db, std::string root)
    : db_(std::move(db)), root_(std::move(root)) {}

NoteHistoryStore NoteHistoryStore::of(const projects::SessionsDBPtr& sdb) {
  if (!sdb) return NoteHistoryStore(nullptr, "");
  return NoteHistoryStore(sdb->knowledge(), sdb->root());
}

Status NoteHistoryStore::putRaw(const NoteHistoryEntry& e) {
  if (!db_) return Status::error("no project store");
  std::lock_guard lock(mu_);
  return db_->update([&](kv::Tx& tx) { return noteHistoryPutTx(tx, e); });
}

Status NoteHistoryStore::Put(NoteHistoryEntry e) {
  // Stamping comes first so that the stored entry and the team event name the same author. The
  // event goes out only after a successful store, and a failure to share it does not change the
  // result.
  stampTeamAuthor(root_, e.Author);
  Status st = putRaw(e);
  if (!st.isOk()) return st;
  projects::logIfUnshared(
      "share note history",
      projects::publishTeamEvent(root_, "note_history", noteHistoryEntryToJson(e)));
  return Status::ok();
}

std::vector<NoteHistoryEntry> NoteHistoryStore::ListForNote(std::string_view noteID, int n) {
  std::vector<NoteHistoryEntry> out;
  if (!db_) return out;
  std::lock_guard lock(mu_);
  // The colon keeps "n_1" from also matching the keys of "n_12".
  const std::string prefix = std::string(noteID) + ":";
  Status st = db_->view([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kNoteHistoryBucket);
    if (b == nullptr) return Status::ok();
    auto cur = b->cursor();
    for (bool ok = cur->seek(prefix); ok && hasPrefix(cur->key(), prefix); ok = cur->next()) {
      if (auto e = decodeNoteHistoryEntry(cur->value())) out.push_back(std::move(e.value()));
    }
    return Status::ok();
  });
  if (!st.isOk()) return {};
  std::stable_sort(out.begin(), out.end(),
                   [](const NoteHistoryEntry& a, const NoteHistoryEntry& b) {
                     return a.Timestamp.time > b.Timestamp.time;
                   });
  if (n > 0 && static_cast<size_t>(n) < out.size()) out.resize(static_cast<size_t>(n));
  return out;
}

std::unordered_map<std::string, NoteHistoryStore::Summary> NoteHistoryStore::Summaries() {
  std::unordered_map<std::string, Summary> out;
  if (!db_) return out;
  std::lock_guard lock(mu_);
  Status st = db_->view([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kNoteHistoryBucket);
    if (b == nullptr) return Status::ok();
    return b->forEachView([&](std::string_view key, std::string_view value) -> Status {
      // The last colon is the separator, since the digits after it hold none, whatever the id
      // contains.
      const size_t colon = key.rfind(':');
      if (colon == std::string_view::npos) return Status::ok();
      auto e = decodeNoteHistoryEntry(value);
      if (!e) return Status::ok();
      Summary& s = out[std::string(key.substr(0, colon))];
      // The count test lets a note's first entry in whatever its time; the strict comparison then
      // keeps the earlier key on a tie.
      if (s.count == 0 || e->Timestamp.time > s.newest) {
        s.newest = e->Timestamp.time;
        s.lastActor = std::move(e->Actor);
      }
      ++s.count;
      return Status::ok();
    });
  });
  if (!st.isOk()) return {};
  return out;
}

}  // namespace zv::memory
