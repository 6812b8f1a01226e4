/*
 * Stores code maps, each a labelled list of symbols with a short $key, as JSON values keyed by id
 * in one bucket of a project's knowledge database. PutAs, updateAs and DeleteAs change that bucket
 * under the store's mutex and, once it is released, record a timeline event and publish the change
 * to the team. StageAs queues the same three steps on a StagedWrites instead, while ApplyRemote
 * writes a teammate's entry and announces nothing. Files and places are stripped before an entry
 * is stored or shared. The last part turns labels into keys and finds maps by id, key or label,
 * working on the creation-ordered list that ListAll returns.
 */
#include "knowledge/codemap.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <utility>

#include "base/log.h"
#include "base/recordreader.h"
#include "base/settings.h"
#include "base/text.h"
#include "memory/staged.h"
#include "memory/teamauthor.h"
#include "projects/registry.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"

namespace zv::knowledge {
namespace {

Json stringList(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v)
    a.push_back(s);
  return a;
}

Json retractionToJson(const CodeMapRetraction& r) {
  Json j = Json::object();
  j["at"] = formatOffsetTime(r.At);
  if (!r.By.empty()) j["by"] = r.By;
  if (!r.Reason.empty()) j["reason"] = r.Reason;
  if (!r.Trace.empty()) j["trace"] = r.Trace;
  return j;
}

// One builder for two forms: with places for codeMapToJson, without them for the stored value, the
// event diff and the team message. Most optional fields are left out when empty, which keeps
// stored values short.
Json toJson(const CodeMapEntry& m, bool withPlaces) {
  Json j = Json::object();
  j["id"] = m.ID;
  j["key"] = m.Key;
  j["label"] = m.Label;
  j["status"] = m.Status;
  if (withPlaces && !m.Files.empty()) j["files"] = stringList(m.Files);
  // Unlike the other lists, symbols is written even when empty, as null, so a reader can count on
  // the key being there.
  if (m.Symbols.empty())
    j["symbols"] = nullptr;
  else
    j["symbols"] = stringList(m.Symbols);
  if (!m.Keywords.empty()) j["keywords"] = stringList(m.Keywords);
  if (withPlaces && !m.Where.empty()) {
    Json w = Json::array();
    for (const ResolvedRef& r : m.Where)
      w.push_back(Json(r));
    j["where"] = std::move(w);
  }
  if (!m.By.empty()) j["by"] = m.By;
  if (!m.Session.empty()) j["session"] = m.Session;
  if (!m.Task.empty()) j["task"] = m.Task;
  if (!m.Source.empty()) j["source"] = m.Source;
  if (!m.Summary.empty()) j["summary"] = m.Summary;
  if (m.Disabled) j["disabled"] = true;
  j["created_at"] = formatOffsetTime(m.CreatedAt);
  j["updated_at"] = formatOffsetTime(m.UpdatedAt);
  if (!m.ErrorMsg.empty()) j["error"] = m.ErrorMsg;
  if (!m.Author.empty()) j["author"] = m.Author;
  j["review_since"] = formatOffsetTime(m.ReviewSince);
  if (m.Retracted) j["retracted"] = retractionToJson(*m.Retracted);
  return j;
}

// For a map with three symbols this gives "$auth.logi Auth login (3 symbols)".
std::string summaryOf(const CodeMapEntry& m) {
  return m.Key + " " + m.Label + " (" + std::to_string(m.Symbols.size()) + " symbols)";
}

Json idObject(std::string_view id) {
  Json j = Json::object();
  j["id"] = std::string(id);
  return j;
}

// Reads the stored map of that id in the open transaction; none for a
// missing bucket, key or an undecodable value.
std::optional<CodeMapEntry> getTx(kv::Tx& tx, std::string_view id) {
  kv::Bucket* b = tx.bucket(kCodeMapBucket);
  if (b == nullptr) return std::nullopt;
  std::optional<std::string> v = b->get(id);
  if (!v) return std::nullopt;
  auto m = decodeCodeMap(*v);
  if (!m) return std::nullopt;
  return std::move(m.value());
}

Status putTx(kv::Tx& tx, const std::string& id, const std::string& value) {
  auto b = tx.createBucketIfNotExists(kCodeMapBucket);
  if (!b) return b.status();
  return (*b)->put(id, value);
}

std::string_view dropDollar(std::string_view s) {
  if (!s.empty() && s.front() == '$') s.remove_prefix(1);
  return s;
}

std::string normLabel(std::string_view s) {
  return toLower(trimSpace(s));
}

}  // namespace

