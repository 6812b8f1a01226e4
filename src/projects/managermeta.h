// The manager meta store: one JSON value per key in bucket "manager_meta" of
// a project's knowledge database (the sessions database when that is not
// open), for the small facts the manager views remember about a team
// project (how far standup generation has come, and the like).
//
// Thread-safety: safe from any thread. Every write holds one process-wide
// write lock (in the run's services object), so two writers of one key never
// interleave their transactions; reads take no lock. Callers that read,
// compare and write a value hold a lock of their own around the sequence.
#pragma once

#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "projects/dbs.h"

namespace zv::projects {

inline constexpr std::string_view kManagerMetaBucket = "manager_meta";

// Reads the value of the key into out; false when the store is absent or
// the value is missing or does not parse (out is then untouched).
bool getManagerMeta(const SessionsDBPtr& sdb, std::string_view key, Json& out);
// Stores the value under the key; "no project store" without a store.
Status putManagerMeta(const SessionsDBPtr& sdb, std::string_view key, const Json& value);

}  // namespace zv::projects
