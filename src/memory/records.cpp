/*
 * Turns memory records into JSON and back, keeps them in a key-value bucket, and renders them and
 * loosely shaped note input as text. Keys begin with the record's creation time and end with its
 * id, so a lookup by id walks back from the last key. Local puts and remote merges write to the
 * same bucket, but only a merge compares times before it replaces a record. SupersededBy and
 * HistoryNote are cleared before a write and again by getMemory, so stored records carry neither.
 */
#include "memory/records.h"

#include <nlohmann/json.hpp>

#include <cstdio>

#include "base/recordreader.h"
#include "base/text.h"
#include "kv/kv.h"

namespace zv::memory {
namespace {

Json recordTextList(const std::vector<std::string>& v) {
  // Starting from an array makes an empty list encode as [] and not null.
  Json a = Json::array();
  for (const auto& s : v)
    a.push_back(s);
  return a;
}

// A record with no update time is dated by its creation, so a merge can compare any two records.
OffsetTime recordTime(const Memory& m) {
  return m.UpdatedAt.isZero() ? m.TS : m.UpdatedAt;
}

// Callers pass the suffix with its leading colon, so id 12 does not match a key ending in :312.
// The strict size test demands a time part before it.
bool keyEndsWithID(std::string_view key, const std::string& suffix) {
  return key.size() > suffix.size() && hasSuffix(key, suffix);
}

}  // namespace

Json memoryToJson(const Memory& m) {
  Json j = Json::object();
  j["id"] = m.ID;
  j["ts"] = formatOffsetTime(m.TS);
  j["updated_at"] = formatOffsetTime(m.UpdatedAt);
  if (!m.Author.empty()) j["author"] = m.Author;
  if (!m.Agent.empty()) j["agent"] = m.Agent;
  if (!m.Topic.empty()) j["topic"] = m.Topic;
  j["summary"] = m.Summary;
  j["status"] = m.Status;
  // An empty payload is written as null, not left out like the optional fields.
  j["payload"] = m.Payload.empty() ? Json() : rawJSON(m.Payload);
  if (!m.Children.empty()) {
    Json c = Json::object();
    for (const auto& [k, v] : m.Children)
      c[k] = recordTextList(v);
    j["children"] = std::move(c);
  }
  if (!m.Tasks.empty()) j["tasks"] = recordTextList(m.Tasks);
  if (!m.SupersededBy.empty()) j["superseded_by"] = m.SupersededBy;
  if (!m.HistoryNote.empty()) j["history_note"] = m.HistoryNote;
  return j;
}

std::string encodeMemory(const Memory& m) {
  return encodeJSON(memoryToJson(m));
}

Status decodeMemory(std::string_view json, Memory& out) {
  RecordReader r = RecordReader::fromText(json);
  if (!r.isObject()) return r.error();
  r.text("id", out.ID)
      .time("ts", out.TS)
      .time("updated_at", out.UpdatedAt)
      .text("author", out.Author)
      .text("agent", out.Agent)
      .text("topic", out.Topic)
      .text("summary", out.Summary)
      .text("status", out.Status)
      .raw("payload", out.Payload)
      .textLists("children", out.Children)
      .texts("tasks", out.Tasks)
      .text("superseded_by", out.SupersededBy)
      .text("history_note", out.HistoryNote);
  return r.error();
}

// Zero padding to 19 digits makes byte order follow time order for times from 1970 on: 5 ns
// becomes eighteen zeros, a 5 and a colon. The longest 64-bit value with sign, colon and
// terminator takes 22 bytes, so the buffer suffices.
std::string memoryKey(const Memory& m) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%019lld:", static_cast<long long>(unixNano(m.TS.time)));
  return buf + m.ID;
}

// The key depends on TS and ID alone. An edit that keeps both overwrites the entry; a changed TS
// would add a second entry under the same id.
Status putMemoryTx(kv::Tx& tx, const Memory& m) {
  Memory c = m;
  c.SupersededBy.clear();
  c.HistoryNote.clear();
  auto b = tx.createBucketIfNotExists(kMemoriesBucket);
  if (!b) return b.status();
  return (*b)->put(memoryKey(c), encodeMemory(c));
}

Status putMemory(const projects::SessionsDBPtr& sdb, const Memory& m) {
  if (!sdb) return Status::error("no project store");
  return sdb->knowledge()->update([&](kv::Tx& tx) -> Status { return putMemoryTx(tx, m); });
}