Json codeMapToJson(const CodeMapEntry& m) {
  return toJson(m, true);
}

std::string encodeCodeMap(const CodeMapEntry& m) {
  return encodeJSON(toJson(m, false));
}

// Fills m in place and reports the reader's error only at the end, so on failure m may be partly
// filled; decodeCodeMap discards it in that case.
Status codeMapFromJson(const Json& j, CodeMapEntry& m) {
  RecordReader r(j);
  r.text("id", m.ID).text("key", m.Key).text("label", m.Label).text("status", m.Status);
  r.texts("files", m.Files).texts("symbols", m.Symbols).texts("keywords", m.Keywords);
  r.text("by", m.By).text("session", m.Session).text("task", m.Task).text("source", m.Source);
  r.text("summary", m.Summary).boolean("disabled", m.Disabled);
  r.time("created_at", m.CreatedAt).time("updated_at", m.UpdatedAt);
  r.text("error", m.ErrorMsg).text("author", m.Author).time("review_since", m.ReviewSince);
  // Cleared first because m may come in with old places, which the loop would otherwise append to.
  m.Where.clear();
  if (const Json* w = findKeyCI(j, "where"); w != nullptr && w->is_array()) {
    for (const Json& e : *w) {
      if (!e.is_object()) continue;
      try {
        m.Where.push_back(e.get<ResolvedRef>());
      } catch (const std::exception&) {
        // A place that does not read is only a place shown; skip it.
      }
    }
  }
  // Reset for the same reason: without a "retracted" object in the JSON, an old retraction in m
  // must not survive.
  m.Retracted.reset();
  if (const Json* rt = findKeyCI(j, "retracted"); rt != nullptr && rt->is_object()) {
    CodeMapRetraction x;
    r.object("retracted", [&](RecordReader& s) {
      s.time("at", x.At).text("by", x.By).text("reason", x.Reason).text("trace", x.Trace);
    });
    m.Retracted = std::move(x);
  }
  return r.error();
}

// Parses before it checks the shape, so a valid JSON array or number is reported as corruption
// rather than as a parse error.
Result<CodeMapEntry> decodeCodeMap(std::string_view json) {
  auto j = parseJSON(json);
  if (!j) return j.status();
  if (!j->is_object()) return Status::corruption("codemap: not a JSON object");
  CodeMapEntry m;
  Status st = codeMapFromJson(*j, m);
  if (!st.isOk()) return st;
  return m;
}

// The id is the prefix followed by the clock in nanoseconds. codemapRetractMark tests that prefix
// to tell map ids from other ids, so the two must stay in step.
std::string newCodeMapID() {
  return std::string(kCodeMapIDPrefix) + std::to_string(unixNano(nowTime()));
}

// ---- Store ------------------------------------------------------------------

CodeMapStore::CodeMapStore(projects::DbRef db, std::string root)
    : db_(std::move(db)), root_(std::move(root)) {}

std::optional<CodeMapStore> CodeMapStore::of(const projects::SessionsDBPtr& sdb) {
  if (!sdb) return std::nullopt;
  return CodeMapStore(sdb->knowledge(), sdb->root());
}

// A failed read, a missing map and an undecodable value all come back as none; callers can't tell
// them apart.
std::optional<CodeMapEntry> CodeMapStore::Get(std::string_view id) {
  if (!db_) return std::nullopt;
  std::lock_guard lock(mu_);
  std::optional<CodeMapEntry> out;
  Status st = db_->view([&](kv::Tx& tx) -> Status {
    out = getTx(tx, id);
    return Status::ok();
  });
  if (!st.isOk()) return std::nullopt;
  return out;
}

