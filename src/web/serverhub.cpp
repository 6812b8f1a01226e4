// The connection table and the parked connections (see server_parts.h): the
// account check and per-account cap of the connections in workers, and the
// one epoll set that holds idle, unfinished and draining connections until
// their peer sends more, their time is up, or the server stops.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "web/server_conn.h"
#include "web/server_parts.h"

namespace zv::web::server_detail {

// The stop and wake descriptors are registered without EPOLLONESHOT, so they stay armed across
// waits. The thread starts last because loop() uses the epoll set and both descriptors at once.
ConnHub::ConnHub(Options o) : o_(std::move(o)) {
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = o_.stopFd;
  ::epoll_ctl(ep_, EPOLL_CTL_ADD, o_.stopFd, &ev);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ev.data.fd = wakeFd_;
  ::epoll_ctl(ep_, EPOLL_CTL_ADD, wakeFd_, &ev);
  thread_ = std::thread([this] { loop(); });
}

// Once stopped_ is set, park() and linger() refuse new connections. The lock is released before
// the join because the loop needs it to see the flag, and the descriptors close only after the
// join, when the loop no longer waits on them.
void ConnHub::stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard lk(mu_);
  for (auto& [fd, e] : parked_)
    closeFd(fd);
  parked_.clear();
  byTime_.clear();
  headBytes_ = 0;
  if (ep_ >= 0) ::close(ep_);
  ep_ = -1;
  if (wakeFd_ >= 0) ::close(wakeFd_);
  wakeFd_ = -1;
}

// With the check on, a peer whose uid is negative is refused before the list is searched.
bool ConnHub::allowed(const PeerKey& k) const {
  if (!o_.checkPeer) return true;
  if (k.uid < 0) return false;
  for (uid_t u : o_.allowed)
    if (static_cast<long>(u) == k.uid) return true;
  return false;
}

// Each call that returns true must be matched by one leave(). With a cap of 2, a third call finds
// n at 2 and returns false without counting.
bool ConnHub::enter(const PeerKey& k) {
  std::lock_guard lk(mu_);
  size_t& n = active_[k.uid];
  if (n >= o_.maxActivePerPeer) return false;
  ++n;
  return true;
}

void ConnHub::leave(const PeerKey& k) {
  std::lock_guard lk(mu_);
  auto it = active_.find(k.uid);
  // A uid's entry goes away when its count reaches zero, and a leave() for an unknown uid changes
  // nothing.
  if (it != active_.end() && it->second > 0 && --it->second == 0) active_.erase(it);
}

ConnHub::Parked ConnHub::park(int fd, LibServer* srv, PeerKey k, Clock::time_point deadline,
                              PendingHead& head) {
  std::lock_guard lk(mu_);
  if (stopped_) return Parked::Stopping;
  // The inner min keeps the unsigned subtraction from wrapping when the budget is already
  // exceeded. With a budget of 100 and 70 held, a head of 30 parks and one of 31 gets Full, with
  // `head` still the caller's.
  if (head.bytes.size() > o_.headBudget - std::min(o_.headBudget, headBytes_)) return Parked::Full;
  Entry e;
  e.srv = srv;
  e.key = k;
  e.deadline = deadline;
  e.head = std::move(head);
  return parkLocked(fd, std::move(e)) ? Parked::Yes : Parked::Stopping;
}

// Only the sending side is shut, so the peer can still read the answer while its remaining input
// is drained. On false the descriptor is still open and the caller must close it.
bool ConnHub::linger(int fd) {
  ::shutdown(fd, SHUT_WR);
  std::lock_guard lk(mu_);
  if (stopped_) return false;
  Entry e;
  e.linger = true;
  e.deadline = clockOr(o_.clock.get()).now() + kLingerTime;
  return parkLocked(fd, std::move(e));
}

size_t ConnHub::parked() const {
  std::lock_guard lk(mu_);
  return parked_.size();
}

size_t ConnHub::headBytes() const {
  std::lock_guard lk(mu_);
  return headBytes_;
}