std::optional<Memory> getMemory(const projects::SessionsDBPtr& sdb, std::string_view id) {
  const std::string want(trimSpace(id));
  if (!sdb || want.empty()) return std::nullopt;
  const std::string suffix = ":" + want;
  std::optional<Memory> out;
  ignoreError(sdb->knowledge()->view([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kMemoriesBucket);
    if (b == nullptr) return Status::ok();
    auto cur = b->cursor();
    for (bool ok = cur->last(); ok; ok = cur->prev()) {
      if (!keyEndsWithID(cur->key(), suffix)) continue;
      Memory m;
      if (decodeMemory(cur->value(), m).isOk()) {
        m.SupersededBy.clear();
        m.HistoryNote.clear();
        out = std::move(m);
      }
      // The walk ends at the newest match even if it fails to decode, so an older entry is never
      // returned in its place.
      break;
    }
    return Status::ok();
  }),
              "an unreadable store finds no record");
  return out;
}

Status applyRemoteMemoryTx(kv::Tx& tx, Memory m) {
  auto b = tx.createBucketIfNotExists(kMemoriesBucket);
  if (!b) return b.status();
  const std::string suffix = ":" + m.ID;
  std::optional<std::string> oldKey;
  std::optional<Memory> stored;
  {
    // The block ends the cursor's life before the bucket is changed below.
    auto cur = (*b)->cursor();
    for (bool ok = cur->last(); ok; ok = cur->prev()) {
      if (!keyEndsWithID(cur->key(), suffix)) continue;
      // The key is kept even when the value cannot be decoded, so the incoming record then
      // replaces the unreadable entry.
      oldKey = cur->key();
      Memory s;
      if (decodeMemory(cur->value(), s).isOk()) stored = std::move(s);
      break;
    }
  }
  // Equal times keep the stored record, so applying the same record twice changes nothing. A
  // stored TS of 10 with no update time loses to a remote update time of 12.
  if (stored && !(recordTime(m) > recordTime(*stored))) return Status::ok();
  m.SupersededBy.clear();
  m.HistoryNote.clear();
  const std::string value = encodeMemory(m);
  const std::string key = memoryKey(m);
  // A different TS gives a different key, and leaving the old one would keep two entries for one
  // id.
  if (oldKey && *oldKey != key) {
    if (Status st = (*b)->del(*oldKey); !st) return st;
  }
  return (*b)->put(key, value);
}

Status applyRemoteMemory(const projects::SessionsDBPtr& sdb, Memory m) {
  if (!sdb) return Status::error("no project store");
  m.ID = std::string(trimSpace(m.ID));
  if (m.ID.empty()) return Status::invalidArgument("remote memory has no id");
  // Filled in before the merge, because both the key and the comparison may use it.
  if (m.TS.isZero()) m.TS = offsetNow();
  if (m.Status.empty()) m.Status = "open";
  return sdb->knowledge()->update([&](kv::Tx& tx) -> Status { return applyRemoteMemoryTx(tx, m); });
}

// Gives an empty string for invalid JSON, a non-string and a blank string alike, so callers treat
// all three as no value.
std::string rawString(std::string_view raw) {
  auto j = parseJSON(raw);
  if (!j || !j->is_string()) return "";
  return std::string(trimSpace(j->get_ref<const std::string&>()));
}

// Accepts an array or a single string. For example, ["a", {"text": " b "}, null] yields a and b.
std::vector<std::string> rawStrings(std::string_view raw) {
  std::vector<std::string> out;
  auto elems = parseArrayRaw(raw);
  if (!elems) {
    std::string s = rawString(raw);
    if (!s.empty()) out.push_back(std::move(s));
    return out;
  }
  for (const std::string& e : *elems) {
    std::string s = rawString(e);
    if (!s.empty()) {
      out.push_back(std::move(s));
      continue;
    }
    auto j = parseJSON(e);
    if (j && j->is_object()) {
      const Json* t = findKeyCI(*j, "text");
      if (t && t->is_string() && !trimSpace(t->get_ref<const std::string&>()).empty()) {
        out.emplace_back(trimSpace(t->get_ref<const std::string&>()));
        continue;
      }
    }
    std::string_view txt = trimSpace(e);
    if (txt.empty() || txt == "null") continue;
    // Other elements, such as numbers or objects without usable text, are kept as their raw JSON,
    // shortened.
    out.push_back(compactText(txt, 400));
  }
  return out;
}

