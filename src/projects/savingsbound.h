// The bound of the savings log (bucket "savings" of sessions.db, one record
// of about 290 bytes per code answer served): records older than
// kSavingsKeepDays days go when the databases open and on the first flush of
// each later day, and a flush that leaves more than the cap
// (kSavingsMaxRecords, about 145 MB of records) drops the oldest, down to nine
// tenths of it, in the same write. The owner is projects/dbs.cpp.
//
// Thread-safety: the cap is an atomic field of the services object; pruneSavings runs inside the
// caller's write transaction.
#pragma once

#include <cstdint>
#include <string_view>

#include "kv/kv.h"

namespace zv::projects {

inline constexpr int kSavingsKeepDays = 90;
inline constexpr uint64_t kSavingsMaxRecords = 500000;

// The cap in force: the installed services' savingsMaxRecords
// (projects/services.h; kSavingsMaxRecords unless a test lowered it on its own
// object).
uint64_t savingsMaxRecords();

// Deletes the savings keys dated before cutoffDay (YYYYMMDD; "" for none) and
// then, while more than maxRecords remain, the oldest down to nine tenths of
// maxRecords; returns how many went. A missing bucket gives 0.
uint64_t pruneSavings(kv::Tx& tx, std::string_view cutoffDay, uint64_t maxRecords);

}  // namespace zv::projects
