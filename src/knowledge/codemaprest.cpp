/*
 * Turns HTTP requests about a project's code maps into store reads and writes, and the outcome
 * into JSON. A handler that changes something reads the body, checks the required fields, opens
 * the store, finds its target, works on a copy in memory, writes it and then answers; a step that
 * fails writes its error and returns, so nothing after it runs. Create first asks
 * codemapUpsertTarget for a map to update and builds a new one only when there is none. Create and
 * revoke can hand a stored entry to background resolution, which must start after the write has
 * succeeded.
 */
#include "knowledge/codemaprest.h"

#include "base/recordreader.h"
#include "base/settings.h"
#include "base/text.h"
#include "knowledge/codemapmatch.h"
#include "knowledge/codemapplaces.h"
#include "knowledge/facts.h"
#include "knowledge/resolve.h"
#include "memory/supersede.h"
#include "memory/teamauthor.h"
#include "projects/registry.h"
#include "projects/services.h"

namespace zv::knowledge {
namespace {

// Trims before looking for the sign, so " $auth" becomes "auth"; only one sign goes, so "$$a"
// becomes "$a". The result is a view into the caller's text and must not outlive it.
std::string_view dropDollar(std::string_view k) {
  k = trimSpace(k);
  if (!k.empty() && k.front() == '$') k.remove_prefix(1);
  return k;
}

// An index store that cannot be opened becomes null here, not an error, so the request goes on and
// the null is passed to the lookups.
index::StorePtr storeOf(projects::ProjectHandles& h, const std::string& project) {
  Result<index::StorePtr> st = h.store(project);
  return st ? *st : nullptr;
}

// The body as an object reader; nullopt when it cannot be read or decoded.
std::optional<RecordReader> readObject(web::Request& r) {
  web::BodyRead b = r.readBody(kCodeMapBodyLimit);
  if (!b.ok()) return std::nullopt;
  RecordReader rd = RecordReader::fromText(b.bytes);
  // JSON that is not an object, such as an array, counts as unreadable, so handlers can ask for
  // members by name without checking the shape again.
  if (!rd.isObject() || !rd.error().isOk()) return std::nullopt;
  return rd;
}

// A list member that is present and not null.
bool listGiven(const RecordReader& rd, std::string_view key, const std::string& raw) {
  return rd.has(key) && !raw.empty();
}

}  // namespace

std::string codemapKeyHolder(CodeMapStore* store, std::string_view key, std::string_view ownID) {
  if (store == nullptr) return "";
  const std::string_view want = dropDollar(key);
  // A blank key or a lone "$" leaves nothing to compare; without this return it would match any
  // map whose own key is blank.
  if (want.empty()) return "";
  // Skipping ownID lets a map be saved again under the key it already has. ListAll is used so that
  // a retracted map still holds its key.
  for (const CodeMapEntry& m : store->ListAll())
    if (m.ID != ownID && dropDollar(m.Key) == want) return m.ID;
  return "";
}

std::optional<CodeMapEntry> codemapUpsertTarget(CodeMapStore* store, std::string_view label,
                                                std::string_view key) {
  if (store == nullptr) return std::nullopt;
  key = trimSpace(key);
  // The key wins over the label: if the key finds one map and the label belongs to another, the
  // first is updated.
  if (!key.empty())
    if (std::optional<CodeMapEntry> m = findCodeMap(store, key)) return m;
  label = trimSpace(label);
  if (label.empty()) return std::nullopt;
  // The list is a temporary owned by this loop, so the matching entry can be moved out instead of
  // copied.
  for (CodeMapEntry& m : store->ListAll())
    if (equalFold(trimSpace(m.Label), label)) return std::move(m);
  return std::nullopt;
}

CodeMapEntry codemapUpsert(const index::StorePtr& st, const std::string& root,
                           const CodeMapUpsertInput& in, CodeMapEntry e) {
  // Sent symbols must be set before the files are read, because the file step starts from
  // e.Symbols. With stored [A], sent [B] and files, the base is [B]; without sent symbols it is
  // [A].
  if (in.symbols) e.Symbols = cleanNames(*in.symbols);
  if (!in.files.empty()) e.Symbols = codemapSymbolsFromFiles(st, root, in.files, e.Symbols);
  // An empty symbol list sent without files clears the symbols above but leaves status and error
  // as they were.
  if (!in.files.empty() || (in.symbols && !in.symbols->empty())) {
    e.Status = "done";
    e.ErrorMsg.clear();
  }
  if (std::string_view s = trimSpace(in.summary); !s.empty()) e.Summary = std::string(s);
  e.ReviewSince = OffsetTime{};
  e.UpdatedAt = offsetNow();
  return e;
}

void apiCodeMapList(HttpResponse& w, web::Request& r, const std::string& project) {
  projects::ProjectHandles& h = projects::services().handles();
  std::optional<CodeMapStore> cmap = cmapFor(h, project);
  if (!cmap) {
    writeJSON(w, Json::array());
    return;
  }
  std::vector<CodeMapEntry> maps =
      memory::supersedeHistoryFlag(r.queryValue("history")) ? cmap->ListAll() : cmap->List();
  const std::string author = r.queryValue("author");
  std::vector<CodeMapEntry> kept;
  kept.reserve(maps.size());
  for (CodeMapEntry& m : maps)
    if (memory::authorFilterMatches(author, m.Author)) kept.push_back(std::move(m));
  // Places are filled in after the author filter, so the index is consulted only for maps that
  // will be returned.
  kept = codemapsWhere(storeOf(h, project), projectPath(project), std::move(kept));
  Json out = Json::array();
  for (const CodeMapEntry& m : kept)
    out.push_back(codeMapToJson(m));
  writeJSON(w, out);
}

void apiCodeMapCreate(HttpResponse& w, web::Request& r, const std::string& project) {
  std::optional<RecordReader> rd = readObject(r);
  if (!rd) {
    writeErr(w, 400, "invalid body");
    return;
  }
  std::string label, key, summary, symbolsRaw;
  std::vector<std::string> files, symbols, keywords;
  rd->text("label", label).text("key", key).text("summary", summary);
  rd->texts("files", files).texts("symbols", symbols).texts("keywords", keywords);
  rd->raw("symbols", symbolsRaw);
  label = std::string(trimSpace(label));
  key = std::string(trimSpace(key));
  if (label.empty()) {
    if (key.empty()) {
      writeErr(w, 400, "label or key required");
      return;
    }
    label = key;
  }
  // For a new map, "auth" becomes "$auth", "$auth" stays, and an empty key is derived from the
  // label. This is only a candidate until uniqueCodeMapKey has run; the search for an existing map
  // uses the key as sent.
  std::string wanted = key.empty() ? labelToKey(label) : (key.front() == '$' ? key : "$" + key);
  projects::ProjectHandles& h = projects::services().handles();
  std::optional<CodeMapStore> cmap = cmapFor(h, project);
  if (!cmap) {
    writeErr(w, 503, "codemap db unavailable");
    return;
  }
  const std::string sender = projects::determineSender(r);
  const std::string root = projectPath(project);
  index::StorePtr st = storeOf(h, project);
  if (std::optional<CodeMapEntry> existing = codemapUpsertTarget(&*cmap, label, key)) {
    CodeMapUpsertInput in;
    in.files = files;
    // The parsed vector is empty both for a missing list and for an empty one; the raw text tells
    // them apart, so an explicit empty list can clear the symbols.
    if (listGiven(*rd, "symbols", symbolsRaw)) in.symbols = symbols;
    in.summary = summary;
    CodeMapEntry m = codemapUpsert(st, root, in, std::move(*existing));
    if (Status s = cmap->PutAs(sender, m); !s.isOk()) {
      writeErr(w, 500, s.message());
      return;
    }
    // Comes after the write, so it affects only the entry shown in the answer.
    m.Retracted.reset();
    briefServed(h.sdb(project), "codemap_update", m.Key, sender, 0);
    Json out = Json::object();
    out["updated"] = true;
    out["entry"] = codeMapToJson(m);
    out["note"] = "a codemap with this label already existed (" + m.Key + "): updated in place";
    writeJSON(w, out);
    return;
  }
  if (std::string refusal = duplicateLabelRefusal(&*cmap, label); !refusal.empty()) {
    writeErr(w, 409, refusal);
    return;
  }
  wanted = uniqueCodeMapKey(&*cmap, wanted, "");
  briefServed(h.sdb(project), "codemap_create", wanted, sender, 0);
  CodeMapEntry m;
  m.ID = newCodeMapID();
  m.Label = label;
  m.Key = wanted;
  m.Summary = std::string(trimSpace(summary));
  m.CreatedAt = offsetNow();
  m.UpdatedAt = m.CreatedAt;
  // Nothing names a symbol here, so the map is stored as it is and answered at once; resolution
  // fills it later from the stored entry.
  if (files.empty() && symbols.empty()) {
    if (Status s = cmap->PutAs("", m); !s.isOk()) {
      writeErr(w, 500, s.message());
      return;
    }
    writeJSON(w, codeMapToJson(m));
    startCodeMapResolution(*cmap, st, m);
    return;
  }
  m.Symbols = codemapSymbolsFromFiles(st, root, files, symbols);
  std::vector<std::string> words = labelToKeywords(label);
  words.insert(words.end(), keywords.begin(), keywords.end());
  m.Keywords = cleanKeywords(words);
  m.By = sender;
  m.Status = "done";
  // Checked before the write, so files that yield no symbol leave no empty map in the store.
  if (m.Symbols.empty()) {
    writeErr(w, 400, kCodeMapNoSymbolText);
    return;
  }
  if (Status s = cmap->PutAs("", m); !s.isOk()) {
    writeErr(w, 500, s.message());
    return;
  }
  writeJSON(w, codeMapToJson(m));
}

void apiCodeMapUpdate(HttpResponse& w, web::Request& r, const std::string& project) {
  std::optional<RecordReader> rd = readObject(r);
  std::string id;
  if (rd) rd->text("id", id);
  id = std::string(trimSpace(id));
  // An unreadable body and a blank id share this answer, and rd is not used below unless it holds
  // a value.
  if (!rd || id.empty()) {
    writeErr(w, 400, "id required");
    return;
  }
  projects::ProjectHandles& h = projects::services().handles();
  std::optional<CodeMapStore> cmap = cmapFor(h, project);
  if (!cmap) {
    writeErr(w, 503, "codemap db unavailable");
    return;
  }
  std::optional<CodeMapEntry> found = cmap->Get(id);
  if (!found) {
    writeErr(w, 404, "entry not found");
    return;
  }
  CodeMapEntry m = std::move(*found);
  std::string label, key, summary, symbolsRaw, keywordsRaw;
  std::vector<std::string> files, symbols, keywords;
  // Starts from the stored flag, so a request that does not send "disabled" keeps it.
  bool disabled = m.Disabled;
  rd->text("label", label).text("key", key).text("summary", summary).boolean("disabled", disabled);
  rd->texts("files", files).texts("symbols", symbols).texts("keywords", keywords);
  rd->raw("symbols", symbolsRaw).raw("keywords", keywordsRaw);
  if (std::string_view k = trimSpace(key); !k.empty()) {
    // The conflict check runs before any field changes, and passes m.ID so that resending the
    // map's own key is accepted.
    if (std::string other = codemapKeyHolder(&*cmap, k, m.ID); !other.empty()) {
      writeErr(w, 409, "key " + std::string(k) + " is already used by code map " + other);
      return;
    }
  }
  if (std::string_view l = trimSpace(label); !l.empty()) m.Label = std::string(l);
  if (std::string_view k = trimSpace(key); !k.empty()) m.Key = std::string(k);
  // Replacement comes before the file step, which then adds to the new list. The raw text is
  // tested because an empty list sent on purpose must clear the symbols.
  if (!symbolsRaw.empty()) m.Symbols = cleanNames(symbols);
  if (!files.empty())
    m.Symbols =
        codemapSymbolsFromFiles(storeOf(h, project), projectPath(project), files, m.Symbols);
  if (!keywordsRaw.empty()) m.Keywords = cleanKeywords(keywords);
  // A blank summary that is sent clears the stored one, whereas codemapUpsert keeps the old text
  // in that case.
  if (rd->has("summary")) m.Summary = std::string(trimSpace(summary));
  m.Disabled = disabled;
  m.UpdatedAt = offsetNow();
  if (Status s = cmap->PutAs("", m); !s.isOk()) {
    writeErr(w, 500, s.message());
    return;
  }
  m.Retracted.reset();
  writeJSON(w, codeMapToJson(m));
}

void apiCodeMapDelete(HttpResponse& w, web::Request& r, const std::string& project) {
  std::optional<RecordReader> rd = readObject(r);
  std::string id, key;
  if (rd) rd->text("id", id).text("key", key);
  id = std::string(trimSpace(id));
  key = std::string(trimSpace(key));
  if (!rd || (id.empty() && key.empty())) {
    writeErr(w, 400, "id or key required");
    return;
  }
  projects::ProjectHandles& h = projects::services().handles();
  std::optional<CodeMapStore> cmap = cmapFor(h, project);
  if (!cmap) {
    writeErr(w, 503, "codemap db unavailable");
    return;
  }
  // When both are sent the key decides and the id is ignored, also in the 404 text.
  const std::string& ref = key.empty() ? id : key;
  std::optional<CodeMapEntry> m = findCodeMap(&*cmap, ref);
  if (!m) {
    writeErr(w, 404, "codemap not found: " + ref);
    return;
  }
  if (Status s = cmap->DeleteAs(m->ID, projects::determineSender(r)); !s.isOk()) {
    writeErr(w, 500, s.message());
    return;
  }
  Json out = Json::object();
  // The value is the string "true", not a JSON boolean; clients that compare it depend on the
  // type.
  out["ok"] = "true";
  out["id"] = m->ID;
  out["key"] = m->Key;
  writeJSON(w, out);
}

void apiCodeMapRevoke(HttpResponse& w, web::Request& r, const std::string& project) {
  std::optional<RecordReader> rd = readObject(r);
  std::string id;
  if (rd) rd->text("id", id);
  id = std::string(trimSpace(id));
  if (!rd || id.empty()) {
    writeErr(w, 400, "id required");
    return;
  }
  projects::ProjectHandles& h = projects::services().handles();
  std::optional<CodeMapStore> cmap = cmapFor(h, project);
  if (!cmap) {
    writeErr(w, 503, "codemap db unavailable");
    return;
  }
  std::optional<CodeMapEntry> found = cmap->Get(id);
  if (!found) {
    writeErr(w, 404, "entry not found");
    return;
  }
  CodeMapEntry m = std::move(*found);
  // Drops the resolved data but keeps label, summary and keywords; the label is needed for the new
  // key below.
  m.Files.clear();
  m.Symbols.clear();
  m.Where.clear();
  m.ErrorMsg.clear();
  m.Status = "pending";
  // A key chosen by hand is lost here: a map labelled "Auth flow" under "$login" gets a key built
  // from "Auth flow". Passing m.ID marks the map as the owner in the uniqueness check.
  m.Key = uniqueCodeMapKey(&*cmap, labelToKey(m.Label), m.ID);
  m.UpdatedAt = offsetNow();
  if (Status s = cmap->PutAs("", m); !s.isOk()) {
    writeErr(w, 500, s.message());
    return;
  }
  m.Retracted.reset();
  writeJSON(w, codeMapToJson(m));
  // The pending entry is already stored and answered, so the client sees "pending" and a failed
  // write starts no task.
  startCodeMapResolution(*cmap, storeOf(h, project), m);
}

}  // namespace zv::knowledge
