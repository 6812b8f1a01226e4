// The conversion of a project memory from its older form, which tied
// knowledge to code by position (code maps listing files, fact anchors and
// checkpoint traps as file:line, a "proof" member in memory records, four
// buckets of that form), to the current one, which names symbols read from
// the index.
//
// migrateMemoryV2 converts what it can and withdraws what it cannot (one
// retraction by the system agent, reason "auto: v2 migration — …"); a dry
// run reads and counts everything and writes nothing. It keeps no state of
// its own: what it did shows in the stores, so a second run counts converted
// records as already converted, and code maps and notes it retracted are no
// longer listed (the retraction stamps the maps as retracted).
//
// Failures never stop the run: each write failure goes into the report's
// errors with the step as prefix ("codemap <id>: ", "fact <id>: ",
// "checkpoints: ", "buckets: ", "retract: "), and the report is always given.
//
// Thread-safety: each store operation takes its store's own lock and
// transaction; the run as a whole is not atomic. Safe from any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/http_iface.h"
#include "base/httpreq.h"
#include "base/json.h"
#include "base/result.h"
#include "index/store.h"
#include "projects/dbs.h"

namespace zv::knowledge {

// Buckets of the older form, dropped by a real run.
inline const std::vector<std::string>& deadV1Buckets() {
  static const std::vector<std::string> names = {"proof_served", "proof_notices", "fact_verify",
                                                 "symmoves"};
  return names;
}

// Most item lines a report lists (the counts are always complete).
inline constexpr size_t kMigrateItemsMax = 60;

struct MigrateCount {
  int Scanned = 0;    // "scanned"
  int Converted = 0;  // "converted"
  int Already = 0;    // "already_v2"
  int Retracted = 0;  // "retracted"
};

struct MigrateReport {
  bool DryRun = false;                   // "dry_run"
  MigrateCount Codemaps;                 // "codemaps"
  MigrateCount Facts;                    // "facts"
  MigrateCount Checkpoints;              // "checkpoint_traps"
  int MemoriesWithProof = 0;             // "memories_with_v1_code_points"
  std::vector<std::string> DeadBuckets;  // "dead_buckets", left out when empty
  std::string Retraction;                // "retraction", left out when empty
  std::vector<std::string> Items;        // "items", left out when empty
  std::vector<std::string> Errors;       // "errors", left out when empty
};
Json migrateReportToJson(const MigrateReport& r);
// "Vorurav v2 migration — DRY RUN (nothing written)" or "… — DONE", the
// three count lines, the proof line, the buckets, the retraction, the items
// ("  - ") and the errors ("  ! "), joined by line breaks.
std::string migrateReportText(const MigrateReport& r);

// Runs the conversion over the project's stores (knowledge database, else
// sessions database) and its index; never fails as a whole.
MigrateReport migrateMemoryV2(const index::StorePtr& store, const projects::SessionsDBPtr& sdb,
                              const std::string& root, bool dryRun);

// Replaces the payload of each journal event whose id is in the map, in one
// write transaction of the "journal" bucket; values that do not decode are
// left alone. The first failure is returned.
Status journalRewritePayloads(const projects::SessionsDBPtr& sdb,
                              const std::map<std::string, std::string>& payloads);

// GET|POST /api/project/<id>/memory-migrate: 404 "project not found", 503
// when the index cannot be opened; GET is always a dry run, POST reads
// {"dry_run": bool} and ?dry_run=1|true forces one; ?format=text answers
// the text report, else the report as JSON.
void apiMemoryMigrate(HttpResponse& w, web::Request& r, const std::string& project);

}  // namespace zv::knowledge
