// Database split and maintenance of a project's data folder.
//
// One-time split: knowledge and writes buckets that an older layout kept in
// index.db and sessions.db are moved into knowledge.db and writes.db (records
// already in a target win), after a one-time byte copy "<file>.pre-split" of
// each changed source; the marker ".db-split-v1" ends it for good. It runs at
// most once per daemon run and root key, before the first open of the root's
// databases (migrateProjectDBs is called by both openers: the project database
// handle and the index store open); a failed split leaves no marker and runs
// again at the next start. A project whose data folder does not exist yet has
// nothing to split: the split makes the folder (ensureDataDir, as the openers
// would next) and writes the marker at once, so no later process inspects it.
//
// Archive markers: ".archive-<name>" asks that <name>.db be set aside at the
// next daemon start as "<name>.db.<YYYYMMDD-HHMMSS>.bak". Processed only in the
// process that holds the instance lock (datadir.h, setHoldsInstanceLock).
//
// Thread-safety: every function is safe from any thread. migrateProjectDBs
// serialises per root key: the first caller runs the split, concurrent callers
// of the same root wait for it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/settings.h"

namespace zv::projects {

using Json = nlohmann::ordered_json;

// Name of the split marker in the data folder.
inline constexpr const char* kSplitMarker = ".db-split-v1";

// Runs the split for the root once per run and root key (the roots already
// split are kept in the run's services object, projects/services.h). An empty root
// does nothing. Always returns ok: problems are logged and the split is retried
// at the next start.
Status migrateProjectDBs(const std::string& root);
// The split itself (no once-only guard).
void runProjectDBSplit(const std::string& root);

// Pending buckets per target ("knowledge", "writes") of one source file.
using PendingBuckets = std::map<std::string, std::vector<std::string>>;
// The listed buckets that exist in the source (opened read-only, 3 s wait).
Result<PendingBuckets> splitPendingBuckets(const std::string& srcPath);
// Copies src to backup (through "<backup>.tmp", synced) unless backup exists.
Status backupOnce(const std::string& src, const std::string& backup);
// Copies the pending buckets into <dataDir>/<target>.db (existing keys kept),
// then drops them from the source. Returns the number of records copied; on
// failure the error and, in *copied, the count so far.
Result<uint64_t> drainBuckets(const std::string& dataDir, const std::string& srcPath,
                              const PendingBuckets& pending, uint64_t* copied = nullptr);

// "512 B", "1.5 KB", "1.0 MB", ... (powers of 1024, one decimal).
std::string humanBytes(int64_t n);

// index, sessions, knowledge, writes, logs.
const std::vector<std::string>& archivableDBNames();
// <data folder>/.archive-<name>.
std::string archiveMarker(const std::string& root, std::string_view name);

// One line of the database size report.
struct DBStat {
  std::string Project;
  std::string Root;
  std::string Name;
  std::string File;
  int64_t Bytes = 0;
  std::string Human;
  bool Warn = false;
  bool Pending = false;
};
inline constexpr int64_t kDBWarnBytes = 1073741824;
Json dbStatToJson(const DBStat& s);
// Every archivable database file that exists, projects in list order.
std::vector<DBStat> dbStatsForRoots(const std::vector<AppProject>& projects);

// Writes the archive marker; "unknown db %q" / "%s.db not found".
Status requestArchive(const std::string& root, std::string_view name);
// Removes the marker (absent is success); "unknown db %q".
Status cancelArchive(const std::string& root, std::string_view name);
// Carries out the root's pending markers (only with the instance lock held).
void processArchiveMarkers(const std::string& root);

}  // namespace zv::projects
