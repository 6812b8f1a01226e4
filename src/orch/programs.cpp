/*
 * Finds the path of an agent program through a replaceable lookup kept in the run's services
 * state. A lookup member that is empty falls back to the built-in search, and the built-in
 * searches return an empty string when nothing fits.
 */
#include "orch/programs.h"

#include <cstdlib>

#include "base/seam.h"
#include "base/userhome.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "projects/services.h"

namespace zv::orch {

namespace {

struct LookupSeam {
  Seam<ProgramLookup> seam;
};

Seam<ProgramLookup>& lookupSeam() {
  return projects::services().state<LookupSeam>().seam;
}

// The order of the candidates is their priority.
std::string firstProgram(std::initializer_list<std::string> candidates) {
  for (const std::string& c : candidates)
    if (platform::isExecutableFile(c)) return c;
  return {};
}

}  // namespace

void setProgramLookup(ProgramLookup l) {
  lookupSeam().set(std::move(l));
}

std::string orchFindBin(const std::string& root, const std::string& name) {
  auto l = lookupSeam().ref();
  return l->orchFindBin ? l->orchFindBin(root, name) : orchFindBinDefault(root, name);
}

std::string findAgentBin(const std::string& name) {
  auto l = lookupSeam().ref();
  return l->findAgentBin ? l->findAgentBin(name) : findAgentBinDefault(name);
}

std::string orchFindBinDefault(const std::string& root, const std::string& name) {
  // A slash in the name could lead out of the searched directories once joined, so such a name
  // finds nothing.
  if (name.empty() || name.find('/') != std::string::npos) return {};
  if (!root.empty()) {
    std::string local = platform::joinPath(root, "node_modules/.bin/" + name);
    if (platform::isExecutableFile(local)) return local;
  }
  // Calls the replaceable function, not the default, so a replaced findAgentBin also serves this
  // fallback.
  return findAgentBin(name);
}

std::string findAgentBinDefault(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return {};
  std::string onPath = platform::findExecutable(name);
  if (!onPath.empty() && platform::isExecutableFile(onPath)) return onPath;
  std::string home = userHomeDir();
  if (home.empty()) return {};
  const char* prefix = std::getenv("NPM_CONFIG_PREFIX");
  // An empty NPM_CONFIG_PREFIX counts as unset.
  std::string npm = prefix && *prefix ? platform::joinPath(prefix, "bin/" + name)
                                      : platform::joinPath(home, ".npm-global/bin/" + name);
  return firstProgram({platform::joinPath(home, ".local/bin/" + name), npm,
                       platform::joinPath(home, ".claude/local/" + name)});
}

}  // namespace zv::orch
