// The "archive" client command: runs the fresh start of one project, or lists
// its archives, through the running daemon (GET and POST
// /api/project/<id>/archive) and prints the answer in short human form, or
// raw with --json.
//
// The request goes through a transport function given by the caller (the
// command-line client's request helper); status 0 means no answer (the
// transport has already said so).
//
// Thread-safety: runs on the command's thread; no shared state.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace zv::entry {

struct ArchiveReply {
  int status = 0;  // 0: the daemon did not answer
  std::string body;
};
using ArchiveTransport = std::function<ArchiveReply(
    const std::string& method, const std::string& path, const std::string& body)>;

// "archive" over the command-line client's request helper, printing to stdout.
int cmdArchiveCLI(std::string_view word, const std::vector<std::string>& args);
// The words after "archive"; the exit code.
int cmdArchiveWith(const std::vector<std::string>& args, const ArchiveTransport& send,
                   std::ostream& out);

}  // namespace zv::entry
