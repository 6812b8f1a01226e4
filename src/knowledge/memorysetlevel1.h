// What memory_set hands to the trust marks, the retraction and the code map
// review: the first task key of a payload, the session and task stamp of new
// notes, corrections of superseded records, the confirmation of a note or a
// code map named by an update, and op "retract".
//
// Until the trust marks and the retraction are in this build, the
// confirmations and the retraction refuse with a line saying they are not
// available yet (nothing is written, nothing is claimed), the note stamp and
// the corrections do nothing.
//
// Thread-safety: free functions; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "index/store.h"
#include "memory/records.h"
#include "projects/dbs.h"

namespace zv::knowledge::level1 {

// The payload's "task" (trimmed), else the first of its "tasks", else "".
std::string firstTaskKey(const std::map<std::string, std::string>& obj);
void stampNotes(const projects::SessionsDBPtr& sdb, const std::vector<std::string>& noteIDs,
                std::string_view session, std::string_view task);
// The ids the new record corrects (each recorded as "corrected").
std::vector<std::string> corrections(const projects::SessionsDBPtr& sdb, const std::string& root,
                                     std::string_view agent,
                                     const std::map<std::string, std::string>& obj,
                                     const memory::Memory& m);
// The answer of an update naming an existing note.
Result<std::string> confirmNote(const projects::SessionsDBPtr& sdb, const std::string& root,
                                std::string_view agent, std::string_view id);
struct CodemapConfirm {
  std::string text;
  bool handled = false;
  Status error = Status::ok();
};
CodemapConfirm confirmCodemap(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                              const std::string& root, std::string_view agent, std::string_view id,
                              std::string_view payload);
Result<std::string> retract(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                            const std::string& root, std::string_view agent,
                            std::string_view rawArgs);

}  // namespace zv::knowledge::level1
