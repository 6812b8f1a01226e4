// A project database handle's number in the process (SessionsDB, dbs.h):
// taken from one counter when the handle is made and never given to another
// handle, so caches keyed by it never serve one project's data to a handle
// opened later at the same address. 0 for no handle.
//
// Thread-safety: safe from any thread (one mutex of its own).
#pragma once

#include <cstdint>

namespace zv::projects {

class SessionsDB;

uint64_t sessionsDBSerial(const SessionsDB* h);

}  // namespace zv::projects
