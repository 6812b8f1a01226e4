// Shell commands of the program (a project's verify command and the like):
// runCommandCmd prepares, without starting, a child that runs the command text
// through the shell, "/bin/sh -c <command>", the text handed over as one
// argument. The child runs in the given working folder and in a process group
// of its own; cancelling the token kills the whole group. The caller starts it
// (platform::runProcess or platform::Process::start) and collects its output,
// and may adjust the process settings (timeout, environment, capture) before.
//
// Thread-safety: pure function; the token must outlive the child's wait.
#pragma once

#include <string>

#include "platform/process.h"

namespace zv {

platform::ProcessSpec runCommandCmd(platform::CancelToken* cancel, const std::string& folder,
                                    const std::string& command);

}  // namespace zv
