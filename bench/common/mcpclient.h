// A kept-alive HTTP/1.1 connection to the daemon's /mcp door (or another
// POST route) on loopback, for the benchmarks that time MCP and REST round
// trips without a client library in the way.
//
// Thread-safety: one connection per thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "entry/mcproutes.h"
#include "index/store.h"
#include "mcp/install.h"
#include "mcp/transport.h"
#include "projects/registry.h"
#include "web/server.h"

namespace zvbench {

class McpClient {
 public:
  explicit McpClient(int port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~McpClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // One POST /mcp: the answer's body ("" when the connection failed), its
  // status in *status when asked.
  std::string call(const std::string& body, int* status = nullptr) {
    return post("/mcp", body, status);
  }
  // One POST of a JSON body to another path of the daemon (a REST route).
  std::string post(const std::string& path, const std::string& body, int* status = nullptr) {
    return exchange("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                        "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body,
                    status);
  }
  // One GET of `target` (path and query, already encoded) on the same
  // connection: the answer's body, its status in *status when asked.
  std::string get(const std::string& target, int* status = nullptr) {
    return exchange(
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n",
        status);
  }

 private:
  std::string exchange(const std::string& req, int* status) {
    if (status) *status = 0;
    for (size_t off = 0; off < req.size();) {
      ssize_t n = ::send(fd_, req.data() + off, req.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return "";
      off += static_cast<size_t>(n);
    }
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return "";
    std::string head = buf_.substr(0, end);
    if (status && head.size() >= 12) *status = std::atoi(head.substr(9, 3).c_str());
    buf_.erase(0, end + 4);
    size_t cl = 0;
    size_t p = head.find("Content-Length: ");
    if (p == std::string::npos) p = head.find("content-length: ");
    if (p != std::string::npos) cl = std::strtoul(head.c_str() + p + 16, nullptr, 10);
    while (buf_.size() < cl)
      if (!fill()) return "";
    std::string out = buf_.substr(0, cl);
    buf_.erase(0, cl);
    return out;
  }

  bool fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int port_;
  int fd_ = -1;
  std::string buf_;
};

// Serves the MCP door for one indexed project on a free loopback port: the
// running server and its port, or nothing (the reason printed after tag).
struct McpServing {
  std::unique_ptr<zv::web::WebServer> server;
  int port = 0;
};
inline McpServing serveMcp(const std::string& root, const zv::index::StorePtr& store,
                           const char* tag) {
  zv::mcp::McpHandlerDeps deps;
  deps.root = [root] { return root; };
  deps.localStore = [store] { return store; };
  deps.localSdb = [root] { return zv::projects::sessionsDBFor(root); };
  zv::mcp::setMcpHandlerDeps(deps);
  if (zv::Status s = zv::entry::installMcpRoutes(); !s.isOk()) {
    std::fprintf(stderr, "%s: %s\n", tag, s.message().c_str());
    return {};
  }
  zv::web::WebConfig cfg;
  cfg.port = "0";
  cfg.asService = true;
  cfg.signinFile = "";
  McpServing out;
  out.server = std::make_unique<zv::web::WebServer>(cfg);
  zv::web::WebStart ws = out.server->start();
  if (ws.outcome != zv::web::WebStartOutcome::Bound) {
    std::fprintf(stderr, "%s: cannot serve: %s\n", tag, ws.error.c_str());
    return {};
  }
  out.port = std::atoi(ws.port.c_str());
  return out;
}

}  // namespace zvbench
