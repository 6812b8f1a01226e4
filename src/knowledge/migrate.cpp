/*
 * Converts the stored code maps, notes and checkpoint traps from file positions to symbol names,
 * one pass after the other, and then drops the buckets of the older form. The passes share a Run,
 * which fills the report and collects the records that resolve to no symbol; writeRetraction
 * withdraws all of these in one call at the end. A dry run takes the same path and skips just the
 * writes, so its counts and items match those of a real run on the same data. The HTTP handler at
 * the bottom chooses between the two and renders the report.
 */
#include "knowledge/migrate.h"

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>

#include "base/log.h"
#include "base/settings.h"
#include "base/text.h"
#include "index/proof.h"
#include "knowledge/codemap.h"
#include "knowledge/codemapplaces.h"
#include "knowledge/coderefs.h"
#include "knowledge/facts.h"
#include "knowledge/resolve.h"
#include "knowledge/retire.h"
#include "knowledge/retract.h"
#include "memory/journal.h"
#include "memory/notestore.h"
#include "memory/records.h"
#include "memory/supersede.h"
#include "projects/services.h"

namespace zv::knowledge {
namespace {

// Limits only the joined reason text; the list of ids in the same payload is never shortened.
constexpr size_t kRetractReasonBytes = 900;

// Json keeps the order of insertion and the test compares the encoded text, so moving these lines
// changes the answer.
Json countToJson(const MigrateCount& c) {
  Json j = Json::object();
  j["scanned"] = c.Scanned;
  j["converted"] = c.Converted;
  j["already_v2"] = c.Already;
  j["retracted"] = c.Retracted;
  return j;
}

// Cuts off silently after n names: {"a", "b", "c"} with n = 2 gives "a, b". SIZE_MAX means no
// limit.
std::string joinFirst(const std::vector<std::string>& v, size_t n) {
  std::string out;
  for (size_t i = 0; i < v.size() && i < n; ++i)
    out += (i ? ", " : "") + v[i];
  return out;
}

// Appends the names that are not empty and not there yet.
void appendNew(std::vector<std::string>& out, const std::vector<std::string>& names) {
  // Seeded with what out already holds, so old names keep their place and doubles inside names go
  // too: {"A"} plus {"B", "A", "", "B"} gives {"A", "B"}.
  std::set<std::string> seen(out.begin(), out.end());
  for (const std::string& n : names)
    if (!n.empty() && seen.insert(n).second) out.push_back(n);
}

// What one run collects besides the counts.
struct Run {
  // Refers to the caller's report, so a Run must not outlive it; the passes also read DryRun
  // through it.
  MigrateReport& rep;
  std::vector<std::string> retractIDs;
  std::vector<std::string> retractReasons;

