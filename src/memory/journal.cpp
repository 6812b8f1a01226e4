/*
 * Keeps the project journal: events are encoded as JSON, stored under keys that sort by time, and
 * found again by id or topic. Writes stamp or check the event, put the record and update the id
 * index in one transaction; only then is the event announced and shared. Reads go through
 * decodeJournalEvent, which tries a fast decoder and falls back to a tolerant one. The index is
 * trusted only while its recorded count equals the journal's, so a write that changes the journal
 * must bring the index up to date in the same transaction.
 */
#include "memory/journal.h"

#include <sys/stat.h>

#include <simdjson.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <map>

#include "base/ondemand.h"
#include "base/pathguard.h"
#include "base/recordreader.h"
#include "base/text.h"
#include "index/store.h"
#include "kv/kv.h"
#include "memory/staged.h"
#include "memory/teamauthor.h"
#include "platform/paths.h"
#include "projects/timeline.h"

namespace zv::memory {
namespace {

Json textList(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v)
    a.push_back(s);
  return a;
}

void readFiles(RecordReader& r, std::vector<JournalFile>& files) {
  r.objects<JournalFile>("files", files, [](RecordReader& s, JournalFile& f) {
    s.text("path", f.Path).text("hash", f.Hash);
  });
}

// The journal's id index: beside the events, a bucket maps each event's id
// to its key, so a received event is checked against what is stored without
// reading the journal. The index records the number of journal records it
// covers; when that differs from the journal's own count (a store written
// before the index existed, or by another program), it is built again from
// the journal in one pass.
constexpr std::string_view kJournalIdsBucket = "journal_ids";
// The length is given because the text starts with a zero byte, at which a plain C string would
// end: one byte plus the six of "covers" makes 7. The zero byte also keeps this entry apart from
// ids such as "ev_17".
constexpr std::string_view kJournalIdsCovers = std::string_view("\0covers", 7);

// Reads the journal's count at the moment of the call, so it belongs after the records have been
// put or deleted.
Status setCovers(kv::Bucket& ids, kv::Bucket& journal) {
  return ids.put(kJournalIdsCovers, std::to_string(journal.entries()));
}

// Needs a writing transaction, since it may drop and create the bucket. With a recorded "41" and
// 42 journal records the counts differ, and the index is built anew.
Result<kv::Bucket*> readyIdIndex(kv::Tx& tx, kv::Bucket& journal) {
  kv::Bucket* ids = tx.bucket(kJournalIdsBucket);
  if (ids != nullptr) {
    auto covers = ids->get(kJournalIdsCovers);
    if (covers && *covers == std::to_string(journal.entries())) return ids;
    if (Status st = tx.deleteBucket(kJournalIdsBucket); !st) return st;
  }
  auto made = tx.createBucket(kJournalIdsBucket);
  if (!made) return made.status();
  ids = *made;
  // Filled during the walk and written after it. If keys k1 and k2 both hold ev_7, the reverse
  // loop puts k2 first and k1 then replaces it. Records that cannot be decoded or have no id get
  // no entry, yet they count in the journal's total.
  std::vector<std::pair<std::string, std::string>> pairs;
  Status walk = journal.forEachView([&](std::string_view key, std::string_view value) -> Status {
    JournalEvent e;
    if (decodeJournalEvent(value, e).isOk() && !e.ID.empty())
      pairs.emplace_back(std::move(e.ID), std::string(key));
    return Status::ok();
  });
  if (!walk) return walk;
  // Of two events with one id, the first in key order answers for it.
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it)
    if (Status st = ids->put(it->first, it->second); !st) return st;
  if (Status st = setCovers(*ids, journal); !st) return st;
  return ids;
}

// Whether a stored event carries the id: the index names its key, and the
// record there still carries that id.
Result<bool> idStored(kv::Tx& tx, kv::Bucket& journal, std::string_view id) {
  auto ids = readyIdIndex(tx, journal);
  if (!ids) return ids.status();
  auto key = (*ids)->get(id);
  if (!key) return false;
  auto value = journal.get(*key);
  JournalEvent e;
  // An equal count does not prove every entry right, so the record is read and its id compared
  // before the event is called a duplicate.
  return value && decodeJournalEvent(*value, e).isOk() && e.ID == id;
}

