#include "vcs/gitagent.h"

#include <map>
#include <memory>

#include "base/brand.h"

namespace zv::vcs {

namespace {

std::mutex gLocksMu;
std::map<std::string, std::unique_ptr<std::mutex>> gLocks;

std::mutex gLinkMu;
CommitLinkFn gLink;

}  // namespace

std::string gitAgentName() {
  return std::string(brand::kName) + " Agent";
}

std::string gitAgentEmail() {
  return "agent@" + std::string(brand::kSlug) + ".invalid";
}

GitOpReply gitAgentCommit(const std::string&, const std::string&, const std::vector<std::string>&,
                          const std::string&) {
  return {"git_commit: not available in this build — nothing was committed.", false};
}

GitOpReply gitAgentPush(const std::string&, const std::string&, const std::string&,
                        const std::string&) {
  return {"git_push: not available in this build — nothing was pushed.", false};
}

GitOpReply gitAgentBranch(const std::string&, const std::string&, bool, bool, const std::string&) {
  return {"git_branch: not available in this build.", false};
}

std::mutex& gitRepoLock(const std::string& root) {
  std::lock_guard<std::mutex> g(gLocksMu);
  std::unique_ptr<std::mutex>& m = gLocks[root];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

std::vector<std::string> gitIdentityEnv(const std::string&) {
  return {};
}

std::vector<std::string> gitUnresolvedConflicts(const std::string&) {
  return {};
}

bool hasConflictMarkers(std::string_view) {
  return false;
}

void setPlannerLinkAgentCommit(CommitLinkFn fn) {
  std::lock_guard<std::mutex> g(gLinkMu);
  gLink = std::move(fn);
}

void plannerLinkAgentCommit(const std::string& root, const std::string& agent,
                            const std::string& hash, const std::string& title) {
  CommitLinkFn fn;
  {
    std::lock_guard<std::mutex> g(gLinkMu);
    fn = gLink;
  }
  if (fn) fn(root, agent, hash, title);
}

}  // namespace zv::vcs
