#include "base/loopbackhttp.h"

#include <chrono>

#include "base/text.h"

// The HTTP client is cpp-httplib's single header, built here without TLS or
// compression under a namespace of its own, so that it never meets the shared
// cpp-httplib library the web server links.
#undef CPPHTTPLIB_OPENSSL_SUPPORT
#undef CPPHTTPLIB_ZLIB_SUPPORT
#undef CPPHTTPLIB_BROTLI_SUPPORT
#define CPPHTTPLIB_USE_POLL
// A peer that closes early gives a write error, never SIGPIPE.
#define CPPHTTPLIB_SEND_FLAGS MSG_NOSIGNAL
#define CPPHTTPLIB_NO_DEFAULT_USER_AGENT
#define httplib zv_loopback_httplib
#include "httplib.h"
#undef httplib

namespace zv {
namespace {

namespace http = ::zv_loopback_httplib;

// Each wait of a connect, read or write with no time limit asked: about 23
// days, the most the poll-based waits can hold.
constexpr time_t kNoLimitSeconds = 2'000'000;
// A connect with no time limit asked still ends after five minutes (a
// loopback connect is answered at once; this only bounds a wedged stack).
constexpr time_t kConnectSeconds = 300;

}  // namespace

LoopbackAnswer loopbackExchange(const LoopbackRequest& req) {
  LoopbackAnswer out;
  const time_t wait = req.timeoutSeconds > 0 ? req.timeoutSeconds : kNoLimitSeconds;
  for (const std::string& host : req.hosts) {
    http::Client cli(host, req.port);
    cli.set_keep_alive(false);
    cli.set_follow_location(false);
    cli.set_url_encode(false);  // the target goes as the caller escaped it
    cli.set_connection_timeout(req.timeoutSeconds > 0 ? wait : kConnectSeconds, 0);
    cli.set_read_timeout(wait, 0);
    cli.set_write_timeout(wait, 0);

    http::Request r;
    r.method = req.method;
    r.path = req.target;
    bool hostGiven = false;
    for (const auto& [name, value] : req.headers) {
      hostGiven = hostGiven || equalFold(name, "Host");
      r.set_header(name, value);
    }
    if (!hostGiven) r.set_header("Host", "localhost:" + std::to_string(req.port));
    if (req.body) r.body = *req.body;
    std::string body;
    bool capped = false;
    const auto start = std::chrono::steady_clock::now();
    auto pastDeadline = [&] {
      return req.timeoutSeconds > 0 &&
             std::chrono::steady_clock::now() - start >= std::chrono::seconds(req.timeoutSeconds);
    };
    bool late = false;
    r.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
      if (pastDeadline()) {
        late = true;
        return false;
      }
      if (req.maxBodyBytes != 0 && body.size() + n > req.maxBodyBytes) {
        body.append(data, req.maxBodyBytes - body.size());
        capped = true;
        return false;  // enough: the transfer stops here
      }
      body.append(data, n);
      return true;
    };

    http::Response res;
    http::Error err = http::Error::Success;
    const bool ok = cli.send(r, res, err);
    if (!ok && (err == http::Error::Connection || err == http::Error::BindIPAddress) &&
        res.status <= 0)
      continue;  // nobody listens here: the next loopback address
    out.status = res.status > 0 ? res.status : 0;
    // Running out of time counts as no answer, the status line notwithstanding.
    if (!ok && !capped && (late || pastDeadline())) out.status = 0;
    out.body = out.status > 0 ? std::move(body) : std::string();
    out.complete = ok;
    if (out.status > 0)
      for (const auto& [k, v] : res.headers)
        out.headers.emplace_back(k, v);
    return out;
  }
  return out;
}

std::string LoopbackAnswer::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return {};
}

}  // namespace zv