// Records one stored event in the index, made ready before the record went
// in.
Status indexStored(kv::Tx& tx, kv::Bucket& journal, const JournalEvent& e, const std::string& key) {
  // The bucket is expected to exist because the callers ran readyIdIndex earlier in the same
  // transaction.
  kv::Bucket* ids = tx.bucket(kJournalIdsBucket);
  if (ids == nullptr) return Status::error("journal id index missing");
  if (Status st = ids->put(e.ID, key); !st) return st;
  return setCovers(*ids, journal);
}

// After records were deleted: each id whose record went points at the first
// remaining record with that id (in `left`), or leaves the index.
Status indexDeleted(kv::Tx& tx, kv::Bucket& journal, const std::vector<std::string>& gone,
                    const std::map<std::string, std::string>& left) {
  kv::Bucket* ids = tx.bucket(kJournalIdsBucket);
  if (ids == nullptr) return Status::error("journal id index missing");
  for (const std::string& id : gone) {
    auto it = left.find(id);
    Status st = it == left.end() ? ids->del(id) : ids->put(id, it->second);
    if (!st) return st;
  }
  return setCovers(*ids, journal);
}

}  // namespace

// Empty optional members are left out instead of being written as empty values. The payload is
// already JSON text and goes in as such, so an object stays an object and is not quoted as a
// string.
Json journalEventToJson(const JournalEvent& e) {
  Json j = Json::object();
  j["id"] = e.ID;
  j["ts"] = formatOffsetTime(e.TS);
  j["topic"] = e.Topic;
  j["type"] = e.Type;
  if (!e.Payload.empty()) j["payload"] = rawJSON(e.Payload);
  if (!e.Files.empty()) {
    Json fs = Json::array();
    for (const auto& f : e.Files) {
      Json o = Json::object();
      o["path"] = f.Path;
      if (!f.Hash.empty()) o["hash"] = f.Hash;
      fs.push_back(std::move(o));
    }
    j["files"] = std::move(fs);
  }
  if (!e.Actor.empty()) j["actor"] = e.Actor;
  if (!e.Author.empty()) j["author"] = e.Author;
  return j;
}

std::string encodeJournalEvent(const JournalEvent& e) {
  return encodeJSON(journalEventToJson(e));
}

