// The command-line client's one request to the running daemon and the
// printing of its answer.
//
// apiReq sends one request to http://localhost:<configured port><path> with
// libcurl and no time limit of its own, carrying "User-Agent:
// zorvane-cli/<version>", X-Zorvane-Agent (cliAgentValue, when not empty), the
// host headers (cliSetHostHeaders) and, with a body, "Content-Type:
// application/json". Status 0 means no answer; the reason is then already on
// the console stream ("[zorvane] cannot reach the local server on :<port> —
// start it first ('zorvane start' or install the service).").
//
// apiPrint adds the query (names in ascending order), sends it with apiReq,
// offers the exchange to the offline outbox (cliOutboxQueue; GET never goes
// there) and prints: a status below 400 prints the body (when not blank) and
// a line break on standard output and gives 0; 400 or more prints the log
// prefix, a blank and the answer's "message", else its "error", else the
// trimmed body on the console stream and gives 1; no answer gives 1.
//
// Thread-safety: one request at a time per process (the command line);
// libcurl's global set-up runs once.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::entry {

using QueryValues = std::map<std::string, std::vector<std::string>>;

struct APIAnswer {
  std::string body;
  int status = 0;  // 0: no answer
};

APIAnswer apiReq(std::string_view method, std::string_view path,
                 const std::optional<std::string>& body = std::nullopt);

int apiPrint(std::string_view method, std::string_view path, const QueryValues& query = {},
             const std::optional<std::string>& body = std::nullopt);

// The query in URL form: names in ascending order, each value as name=value,
// joined with "&", percent-encoded as query components (a blank as "+").
std::string encodeQueryValues(const QueryValues& q);
// A text percent-encoded as one URL path segment ("a/b" -> "a%2Fb").
std::string escapePathSegment(std::string_view s);

// The hand-off of a failed memory write to the offline outbox
// (entry/outboxcmd.h): true when the outbox took the request over, with its
// exit code in *exitCode.
bool cliOutboxQueue(std::string_view method, std::string_view pathWithQuery,
                    const std::optional<std::string>& body, int status, std::string_view answer,
                    int* exitCode);

}  // namespace zv::entry
