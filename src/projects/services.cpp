#include "projects/services.h"

#include <atomic>
#include <condition_variable>

#include "base/gosafe.h"

namespace zv::projects {

namespace {

std::atomic<Services*> gInstalled{nullptr};

Services& processServices() {
  static Services own;  // lives for the program; the daemon's run joins its tasks first
  return own;
}

}  // namespace

// The loops of one object: how many run, and the stop of the object's end.
struct Services::Loops {
  std::mutex mu;
  std::condition_variable cv;
  int live = 0;  // guarded by mu
  std::stop_source stop;

  void finished() {
    std::lock_guard lk(mu);
    --live;
    cv.notify_all();
  }
};

namespace {

// One loop's place in the count: given back once, when the loop returns or,
// when it never ran, when the last copy of its function goes.
struct LoopTicket {
  std::shared_ptr<Services::Loops> loops;
  std::atomic<bool> done{false};
  void finish() {
    if (!done.exchange(true)) loops->finished();
  }
  ~LoopTicket() { finish(); }
};

}  // namespace

Services::~Services() {
  std::shared_ptr<Loops> loops;
  {
    std::lock_guard lk(loopsMu_);
    loops = loops_;
  }
  if (!loops) return;
  loops->stop.request_stop();
  std::unique_lock lk(loops->mu);
  loops->cv.wait_for(lk, kLoopsDeadline, [&] { return loops->live == 0; });
}

void Services::startLoop(std::string name, std::function<void(std::stop_token)> fn) {
  std::shared_ptr<Loops> loops;
  {
    std::lock_guard lk(loopsMu_);
    if (!loops_) loops_ = std::make_shared<Loops>();
    loops = loops_;
  }
  {
    std::lock_guard lk(loops->mu);
    ++loops->live;
  }
  auto ticket = std::make_shared<LoopTicket>();
  ticket->loops = loops;
  goSafe(std::move(name), [ticket, fn = std::move(fn)](std::stop_token groupStop) {
    // Either stop ends the loop: the group's (the daemon's stop) or the
    // object's end.
    std::stop_source both;
    std::stop_callback byGroup(groupStop, [&both] { both.request_stop(); });
    std::stop_callback byEnd(ticket->loops->stop.get_token(), [&both] { both.request_stop(); });
    struct Done {
      LoopTicket& t;
      ~Done() { t.finish(); }
    } done{*ticket};
    fn(both.get_token());
  });
}

int Services::runningLoops() const {
  std::shared_ptr<Loops> loops;
  {
    std::lock_guard lk(loopsMu_);
    loops = loops_;
  }
  if (!loops) return 0;
  std::lock_guard lk(loops->mu);
  return loops->live;
}

Services::Install::Install(Services& s) : prev_(gInstalled.exchange(&s)) {}

Services::Install::~Install() {
  gInstalled.store(prev_);
}

Services& services() {
  if (Services* s = gInstalled.load(std::memory_order_acquire)) return *s;
  return processServices();
}

}  // namespace zv::projects
