// The `pair` command: pairs this PC with its organisation's cloud from the
// command line, with an enrolment code or through the browser.
//
//   zorvane pair <code> [--base <https://…>]   (flags before the code)
//   zorvane pair --browser [--base <https://…>]
//
// Flags take one or two dashes, with "=value" or the next argument, and stop
// at the first positional argument. Without --base the base_url of the
// package "zorvane.json" beside the program is used. Exit codes: 0 success,
// 1 failure, 2 wrong use. Messages go to the console stream, result lines to
// standard output.
//
// Thread-safety: run once per process from the command dispatch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zv::platformlink {

int cmdPFPair(std::string_view word, const std::vector<std::string>& args);
// Writes "pair.pending" (0600) in `dir`: the address and `until` ten minutes ahead.
Status writePFPairPending(const std::string& dir, const std::string& base);
// The folder of the running program file ("." when it cannot be told).
std::string pfExeDir();

}  // namespace zv::platformlink
