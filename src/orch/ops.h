// The four operations the Agents page drives a conversation with: start one
// with its first prompt, send a further prompt, stop it, and answer a
// permission request of Claude Code. Failures are plain texts meant for the
// person (the REST layer passes them through).
//
// Thread-safety: called from the REST handlers' threads. A send holds the
// conversation's send lock from its status check through the start of the
// program, so two quick sends start one program and the second is refused;
// the prompt itself is written after the lock is released.
#pragma once

#include <string>

#include "base/result.h"
#include "orch/store.h"
#include "projects/dbs.h"

namespace zv::orch {

inline constexpr size_t kOrchPromptMax = 20000;

struct OrchStartArgs {
  std::string by, name, provider, perm, model, effort, prompt;
};

// The stored record and ok, or the record as built (empty id when nothing was
// stored) and the refusal.
Result<Orch> orchStart(const std::string& root, const projects::SessionsDBPtr& sdb,
                       const OrchStartArgs& a, Orch* built = nullptr);
Status orchSend(const std::string& root, const projects::SessionsDBPtr& sdb, const std::string& id,
                const std::string& prompt);
void orchStop(const projects::SessionsDBPtr& sdb, const std::string& id);
Status orchAnswer(const std::string& id, const std::string& req, bool allow,
                  const std::string& why);

}  // namespace zv::orch
