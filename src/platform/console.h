// Console text encoding. POSIX terminals and programs speak UTF-8: there is no
// console code page to set or convert, so these are identities. (Decoding the
// output of console programs that is not valid UTF-8 is a text rule of the
// base area, not a platform facility.)
//
// Thread-safety: pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zv::platform {

// Nothing to set on POSIX; always true.
bool setConsoleUTF8();
// The code page the console uses: 65001 (UTF-8) on POSIX.
unsigned consoleCodePage();
// Console bytes to UTF-8: unchanged on POSIX.
inline std::string consoleToUTF8(std::string_view bytes) {
  return std::string(bytes);
}
// True when standard output is a terminal.
bool stdoutIsTerminal();

}  // namespace zv::platform
