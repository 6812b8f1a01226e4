// Resident pages of the open databases' maps. Every read (and every write,
// which walks the tree through the map) faults pages of the file into the
// process, and they stay counted in its resident set after the transaction
// ends. A database no transaction has begun on for an idle time gives them
// back: the system keeps them in its page cache, so the next read faults them
// in again without the disk, and the stored bytes never change (the map is a
// shared read-only one; writes go through the file).
//
// Every open database of the process takes part: index.db and the other
// project databases alike. Each transaction's begin stamps its database's
// last use on the database's use clock (the system clock unless a test set
// one); dropIdleMapPages gives the pages back once per stretch of idleness.
// A long run of writes (a full index run of a large tree and its log) is
// never idle, and each page it writes comes into the map when a later write
// reads it: the commit after which the file has grown by the database's
// Options::growthDropBytes since the last time gives them back too.
//
// Thread-safety: every function may be called from any thread, also while
// transactions run (they fault the pages they read back in).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/clock.h"

namespace zv::kv {

// The time without a transaction after which a database's pages are given
// back.
inline constexpr std::chrono::seconds kMapIdle{60};

// The uses of an open database are stamped by the system clock unless a
// test set its own (kv/testing/mapclock.h).

// Gives back the resident pages of every open database whose last
// transaction began `idle` or more ago on its use clock and whose pages were
// not given back since; the bytes of the maps advised.
size_t dropIdleMapPages(Clock::Duration idle = kMapIdle);

}  // namespace zv::kv
