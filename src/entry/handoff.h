// The start-up side of the self-update hand-off, and the self-check report
// with which a freshly installed program proves that it starts here.
//
// A predecessor that hands over to this process sets ZVX_HANDOFF_PID (its
// process id, decimal) in our environment. takeHandoffEnv, run early at every
// start, removes the variable (so that no child inherits it) and keeps the id
// when it is a decimal number above 0 other than our own id. The rest of the
// hand-off (waiting for the predecessor's lock, adopting its sessions) is in
// entry/selfupdate.h.
//
// The self-check report is one compact JSON line on standard output:
// {"build":…,"version":…,"os":…,"arch":…}. os and arch name this program's
// platform in the update service's words ("linux", "amd64"/"arm64").
//
// Thread-safety: handoffPID and takeHandoffEnv are safe from any thread (one
// lock); takeHandoffEnv changes the environment and runs before any other task.
#pragma once

#include <string>

namespace zv::entry {

inline constexpr const char* kHandoffEnv = "ZVX_HANDOFF_PID";

void takeHandoffEnv();
int handoffPID();  // 0 when none

std::string selfCheckOS();
std::string selfCheckArch();
// The report line without its line feed.
std::string selfCheckReport();
// Writes the report and a line feed to standard output.
void printSelfCheck();

}  // namespace zv::entry
