// Fetching a new build of the program from the update service and proving it
// before anything on disk changes. One POST to <service>/device/self-update
// names this machine ({"arch","exe_hash","hardware_id","os"}, a fresh nonce in
// "X-Nonce", the account user id in "X-User-ID"); the answer is a zip archive
// carrying the one program file. The download is checked for completeness and
// against the archive hash the service announces, an Ed25519 signature over
// the hashes, build, user id and nonce is verified with the key built into
// the program, and the program file is taken out and checked against its
// signed hash.
//
// The signed text, lines joined by "\n", none at the end:
//   kSelfUpdateSigLabel, user id, "<os>/<arch>", program hash (lower case),
//   archive hash (lower case, as computed), build, nonce[, server mode]
// os and arch are the build's own words ("linux", "amd64"/"arm64").
//
// Transport: one fresh libcurl handle per attempt (never a reused
// connection), proxies from the environment, every limit in ClientLimits. A
// transport failure other than a time-out is tried once more after 2 s.
// Logging goes through selfupdate::Logf.
//
// Thread-safety: all functions may run on any thread; one fetch runs at a time
// by the caller's rule, and a Client is used by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zv::selfupdate {

// The signed text's first line (18 characters); the update service signs the same.
inline constexpr std::string_view kSelfUpdateSigLabel = "zorvane-selfupd-v1";
// The largest program an update may carry, and the most of a body read.
inline constexpr uint64_t kMaxProgramBytes = 256ull << 20;

struct ClientLimits {
  // Connecting, the TLS handshake included (one budget for both).
  std::chrono::milliseconds connect{15'000};
  std::chrono::milliseconds keepAlive{30'000};
  std::chrono::milliseconds expectContinue{1'000};
  // From the request's sending to the first answer header.
  std::chrono::milliseconds headerWait{420'000};
  // The whole request, body included.
  std::chrono::milliseconds whole{720'000};
  // The most of a body kept: for status 200 and for any other status.
  uint64_t okBodyMax = kMaxProgramBytes + 1;
  uint64_t refusalBodyMax = 2048;
};

struct Request {
  std::string method = "POST";
  std::string url;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;                                          // at most the limit for its status
  // Set when the body broke off after the headers had arrived.
  Status bodyError;
  uint64_t bodyBytes = 0;  // bytes received before it broke off
  // The first header of that name (any letter case), "" when absent.
  std::string header(std::string_view name) const;
};

// One attempt's HTTP client: a fresh connection, closed afterwards. A
// failure before any answer header is an error (a time-out has the timeout
// code); a body that breaks off afterwards is Response::bodyError.
class Client {
 public:
  explicit Client(ClientLimits limits = {}) : limits_(limits) {}
  Result<Response> send(const Request& req) const;

 private:
  ClientLimits limits_;
};
Client newSelfUpdateClient(ClientLimits limits = {});

using RequestMaker = std::function<Result<Request>()>;
using ClientMaker = std::function<Client()>;
// Up to two attempts; a request maker's error ends it at once, a time-out is
// not repeated, another transport failure is repeated after retryDelay.
Result<Response> doSelfUpdateRequest(
    const RequestMaker& makeRequest, const ClientMaker& makeClient,
    std::chrono::milliseconds retryDelay = std::chrono::seconds(2));

// Completeness and archive hash; announcedLength -1 when unknown.
Status verifyDownload(std::string_view body, int64_t announcedLength,
                      std::string_view announcedSha256);
// A Content-Length value; -1 when empty, not a decimal number or negative.
int64_t parseContentLength(std::string_view v);
Status verifySelfUpdateSig(std::string_view publicKeyHex, std::string_view userID,
                           std::string_view os, std::string_view arch, std::string_view exeSha256,
                           std::string_view zipSha256, std::string_view build,
                           std::string_view nonce, std::string_view srvMode,
                           std::string_view signature);

bool isTimeoutErr(const Status& err);
// A short reason for a transport error: one line, at most 160 bytes and "…".
std::string selfUpdateErrReason(const Status& err);
// "cannot reach <base> (<reason>)".
Status selfUpdateUnreachable(std::string_view baseURL, const Status& err);
// The service's own "error" text cleaned of control characters and cut near
// 240 bytes, or "the server answered HTTP <status>".
std::string cleanServerError(long status, std::string_view body);

// What a fetch needs; selfUpdateConfig() gives the build's own values.
struct FetchConfig {
  std::string baseURL;       // "" → this build knows no update service
  std::string publicKeyHex;  // "" → no update verifies
  std::string userID = "0";
  std::string exeHash;  // the running program's SHA-256 or "unknown"
  std::string hardwareID;
  std::string os, arch;
  std::string programName;  // the archive's program file
  // The front program beside it for an install of two files ("" for one):
  // the archive then carries both (ExtractProgramFiles).
  std::string frontName;
  ClientLimits limits;
  std::chrono::milliseconds retryDelay = std::chrono::seconds(2);
  std::function<void()> onVerifying;  // called once the body is in
};
FetchConfig selfUpdateConfig();

struct FetchedUpdate {
  std::string program;  // the new program's bytes
  std::string front;    // the new front program's bytes ("" for an install of one file)
  std::string build;    // the build the service announced for it
};
Result<FetchedUpdate> fetchSelfUpdateWith(const FetchConfig& cfg);
// With the build's own settings and the running program's hash (computed on
// the first call and kept for the process).
Result<FetchedUpdate> fetchSelfUpdate(std::function<void()> onVerifying = {});

}  // namespace zv::selfupdate
