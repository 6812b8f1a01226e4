// Command dispatch: the preamble every run passes, then exactly one action
// chosen by the command word. Returns the process exit code.
//
// Thread-safety: called once, from the main thread.
#pragma once

namespace zv::entry {

int runMain(int argc, char** argv);

}  // namespace zv::entry
