// The front program `zorvane`: it answers the client words itself (the same
// preamble and handlers as the full program, entry/clientcommands.h) and
// hands every other run — no command word, daemon, service, index and
// administrative words, unknown words — to the full program
// `zorvane-daemon` in its own folder with execv: same arguments, same
// environment, same process id, same open descriptors. The front links only
// the client words' code, so a client run costs little more than its request.
//
// When the full program cannot be started the front prints
//   [zorvane] cannot start the full program <path>: <reason>
// on standard error and exits with 1.
//
// Thread-safety: runFrontMain is the process's main; it runs once on the main
// thread.
#pragma once

#include <string>

namespace zv::entry {

// The whole front program; returns the exit code (only when it did not hand
// the run over).
int runFrontMain(int argc, char** argv);

// The full program's path beside the running front program ("" when the
// running file cannot be named).
std::string fullProgramPath();

}  // namespace zv::entry