namespace {

using namespace zv::ondemand;

std::string text(od::value v) {
  std::string_view s;
  must(v.get_string().get(s));
  return std::string(s);
}

// The raw token of a plain value can run on to the next token: for a payload written as 12
// followed by a space and a brace, the token is "12 " and becomes "12".
std::string_view trimTrailingSpace(std::string_view s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The member names the encoder writes; a name that matches one of them only
// when letter case is ignored goes to the tree decoder.
bool foldsToKnown(std::string_view key) {
  // One list serves both levels, so a "path" beside "id", or an "id" inside a file entry, also
  // sends the text to the tree decoder.
  static constexpr std::string_view kKnown[] = {"id",    "ts",    "topic",  "type", "payload",
                                                "files", "actor", "author", "path", "hash"};
  for (std::string_view k : kKnown)
    if (equalFold(key, k)) return true;
  return false;
}

void readFastFiles(od::value v, std::vector<JournalFile>& files) {
  od::array a;
  must(v.get_array().get(a));
  // A second "files" member replaces the first one's list instead of adding to it.
  files.clear();
  for (auto el : a) {
    od::value fv;
    must(el.get(fv));
    od::object o;
    must(fv.get_object().get(o));
    JournalFile f;
    for (auto field : o) {
      std::string_view key;
      must(field.unescaped_key().get(key));
      od::value val;
      must(field.value().get(val));
      std::string* slot = key == "path" ? &f.Path : key == "hash" ? &f.Hash : nullptr;
      if (!slot) {
        if (foldsToKnown(key)) throw UseTree{};
        continue;
      }
      if (!isNull(val)) *slot = text(val);
    }
    files.push_back(std::move(f));
  }
}

// The fast decoder of stored events (simdjson's on-demand reader): it takes
// the texts the encoder writes, members in lower case and values of their
// own types; anything else throws UseTree and the tree decoder applies the
// full rules.
void decodeFast(std::string_view json, JournalEvent& out) {
  // Kept per thread so that one parser serves many records. Views into the document end with the
  // next parse, which is why all that goes into out is copied to its own strings.
  thread_local PaddedParser parser;
  od::document doc;
  must(parser.iterate(json, doc));
  od::object obj;
  must(doc.get_object().get(obj));
  for (auto field : obj) {
    std::string_view key;
    must(field.unescaped_key().get(key));
    od::value v;
    must(field.value().get(v));
    if (key == "payload") {
      od::json_type t;
      must(v.type().get(t));
      std::string_view raw;
      // type() judges by the first character, so isNull confirms the whole word. A null payload
      // leaves out.Payload as it was.
      if (t == od::json_type::null && isNull(v)) continue;
      // Objects and arrays must be walked to find their end, so their raw text comes from
      // raw_json; plain values are a single token. In each case the payload keeps the spelling it
      // was stored with.
      if (t == od::json_type::object) {
        od::object po;
        must(v.get_object().get(po));
        must(po.raw_json().get(raw));
      } else if (t == od::json_type::array) {
        od::array pa;
        must(v.get_array().get(pa));
        must(pa.raw_json().get(raw));
      } else {
        raw = v.raw_json_token();
      }
      out.Payload = std::string(trimTrailingSpace(raw));
      continue;
    }
    if (key == "files") {
      if (!isNull(v)) readFastFiles(v, out.Files);
      continue;
    }
    if (key == "ts") {
      if (isNull(v)) continue;
      std::string_view s;
      must(v.get_string().get(s));
      Result<OffsetTime> t = parseOffsetTime(s);
      // A time this parser does not accept is not yet an error; the tree decoder gives the final
      // word.
      if (!t.isOk()) throw UseTree{};
      out.TS = t.value();
      continue;
    }
    std::string* slot = key == "id"       ? &out.ID
                        : key == "topic"  ? &out.Topic
                        : key == "type"   ? &out.Type
                        : key == "actor"  ? &out.Actor
                        : key == "author" ? &out.Author
                                          : nullptr;
    // Members with unrelated names are skipped, so records with additional data still take the
    // fast path.
    if (!slot) {
      if (foldsToKnown(key)) throw UseTree{};
      continue;
    }
    if (!isNull(v)) *slot = text(v);
  }
  // Bytes after the object: the tree decoder decides.
  mustEnd(doc);
}

}  // namespace

Status decodeJournalEvent(std::string_view json, JournalEvent& out) {
  // decodeFast fills out as it goes and may stop halfway, for example after the id but at an
  // unreadable time. Restoring the copy gives the tree decoder the same starting point. Members
  // missing from the text keep the values out came with, so callers pass a new event.
  const JournalEvent before = out;
  try {
    decodeFast(json, out);
    return Status::ok();
  } catch (const UseTree&) {
  } catch (const simdjson::simdjson_error&) {
  }
  out = before;
  return decodeJournalEventTree(json, out);
}

Status decodeJournalEventTree(std::string_view json, JournalEvent& out) {
  RecordReader r = RecordReader::fromText(json);
  // When the root is not an object, no member is read and out stays as it was.
  if (!r.isObject()) return r.error();
  r.text("id", out.ID)
      .time("ts", out.TS)
      .text("topic", out.Topic)
      .text("type", out.Type)
      .raw("payload", out.Payload)
      .text("actor", out.Actor)
      .text("author", out.Author);
  readFiles(r, out.Files);
  return r.error();
}

// The 19 digits are the width of the largest signed 64-bit number, so for times from 1970 on, byte
// order within a day is time order: 5 ns gives ":0000000000000000005". The buffer has room for the
// colon, a sign, the digits and the closing zero.
std::string journalKey(const JournalEvent& e) {
  char buf[48];
  std::snprintf(buf, sizeof buf, ":%019lld", static_cast<long long>(unixNano(e.TS.time)));
  return dayKey(e.TS.time) + buf;
}

// The five main members are written even when empty, so readers can rely on them. Trap references
// and the Legacy members appear only when they hold something.
Json checkpointPayloadToJson(const CheckpointPayload& p) {
  Json j = Json::object();
  j["status"] = p.Status;
  j["done"] = textList(p.Done);
  j["open"] = textList(p.Open);
  j["traps"] = textList(p.Traps);
  j["next"] = p.Next;
  if (!p.TrapRefs.empty()) {
    Json a = Json::array();
    for (const auto& t : p.TrapRefs) {
      Json o = Json::object();
      o["text"] = t.Text;
      if (!t.Symbols.empty()) o["symbols"] = textList(t.Symbols);
      if (!t.Keywords.empty()) o["keywords"] = textList(t.Keywords);
      if (!t.Topic.empty()) o["topic"] = t.Topic;
      a.push_back(std::move(o));
    }
    j["trap_refs"] = std::move(a);
  }
  if (!p.LegacyStato.empty()) j["stato"] = p.LegacyStato;
  if (!p.LegacyFatto.empty()) j["fatto"] = textList(p.LegacyFatto);
  if (!p.LegacyAperto.empty()) j["aperto"] = textList(p.LegacyAperto);
  if (!p.LegacyTrappole.empty()) j["trappole"] = textList(p.LegacyTrappole);
  if (!p.LegacyProssimo.empty()) j["prossimo"] = p.LegacyProssimo;
  return j;
}

// Blank text or a root that is not an object gives an empty payload, and reading problems are not
// reported to the caller.
CheckpointPayload decodeCheckpointPayload(std::string_view raw) {
  CheckpointPayload p;
  if (trimSpace(raw).empty()) return p;
  RecordReader r = RecordReader::fromText(raw);
  if (!r.isObject()) return p;
  r.text("status", p.Status)
      .texts("done", p.Done)
      .texts("open", p.Open)
      .texts("traps", p.Traps)
      .text("next", p.Next)
      .objects<TrapRef>("trap_refs", p.TrapRefs,
                        [](RecordReader& s, TrapRef& t) {
                          s.text("text", t.Text)
                              .texts("symbols", t.Symbols)
                              .texts("keywords", t.Keywords)
                              .text("topic", t.Topic);
                        })
      .text("stato", p.LegacyStato)
      .texts("fatto", p.LegacyFatto)
      .texts("aperto", p.LegacyAperto)
      .texts("trappole", p.LegacyTrappole)
      .text("prossimo", p.LegacyProssimo);
  // Each member falls back on its own, and a filled current one wins. {"stato":"ok"} gives Status
  // "ok" while LegacyStato keeps its value, so encoding the result writes both "status" and
  // "stato".
  if (p.Status.empty()) p.Status = p.LegacyStato;
  if (p.Done.empty()) p.Done = p.LegacyFatto;
  if (p.Open.empty()) p.Open = p.LegacyAperto;
  if (p.Traps.empty()) p.Traps = p.LegacyTrappole;
  if (p.Next.empty()) p.Next = p.LegacyProssimo;
  return p;
}

// Matches a topic and those below it, ignoring letter case: the filter "auth" takes "auth" and
// "Auth.login" but not "authz". The strict size test comes first, so the look at the character
// after the prefix stays inside the topic.
bool topicMatches(std::string_view topic, std::string_view filter) {
  if (filter.empty()) return true;
  if (equalFold(topic, filter)) return true;
  return filter.size() < topic.size() && equalFold(topic.substr(0, filter.size()), filter) &&
         topic[filter.size()] == '.';
}

// The list of names is an order of preference, not the order in the payload: with both "title" and
// "summary" filled, the summary is taken. Empty or non-string values are passed over. Without a
// match the payload text itself is shortened, and an event with no payload shows its type.
std::string eventTitle(const JournalEvent& e) {
  if (!e.Payload.empty()) {
    auto j = parseJSON(e.Payload);
    if (j && j->is_object()) {
      for (const char* k : {"summary", "title", "status", "stato", "decision", "what", "text",
                            "content", "next", "prossimo"}) {
        const Json* v = findKey(*j, k);
        if (v && v->is_string() && !v->get_ref<const std::string&>().empty())
          return compactText(v->get_ref<const std::string&>(), 100);
      }
    }
    return compactText(e.Payload, 100);
  }
  return e.Type;
}

void attachJournalFiles(const projects::StorePtr& store, JournalEvent& e) {
  for (auto& f : e.Files)
    f.Path = platform::toSlash(trimSpace(f.Path));
  // Only when the caller named no files is the payload searched for known paths, by plain
  // substring. An empty path is skipped because it would be found in any text. The first 20 hits
  // in path order are kept.
  if (e.Files.empty() && store && !e.Payload.empty()) {
    for (const std::string& p : store->sortedPaths()) {
      if (p.empty() || e.Payload.find(p) == std::string::npos) continue;
      e.Files.push_back(JournalFile{p, ""});
      if (e.Files.size() == 20) break;
    }
  }
  std::sort(e.Files.begin(), e.Files.end(),
            [](const JournalFile& a, const JournalFile& b) { return a.Path < b.Path; });
}

// A file known to the store counts without touching the disk. Otherwise the path must resolve
// under root, and stat then accepts whatever exists there, directories included.
bool journalFileExists(const projects::StorePtr& store, const std::string& root,
                       std::string_view path) {
  std::string rel = platform::toSlash(trimSpace(path));
  if (rel.empty()) return false;
  if (store && store->getFile(rel).isOk()) return true;
  auto full = containedPath(root, rel);
  if (!full) return false;
  struct stat st {};
  return ::stat(full->c_str(), &st) == 0;
}

Status journalPutRawTx(kv::Tx& tx, const JournalEvent& e) {
  const std::string value = encodeJournalEvent(e);
  auto b = tx.createBucketIfNotExists(kJournalBucket);
  if (!b) return b.status();
  // The index is made ready before the record goes in, so it covers the
  // journal as it was and takes the new record on top.
  auto stored = idStored(tx, **b, e.ID);
  if (!stored) return stored.status();
  // Receiving an event whose id is already stored is a success that writes nothing, so a repeated
  // delivery leaves the first record as it is.
  if (*stored) return Status::ok();
  const std::string key = journalKey(e);
  if (Status st = (*b)->put(key, value); !st) return st;
  return indexStored(tx, **b, e, key);
}

// With no session database db_ stays empty: the reads then find nothing, and the writes return an
// error.
JournalStore::JournalStore(projects::SessionsDBPtr sdb) : sdb_(std::move(sdb)) {
  if (sdb_) {
    db_ = sdb_->knowledge();
    root_ = sdb_->root();
  }
}

namespace {

// The stored record and its id entry.
Status appendTx(kv::Tx& tx, const JournalEvent& e, const std::string& key,
                const std::string& value) {
  auto b = tx.createBucketIfNotExists(kJournalBucket);
  if (!b) return b.status();
  // This has to come before the put. Afterwards the journal would hold 42 records against a
  // recorded 41, and every append would rebuild the index from the whole journal.
  if (auto ids = readyIdIndex(tx, **b); !ids) return ids.status();
  if (Status put = (*b)->put(key, value); !put) return put;
  return indexStored(tx, **b, e, key);
}

// The summary joins topic and title, as in "auth.login: Token expired". Checkpoints get an action
// of their own, and other types are reported as created.
projects::Event appendedEvent(const JournalEvent& e) {
  projects::Event ev;
  ev.Kind = "journal";
  ev.Action = e.Type == "checkpoint" ? "checkpoint" : "created";
  ev.ObjectID = e.ID;
  ev.Agent = e.Actor;
  ev.Summary = e.Topic + ": " + eventTitle(e);
  return ev;
}

}  // namespace

// Replaces any time and id the caller had set. Both come from one clock reading, so
// "ev_1700000000000000005" lies under a key ending in ":1700000000000000005". It must run before
// the key and the value are made.
void JournalStore::stamp(JournalEvent& e) const {
  e.TS = offsetNow();
  e.ID = "ev_" + std::to_string(unixNano(e.TS.time));
  stampTeamAuthor(root_, e.Author);
}

Result<projects::TeamShareResult> JournalStore::AppendShared(JournalEvent& e) {
  std::lock_guard lk(mu_);
  if (!db_) return Status::error("journal store unavailable");
  stamp(e);
  const std::string key = journalKey(e);
  const std::string value = encodeJournalEvent(e);
  Status st = db_->update([&](kv::Tx& tx) -> Status { return appendTx(tx, e, key, value); });
  if (!st) return st;
  // Announcing and sharing wait until the update has succeeded. Whatever the sharing returns, the
  // record is already stored by then.
  projects::emitEvent(root_, appendedEvent(e));
  return projects::publishTeamEvent(root_, "journal", journalEventToJson(e));
}

Status JournalStore::StageShared(JournalEvent& e, StagedWrites& w, const std::string& step) {
  if (!db_) return Status::error("journal store unavailable");
  stamp(e);
  // The writes run later, when the caller's event may have changed or gone. The closures therefore
  // own a shared copy, the key and the encoded value, and root_ is copied too instead of reaching
  // through this.
  auto stored = std::make_shared<const JournalEvent>(e);
  w.put(step, [stored, key = journalKey(e), value = encodeJournalEvent(e)](kv::Tx& tx) {
    return appendTx(tx, *stored, key, value);
  });
  stageEvent(w, step, sdb_, root_, appendedEvent(e));
  w.after([root = root_, stored] {
    projects::publishTeamEvent(root, "journal", journalEventToJson(*stored));
  });
  return Status::ok();
}

std::vector<JournalEvent> JournalStore::List(std::string_view filter, SysTime until) {
  std::vector<JournalEvent> out;
  // Each decodes every record into a new event, so moving it out takes nothing from a later one.
  Each(
      filter, [&](JournalEvent& e) { out.push_back(std::move(e)); }, until);
  return out;
}

// fn runs inside the read transaction with mu_ held, so a slow fn holds up other users of the
// store. Records that cannot be decoded are passed over, and the rest still list.
void JournalStore::Each(std::string_view filter, const std::function<void(JournalEvent&)>& fn,
                        SysTime until) {
  std::lock_guard lk(mu_);
  if (!db_) return;
  ignoreError(db_->view([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kJournalBucket);
    if (b == nullptr) return Status::ok();
    auto cur = b->cursor();
    for (bool ok = cur->first(); ok; ok = cur->next()) {
      JournalEvent e;
      if (!decodeJournalEvent(cur->value(), e).isOk()) continue;
      if (!topicMatches(e.Topic, filter)) continue;
      // A default until means no limit. Otherwise the bound is inclusive: an event at exactly that
      // time is kept.
      if (until != SysTime{} && e.TS.time > until) continue;
      fn(e);
    }
    return Status::ok();
  }),
              "a journal that cannot be read lists as empty");
}

