// The preamble and the dispatch of entry/dispatch.h shared by the full
// program and the front program.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "base/brand.h"
#include "base/config.h"
#include "base/log.h"
#include "entry/clientflags.h"
#include "entry/dispatch.h"
#include "entry/handoff.h"
#include "entry/process_state.h"
#include "entry/usage.h"
#include "platform/paths.h"
#include "platform/service.h"

namespace zv::entry {
namespace {

// Keeps a copy of the current standard error as the console stream. The copy
// is not inherited by child processes.
void keepConsoleStream() {
  int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd >= 0) setConsoleErr(fd);
}

// Points standard error at the null device; on failure it stays as it was.
void pointStderrAtNullDevice() {
  int fd = ::open(platform::nullDevice(), O_WRONLY);
  if (fd < 0) return;
  if (fd != STDERR_FILENO) {
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
}

CommandArgs wordsAfterCommand(const std::vector<std::string>& args) {
  if (args.size() <= 2) return {};
  return CommandArgs(args.begin() + 2, args.end());
}

}  // namespace

bool runsUnderServiceManager() {
  return platform::startedByServiceManager(brand::kSlug);
}

void startProcessStreams() {
  keepConsoleStream();
  pointStderrAtNullDevice();
  applySoftMemoryLimit();
}

void readMachineConfig() {
  loadLocalConfig();
}

int dispatchCommand(std::vector<std::string> args, const CommandTable& table) {
  if (args.size() < 2) {
    printUsage();
    return 0;
  }
  const std::string word = args[1];
  const Command* cmd = table.find(word);
  if (cmd == nullptr) {
    printUnknownCommand(word);
    return 1;
  }
  switch (cmd->route) {
    case Route::Plain:
      break;
    case Route::ConfigFirst:
      readMachineConfig();
      break;
    case Route::Client:
    case Route::ClientNoFlush:
      readMachineConfig();
      args = cliTakeAgentFlagArgs(args);
      setProgramArgs(args);
      if (cmd->route == Route::Client) cliOutboxAutoFlush();
      break;
  }
  int code = cmd->run(word, wordsAfterCommand(args));
  std::fflush(stdout);
  return code;
}

int runCommandLineWith(std::vector<std::string> args, const CommandTable& table,
                       const std::function<bool()>& underServiceManager,
                       const std::function<void()>& loadLocalUser) {
  if (args.empty()) args.emplace_back(brand::kBinary);
  // No command word: the usage, unless the service manager started us.
  if (args.size() < 2) {
    if (!underServiceManager()) {
      printUsage();
      return 0;
    }
    args.emplace_back("start");
    args.emplace_back("--service");
  }
  setProgramArgs(args);
  readStartFolder();
  // A new build proves that it starts here; it touches nothing else.
  if (args[1] == "self-check") {
    printSelfCheck();
    return 0;
  }
  takeHandoffEnv();
  if (underServiceManager()) {
    setServiceMode();
    startServiceDispatcher();
  }
  // The sealed local user is the daemon's and the index commands': a client
  // word never reads the signed-in person, so it never derives the machine
  // key for it.
  const Command* cmd = table.find(args[1]);
  const bool client = cmd && (cmd->route == Route::Client || cmd->route == Route::ClientNoFlush);
  if (!client && loadLocalUser) loadLocalUser();
  return dispatchCommand(std::move(args), table);
}

}  // namespace zv::entry
