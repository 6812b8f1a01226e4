// The command-line client's one request to the running daemon and the
// printing of its answer.
//
// apiReq sends one request to http://localhost:<configured port><path> over
// the loopback transport (base/loopbackhttp.h: 127.0.0.1, then ::1) with no
// time limit, carrying "User-Agent:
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
// trimmed body on the console stream and gives 1; no answer gives 1. With
// errorMemberFails, a JSON object answer below 400 whose "error" is a
// non-blank text (a route that reports its failure in the body, such as
// git-status outside a repository) is a failure too: that text on the
// console stream, exit 1.
//
// The request goes to the loopback daemon only: proxies from the environment
// (http_proxy, ALL_PROXY, ...) are never used for it.
//
// The conventions the client commands share live here too: the project id
// escaped as one path segment (every byte outside A-Z a-z 0-9 "-" "." "_" "~"
// percent-encoded), flags passed on as query values (cliTakeQueryFlags),
// local paths made absolute (cliAbsPath), and a command's plan (CLIPlan: one
// request, or a refusal printed before anything is sent).
//
// Thread-safety: one request at a time per process (the command line).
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
             const std::optional<std::string>& body = std::nullopt, bool errorMemberFails = false);

// The printing half of apiPrint for an answer already received (no outbox).
int cliPrintAnswer(const APIAnswer& a, bool errorMemberFails = false);

// The query in URL form: names in ascending order, each value as name=value,
// joined with "&", percent-encoded as query components (a blank as "+").
std::string encodeQueryValues(const QueryValues& q);
// A text percent-encoded as one URL path segment ("a/b" -> "a%2Fb"): every
// byte outside A-Z a-z 0-9 "-" "." "_" "~" as %XX (blanks, control and
// non-ASCII bytes included), and "." and ".." wholly, so that no text can
// change the path.
std::string escapePathSegment(std::string_view s);

// The hand-off of a failed memory write to the offline outbox
// (entry/outboxcmd.h): true when the outbox took the request over, with its
// exit code in *exitCode.
bool cliOutboxQueue(std::string_view method, std::string_view pathWithQuery,
                    const std::optional<std::string>& body, int status, std::string_view answer,
                    int* exitCode);

// "/api/project/" + the escaped id + "/" + route.
std::string cliProjectPath(std::string_view id, std::string_view route);

// The words of a command whose flags go to the daemon as query values: a word
// "--name=value" or "--name value" (the next word when it does not begin with
// "--", else "1") of a known name is appended to that name's values; every
// other word, an unknown "--" word included, is positional, in order.
struct QueryFlagWords {
  std::vector<std::string> positional;
  QueryValues flags;
};
QueryFlagWords cliTakeQueryFlags(const std::vector<std::string>& words,
                                 const std::vector<std::string_view>& known);

// The absolute form of a local path: "\" read as a separator, joined to the
// current folder when relative, cleaned; the input unchanged when the current
// folder cannot be read.
std::string cliAbsPath(std::string_view path);
// Same against a given folder (tests).
std::string cliAbsPathFrom(std::string_view path, std::string_view cwd);

// What a client command's words ask for: one request through apiPrint, or a
// refusal whose texts are printed as they are (`out` on standard output,
// `err` on the console stream), exit code 1.
struct CLIPlan {
  std::string method, path;
  QueryValues query;
  std::optional<std::string> body;
  bool refused = false;
  std::string out, err;
  // The answer's "error" member is a failure (see apiPrint).
  bool errorMemberFails = false;
};
// A request: method, path, query and (optional) body.
CLIPlan cliRequest(std::string method, std::string path, QueryValues query = {},
                   std::optional<std::string> body = std::nullopt);
// A refusal: `out` for standard output, `err` for the console stream.
CLIPlan cliRefusal(std::string out, std::string err = "");
// "[zorvane] " + text + "\n".
std::string cliPrefixed(std::string_view text);
// The agent-required line of a command (kAgentRequiredText of
// base/agentname.h and the command's ending), prefixed, with a line break.
std::string cliAgentRequiredLine(std::string_view ending);
// Prints a refusal (exit 1) or sends the request with apiPrint.
int runCLIPlan(const CLIPlan& p);
// The words from index `from` on, joined with one blank.
std::string cliJoinWords(const std::vector<std::string>& words, size_t from = 0);
// Writes text to standard output as it is and flushes.
void cliWriteOut(std::string_view text);

}  // namespace zv::entry