std::optional<JournalEvent> JournalStore::Get(std::string_view id) {
  const std::string want(trimSpace(id));
  if (!db_ || want.empty()) return std::nullopt;
  // The id as it stands in the encoded JSON, quotes included. The scan below uses it to skip most
  // records without decoding them.
  const std::string quoted = "\"" + want + "\"";
  std::lock_guard lk(mu_);
  std::optional<JournalEvent> out;
  ignoreError(db_->view([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kJournalBucket);
    if (b == nullptr) return Status::ok();
    // A ready index answers at once; a stale one is rebuilt by the next
    // write, and until then the journal is read.
    if (kv::Bucket* ids = tx.bucket(kJournalIdsBucket)) {
      auto covers = ids->get(kJournalIdsCovers);
      if (covers && *covers == std::to_string(b->entries())) {
        auto key = ids->get(want);
        auto value = key ? b->get(*key) : std::nullopt;
        JournalEvent e;
        // With a ready index the answer is final: an id it does not have is reported as missing
        // without a scan.
        if (value && decodeJournalEvent(*value, e).isOk() && e.ID == want) out = std::move(e);
        return Status::ok();
      }
    }
    auto cur = b->cursor();
    for (bool ok = cur->first(); ok && !out; ok = cur->next()) {
      if (cur->value().find(quoted) == std::string::npos) continue;
      JournalEvent e;
      // The quoted text may also occur in a payload, so the decoded id decides. The loop ends at
      // the first match in key order, the same record the index would name.
      if (!decodeJournalEvent(cur->value(), e).isOk() || e.ID != want) continue;
      out = std::move(e);
    }
    return Status::ok();
  }),
              "a journal that cannot be read finds nothing");
  return out;
}

