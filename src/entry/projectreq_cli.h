// The command-line client of agents' project requests: `zorvane project add |
// rename | move | remove | request | requests`. add, rename and move file a
// request (the person approves or rejects it from the bell of the app);
// remove is sent too and refused by the daemon; request and requests show
// one request or the list. Answers are printed in a short human form, or raw
// with "--json". Failed requests are never handed to the offline outbox.
//
// Thread-safety: runs once on the client's one thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "entry/commands.h"

namespace zv::entry {

// One answer of the daemon: the body and the HTTP status (0: no answer; the
// reason is already on the console stream).
struct CLIAnswer {
  std::string body;
  int status = 0;
};
using CLITransport = std::function<CLIAnswer(const std::string& method, const std::string& path,
                                             const std::string* body)>;

// The request of the command-line client to the local daemon (User-Agent
// "zorvane-cli/<version>", the agent and host headers, a JSON body when
// given), without a time limit of its own.
CLIAnswer cliProjectReq(const std::string& method, const std::string& path,
                        const std::string* body);

// "project": the words after the command word; the exit code.
int cmdProjectReqCLI(std::string_view word, const CommandArgs& args);
// The same over a given transport, printing to the given streams.
int projectReqCLIWith(const CommandArgs& args, const CLITransport& send, std::string* out,
                      std::string* err);

// The positional words and the flags (json, all, name, reason).
std::vector<std::string> projectCLIFlags(const CommandArgs& words,
                                         std::map<std::string, std::string>* flags);

}  // namespace zv::entry
