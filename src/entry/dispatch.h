// The program's entry: the preamble every run passes, then exactly one action
// chosen by the command word (the second argument, compared exactly).
//
// Preamble, in order: keep the console stream (standard error as it is at
// start) for messages meant for a person; point standard error at the null
// device; record the memory target; with no command word, print the usage
// (exit 0) unless the service manager started us, in which case the words
// "start" and "--service" are appended; read the working folder; answer
// "self-check" (exit 0) before anything else is touched; take over the
// self-update hand-off variable; under the service manager set serviceMode and
// start the service dispatcher; read the sealed local user, except for the
// client words (routes Client and ClientNoFlush), which never need the
// signed-in person and so never derive the machine key; dispatch.
//
// Thread-safety: called once, from the main thread, before any background task.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "entry/commands.h"

namespace zv::entry {

// The whole program: preamble and dispatch over the program's command table.
// Returns the process exit code.
int runMain(int argc, char** argv);

// The preamble from the command-word check on, then the dispatch over the
// given table. Standard error is left as it is (runMain redirects it first).
int runCommandLine(std::vector<std::string> args, const CommandTable& table);
// Same with the question "did the service manager start this process?" given
// (the two-argument form asks the platform).
int runCommandLine(std::vector<std::string> args, const CommandTable& table,
                   const std::function<bool()>& underServiceManager);

// The dispatch alone: unknown words print the unknown-command line and the
// usage (exit 1); known words go through their route to the handler.
int dispatchCommand(std::vector<std::string> args, const CommandTable& table);

// Reads the machine-local configuration ahead of a client or pairing command.
void readMachineConfig();

// The first steps of every run: the console stream kept, standard error
// pointed at the null device, the soft memory limit set.
void startProcessStreams();
// Whether the service manager started this process.
bool runsUnderServiceManager();
// runCommandLine with the sealed user's reader given: `loadLocalUser` runs
// for every word but the client words (none: nothing is read).
int runCommandLineWith(std::vector<std::string> args, const CommandTable& table,
                       const std::function<bool()>& underServiceManager,
                       const std::function<void()>& loadLocalUser);

}  // namespace zv::entry
