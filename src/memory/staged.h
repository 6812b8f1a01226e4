// Writes gathered for one write transaction of a project's knowledge
// database: the pieces a record is written with (a memory's checkpoint, its
// notes, facts and code maps) add their puts, which run in order inside the
// record's transaction, and what follows their commit (the timeline's notices
// of their events, or the events themselves when the project's timeline is
// another database; their team publications), which runs in order once that
// transaction committed. A transaction that fails runs none of it, so no
// notice or publication names a piece that was never written.
//
// Each put carries the name of its step, so a test can fail the transaction
// between two of them.
//
// Thread-safety: a value of the writer's thread; the functions it holds run
// on that thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "kv/kv.h"
#include "projects/dbs.h"
#include "projects/timeline.h"

namespace zv::memory {

struct StagedWrites {
  struct Put {
    std::string step;
    std::function<Status(kv::Tx&)> write;
  };
  std::vector<Put> puts;
  std::vector<std::function<void()>> afterCommit;

  void put(std::string step, std::function<Status(kv::Tx&)> write);
  void after(std::function<void()> fn);
  // The puts in order; after each, between(step) (when given) may fail the
  // transaction as a failed put would.
  Status putAll(kv::Tx& tx, const std::function<Status(std::string_view step)>& between) const;
  // Once the transaction committed: what follows, in order.
  void committed() const;
};

// The timeline event of a staged piece (the piece's step names its put): when
// the project's timeline is sdb's database, prepared now and written with the
// puts, its notices after the commit; otherwise emitted after the commit
// (projects::emitEvent).
void stageEvent(StagedWrites& w, const std::string& step, const projects::SessionsDBPtr& sdb,
                const std::string& root, projects::Event ev);

}  // namespace zv::memory
