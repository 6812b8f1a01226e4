// Code maps: labelled sets of symbol names and keywords with a short "$" key
// (the label "auth flow handler" answers to $auth.flow.hand), so that an agent
// or a person can name a region of the code in one word. This header holds
// the record (CodeMapEntry, its retraction stamp), the store over the bucket
// "codemap", the ids, the derivation and uniqueness of keys, the refusal of a
// second map with the same label, the application of team copies, and the
// lookup by id, key or label.
//
// Storage: bucket "codemap" of the project's knowledge database (its sessions
// database when the knowledge database is not open); key the id, value the
// JSON of the entry without "files" and "where" (those are worked out from
// the current index whenever a map is read for use, codemapplaces.h).
//
// Events: PutAs records "created" or "updated", DeleteAs "deleted" (with the
// deleted map as diff), both after their write transaction has committed, and
// publish the team events "codemap" / "codemap_delete". The team entry points
// (ApplyRemote, the …Tx forms, deleteRaw) record and publish nothing.
//
// Errors: encoding and database errors are returned unchanged and nothing is
// written; Get and ListAll swallow theirs (a missing bucket, key or an
// undecodable value reads as no such map; one damaged record hides only
// itself).
//
// Thread-safety: a CodeMapStore is a value made per use over a shared
// database handle; its mutex orders only the calls made through that value
// (a copy gets a mutex of its own). Writers through different values are
// ordered by the database's single write transaction. A read-modify-write
// through Get and PutAs is not atomic (the last write wins); resolution
// (codemapmatch.h) writes through updateAs instead.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "knowledge/resolve.h"
#include "kv/kv.h"
#include "projects/dbs.h"

namespace zv::projects {
class ProjectHandles;
}

namespace zv::memory {
struct StagedWrites;  // memory/staged.h
}

namespace zv::knowledge {

inline constexpr std::string_view kCodeMapBucket = "codemap";
inline constexpr std::string_view kCodeMapIDPrefix = "cm_";

// Why and when a code map was withdrawn. JSON: "at" always, "by", "reason",
// "trace" left out when empty.
struct CodeMapRetraction {
  OffsetTime At{};
  std::string By;
  std::string Reason;
  std::string Trace;  // id of the retraction memory record
  bool operator==(const CodeMapRetraction&) const = default;
};

// One code map. JSON keys in declaration order; "files", "keywords", "where",
// "by", "session", "task", "source", "summary", "disabled", "error", "author"
// left out when empty (false); "symbols" always written (null when none);
// "created_at", "updated_at", "review_since" always written (the zero time as
// "0001-01-01T00:00:00Z"); "retracted" only while retracted.
struct CodeMapEntry {
  std::string ID;                  // "cm_" + creation time in Unix nanoseconds; the store key
  std::string Key;                 // "$" + dotted lower-case word stems
  std::string Label;               // as written
  std::string Status;              // "pending", "resolving", "done", "error"
  std::vector<std::string> Files;  // filled on read, never stored
  std::vector<std::string> Symbols;
  std::vector<std::string> Keywords;
  std::vector<ResolvedRef> Where;  // filled on read, never stored
  std::string By;
  std::string Session;
  std::string Task;
  std::string Source;  // "ai", "journal", or "" (REST, resolution)
  std::string Summary;
  bool Disabled = false;  // out of matching
  OffsetTime CreatedAt{};
  OffsetTime UpdatedAt{};
  std::string ErrorMsg;  // "error"
  std::string Author;
  OffsetTime ReviewSince{};
  std::optional<CodeMapRetraction> Retracted;
  bool operator==(const CodeMapEntry&) const = default;
};

Json codeMapToJson(const CodeMapEntry& m);
// The stored form: "files" and "where" left out.
std::string encodeCodeMap(const CodeMapEntry& m);
// Keys matched ignoring case, unknown keys ignored; the first wrongly typed
// value is the error.
Status codeMapFromJson(const Json& j, CodeMapEntry& m);
Result<CodeMapEntry> decodeCodeMap(std::string_view json);

// "cm_" and the current time in Unix nanoseconds.
std::string newCodeMapID();

// The write transaction form of a code map change, as resolution uses it:
// gets the stored map (none when it is gone) and answers whether to write it.
using CodeMapTxChange = std::function<bool(std::optional<CodeMapEntry>& stored)>;

class CodeMapStore {
 public:
  CodeMapStore(projects::DbRef db, std::string root);
  CodeMapStore(const CodeMapStore& o) : db_(o.db_), root_(o.root_) {}
  CodeMapStore& operator=(const CodeMapStore& o) {
    db_ = o.db_;
    root_ = o.root_;
    return *this;
  }
  // Over the knowledge database of the handle (sessions database when that
  // is missing); none without a handle.
  static std::optional<CodeMapStore> of(const projects::SessionsDBPtr& sdb);