// Returns retracted maps too, oldest first. The key and label checks rely on that, since a
// retracted map still holds its key and label.
std::vector<CodeMapEntry> CodeMapStore::ListAll() {
  std::vector<CodeMapEntry> out;
  if (!db_) return out;
  {
    std::lock_guard lock(mu_);
    Status st = db_->view([&](kv::Tx& tx) -> Status {
      kv::Bucket* b = tx.bucket(kCodeMapBucket);
      if (b == nullptr) return Status::ok();
      return b->forEach([&](const std::string&, const std::string& v) -> Status {
        // A value that does not decode is skipped, so one bad record does not hide the others.
        if (auto m = decodeCodeMap(v)) out.push_back(std::move(m.value()));
        return Status::ok();
      });
    });
    // A read that fails part way gives an empty list, not the entries gathered so far.
    if (!st.isOk()) return {};
  }
  // The exchange pass over the times and positions alone; the maps are then
  // moved once each to where it left them.
  std::vector<std::pair<SysTime, size_t>> at(out.size());
  for (size_t i = 0; i < out.size(); ++i)
    at[i] = {out[i].CreatedAt.time, i};
  // Entries with equal times can change places here: times 5, 5, 3 at positions 0, 1, 2 end in the
  // order 2, 1, 0. A stable sort would order such ties differently.
  for (size_t i = 0; i < at.size(); ++i)
    for (size_t k = i + 1; k < at.size(); ++k)
      if (at[k].first < at[i].first) std::swap(at[i], at[k]);
  std::vector<CodeMapEntry> sorted;
  sorted.reserve(out.size());
  for (const auto& [time, from] : at)
    sorted.push_back(std::move(out[from]));
  return sorted;
}

std::vector<CodeMapEntry> CodeMapStore::List() {
  std::vector<CodeMapEntry> all = ListAll();
  std::vector<CodeMapEntry> out;
  out.reserve(all.size());
  for (CodeMapEntry& m : all)
    if (!m.Retracted) out.push_back(std::move(m));
  return out;
}

namespace {

projects::Event putEvent(std::string_view agent, const CodeMapEntry& stored, bool existed) {
  projects::Event ev;
  ev.Agent = std::string(agent);
  ev.Kind = "codemap";
  ev.Action = existed ? "updated" : "created";
  ev.ObjectID = stored.ID;
  ev.Summary = summaryOf(stored);
  return ev;
}

void publishPut(const std::string& root, const CodeMapEntry& stored) {
  projects::logIfUnshared("share codemap " + stored.ID,
                          projects::publishTeamEvent(root, "codemap", toJson(stored, false)));
}

// What PutAs stores of a map.
void prepareForPut(const std::string& root, CodeMapEntry& m) {
  // A put drops any retraction, so storing a map again under its id restores it; this is what the
  // text of duplicateLabelRefusal promises. updateAs does not come through here and keeps the mark
  // unless its change removes it.
  m.Retracted.reset();
  m.Files.clear();
  m.Where.clear();
  memory::stampTeamAuthor(root, m.Author);
}

}  // namespace

// PutAs and updateAs call this after leaving the locked block, so neither the event nor the team
// message is sent while mu_ is held, and neither is sent for a write that failed.
void CodeMapStore::emitPut(std::string_view agent, const CodeMapEntry& stored, bool existed) {
  projects::emitEvent(root_, putEvent(agent, stored, existed));
  publishPut(root_, stored);
}

// Makes no lookup of its own: existed comes from the caller and only chooses between "created" and
// "updated" in the event. The returned entry is the prepared one, without places and with its
// author stamped.
Result<CodeMapEntry> CodeMapStore::StageAs(const projects::SessionsDBPtr& sdb,
                                           std::string_view agent, CodeMapEntry m, bool existed,
                                           memory::StagedWrites& w, const std::string& step) {
  if (!db_) return Status::error("codemap: no project store");
  prepareForPut(root_, m);
  // Shared and const because two callbacks that outlive this call use the same entry, and neither
  // may change what the other sees.
  auto stored = std::make_shared<const CodeMapEntry>(std::move(m));
  // The value is encoded now, while staging, so the transaction only has to write it.
  w.put(step, [stored, value = encodeCodeMap(*stored)](kv::Tx& tx) -> Status {
    auto b = tx.createBucketIfNotExists(kCodeMapBucket);
    if (!b) return b.status();
    Status put = (*b)->put(stored->ID, value);
    return put.isOk() ? put : put.wrap("store codemap " + stored->ID);
  });
  memory::stageEvent(w, step, sdb, root_, putEvent(agent, *stored, existed));
  // Captures a copy of the root and the shared entry instead of this, so the callback does not
  // depend on the store object still existing.
  w.after([root = root_, stored] { publishPut(root, *stored); });
  return *stored;
}

