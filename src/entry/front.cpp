/*
 * Looks only at the first argument to choose between running a client word in this process and
 * replacing the process with the full program. runFrontMain makes the choice, and execFullProgram
 * uses the path from fullProgramPath. It returns only when that path is empty or execv fails, and
 * its 1 then becomes the exit code.
 */
#include "entry/front.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/brand.h"
#include "entry/clientcommands.h"
#include "entry/dispatch.h"
#include "platform/folders.h"
#include "platform/paths.h"

namespace zv::entry {
namespace {

// Hands the run to the full program; returns only when that failed.
int execFullProgram(char** argv) {
  const std::string path = fullProgramPath();
  std::string why;
  if (path.empty()) {
    why = "the running program cannot be named";
  } else {
    ::execv(path.c_str(), argv);
    // errno is read at once, before building the message can change it.
    why = std::strerror(errno);
  }
  const std::string line = std::string(brand::kLogPrefix) + " cannot start the full program " +
                           (path.empty() ? std::string(brand::kFullBinary) : path) + ": " + why +
                           "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace

std::string fullProgramPath() {
  const std::string dir = platform::executableDir();
  // Stays empty and is not joined, so that execFullProgram can tell this case apart and never
  // tries a bare file name.
  if (dir.empty()) return {};
  return platform::joinPath(dir, brand::kFullBinary);
}

int runFrontMain(int argc, char** argv) {
  // The count is tested first, because without a command word argv[1] is a null pointer.
  if (argc < 2 || clientCommands().find(argv[1]) == nullptr) return execFullProgram(argv);
  startProcessStreams();
  std::vector<std::string> args(argv, argv + argc);
  // The client words never read the sealed user: no reader is given.
  int code = runCommandLineWith(std::move(args), clientCommands(), runsUnderServiceManager, {});
  std::fflush(stdout);
  return code;
}

}  // namespace zv::entry
