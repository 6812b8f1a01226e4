#include "peerwire/wsbridge.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/hash.h"
#include "base/text.h"
#include "peerwire/urls.h"
#include "platform/trust.h"

namespace zv::peerwire {

namespace {

constexpr const char* kWsGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// One outgoing stream: a TCP socket, with TLS over it for wss.
struct Remote {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~Remote() {
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    if (ctx != nullptr) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }
  bool pending() const { return ssl != nullptr && SSL_pending(ssl) > 0; }
  long read(char* p, size_t n) {
    if (ssl == nullptr) return ::recv(fd, p, n, 0);
    int r = SSL_read(ssl, p, static_cast<int>(n));
    return r > 0 ? r : -1;
  }
  bool writeAll(std::string_view b) {
    while (!b.empty()) {
      long w;
      if (ssl != nullptr) {
        int r = SSL_write(ssl, b.data(), static_cast<int>(b.size()));
        w = r > 0 ? r : -1;
      } else {
        w = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
      }
      if (w <= 0) return false;
      b.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }
};

bool writeFd(int fd, std::string_view b) {
  while (!b.empty()) {
    long w = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (w <= 0) return false;
    b.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

int dialTCP(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string p = std::to_string(port);
  if (::getaddrinfo(host.c_str(), p.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd >= 0) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

std::string frame(unsigned char opcode, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>((n >> 8) & 0xff));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i)
      f.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
  unsigned char mask[4];
  RAND_bytes(mask, 4);
  f.append(reinterpret_cast<char*>(mask), 4);
  for (size_t i = 0; i < n; ++i)
    f.push_back(static_cast<char>(static_cast<unsigned char>(payload[i]) ^ mask[i % 4]));
  return f;
}

// Opens the WebSocket to one target; leftover bytes after the answer's
// headers go to *rest.
std::unique_ptr<Remote> openWebSocket(const std::string& url, const std::string& path,
                                      std::string* rest) {
  Result<ParsedURL> u = parseURL(url);
  if (!u.isOk()) return nullptr;
  auto r = std::make_unique<Remote>();
  r->fd = dialTCP(u->host, u->port);
  if (r->fd < 0) return nullptr;
  if (u->scheme == "wss") {
    r->ctx = SSL_CTX_new(TLS_client_method());
    if (r->ctx == nullptr) return nullptr;
    SSL_CTX_set_min_proto_version(r->ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(r->ctx, SSL_VERIFY_PEER, nullptr);
    std::string ca = platform::trustStoreFile();
    if (SSL_CTX_load_verify_locations(r->ctx, ca.c_str(), nullptr) != 1) return nullptr;
    r->ssl = SSL_new(r->ctx);
    if (r->ssl == nullptr) return nullptr;
    SSL_set_tlsext_host_name(r->ssl, u->host.c_str());
    SSL_set1_host(r->ssl, u->host.c_str());
    SSL_set_fd(r->ssl, r->fd);
    if (SSL_connect(r->ssl) != 1) return nullptr;
  }
  std::string key = base64Encode(randomBytes(16));
  std::string hostHeader = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
  std::string req = "GET " + (path.empty() ? std::string("/") : path) +
                    " HTTP/1.1\r\nHost: " + hostHeader + ":" + std::to_string(u->port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (!r->writeAll(req)) return nullptr;
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    if (got.size() > 16384) return nullptr;
    long n = r->read(buf, sizeof buf);
    if (n <= 0) return nullptr;
    got.append(buf, static_cast<size_t>(n));
  }
  size_t end = got.find("\r\n\r\n");
  std::string head = got.substr(0, end);
  *rest = got.substr(end + 4);
  if (!hasPrefix(head, "HTTP/1.1 101")) return nullptr;
  unsigned char digest[SHA_DIGEST_LENGTH];
  std::string want = key + kWsGUID;
  SHA1(reinterpret_cast<const unsigned char*>(want.data()), want.size(), digest);
  std::string accept =
      base64Encode(std::string_view(reinterpret_cast<char*>(digest), SHA_DIGEST_LENGTH));
  bool ok = false;
  size_t pos = 0;
  while (pos < head.size()) {
    size_t nl = head.find("\r\n", pos);
    std::string_view line =
        std::string_view(head).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    auto colon = line.find(':');
    if (colon != std::string_view::npos &&
        toLower(line.substr(0, colon)) == "sec-websocket-accept" &&
        trimSpace(line.substr(colon + 1)) == accept)
      ok = true;
    if (nl == std::string::npos) break;
    pos = nl + 2;
  }
  if (!ok) return nullptr;
  return r;
}

}  // namespace

std::string clearTLSRequired(std::string line) {
  if (!hasPrefix(line, "INFO ")) return line;
  for (const char* form : {"\"tls_required\":true", "\"tls_required\": true"}) {
    auto p = line.find(form);
    if (p != std::string::npos) {
      line.replace(p, std::strlen(form), "\"tls_required\":false");
      break;
    }
  }
  return line;
}

WsBridge::WsBridge() = default;

WsBridge::~WsBridge() {
  if (stopFd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(stopFd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
}

Status WsBridge::start() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return Status::ioError("bridge: socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 4) != 0)
    return Status::ioError("bridge: listen on 127.0.0.1");
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stopFd_ < 0) return Status::ioError("bridge: eventfd");
  thread_ = std::thread([this] { serve(); });
  return Status::ok();
}

void WsBridge::setTargets(std::vector<std::string> urls, std::string path) {
  std::lock_guard lock(mu_);
  urls_ = std::move(urls);
  path_ = std::move(path);
}

void WsBridge::serve() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    int local = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (local < 0) continue;
    int one = 1;
    ::setsockopt(local, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    carry(local);
    ::close(local);
  }
}

void WsBridge::carry(int local) {
  std::vector<std::string> urls;
  std::string path;
  {
    std::lock_guard lock(mu_);
    urls = urls_;
    path = path_;
  }
  std::unique_ptr<Remote> remote;
  std::string in;
  bool tls = false;
  for (const std::string& u : urls) {
    in.clear();
    remote = openWebSocket(u, path, &in);
    if (remote) {
      tls = hasPrefix(u, "wss:");
      break;
    }
  }
  if (!remote) return;
  bool firstLine = tls;
  std::string lineBuf;
  // Frames from the server: data is written to the local client, pings are
  // answered, a close ends the carry.
  auto drain = [&]() -> bool {
    for (;;) {
      if (in.size() < 2) return true;
      auto b0 = static_cast<unsigned char>(in[0]), b1 = static_cast<unsigned char>(in[1]);
      size_t hdr = 2;
      uint64_t n = b1 & 0x7f;
      if (n == 126) {
        if (in.size() < 4) return true;
        n = (static_cast<uint64_t>(static_cast<unsigned char>(in[2])) << 8) |
            static_cast<unsigned char>(in[3]);
        hdr = 4;
      } else if (n == 127) {
        if (in.size() < 10) return true;
        n = 0;
        for (int i = 0; i < 8; ++i)
          n = (n << 8) | static_cast<unsigned char>(in[2 + i]);
        hdr = 10;
      }
      bool masked = (b1 & 0x80) != 0;
      size_t maskAt = hdr;
      if (masked) hdr += 4;
      if (n > (64u << 20)) return false;
      if (in.size() < hdr + n) return true;
      std::string payload = in.substr(hdr, n);
      if (masked)
        for (size_t i = 0; i < payload.size(); ++i)
          payload[i] ^= in[maskAt + i % 4];
      in.erase(0, hdr + n);
      unsigned char op = b0 & 0x0f;
      if (op == 0x8) {
        remote->writeAll(frame(0x8, payload.substr(0, 2)));
        return false;
      }
      if (op == 0x9) {
        if (!remote->writeAll(frame(0xA, payload))) return false;
        continue;
      }
      if (op == 0xA) continue;
      if (firstLine) {
        lineBuf += payload;
        auto nl = lineBuf.find("\r\n");
        if (nl == std::string::npos && lineBuf.size() < 65536) continue;
        std::string head =
            clearTLSRequired(lineBuf.substr(0, nl == std::string::npos ? lineBuf.size() : nl));
        payload = head + (nl == std::string::npos ? "" : lineBuf.substr(nl));
        lineBuf.clear();
        firstLine = false;
      }
      if (!writeFd(local, payload)) return false;
    }
  };
  if (!drain()) return;
  char buf[16384];
  for (;;) {
    if (remote->pending()) {
      long n = remote->read(buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      if (!drain()) return;
      continue;
    }
    pollfd p[3] = {{local, POLLIN, 0}, {remote->fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[2].revents != 0) {
      remote->writeAll(frame(0x8, std::string("\x03\xe8", 2)));
      return;
    }
    if (p[0].revents != 0) {
      long n = ::recv(local, buf, sizeof buf, 0);
      if (n <= 0) {
        remote->writeAll(frame(0x8, std::string("\x03\xe8", 2)));
        return;
      }
      if (!remote->writeAll(frame(0x2, std::string_view(buf, static_cast<size_t>(n))))) return;
    }
    if (p[1].revents != 0) {
      long n = remote->read(buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      if (!drain()) return;
    }
  }
}

}  // namespace zv::peerwire
