// Knowledge carry after a project's folder changed, and the generic merge of
// one key/value database into another.
//
// The carry copies every record of the old data folder's knowledge.db that
// the new folder's knowledge database lacks (the new folder wins on equal
// keys), through nested buckets, in one write transaction of the destination:
// the new folder holds either every carried record or none. The "moved away"
// event that the move writes into the old timeline just before the carry is
// left out by id (buckets "events", key "<19-digit time>:<id>", and
// "events_by_id", key the id). The carry also records the moved-root alias
// from the old project folder to the new one. Only knowledge.db is carried;
// the old data folder is never changed.
//
// Bucket paths in the skip test: a top-level bucket's name, a nested bucket's
// parent path + "/" + its name ("notes/extra").
//
// Thread-safety: every function is safe from any thread. The moved-away set is
// a locked set that only grows. A merge holds a read transaction on the source
// and the destination's one write transaction for its whole run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"
#include "projects/dbfile.h"
#include "projects/dbs.h"

namespace zv::kv {
class Tx;
class Bucket;
}  // namespace zv::kv

namespace zv::projects {

// The moved-away event ids of this process ("" is ignored).
void noteMovedAwayEvent(const std::string& id);
bool isMovedAwayEvent(const std::string& id);

// Answers whether the record (bucket path, key) is to be left out.
using MergeSkipFn = std::function<bool(const std::string& bucketPath, const std::string& key)>;

// Copies every record of src that dst lacks (nested buckets created when
// missing); returns the number of records put. A failure rolls back dst.
Result<int64_t> mergeBoltDBs(DbFile& src, DbFile& dst, const MergeSkipFn& skip);
// The same inside the caller's transactions (dst writable); dst is not
// committed here.
Result<int64_t> mergeBoltTx(kv::Tx& src, kv::Tx& dst, const MergeSkipFn& skip);
Result<int64_t> mergeBoltBucket(const std::string& path, kv::Bucket& src, kv::Bucket& dst,
                                const MergeSkipFn& skip);

// The skip test of the carry: moved-away events in events and events_by_id.
bool carrySkipRecord(const std::string& bucketPath, const std::string& key);

// Merges <oldDataDir>/knowledge.db into the knowledge database of newRoot (its
// open handle when the registry holds one, else the file, created with its
// data folder). 0 and no error when there is nothing to carry (blank input,
// no or an empty old file, the same data folder).
Result<int64_t> carryProjectKnowledge(const std::string& oldDataDir, const std::string& newRoot);

// Records the alias (old project folder derived from oldDataDir) and carries
// the knowledge; logs the outcome; 0 on failure.
int64_t carryKnowledgeAfterMove(const std::string& projectID, const std::string& oldDataDir,
                                const std::string& newRoot);

// The open SessionsDB of the root, or of any registered root that is the same
// physical folder; never opens anything.
SessionsDBPtr sdbOpenForPhysical(const std::string& root);

}  // namespace zv::projects