Status CodeMapStore::PutAs(std::string_view agent, CodeMapEntry m) {
  if (!db_) return Status::error("codemap: no project store");
  prepareForPut(root_, m);
  bool existed = false;
  {
    std::lock_guard lock(mu_);
    const std::string value = encodeCodeMap(m);
    Status st = db_->update([&](kv::Tx& tx) -> Status {
      auto b = tx.createBucketIfNotExists(kCodeMapBucket);
      if (!b) return b.status();
      // Asked in the same transaction as the put and before it; afterwards the id would be found
      // every time and each event would say "updated".
      existed = (*b)->has(m.ID);
      return (*b)->put(m.ID, value);
    });
    if (!st.isOk()) return st.wrap("store codemap " + m.ID);
  }
  emitPut(agent, m, existed);
  return Status::ok();
}

// Reads, changes and writes in one transaction, so no other write can slip in between. An empty
// result without an error means nothing was written and nothing was announced.
Result<std::optional<CodeMapEntry>> CodeMapStore::updateAs(std::string_view id,
                                                           std::string_view agent,
                                                           const CodeMapTxChange& change) {
  if (!db_) return Status::error("codemap: no project store");
  std::optional<CodeMapEntry> written;
  {
    std::lock_guard lock(mu_);
    Status st = db_->update([&](kv::Tx& tx) -> Status {
      std::optional<CodeMapEntry> stored = getTx(tx, id);
      // change is called even when no map has this id, so it can notice that; nothing is written
      // if it returns false or the map is missing.
      if (!change(stored) || !stored) return Status::ok();
      CodeMapEntry m = std::move(*stored);
      // Puts the requested id back, so change cannot cause the entry to be written under another
      // key.
      m.ID = std::string(id);
      m.Files.clear();
      m.Where.clear();
      memory::stampTeamAuthor(root_, m.Author);
      Status put = putTx(tx, m.ID, encodeCodeMap(m));
      if (!put.isOk()) return put;
      // Set only after the put succeeded, since a filled written is what triggers the event below.
      written = std::move(m);
      return Status::ok();
    });
    if (!st.isOk()) return st.wrap("update codemap " + std::string(id));
  }
  if (written) emitPut(agent, *written, true);
  return written;
}

Status CodeMapStore::deleteRaw(std::string_view id) {
  if (!db_) return Status::error("codemap: no project store");
  std::lock_guard lock(mu_);
  return db_->update([&](kv::Tx& tx) -> Status { return codemapDeleteTx(tx, id); });
}

Status CodeMapStore::DeleteAs(std::string_view id, std::string_view agent) {
  // Read before the delete, because the event needs the key, the label and the full old value,
  // which are gone afterwards.
  std::optional<CodeMapEntry> before = Get(id);
  Status st = deleteRaw(id);
  if (!st.isOk()) return st.wrap("delete codemap " + std::string(id));
  if (before) {
    projects::Event ev;
    ev.Agent = std::string(agent);
    ev.Kind = "codemap";
    ev.Action = "deleted";
    ev.ObjectID = std::string(id);
    ev.Summary = before->Key + " " + before->Label;
    ev.DiffJSON = encodeCodeMap(*before);
    projects::emitEvent(root_, std::move(ev));
  }
  // Published even when no readable map was found here, while the local event is skipped in that
  // case.
  projects::logIfUnshared("share codemap deletion " + std::string(id),
                          projects::publishTeamEvent(root_, "codemap_delete", idObject(id)));
  return Status::ok();
}

// Emits no event and publishes nothing, so an entry that came from the team is not sent back to
// it. A retraction in the entry is kept, unlike in PutAs.
Status CodeMapStore::ApplyRemote(CodeMapEntry m) {
  if (m.ID.empty()) return Status::invalidArgument("remote codemap entry has no id");
  if (!db_) return Status::error("codemap: no project store");
  std::lock_guard lock(mu_);
  return db_->update([&](kv::Tx& tx) -> Status { return codemapApplyRemoteTx(tx, std::move(m)); });
}

