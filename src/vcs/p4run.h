// The Perforce runner: every p4 command of the daemon runs through p4Run. It
// starts the `p4` program that p4Locate finds with an argument vector, never
// through a shell, in the given folder, with the daemon's environment plus
// "P4CONFIG=.p4config" (so the server, client and user written into the
// workspace's .p4config apply), "PWD=" and the folder (p4 takes the current
// folder from PWD), then the caller's entries. Standard input is the given
// text, or /dev/null when it is empty, so p4 never waits for a person.
// Standard output and standard error are captured apart. The time limit kills
// the child's whole process group (platform::runProcess; its pipes are then
// drained for at most 1 s more).
//
// File arguments go through p4FileArg: Perforce reads "@", "#", "%" and "*"
// in a file name as revision and wildcard syntax, so they are written as
// their %XX forms; "..." has no such form and is refused by the callers
// (p4HasWildcardDots).
//
// p4Locate searches PATH on every call (nothing is cached), so a test puts
// its stand-in p4 first on PATH.
//
// Thread-safety: runs are independent child processes, safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zv::vcs {

inline constexpr std::chrono::milliseconds kP4TimeLimit{30000};
inline constexpr std::chrono::milliseconds kP4FirstSyncLimit{1800000};

// Where p4 was found; path empty when not found.
struct P4Located {
  std::string path;
  bool found = false;
};
// Finds p4 on PATH.
P4Located p4Locate();

// Output, trimmed error output and error of one p4 run. A run that could not
// start because p4 is not found has the error text "p4_missing" and the
// error output "p4 is not installed on this machine".
struct P4Out {
  std::string out;
  std::string err;
  Status status;
  // p4 was not found on this machine (status then carries kP4MissingCode).
  bool notInstalled = false;
  bool ok() const { return status.isOk(); }
  bool missing() const { return notInstalled; }
};

inline constexpr std::string_view kP4MissingCode = "p4_missing";

// Runs p4 once. `extraEnv` holds "NAME=value" entries set after P4CONFIG and
// PWD (a later entry of a name wins).
P4Out p4Run(const std::string& folder, std::chrono::milliseconds limit,
            const std::vector<std::string>& extraEnv, const std::string& stdinText,
            const std::vector<std::string>& args);

// A file name as a p4 file argument: "%" "@" "#" "*" become %25 %40 %23 %2A.
std::string p4FileArg(std::string_view path);
// True when the name holds one of the characters p4FileArg rewrites.
bool p4HasSpecialChars(std::string_view path);
// True when the name holds "...", Perforce's recursive wildcard.
bool p4HasWildcardDots(std::string_view path);

// The error output of a failed run, or the run error's text when it is blank.
std::string p4ErrText(const P4Out& o);
// A command's error output cleaned for display (p43Scrub with no secret).
std::string p4Clean(std::string_view text);

// The lower-cased text names a password, a ticket or a login.
bool p4LoginNeeded(std::string_view text);

}  // namespace zv::vcs