  const std::string& root() const { return root_; }
  const projects::DbRef& db() const { return db_; }

  std::optional<CodeMapEntry> Get(std::string_view id);
  // The maps that are not retracted, in ListAll's order.
  std::vector<CodeMapEntry> List();
  // Every map, oldest created_at first (an exchange pass: equal times keep
  // the order the pass leaves them in).
  std::vector<CodeMapEntry> ListAll();
  // Stores a copy without "retracted", "files" and "where", stamped with the
  // team author; records "created"/"updated" and publishes "codemap".
  Status PutAs(std::string_view agent, CodeMapEntry m);
  // The same, staged into another record's write transaction under that step
  // (memory/staged.h; "updated" when the caller found the map stored, else
  // "created"); the notices and the publication follow its commit. The copy
  // that will be stored.
  Result<CodeMapEntry> StageAs(const projects::SessionsDBPtr& sdb, std::string_view agent,
                               CodeMapEntry m, bool existed, memory::StagedWrites& w,
                               const std::string& step);
  // Deletes; records "deleted" when the map existed; always publishes
  // "codemap_delete".
  Status DeleteAs(std::string_view id, std::string_view agent);
  // Deletes the key; no events.
  Status deleteRaw(std::string_view id);
  // A copy from the team: kept unless the stored copy's updated_at is later.
  Status ApplyRemote(CodeMapEntry m);
  // Reads and writes the map of that id in one write transaction: change gets
  // the stored map (none when it is gone) and answers whether to store what
  // it left there; nothing is written for a map that is gone. The map written
  // is given, and "updated" is recorded and "codemap" published as PutAs does.
  Result<std::optional<CodeMapEntry>> updateAs(std::string_view id, std::string_view agent,
                                               const CodeMapTxChange& change);

 private:
  void emitPut(std::string_view agent, const CodeMapEntry& stored, bool existed);

  projects::DbRef db_;
  std::string root_;
  std::mutex mu_;
};

// The team apply of one entry inside the caller's write transaction;
// "remote codemap entry has no id" for an empty id.
Status codemapApplyRemoteTx(kv::Tx& tx, CodeMapEntry m);
// Deletes the key inside the caller's write transaction (a missing bucket is
// no error).
Status codemapDeleteTx(kv::Tx& tx, std::string_view id);

// Stamps the code map of that id as retracted (an existing stamp is never
// replaced), records "updated" with "retracted <key> <label>: <reason>" and
// publishes it. False for an id without "cm_", no handle, no such map, an
// already retracted one, or a failed write.
bool codemapRetractMark(const projects::SessionsDBPtr& sdb, const std::string& root,
                        std::string_view id, SysTime at, std::string_view agent,
                        std::string_view reason, std::string_view trace);

// The words of a label: "\" "/" "-" "_" "." read as blanks, lower-cased,
// split at white space, repeats dropped (first kept); words of any length.
std::vector<std::string> labelToKeywords(std::string_view label);
// "$" and the words cut to 4 bytes each, joined by "."; "$ref" without words.
// A cut inside a character leaves U+FFFD, as the stored JSON has it.
std::string labelToKey(std::string_view label);
// The key, or the key with ".2" … ".999", that no other map (retracted ones
// included) uses; the key unchanged without a store or when all are taken.
std::string uniqueCodeMapKey(CodeMapStore* store, const std::string& key, std::string_view ownID);
// The same over a list of maps in ListAll's order (the store's, with what a
// caller staged but did not commit yet).
std::string uniqueCodeMapKeyIn(const std::vector<CodeMapEntry>& all, const std::string& key,
                               std::string_view ownID);
// The refusal of a second map with the same label (trimmed, lower-cased), or
// "" when there is none.
std::string duplicateLabelRefusal(CodeMapStore* store, std::string_view label);
// The first map, in creation order with retracted ones, whose id equals the
// trimmed reference, whose key equals it with one leading "$" dropped on both
// sides, or whose label equals it ignoring case.
std::optional<CodeMapEntry> findCodeMap(CodeMapStore* store, std::string_view ref);
// The same over a list of maps in ListAll's order.
std::optional<CodeMapEntry> findCodeMapIn(const std::vector<CodeMapEntry>& all,
                                          std::string_view ref);

// The request handler's code-map store of a project id: over the project's
// SessionsDB, or none.
std::optional<CodeMapStore> cmapFor(projects::ProjectHandles& handles, const std::string& id);
// The root path of the registered project with exactly that id, or "".
std::string projectPath(const std::string& id);

}  // namespace zv::knowledge