  // Lines past the limit are dropped without a note. The counters are raised separately by the
  // passes and stay complete.
  void item(std::string text) {
    if (rep.Items.size() < kMigrateItemsMax) rep.Items.push_back(std::move(text));
  }
  // Only queues the record. The two lists grow together, so the same index in both belongs to one
  // record.
  void markRetract(const std::string& id, std::string reason) {
    retractIDs.push_back(id);
    retractReasons.push_back(std::move(reason));
  }
};

void migrateCodemaps(Run& run, CodeMapStore& cmap, index::ProofSource& src,
                     const index::StorePtr& store, const std::string& root) {
  MigrateCount& c = run.rep.Codemaps;
  // Taken by value, because the entry is edited below before it is written back.
  for (CodeMapEntry m : cmap.List()) {
    ++c.Scanned;
    // Having no files is what marks a map as converted, and it makes a second run harmless. Such a
    // map may still lack keywords; they are filled in here, yet it counts as already converted and
    // gets no item line.
    if (m.Files.empty()) {
      ++c.Already;
      if (!m.Symbols.empty() && m.Keywords.empty()) {
        m.Keywords = codemapKeywords(m);
        if (!run.rep.DryRun)
          if (Status st = cmap.PutAs(kSystemAgent, m); !st.isOk())
            run.rep.Errors.push_back("codemap " + m.ID + ": " + st.message());
      }
      continue;
    }
    std::vector<std::string> candidates = codemapSymbolsFromFiles(store, root, m.Files, m.Symbols);
    std::vector<ResolvedRef> refs = resolveRefsIn(&src, candidates, {});
    std::vector<std::string> symbols;
    // With no resolver answer at all the candidates are kept as they are. Once there are answers,
    // only the found ones count, so a map whose names are all unknown ends up with no symbols and
    // is retracted below.
    if (refs.empty()) {
      symbols = candidates;
    } else {
      for (const ResolvedRef& r : refs)
        if (r.Found) symbols.push_back(r.Symbol);
    }
    if (symbols.empty()) {
      run.markRetract(
          m.ID, "codemap " + m.Key + ": no symbol of " + joinFirst(m.Files, 3) + " in the index");
      ++c.Retracted;
      run.item("codemap " + m.Key + " " + m.Label + " \xE2\x86\x92 retracted (no symbol found)");
      continue;
    }
    // Counted before the write, so a failing PutAs adds an error line but leaves the counts equal
    // to those of a dry run.
    ++c.Converted;
    // Must be built before symbols is moved into the map below.
    run.item("codemap " + m.Key + " \xE2\x86\x92 " + std::to_string(symbols.size()) + " symbols (" +
             joinFirst(symbols, 4) + ")");
    // Keywords already on the map come first, then the words of its label that are not there yet.
    std::vector<std::string> keywords = cleanKeywords(m.Keywords);
    appendNew(keywords, labelToKeywords(m.Label));
    m.Symbols = std::move(symbols);
    m.Keywords = std::move(keywords);
    // Files is not cleared here: that the stored map has none afterwards, which the next run
    // relies on, rests on PutAs.
    m.ReviewSince = OffsetTime{};
    if (!run.rep.DryRun)
      if (Status st = cmap.PutAs(kSystemAgent, m); !st.isOk())
        run.rep.Errors.push_back("codemap " + m.ID + ": " + st.message());
  }
}

// Works on current notes of every kind that carry anchors. A note without anchors counts, as
// already converted, only if it is a fact; a decision without anchors is not even scanned.
void migrateFacts(Run& run, const projects::SessionsDBPtr& sdb, const index::StorePtr& store,
                  const std::string& root) {
  MigrateCount& c = run.rep.Facts;
  memory::NoteStore notes = memory::NoteStore::of(sdb);
  for (const memory::Note& n : memory::currentNotes(sdb, notes.List())) {
    if (n.Anchors.empty()) {
      if (n.Kind == "fact") {
        ++c.Scanned;
        ++c.Already;
      }
      continue;
    }
    ++c.Scanned;
    // Splits the anchors into symbol names and places that lie in no symbol. One name is enough to
    // convert the note; the missing places are used only when there is no name at all.
    AnchorSymbols as = factAnchorSymbols(store, root, n.Anchors);
    if (as.names.empty()) {
      run.markRetract(n.ID, "fact " + n.ID + ": " + joinFirst(as.missing, 3) + " is in no symbol");
      ++c.Retracted;
      run.item("fact " + n.ID + " \xE2\x86\x92 retracted (" + joinFirst(as.missing, 2) +
               " in no symbol)");
      continue;
    }
    ++c.Converted;
    run.item("fact " + n.ID + " \xE2\x86\x92 " + joinFirst(as.names, 4));
    if (run.rep.DryRun) continue;
    Result<std::optional<memory::Note>> done =
        notes.mutateTracked(n.ID, kSystemAgent, [&](memory::Note& stored) {
          // Starts from the stored note, not from the listed copy n, so symbols it holds by now
          // are kept and come first.
          std::vector<std::string> symbols;
          appendNew(symbols, stored.Symbols);
          appendNew(symbols, as.names);
          stored.Symbols = std::move(symbols);
          // Without this the next run would take the note for an unconverted one. Files go only
          // for facts; other kinds keep theirs.
          stored.Anchors.clear();
          if (stored.Kind == "fact") stored.Files.clear();
          return true;
        });
    if (!done) run.rep.Errors.push_back("fact " + n.ID + ": " + done.message());
  }
}

// The names a trap's code references give: a symbol name as written, else
// the symbol enclosing a file and line.
std::vector<std::string> trapNames(index::ProofSource& src, const std::string& root,
                                   const std::string& text) {
  std::vector<std::string> names;
  for (const CodeRef& ref : extractCodeRefs(text)) {
    // A symbol named in the text is taken as written, without asking the index. Only a reference
    // without one is resolved by position, as store.go:120 becomes Locker.Lock in the test.
    if (!ref.Symbol.empty()) {
      appendNew(names, {ref.Symbol});
      continue;
    }
    if (ref.File.empty() || ref.Line <= 0) continue;
    const std::string rel = index::proofRel(root, ref.File);
    // A file outside the root or one that cannot be read gives no name, and the trap is then left
    // as plain text.
    if (rel.empty() || src.read(rel) == nullptr) continue;
    if (const Symbol* s = symbolAt(src.symbols(rel), ref.Line, ""))
      appendNew(names, {s->qualified.empty() ? s->name : s->qualified});
  }
  return names;
}

void migrateCheckpoints(Run& run, const projects::SessionsDBPtr& sdb, index::ProofSource& src,
                        const std::string& root) {
  // Matches a file name with an extension of one to eight characters, a colon and a line number,
  // such as "store.go:120". Static, so it is compiled once; matching on a const RE2 may run from
  // several threads.
  static const re2::RE2 fileLine(R"(([A-Za-z0-9_][A-Za-z0-9_./\\-]*\.[A-Za-z0-9]{1,8}):(\d{1,7}))");
  MigrateCount& c = run.rep.Checkpoints;
  // New payloads by event id, gathered over the whole journal so that they are written in one
  // transaction.
  std::map<std::string, std::string> rewrite;
  for (const memory::JournalEvent& e : memory::JournalStore(sdb).List("")) {
    if (e.Type != "checkpoint") continue;
    memory::CheckpointPayload cp = memory::decodeCheckpointPayload(e.Payload);
    if (cp.Traps.empty()) continue;
    ++c.Scanned;
    if (!cp.TrapRefs.empty()) {
      ++c.Already;
      continue;
    }
    Json refs = Json::array();
    for (const std::string& trap : cp.Traps) {
      std::vector<std::string> names = trapNames(src, root, trap);
      // A trap needs both a resolved name and a written file:line. "careful at store.go:120"
      // qualifies; "`Helper` may panic" already names its symbol without a position and is
      // skipped.
      if (names.empty() || !re2::RE2::PartialMatch(trap, fileLine)) continue;
      Json ref = Json::object();
      ref["text"] = trap;
      ref["symbols"] = names;
      refs.push_back(std::move(ref));
    }
    // Nothing to convert: the checkpoint stays counted as scanned only, and each later run scans
    // it again. So scanned can exceed the sum of the other counts.
    if (refs.empty()) continue;
    // The raw payload is parsed again instead of encoding cp, which keeps members that cp has no
    // field for.
    Result<Json> payload = parseJSON(e.Payload);
    if (!payload || !payload->is_object()) continue;
    // Read before refs is moved into the payload.
    const size_t n = refs.size();
    // Sorted deeply before trap_refs is added, then only at the top level. The new entries
    // therefore keep "text" before "symbols", which the test compares byte by byte.
    Json obj = sortedObjectDeep(*payload);
    obj["trap_refs"] = std::move(refs);
    rewrite[e.ID] = encodeJSON(sortedObject(obj));
    ++c.Converted;
    run.item("checkpoint " + e.ID + " \xE2\x86\x92 " + std::to_string(n) + " traps by symbol");
  }
  if (run.rep.DryRun || rewrite.empty()) return;
  if (Status st = journalRewritePayloads(sdb, rewrite); !st.isOk())
    run.rep.Errors.push_back("checkpoints: " + st.message());
}

int countMemoriesWithProof(const projects::SessionsDBPtr& sdb) {
  int n = 0;
  projects::DbRef db = sdb->knowledge();
  if (!db) return 0;
  ignoreError(db->view([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(memory::kMemoriesBucket);
    if (b == nullptr) return Status::ok();
    auto cur = b->cursor();
    for (bool ok = cur->first(); ok; ok = cur->next()) {
      Result<Json> v = parseJSON(cur->value());
      if (!v || !v->is_object()) continue;
      auto it = v->find("proof");
      if (it == v->end() || it->is_null()) continue;
      // An empty string, array or object encodes to two bytes ("", [], {}) and is not counted.
      // Null would take four, hence the separate check above.
      if (encodeJSON(*it).size() > 2) ++n;
    }
    return Status::ok();
  }),
              "an unreadable memories bucket counts no record");
  return n;
}

// The dead buckets of one database: listed, and dropped by a real run.
using TxRunner = std::function<Status(const std::function<Status(kv::Tx&)>&)>;
// The two runners hide how a database is opened for reading and writing, so the index store goes
// through the same code as the project databases. Looking first in a read transaction spares a
// write transaction where there is nothing to drop.
void dropDeadBuckets(Run& run, const std::string& dbName, const TxRunner& view,
                     const TxRunner& update) {
  std::vector<std::string> found;
  ignoreError(view([&](kv::Tx& tx) {
                for (const std::string& name : deadV1Buckets())
                  if (tx.bucket(name) != nullptr) found.push_back(name);
                return Status::ok();
              }),
              "a database that cannot be read has no bucket to drop");
  for (const std::string& name : found)
    run.rep.DeadBuckets.push_back(name + " (" + dbName + ")");
  if (run.rep.DryRun || found.empty()) return;
  Status st = update([&](kv::Tx& tx) -> Status {
    for (const std::string& name : found) {
      // Looked up again, since the bucket may have gone between the read and the write
      // transaction.
      if (tx.bucket(name) == nullptr) continue;
      if (Status s = tx.deleteBucket(name); !s.isOk()) return s;
    }
    return Status::ok();
  });
  if (!st.isOk()) run.rep.Errors.push_back("buckets: " + st.message());
}

// A null handle is skipped. The runners capture db by reference, which holds because they are used
// only during this call.
void dropDeadBucketsIn(Run& run, const std::string& dbName, const projects::DbRef& db) {
  if (!db) return;
  dropDeadBuckets(
      run, dbName, [&](const std::function<Status(kv::Tx&)>& fn) { return db->view(fn); },
      [&](const std::function<Status(kv::Tx&)>& fn) { return db->update(fn); });
}

// The id of the retraction record in memoryRetract's answer: the word after
// "(trace ".
std::string traceIDOf(const std::string& answer) {
  const std::string marker = "(trace ";
  size_t at = answer.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  // The word may end in punctuation: "(trace m_1; more" is cut to "m_1;" and then to "m_1". An
  // answer without the marker gives "", and the report then names no retraction.
  size_t end = answer.find_first_of(" \t\n", at);
  std::string word = answer.substr(at, end == std::string::npos ? std::string::npos : end - at);
  while (!word.empty() && (word.back() == ';' || word.back() == ')'))
    word.pop_back();
  return word;
}

// Runs after the code map and fact passes, so one record covers both. If it fails, the counts
// still show the records as retracted and the error line tells that they were not withdrawn.
void writeRetraction(Run& run, const index::StorePtr& store, const projects::SessionsDBPtr& sdb,
                     const std::string& root) {
  if (run.rep.DryRun || run.retractIDs.empty()) return;
  std::string reasons;
  for (const std::string& r : run.retractReasons)
    reasons += (reasons.empty() ? "" : "; ") + r;
  Json payload = Json::object();
  payload["ids"] = run.retractIDs;
  payload["reason"] =
      compactText("auto: v2 migration \xE2\x80\x94 " + reasons, kRetractReasonBytes);
  RetractArgs args;
  args.Topic = "Memory.Migrate";
  args.Summary = "auto: v2 migration";
  args.Payload = encodeJSON(payload);
  Result<std::string> r = memoryRetract(store, sdb, root, kSystemAgent, args);
  if (!r) {
    run.rep.Errors.push_back("retract: " + r.message());
    return;
  }
  run.rep.Retraction = traceIDOf(*r);
}

}  // namespace

Json migrateReportToJson(const MigrateReport& r) {
  Json j = Json::object();
  j["dry_run"] = r.DryRun;
  j["codemaps"] = countToJson(r.Codemaps);
  j["facts"] = countToJson(r.Facts);
  j["checkpoint_traps"] = countToJson(r.Checkpoints);
  j["memories_with_v1_code_points"] = r.MemoriesWithProof;
  if (!r.DeadBuckets.empty()) j["dead_buckets"] = r.DeadBuckets;
  if (!r.Retraction.empty()) j["retraction"] = r.Retraction;
  if (!r.Items.empty()) j["items"] = r.Items;
  if (!r.Errors.empty()) j["errors"] = r.Errors;
  return j;
}

std::string migrateReportText(const MigrateReport& r) {
  std::string out = "Vorurav v2 migration \xE2\x80\x94 ";
  out += r.DryRun ? "DRY RUN (nothing written)" : "DONE";
  out += "\n";
  auto countLine = [&](const char* label, const MigrateCount& c) {
    char head[32];
    // The label is padded to 17 columns, one more than "checkpoint traps" needs, so the numbers
    // line up. With two leading spaces and the end byte that is 20 of the 32 bytes.
    std::snprintf(head, sizeof head, "  %-17s", label);
    out += std::string(head) + " scanned " + std::to_string(c.Scanned) + " \xC2\xB7 converted " +
           std::to_string(c.Converted) + " \xC2\xB7 already v2 " + std::to_string(c.Already) +
           " \xC2\xB7 retracted " + std::to_string(c.Retracted) + "\n";
  };
  countLine("codemaps", r.Codemaps);
  countLine("facts", r.Facts);
  countLine("checkpoint traps", r.Checkpoints);
  out += "  memories with v1 code points (history, not shown): " +
         std::to_string(r.MemoriesWithProof) + "\n";
  if (!r.DeadBuckets.empty())
    out += "  dead v1 buckets: " + joinFirst(r.DeadBuckets, SIZE_MAX) + "\n";
  if (!r.Retraction.empty()) out += "  retraction memory: " + r.Retraction + " (memory_get{id})\n";
  for (const std::string& i : r.Items)
    out += "  - " + i + "\n";
  for (const std::string& e : r.Errors)
    out += "  ! " + e + "\n";
  // Each line above ends in a break and the title is always there, so this removes just the last
  // break. The HTTP handler adds one back.
  out.pop_back();
  return out;
}

MigrateReport migrateMemoryV2(const index::StorePtr& store, const projects::SessionsDBPtr& sdb,
                              const std::string& root, bool dryRun) {
  MigrateReport rep;
  rep.DryRun = dryRun;
  if (!sdb) {
    rep.Errors.push_back("no project store");
    return rep;
  }
  // This guard protects the data: with an empty index no position would resolve, and the passes
  // would retract the code maps and facts instead of converting them.
  if (!store || store->cachedFiles()->empty()) {
    rep.Errors.push_back(
        "the index is empty or not open: nothing is converted (symbols are read from the index)");
    return rep;
  }
  // Holds a reference to rep, so what the passes record through run is already in the report
  // returned below.
  Run run{rep, {}, {}};
  index::ProofSource src;
  src.root = root;
  src.st = store;
  // Without a code map store this pass is skipped and its counts stay zero.
  if (std::optional<CodeMapStore> cmap = CodeMapStore::of(sdb))
    migrateCodemaps(run, *cmap, src, store, root);
  migrateFacts(run, sdb, store, root);
  migrateCheckpoints(run, sdb, src, root);
  rep.MemoriesWithProof = countMemoriesWithProof(sdb);
  dropDeadBucketsIn(run, "sessions.db", sdb->sessions());
  // Without a knowledge database of its own the sessions database holds its
  // buckets, and was visited just above.
  if (sdb->hasOwnKnowledge()) dropDeadBucketsIn(run, "knowledge.db", sdb->knowledge());
  dropDeadBuckets(
      run, "index.db", [&](const std::function<Status(kv::Tx&)>& fn) { return store->viewRaw(fn); },
      [&](const std::function<Status(kv::Tx&)>& fn) { return store->updateRaw(fn); });
  // Must follow the code map and fact passes, which fill the lists it sends.
  writeRetraction(run, store, sdb, root);
  return rep;
}

Status journalRewritePayloads(const projects::SessionsDBPtr& sdb,
                              const std::map<std::string, std::string>& payloads) {
  if (!sdb) return Status::error("journal store unavailable");
  projects::DbRef db = sdb->knowledge();
  if (!db) return Status::error("journal store unavailable");
  return db->update([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(memory::kJournalBucket);
    if (b == nullptr) return Status::ok();
    // Changes are collected during the scan and put afterwards, so the cursor never walks a bucket
    // that is being modified. Keys are copied out and reused, so each event is replaced in its
    // place.
    std::vector<std::pair<std::string, std::string>> changed;
    auto cur = b->cursor();
    for (bool ok = cur->first(); ok; ok = cur->next()) {
      memory::JournalEvent e;
      if (!memory::decodeJournalEvent(cur->value(), e).isOk()) continue;
      auto it = payloads.find(e.ID);
      if (it == payloads.end()) continue;
      e.Payload = it->second;
      changed.emplace_back(std::string(cur->key()), memory::encodeJournalEvent(e));
    }
    for (const auto& [key, value] : changed)
      if (Status st = b->put(key, value); !st.isOk()) return st;
    return Status::ok();
  });
}

void apiMemoryMigrate(HttpResponse& w, web::Request& r, const std::string& project) {
  std::optional<AppProject> p = projectByID(project);
  if (!p) {
    writeErr(w, 404, "project not found");
    return;
  }
  projects::ProjectHandles& h = projects::services().handles();
  Result<index::StorePtr> store = h.store(project);
  if (!store) {
    writeErr(w, 503, store.message());
    return;
  }
  // Stays true for a GET. A POST is a real run unless the body's boolean or the query asks for a
  // dry one. The query is read last and can only turn dry on: ?dry_run=1 wins over a false in the
  // body, while ?dry_run=0 changes nothing.
  bool dryRun = true;
  if (r.method == "POST") {
    dryRun = false;
    web::BodyRead b = r.readBody(1 << 20);
    if (b.ok())
      if (Result<Json> body = parseJSON(b.bytes); body && body->is_object()) {
        auto it = body->find("dry_run");
        if (it != body->end() && it->is_boolean()) dryRun = it->get<bool>();
      }
    const std::string q = r.queryValue("dry_run");
    if (q == "1" || q == "true") dryRun = true;
  }
  // Trouble inside the run, such as a project without a store, comes back in the report's errors
  // and not as an HTTP error.
  MigrateReport rep = migrateMemoryV2(*store, h.sdb(project), p->Path, dryRun);
  if (r.queryValue("format") == "text") {
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.setStatus(200);
    w.write(migrateReportText(rep) + "\n");
    return;
  }
  writeJSON(w, migrateReportToJson(rep));
}

}  // namespace zv::knowledge
