// What the server's own files share (included by nothing else), above the
// connection layer of server_conn.h:
// - ConnHub: the connection table (the account of each peer, the cap on the
//   connections one account holds in workers) and the parking of the
//   connections that wait on their peer (serverhub.cpp);
// - LibServer: the library's server with our connection loop and listening
//   socket (serverloop.cpp);
// - configureLibServer: the library's handlers over our guards, router and
//   answers (serverhandlers.cpp).
//
// Thread-safety: a ConnHub may be used from any thread (one lock; its loop
// runs on a thread of its own). A LibServer is driven by the library's
// accept loop and the workers it hands connections to; adopt and
// stopAccepting are called by the thread that starts and stops the server.
#pragma once

#include <sys/types.h>

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "web/pool.h"
#include "web/server.h"
#include "web/server_conn.h"

namespace zv::web::server_detail {

// ---------------------------------------------------------------------------
// Connections that wait on their peer, parked in one epoll set and holding no
// worker: between requests and while a header block is unfinished (the bytes
// that came are kept here, the next ones read here as they arrive, until the
// block is whole or its header time is up; then a worker takes it), and
// while a refused connection drains before it closes. The oldest is closed
// when the set is full.

class LibServer;

struct PeerKey {
  long uid = -1;  // -1: not known
};

// How a worker goes on with a connection.
struct Resume {
  PendingHead head;
  bool fresh = false;    // a new connection
  bool expired = false;  // its header time is up: the parser answers what came
};

class ConnHub {
 public:
  struct Options {
    int stopFd = -1;
    WorkerPool* pool = nullptr;
    bool checkPeer = true;
    std::vector<uid_t> allowed;
    size_t maxActivePerPeer = 768;
    size_t maxParked = 4096;
    // Bytes of unfinished header blocks kept at once; past it a block is
    // read on in a worker.
    size_t headBudget = 64u << 20;
    std::chrono::milliseconds readHeader = std::chrono::seconds(10);
    ClockPtr clock;  // of the park deadlines (null: the system clock)
  };
  explicit ConnHub(Options o);
  ~ConnHub() { stop(); }

  void stop();

  // The peer of a new connection; nullopt (answered and closed by the
  // caller) when its account may not use the daemon.
  bool allowed(const PeerKey& k) const;

  // A worker takes the connection; false when the peer holds too many.
  bool enter(const PeerKey& k);
  void leave(const PeerKey& k);

  enum class Parked { Yes, Stopping, Full };

  // Parks the connection until its peer sends more (or the deadline), with
  // the unfinished header block `head` (taken only when parked). Stopping:
  // the caller closes; Full: no room for the block, the caller reads on.
  Parked park(int fd, LibServer* srv, PeerKey k, Clock::time_point deadline, PendingHead& head);

  // Closes the connection once its peer has read the answer: sending is
  // over; what the peer still sends is drained for a short while (false:
  // stopping; the caller closes).
  bool linger(int fd);

  size_t parked() const;
  size_t headBytes() const;

 private:
  struct Entry {
    LibServer* srv = nullptr;
    PeerKey key;
    Clock::time_point deadline;
    PendingHead head;
    bool linger = false;
    size_t drained = 0;  // linger: bytes drained so far
  };

  void closeFd(int fd);
  void eraseTime(Clock::time_point t, int fd);
  bool parkLocked(int fd, Entry e);
  // Takes the entry out of the set (the fd stays open).
  Entry unparkLocked(std::map<int, Entry>::iterator it);
  void dropLocked(int fd);

  // What the peer of a parked connection sent, read on: back into the set,
  // on to a worker, or closed.
  enum class Next { Park, Serve, Close };
  Next readReady(int fd, Entry& e);

  void loop();

  Options o_;
  int ep_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::map<int, Entry> parked_;
  std::multimap<Clock::time_point, int> byTime_;
  std::map<long, size_t> active_;
  size_t headBytes_ = 0;  // bytes of the parked header blocks
  // The time the loop waits for (min while it is not waiting).
  Clock::time_point waitDue_ = Clock::time_point::min();
};

// ---------------------------------------------------------------------------
// The library's server with our connection loop and listening socket.

class LibServer final : public httplib::Server {
 public:
  LibServer(int stopFd, const WebLimits& lim, ConnHub* hub)
      : stopFd_(stopFd), lim_(lim), hub_(hub) {}

  void adopt(int fd) { svr_sock_ = fd; }
  // Stops the accept loop; the socket is closed by release() once the loop ended.
  int stopAccepting();

  // Serves a connection from its next request on.
  bool serve(socket_t sock, PeerKey key, Resume from);

 private:
  static void closeSock(int sock);

  // Whether a byte (or the end) arrives within a short wait.
  enum class Soon { Readable, Quiet, Stopping };
  Soon soon(int sock) const;

  bool process_and_close_socket(socket_t sock) override;

  int stopFd_;
  WebLimits lim_;
  ConnHub* hub_;
};

// ---------------------------------------------------------------------------
// The library's task queue, keep-alive settings and handlers for one
// listener: the guards before any body byte, the handler run with its body
// read on demand, and the library's own answers. `cfg.handler` replaces the
// guards and router when set; the tasks go to `p`.
void configureLibServer(LibServer& s, const WebConfig& cfg, WorkerPool* p);

}  // namespace zv::web::server_detail