// The newer UpdatedAt wins. With a stored copy from 10:05, an incoming one from 10:03 is dropped
// and still answers ok, while one from 10:05 or later replaces it. A stored value that does not
// decode is replaced whatever its time.
Status codemapApplyRemoteTx(kv::Tx& tx, CodeMapEntry m) {
  if (m.ID.empty()) return Status::invalidArgument("remote codemap entry has no id");
  m.Files.clear();
  m.Where.clear();
  const std::string value = encodeCodeMap(m);
  auto b = tx.createBucketIfNotExists(kCodeMapBucket);
  if (!b) return b.status();
  if (std::optional<std::string> v = (*b)->get(m.ID)) {
    if (auto stored = decodeCodeMap(*v); stored && stored->UpdatedAt.time > m.UpdatedAt.time)
      return Status::ok();
  }
  return (*b)->put(m.ID, value);
}

Status codemapDeleteTx(kv::Tx& tx, std::string_view id) {
  kv::Bucket* b = tx.bucket(kCodeMapBucket);
  // No bucket means there is nothing to delete, which counts as success.
  if (b == nullptr) return Status::ok();
  return b->del(id);
}

// Returns true only when this call placed the mark. An id with another prefix, a missing map and a
// map already retracted give false, so the first reason and time stay.
bool codemapRetractMark(const projects::SessionsDBPtr& sdb, const std::string& root,
                        std::string_view id, SysTime at, std::string_view agent,
                        std::string_view reason, std::string_view trace) {
  if (!hasPrefix(id, kCodeMapIDPrefix) || !sdb) return false;
  CodeMapStore store(sdb->knowledge(), root);
  std::optional<CodeMapEntry> m = store.Get(id);
  if (!m || m->Retracted) return false;
  m->Retracted = CodeMapRetraction{localOffsetTime(at), std::string(agent), std::string(reason),
                                   std::string(trace)};
  // Moved along with the mark because codemapApplyRemoteTx compares this time: with the old value,
  // a copy edited later than that could win over the retraction.
  m->UpdatedAt = localOffsetTime(at);
  m->Files.clear();
  m->Where.clear();
  Status st =
      store.db()->update([&](kv::Tx& tx) -> Status { return putTx(tx, m->ID, encodeCodeMap(*m)); });
  if (!st.isOk()) {
    logIfFailed("retract codemap " + m->ID, st);
    return false;
  }
  projects::Event ev;
  ev.Agent = std::string(agent);
  ev.Kind = "codemap";
  ev.Action = "updated";
  ev.ObjectID = m->ID;
  ev.Summary =
      compactText("retracted " + m->Key + " " + m->Label + ": " + std::string(reason), 200);
  projects::emitEvent(root, std::move(ev));
  projects::logIfUnshared("share codemap " + m->ID,
                          projects::publishTeamEvent(root, "codemap", toJson(*m, false)));
  return true;
}

// ---- Keys and labels --------------------------------------------------------

std::vector<std::string> labelToKeywords(std::string_view label) {
  std::string s(label);
  // These separators are single ASCII bytes, which never occur inside a multi-byte UTF-8
  // character, so replacing them byte by byte cannot damage other text.
  for (char& c : s)
    if (c == '\\' || c == '/' || c == '-' || c == '_' || c == '.') c = ' ';
  s = toLower(s);
  std::vector<std::string> out;
  std::set<std::string> seen;
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = decodeRune(s, i);
    // A byte that does not decode counts as part of a word, not as a space.
    if (isSpaceRune(d.rune) && !(d.rune == kRuneError && d.size == 1)) {
      i += d.size;
      continue;
    }
    size_t start = i;
    while (i < s.size()) {
      DecodedRune e = decodeRune(s, i);
      if (isSpaceRune(e.rune) && !(e.rune == kRuneError && e.size == 1)) break;
      i += e.size;
    }
    std::string w = s.substr(start, i - start);
    // A repeated word keeps its first position: "Auth/Login-flow auth" gives auth, login, flow.
    if (seen.insert(w).second) out.push_back(std::move(w));
  }
  return out;
}

