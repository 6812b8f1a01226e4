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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "entry/mcproutes.h"
#include "index/store.h"
#include "mcp/install.h"
#include "mcp/testing/transport.h"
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

// One load phase: `clients` threads, each on its own kept-alive connection,
// calling roundTrip(client, i) with a rising i (starting at the thread's
// number) until `seconds` have passed; a thread stops at its first failed
// round trip (roundTrip answers false). The latencies come back sorted.
struct Phase {
  int64_t calls = 0;
  int64_t failed = 0;
  double seconds = 0;
  std::vector<double> latMs;
  double rate() const { return seconds > 0 ? static_cast<double>(calls) / seconds : 0; }
};

inline Phase runPhase(int port, int clients, double seconds,
                      const std::function<bool(McpClient&, int)>& roundTrip) {
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
  std::vector<int64_t> failed(static_cast<size_t>(clients), 0);
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      McpClient cl(port);
      if (!cl.ok()) {
        ++failed[static_cast<size_t>(c)];
        return;
      }
      for (int i = c; !stop.load(std::memory_order_relaxed); ++i) {
        auto s = Clock::now();
        bool ok = roundTrip(cl, i);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - s).count();
        if (!ok) {
          ++failed[static_cast<size_t>(c)];
          return;
        }
        lat[static_cast<size_t>(c)].push_back(ms);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads)
    t.join();
  Phase p;
  p.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (size_t c = 0; c < lat.size(); ++c) {
    p.latMs.insert(p.latMs.end(), lat[c].begin(), lat[c].end());
    p.failed += failed[c];
  }
  p.calls = static_cast<int64_t>(p.latMs.size());
  std::sort(p.latMs.begin(), p.latMs.end());
  return p;
}

// Nearest-rank percentile of an already sorted list; 0 for an empty one.
inline double sortedPct(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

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