void ConnHub::closeFd(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

void ConnHub::eraseTime(Clock::time_point t, int fd) {
  auto [b, e] = byTime_.equal_range(t);
  // Several connections can share a deadline, so the entry is matched by descriptor too.
  for (auto it = b; it != e; ++it)
    if (it->second == fd) {
      byTime_.erase(it);
      return;
    }
}

// Needs mu_ held. A full table makes room by closing the connections with the earliest deadlines.
// On false the descriptor stays open and belongs to the caller.
bool ConnHub::parkLocked(int fd, Entry e) {
  while (parked_.size() >= o_.maxParked && !byTime_.empty())
    dropLocked(byTime_.begin()->second);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.fd = fd;
  if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  // The loop waits for a later time: it looks again.
  if (e.deadline < waitDue_) {
    // Lowering waitDue_ to the minimum means that further parks before the loop runs again do not
    // write another wake-up. If the loop waits for time 50, a deadline of 40 wakes it and one of
    // 60 does not.
    waitDue_ = Clock::time_point::min();
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
  byTime_.emplace(e.deadline, fd);
  headBytes_ += e.head.bytes.size();
  parked_[fd] = std::move(e);
  return true;
}

// Undoes parkLocked() under the same lock; the descriptor stays open and passes to the caller with
// the entry.
ConnHub::Entry ConnHub::unparkLocked(std::map<int, Entry>::iterator it) {
  const int fd = it->first;
  ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
  eraseTime(it->second.deadline, fd);
  Entry e = std::move(it->second);
  headBytes_ -= e.head.bytes.size();
  parked_.erase(it);
  return e;
}

void ConnHub::dropLocked(int fd) {
  auto it = parked_.find(fd);
  if (it == parked_.end()) return;
  unparkLocked(it);
  closeFd(fd);
}

// Runs without mu_ on an entry already out of the table, so the loop thread alone holds it.
ConnHub::Next ConnHub::readReady(int fd, Entry& e) {
  const zv::Clock& clock = clockOr(o_.clock.get());
  if (e.linger) {
    char sink[16384];
    for (size_t round = 0; round < 4; ++round) {
      ssize_t n = ::recv(fd, sink, sizeof sink, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Next::Park;
      if (n <= 0) return Next::Close;
      // The count travels with the entry through each parking, so the limit covers the whole drain
      // and not one turn.
      e.drained += static_cast<size_t>(n);
      if (e.drained >= kLingerBytes) return Next::Close;
    }
    return Next::Park;  // the others get their turn
  }
  // Taken before the read so that only the first bytes set the header deadline; later ones do not
  // extend it.
  const bool wasEmpty = e.head.empty();
  size_t room;
  {
    std::lock_guard lk(mu_);
    // With no room left, readHead() returns Ready without reading, and the unfinished head goes to
    // a worker.
    room = o_.headBudget - std::min(o_.headBudget, headBytes_);
  }
  switch (readHead(fd, e.head, clock, room)) {
    case HeadRead::Ready:
      return Next::Serve;
    case HeadRead::End:
      // The parser answers what came; a peer that sent nothing is gone.
      return e.head.empty() ? Next::Close : Next::Serve;
    case HeadRead::Failed:
      return Next::Close;
    case HeadRead::Wait:
      // The header time runs from the request's first byte.
      if (wasEmpty && !e.head.empty()) e.deadline = e.head.started + o_.readHeader;
      return Next::Park;
  }
  return Next::Close;
}

// Each pass waits unlocked, takes ready and expired entries out under the lock, then reads and
// queues them unlocked.
void ConnHub::loop() {
  epoll_event evs[64];
  for (;;) {
    int timeout = 1000;
    const zv::Clock& clock = clockOr(o_.clock.get());
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      // With nothing parked, the maximum makes any earlier deadline wake the loop.
      waitDue_ = Clock::time_point::max();
      if (!byTime_.empty()) {
        waitDue_ = byTime_.begin()->first;
        clock.idleUntil(waitDue_);
        timeout = clock.pollTimeoutMs(waitDue_, std::chrono::seconds(1));
      }
    }
    int n = ::epoll_wait(ep_, evs, 64, timeout);
    std::vector<std::pair<int, Entry>> ready, expired;
    {
      std::lock_guard lk(mu_);
      waitDue_ = Clock::time_point::min();
      if (stopped_) return;
      for (int i = 0; i < n; ++i) {
        int fd = evs[i].data.fd;
        if (fd == o_.stopFd) {
          stopped_ = true;
          return;
        }
        if (fd == wakeFd_) {
          uint64_t v;
          [[maybe_unused]] ssize_t r = ::read(wakeFd_, &v, sizeof v);
          continue;
        }
        auto it = parked_.find(fd);
        // The connection may have been dropped between the wait's return and taking the lock.
        if (it == parked_.end()) continue;
        ready.emplace_back(fd, unparkLocked(it));
      }
      // Past its time: an idle or draining connection closes; an unfinished
      // header block goes to the parser, which answers it as a request whose
      // header time ran out.
      auto now = clock.now();
      while (!byTime_.empty() && byTime_.begin()->first <= now) {
        auto it = parked_.find(byTime_.begin()->second);
        if (it == parked_.end()) {
          byTime_.erase(byTime_.begin());
          continue;
        }
        if (it->second.linger || it->second.head.empty()) {
          dropLocked(it->first);
          continue;
        }
        // Copied first, because unparkLocked() erases the node that `it` points to.
        const int fd = it->first;
        expired.emplace_back(fd, unparkLocked(it));
      }
    }
    std::vector<std::pair<int, Entry>> serve;
    for (auto& [fd, e] : ready) {
      switch (readReady(fd, e)) {
        case Next::Serve:
          serve.emplace_back(fd, std::move(e));
          break;
        case Next::Close:
          closeFd(fd);
          break;
        case Next::Park: {
          std::lock_guard lk(mu_);
          // An unparked connection is not in the table, where stop() would find it, so it must be
          // closed here when it cannot go back.
          if (stopped_ || !parkLocked(fd, std::move(e))) closeFd(fd);
          break;
        }
      }
    }
    auto hand = [this](int sock, Entry& e, bool late) {
      LibServer* srv = e.srv;
      PeerKey key = e.key;
      // The shared pointer keeps the task copyable, as std::function requires, while the head is
      // moved and not copied.
      auto from = std::make_shared<Resume>();
      from->head = std::move(e.head);
      from->expired = late;
      o_.pool->enqueue([srv, sock, key, from] { srv->serve(sock, key, std::move(*from)); });
    };
    for (auto& [fd, e] : serve)
      hand(fd, e, false);
    for (auto& [fd, e] : expired)
      hand(fd, e, true);
  }
}

}  // namespace zv::web::server_detail