// Joins the first four bytes of each word: "Auth/Login-flow" becomes "$auth.logi.flow". A label
// with no words, such as "--", gives "$ref". Different labels can share a key, as "Auth login" and
// "Authority logins" do, which is why uniqueCodeMapKey exists.
std::string labelToKey(std::string_view label) {
  std::vector<std::string> words = labelToKeywords(label);
  if (words.empty()) return "$ref";
  std::string key = "$";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) key += '.';
    key += words[i].substr(0, std::min<size_t>(4, words[i].size()));
  }
  // The cut above counts bytes and can split a multi-byte character, so the joined key is made
  // valid UTF-8 here.
  return sanitizeUTF8(key);
}

std::string uniqueCodeMapKey(CodeMapStore* store, const std::string& key, std::string_view ownID) {
  if (store == nullptr) return key;
  return uniqueCodeMapKeyIn(store->ListAll(), key, ownID);
}

std::string uniqueCodeMapKeyIn(const std::vector<CodeMapEntry>& all, const std::string& key,
                               std::string_view ownID) {
  std::set<std::string> taken;
  for (const CodeMapEntry& m : all)
    if (m.ID != ownID) taken.insert(m.Key);
  if (!taken.count(key)) return key;
  // Numbering starts at 2, the unnumbered key being the first: with "$auth.logi" taken, the next
  // is "$auth.logi.2", then "$auth.logi.3".
  for (int n = 2; n <= 999; ++n) {
    std::string k = key + "." + std::to_string(n);
    if (!taken.count(k)) return k;
  }
  return key;
}

// An empty string means no objection. Labels are compared trimmed and in lower case, and a blank
// label is never refused here.
std::string duplicateLabelRefusal(CodeMapStore* store, std::string_view label) {
  if (store == nullptr) return "";
  const std::string want = normLabel(label);
  if (want.empty()) return "";
  for (const CodeMapEntry& m : store->ListAll()) {
    if (normLabel(m.Label) != want) continue;
    // A retracted match gets its own message, since posting the label again restores that map
    // instead of adding a second one.
    if (m.Retracted)
      return "a codemap labelled " + quoteQ(m.Label) + " exists as " + m.Key +
             " but is retracted (" + m.Retracted->Reason +
             ") \xE2\x80\x94 post it again with the same label to restore it.";
    return "a codemap labelled " + quoteQ(m.Label) + " already exists as " + m.Key +
           " \xE2\x80\x94 its $key comes from the label, so a second one with the same label "
           "would answer to the same $key. Update or delete that one (code_codemap_delete " +
           m.Key + "), or pick a different label.";
  }
  return "";
}

std::optional<CodeMapEntry> findCodeMap(CodeMapStore* store, std::string_view ref) {
  if (store == nullptr) return std::nullopt;
  const std::string_view r = trimSpace(ref);
  if (r.empty()) return std::nullopt;
  return findCodeMapIn(store->ListAll(), r);
}

// Accepts an exact id, a key with or without its "$", or a label in any letter case. The first
// entry in list order that matches in any of these ways wins, so the order of all matters.
// Retracted entries match too if the caller passes them.
std::optional<CodeMapEntry> findCodeMapIn(const std::vector<CodeMapEntry>& all,
                                          std::string_view ref) {
  const std::string_view r = trimSpace(ref);
  if (r.empty()) return std::nullopt;
  const std::string_view bare = dropDollar(r);
  for (const CodeMapEntry& m : all) {
    // Without the test on bare, a reference of just "$" would match an entry whose key is empty.
    if (m.ID == r || (!bare.empty() && dropDollar(m.Key) == bare) || equalFold(m.Label, r))
      return m;
  }
  return std::nullopt;
}

// Gives none when handles returns no sessions database for the id.
std::optional<CodeMapStore> cmapFor(projects::ProjectHandles& handles, const std::string& id) {
  return CodeMapStore::of(handles.sdb(id));
}

// An unknown project id gives an empty path, not an error, so callers must check for it.
std::string projectPath(const std::string& id) {
  for (const AppProject& p : projectsSnapshot())
    if (p.ID == id) return p.Path;
  return "";
}

}  // namespace zv::knowledge
