// WsBridge: carries a plain NATS client connection to a NATS server's
// WebSocket port. It listens on 127.0.0.1 on an ephemeral port for its whole
// life; each accepted connection (one at a time) is carried to the first of
// the target addresses that answers the WebSocket upgrade, as RFC 6455 binary
// frames (masked from our side, pings answered, a close on either side closes
// the other, no extension offered). wss:// is TLS 1.2 or newer with SNI, the
// peer and the host checked against platform::trustStoreFile(); ws:// is
// plain TCP (allowed towards this computer only, see ValidURLs).
//
// Over TLS the WebSocket is the encryption, so a "tls_required" in the
// server's first INFO line is cleared there (and only there): the NATS
// client on the near side speaks plain NATS to the bridge.
//
// Thread-safety: setTargets may be called from any thread; the bridge runs
// one thread of its own, stopped and joined by the destructor.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace zv::peerwire {

class WsBridge {
 public:
  WsBridge();
  ~WsBridge();
  WsBridge(const WsBridge&) = delete;
  WsBridge& operator=(const WsBridge&) = delete;

  Status start();
  int port() const { return port_; }
  // ws://host:port or wss://host:port addresses and the one WebSocket path.
  void setTargets(std::vector<std::string> urls, std::string path);

 private:
  void serve();
  void carry(int local);

  std::mutex mu_;
  std::vector<std::string> urls_;
  std::string path_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The first INFO line with "tls_required":true turned false (else unchanged).
std::string clearTLSRequired(std::string line);

}  // namespace zv::peerwire
