// One HTTP/1.1 exchange with the local daemon over the loopback interface: the
// transport of the command line's requests and of the outbox replays.
//
// The request goes to the first loopback address in `hosts` that accepts a
// connection ("127.0.0.1" then "::1" unless told otherwise; the daemon binds
// either), with the Host header "localhost:<port>" unless the caller gives
// one. No proxy is ever used, whatever the environment says, and the
// transport speaks plain HTTP only (no TLS, no compression). A next address
// is tried only when the connection itself failed, so a request is never sent
// twice.
//
// Time: with `timeoutSeconds` 0 there is no time limit (a slow daemon is
// waited for); otherwise each connect, read and write waits at most that long
// and a read that times out after the status line counts as no answer. The
// answer's body is kept as far as it arrived: a read error after the status
// line keeps the status and the bytes read, and `maxBodyBytes` (when not 0)
// stops the transfer once that many bytes are in.
//
// Thread-safety: each call is independent; no state is kept between calls.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv {

struct LoopbackRequest {
  int port = 0;
  std::string method;  // sent as it is ("GET", "POST", "DELETE", ...)
  std::string target;  // path with its query, already escaped
  // In order; a header with a line break in its name or value is dropped.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::vector<std::string> hosts = {"127.0.0.1", "::1"};
  int timeoutSeconds = 0;   // 0: none
  size_t maxBodyBytes = 0;  // 0: no cap
};

struct LoopbackAnswer {
  int status = 0;  // 0: no HTTP answer
  std::string body;
  bool complete = false;  // the whole answer arrived
  // The answer's headers, in the order they came (empty with no answer).
  std::vector<std::pair<std::string, std::string>> headers;
  // The value of the first header of that name (any case); "" when none.
  std::string header(std::string_view name) const;
};

LoopbackAnswer loopbackExchange(const LoopbackRequest& req);

}  // namespace zv
