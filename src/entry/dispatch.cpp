#include "entry/dispatch.h"

#include <cstdio>

#include "base/localuser.h"

namespace zv::entry {

int runCommandLine(std::vector<std::string> args, const CommandTable& table) {
  return runCommandLine(std::move(args), table, runsUnderServiceManager);
}

int runCommandLine(std::vector<std::string> args, const CommandTable& table,
                   const std::function<bool()>& underServiceManager) {
  return runCommandLineWith(std::move(args), table, underServiceManager,
                            [] { zv::loadLocalUser(); });
}

int runMain(int argc, char** argv) {
  startProcessStreams();
  std::vector<std::string> args(argv, argv + argc);
  int code = runCommandLine(std::move(args), programCommands());
  std::fflush(stdout);
  return code;
}

}  // namespace zv::entry
