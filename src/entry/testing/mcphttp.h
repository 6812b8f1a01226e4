// A small HTTP/1.1 client over raw sockets for the MCP tests: one request on
// a fresh connection (Content-Length or chunked answers), and an event-stream
// reader that keeps its connection open and hands out one SSE frame at a
// time.
//
// Thread-safety: one object per thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/httpreq.h"

namespace zv::mcp::testing {

struct Answer {
  bool ok = false;
  int status = 0;
  web::HeaderMap headers;
  std::string body;
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

class Conn {
 public:
  // host "127.0.0.1" or "::1".
  Conn(const std::string& host, int port);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Reads the status line and headers.
  bool readHead(Answer& a, std::chrono::milliseconds wait);
  // Reads a whole body after readHead.
  bool readBody(Answer& a, std::chrono::milliseconds wait);
  // The next SSE frame (text up to a blank line) of a chunked event stream.
  std::optional<std::string> nextEvent(std::chrono::milliseconds wait);
  void close();

 private:
  bool fill(std::chrono::steady_clock::time_point until);
  bool decodeChunks(std::chrono::steady_clock::time_point until, bool once);
  int fd_ = -1;
  std::string buf_;   // raw bytes read
  std::string data_;  // decoded body bytes (chunked streams)
  bool ended_ = false;
};

// "<method> <target> HTTP/1.1" with Host 127.0.0.1:<port> (or the host
// given), the extra header lines and the body (Content-Length).
std::string requestText(const std::string& host, int port, std::string_view method,
                        std::string_view target, const std::vector<std::string>& headers,
                        std::string_view body);
Answer request(int port, std::string_view method, std::string_view target,
               const std::vector<std::string>& headers = {}, std::string_view body = {},
               const std::string& host = "127.0.0.1");
// A JSON-RPC POST to /mcp (target may carry a query).
Answer postMcp(int port, std::string_view body, const std::vector<std::string>& headers = {},
               std::string_view target = "/mcp");

}  // namespace zv::mcp::testing
