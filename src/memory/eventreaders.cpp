/*
 * Fills a table of reader callbacks and hands it to the project layer, which reaches journal
 * events and memory records through it. The journal and memory readers scan a bucket inside a view
 * transaction, decode each value as a record to test it, then hand out the stored JSON rather than
 * the decoded struct. Store failures are ignored, so callers get an empty result instead of an
 * error.
 */
#include "memory/eventreaders.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "base/text.h"
#include "kv/kv.h"
#include "memory/htmlform.h"
#include "memory/journal.h"
#include "memory/notestore.h"
#include "memory/records.h"
#include "projects/memreaders.h"

namespace zv::memory {
namespace {

using projects::SessionsDBPtr;

std::optional<Json> objectOf(const std::string& value) {
  auto j = parseJSON(value);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(j.value());
}

// Every journal value that decodes as an event, as its stored object.
std::vector<Json> journalObjects(const SessionsDBPtr& sdb, std::string_view id) {
  std::vector<Json> out;
  // An empty or blank id means no filter: every decodable event is collected.
  const std::string want(trimSpace(id));
  ignoreError(sdb->knowledge()->view([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kJournalBucket);
    if (b == nullptr) return Status::ok();
    auto cur = b->cursor();
    for (bool ok = cur->first(); ok; ok = cur->next()) {
      JournalEvent e;
      if (!decodeJournalEvent(cur->value(), e).isOk()) continue;
      if (!want.empty() && e.ID != want) continue;
      if (auto j = objectOf(cur->value())) out.push_back(std::move(*j));
      if (!want.empty()) break;
    }
    return Status::ok();
  }),
              "an unreadable journal shows no entries");
  return out;
}

std::vector<Json> memoryObjects(const SessionsDBPtr& sdb) {
  std::vector<Json> out;
  ignoreError(sdb->knowledge()->view([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kMemoriesBucket);
    if (b == nullptr) return Status::ok();
    auto cur = b->cursor();
    // Walks from the last key to the first, so records come out in descending key order.
    for (bool ok = cur->last(); ok; ok = cur->prev()) {
      Memory m;
      if (!decodeMemory(cur->value(), m).isOk()) continue;
      if (auto j = objectOf(cur->value())) out.push_back(std::move(*j));
    }
    return Status::ok();
  }),
              "an unreadable store shows no records");
  return out;
}

std::optional<Json> memoryObject(const SessionsDBPtr& sdb, std::string_view id) {
  const std::string want(trimSpace(id));
  if (want.empty()) return std::nullopt;
  // A key must end in a colon and the id: for id "m1", "x:m1" matches while "x:am1" does not.
  const std::string suffix = ":" + want;
  std::optional<Json> out;
  ignoreError(sdb->knowledge()->view([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kMemoriesBucket);
    if (b == nullptr) return Status::ok();
    auto cur = b->cursor();
    for (bool ok = cur->last(); ok; ok = cur->prev()) {
      if (cur->key().size() <= suffix.size() || !hasSuffix(cur->key(), suffix)) continue;
      Memory m;
      if (decodeMemory(cur->value(), m).isOk()) out = objectOf(cur->value());
      // The match nearest the end decides alone: if its value does not decode, the result stays
      // empty and no earlier key is tried.
      break;
    }
    return Status::ok();
  }),
              "an unreadable store finds no record");
  return out;
}

}  // namespace

void installMemoryRecordReaders() {
  projects::MemoryRecordReaders r;
  r.isNoteKind = isNoteKind;
  r.isFormFormat = [](std::string_view format) {
    return format == "form" || isHTMLFormFormat(format);
  };
  r.listNotes = noteObjects;
  r.getNote = noteObjectByID;
  r.listJournal = [](const SessionsDBPtr& sdb) { return journalObjects(sdb, ""); };
  r.getJournalEntry = [](const SessionsDBPtr& sdb, std::string_view id) -> std::optional<Json> {
    // journalObjects takes a blank id as "all entries", so without this guard the first entry
    // would be returned for it.
    if (trimSpace(id).empty()) return std::nullopt;
    auto v = journalObjects(sdb, id);
    if (v.empty()) return std::nullopt;
    return std::move(v.front());
  };
  r.checkpointOf = [](const Json& entry) {
    const Json* p = findKeyCI(entry, "payload");
    // A missing or null payload reaches the decoder as an empty string, not as the text "null".
    std::string raw = p == nullptr || p->is_null() ? "" : encodeJSON(*p);
    return checkpointPayloadToJson(decodeCheckpointPayload(raw));
  };
  r.listMemories = memoryObjects;
  r.getMemory = memoryObject;
  projects::setMemoryRecordReaders(std::move(r));
}

}  // namespace zv::memory
