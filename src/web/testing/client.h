// A raw HTTP/1.1 client for the web tests: it sends exactly the bytes a test
// gives (any Host header, a chosen source address, chunked or oversized
// bodies) and reads one answer (Content-Length, chunked, or up to the close).
//
// Thread-safety: one RawClient per thread.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "web/request.h"

namespace zv::web::testing {

struct RawAnswer {
  bool ok = false;  // an answer was read
  int status = 0;
  HeaderMap headers;
  std::string body;
  std::string header(std::string_view name) const;
  std::vector<std::string> headerValues(std::string_view name) const;
};

class RawClient {
 public:
  // host: "127.0.0.1" or "::1"; bindAddr: the source address ("" : any).
  RawClient(const std::string& host, int port, const std::string& bindAddr = "");
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Reads one answer (waits at most `wait`).
  RawAnswer read(std::chrono::milliseconds wait = std::chrono::seconds(20));
  // True when the peer closed the connection (reads EOF within `wait`).
  bool waitClosed(std::chrono::milliseconds wait);
  void close();
  int fd() const { return fd_; }

 private:
  bool fill(std::chrono::steady_clock::time_point until);
  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection: method, target, extra header lines
// ("Name: value"), body (sent with Content-Length when not empty). The Host
// header is "127.0.0.1:<port>" unless the extra lines hold one ("Host:" with
// nothing after it sends no Host header at all).
RawAnswer request(int port, std::string_view method, std::string_view target,
                  const std::vector<std::string>& headers = {}, std::string_view body = {},
                  const std::string& host = "127.0.0.1", const std::string& bindAddr = "");

// A request text with the same rules, for tests that send it themselves.
std::string requestText(int port, std::string_view method, std::string_view target,
                        const std::vector<std::string>& headers, std::string_view body);

}  // namespace zv::web::testing