Result<bool> JournalStore::DeleteEvent(std::string_view id) {
  std::lock_guard lk(mu_);
  if (!db_) return Status::error("journal store unavailable");
  bool found = false;
  Status st = db_->update([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kJournalBucket);
    if (b == nullptr) return Status::ok();
    if (auto ids = readyIdIndex(tx, *b); !ids) return ids.status();
    std::string key;
    std::map<std::string, std::string> left;
    // The scan looks for two records: the first with this id is deleted, and the second, if there
    // is one, takes over the index entry. Nothing beyond the second matters.
    auto cur = b->cursor();
    for (bool ok = cur->first(); ok; ok = cur->next()) {
      JournalEvent e;
      if (!decodeJournalEvent(cur->value(), e).isOk() || e.ID != id) continue;
      if (key.empty()) {
        key = cur->key();
      } else {
        left.emplace(e.ID, cur->key());
        break;
      }
    }
    // The cursor is given up before the bucket it walks is changed.
    cur.reset();
    if (key.empty()) return Status::ok();
    found = true;
    if (Status d = b->del(key); !d) return d;
    return indexDeleted(tx, *b, {std::string(id)}, left);
  });
  if (!st) return st;
  return found;
}

// An empty filter matches each topic, so it deletes all events that can be decoded; unreadable
// records stay in place. Keys are gathered first and deleted once the walk is over.
Result<int> JournalStore::DeleteTopic(std::string_view filter) {
  std::lock_guard lk(mu_);
  if (!db_) return Status::error("journal store unavailable");
  int n = 0;
  Status st = db_->update([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kJournalBucket);
    if (b == nullptr) return Status::ok();
    if (auto ids = readyIdIndex(tx, *b); !ids) return ids.status();
    std::vector<std::string> keys;
    std::vector<std::string> gone;
    std::map<std::string, std::string> kept;  // id -> first remaining key
    auto cur = b->cursor();
    for (bool ok = cur->first(); ok; ok = cur->next()) {
      JournalEvent e;
      if (!decodeJournalEvent(cur->value(), e).isOk()) continue;
      if (topicMatches(e.Topic, filter)) {
        keys.push_back(cur->key());
        gone.push_back(e.ID);
      } else if (!e.ID.empty()) {
        // emplace keeps the first key seen for an id, which in key order is the one the index
        // should name.
        kept.emplace(e.ID, cur->key());
      }
    }
    cur.reset();
    for (const auto& k : keys) {
      if (Status d = b->del(k); !d) return d;
      ++n;
    }
    // Only ids that lost one record and still have another need a new key. If ev_7 was deleted
    // under one topic and remains under another, its entry moves to the remaining record; an id
    // with none left leaves the index.
    std::map<std::string, std::string> left;
    for (const std::string& id : gone)
      if (auto it = kept.find(id); it != kept.end()) left.insert(*it);
    return indexDeleted(tx, *b, gone, left);
  });
  if (!st) return st;
  return n;
}

// Takes an event that already has an id, and keeps its time and author instead of stamping new
// ones. Only a missing time is filled in, also in the caller's event. Nothing is announced or
// shared from here, so a received event is not sent out again.
Status JournalStore::PutRaw(JournalEvent& e) {
  if (e.ID.empty()) return Status::invalidArgument("remote journal event has no id");
  if (e.TS.isZero()) e.TS = offsetNow();
  std::lock_guard lk(mu_);
  if (!db_) return Status::error("journal store unavailable");
  return db_->update([&](kv::Tx& tx) -> Status { return journalPutRawTx(tx, e); });
}

}  // namespace zv::memory