std::vector<NoteItem> decodeNoteItems(std::string_view raw) {
  std::vector<NoteItem> out;
  auto j = parseJSON(raw);
  if (!j || !j->is_array()) {
    std::string t = rawString(raw);
    if (!t.empty()) out.push_back(NoteItem{t});
    return out;
  }
  for (const Json& e : *j) {
    if (e.is_string()) {
      if (!e.get_ref<const std::string&>().empty()) out.push_back(NoteItem{e.get<std::string>()});
      continue;
    }
    if (e.is_null()) {
      // A null yields an empty item, while an empty string or a number yields none: ["a", null, 3]
      // gives two items.
      out.emplace_back();
      continue;
    }
    if (!e.is_object()) continue;
    NoteItem it;
    RecordReader r(e);
    r.text("title", it.Title)
        .text("text", it.Text)
        .text("what", it.What)
        .text("why", it.Why)
        .text("content", it.Content)
        .text("desc", it.Desc)
        .texts("files", it.Files)
        .objects<CheckItem>("checklist", it.Checklist, readCheckItem)
        .objects<FactAnchor>("anchors", it.Anchors, readFactAnchor)
        .texts("symbols", it.Symbols)
        .texts("keywords", it.Keywords)
        .texts("tags", it.Tags);
    // A failed read drops this item alone; the rest of the array is still decoded.
    if (!r.error().isOk()) continue;
    out.push_back(std::move(it));
  }
  return out;
}

// Content wins over Text, and Title over What; a missing title or body is taken from the other.
// What "Use WAL" with Why "fewer locks" gives the title "Use WAL" and a body of that line, a blank
// line and "Why: fewer locks".
std::pair<std::string, std::string> noteTitleBody(const NoteItem& item) {
  std::string body(trimSpace(item.Content));
  if (body.empty()) body = std::string(trimSpace(item.Text));
  std::string title(trimSpace(item.Title));
  if (title.empty()) title = std::string(trimSpace(item.What));
  std::string why(trimSpace(item.Why));
  if (!why.empty()) body = (body.empty() ? title : body) + "\n\nWhy: " + why;
  if (title.empty()) title = compactText(firstLine(body), 120);
  return {title, body.empty() ? title : body};
}

// Sorted keys give equal objects the same text, and input that does not parse is shown as it came.
// The limit counts bytes before the truncation notice is added, so a cut result is longer than the
// limit; zero means no limit.
std::string prettyPayload(std::string_view raw, size_t limit) {
  std::string text;
  auto j = parseJSON(raw);
  if (j) {
    JSONEncodeOptions plain;
    plain.escapeHTML = false;
    text = encodeJSONIndent(sortedObjectDeep(*j), 2, plain);
  } else {
    text = std::string(raw);
  }
  if (limit > 0 && text.size() > limit)
    text = text.substr(0, limit) + "\n... (payload truncated: memory_get{id} returns it whole)";
  return text;
}

std::string renderMemoryCard(const Memory& m) {
  std::string who = m.Agent;
  if (!m.Author.empty()) who += " " + m.Author;
  std::string line =
      "memory " + m.ID + " [" + m.Status + "] " + formatInOffset(m.TS, "%Y-%m-%d %H:%M");
  if (!m.Topic.empty()) line += " topic=" + m.Topic;
  std::string_view w = trimSpace(who);
  if (!w.empty()) line += " by " + std::string(w);
  std::string out = line;
  // A history note takes the place of the superseded line. Records fresh from getMemory show
  // neither unless the caller fills these fields.
  if (!m.HistoryNote.empty()) {
    out += "\n" + m.HistoryNote;
  } else if (!m.SupersededBy.empty()) {
    out += "\nSUPERSEDED by " + m.SupersededBy +
           " (history: this record was replaced; memory_get{id:\"" + m.SupersededBy +
           "\"} is the current one)";
  }
  out += "\n" + m.Summary;
  return out;
}

// Joins the two unless one begins with the other, in which case the longer stands alone. "Fix" and
// "Fix the lock" give "Fix the lock" in either order; "Fix" and "Run tests" with separator ": "
// give "Fix: Run tests".
std::string briefNoteText(std::string_view title, std::string_view body,
                          std::string_view separator) {
  std::string_view t = trimSpace(title), b = trimSpace(body);
  if (b.empty() || b == t) return std::string(t);
  if (hasPrefix(t, b)) return std::string(t);
  if (!t.empty() && !hasPrefix(b, t))
    return std::string(t) + std::string(separator) + std::string(b);
  return std::string(b);
}

}  // namespace zv::memory
