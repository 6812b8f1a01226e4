/*
 * Gives fixed UTF-8 answers for the console and asks isatty about standard output.
 */
#include "platform/console.h"

#include <unistd.h>

namespace zv::platform {

bool setConsoleUTF8() {
  return true;
}

unsigned consoleCodePage() {
  return 65001;
}

bool stdoutIsTerminal() {
  return ::isatty(STDOUT_FILENO) == 1;
}

}  // namespace zv::platform
