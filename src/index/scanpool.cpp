#include "index/scanpool.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/machine.h"
#include "platform/tasks.h"

namespace zv::index {
namespace {

// One runChunks call: its chunks are claimed through `next`. `users` counts
// the helpers working on it; both it and the list of open jobs change under
// the pool's lock only, so once the caller has taken its job off the list
// and seen no user, no helper touches the job again.
struct Job {
  const std::function<void(size_t)>* fn = nullptr;
  size_t n = 0;
  std::atomic<size_t> next{0};
  int users = 0;
  std::exception_ptr error;  // the first chunk's exception (under the pool's lock)
};

// Runs chunks of the job until none is left (or `most` have run here), or until `stop` is requested
// (a helper whose group stops leaves the rest to the caller, whose token
// never stops). A chunk that throws ends the claims (no chunk starts after
// it) and returns its exception.
std::exception_ptr work(Job& j, const std::stop_token& stop,
                        size_t most = std::numeric_limits<size_t>::max()) {
  try {
    for (size_t done = 0; done < most && !stop.stop_requested(); ++done) {
      const size_t i = j.next.fetch_add(1, std::memory_order_relaxed);
      if (i >= j.n) break;
      (*j.fn)(i);
    }
  } catch (...) {
    j.next.store(j.n, std::memory_order_relaxed);
    return std::current_exception();
  }
  return nullptr;
}

// The helpers are service tasks of the group that was current when they
// started; the helpers of one group make a generation. A call made while
// another group is current (a daemon installed its own) starts a new
// generation: the idle helpers of the old one end, busy ones end after their
// job, and the counts start afresh for the new group.
// Never destroyed: outside a daemon the helpers are tasks of the process's
// own group, which is never stopped, so they may still wait on the pool's
// condition while the process exits; and a helper abandoned at its group's
// join (a chunk still running at the deadline) takes the pool's lock when its
// chunk returns.
// Helpers a call wakes at first, and the time of its first chunk past which
// it takes every helper there is: an answer over most of a large index runs
// a few milliseconds on each thread, a small one is done before more
// helpers would have woken. A job of many quick chunks takes every helper
// as well when the chunks left, at the pace of the first, would keep the
// first helpers busy past kLongJob.
constexpr size_t kFirstHelpers = 3;
// How long a helper that found no open job keeps looking before it sleeps:
// an answer makes several calls in a row with a little serial work between
// them, and a helper asleep takes longer to wake than that work lasts, so
// the short calls after the scan would otherwise run on the caller alone.
constexpr auto kLookBeforeSleep = std::chrono::microseconds(250);
constexpr auto kSlowChunk = std::chrono::microseconds(300);
constexpr auto kLongJob = std::chrono::microseconds(1000);

class Pool {
 public:
  static Pool& get() {
    // Process-wide: the helpers share the process's processors, whichever
    // services object asks.
    static Pool* p = new Pool(std::min<size_t>(7, platform::usableProcessors() - 1));
    return *p;
  }

  size_t maxHelpers() const { return max_; }

  void run(size_t n, const std::function<void(size_t)>& fn) {
    platform::TaskGroup& group = platform::currentTasks();
    if (group.stopRequested()) {
      for (size_t i = 0; i < n; ++i)
        fn(i);
      return;
    }
    Job job;
    job.fn = &fn;
    job.n = n;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (&group != home_) {
        home_ = &group;
        gen_++;
        idle_ = 0;
        alive_ = 0;
        wake_.notify_all();
      }
      open_.push_back(&job);
      posted_.fetch_add(1, std::memory_order_release);
    }
    // A few helpers first, as many as there are chunks beyond the caller's
    // first; a job whose chunks prove slow takes the others as well.
    recruit(group, job, std::min(n - 1, std::min(max_, kFirstHelpers)));
    const auto started = std::chrono::steady_clock::now();
    std::exception_ptr error = work(job, std::stop_token(), 1);
    if (!error && max_ > kFirstHelpers) {
      const auto first = std::chrono::steady_clock::now() - started;
      const size_t claimed = job.next.load(std::memory_order_relaxed);
      const size_t left = claimed < n ? n - claimed : 0;
      if (left > 0 &&
          (first >= kSlowChunk || first * static_cast<int64_t>(left) >=
                                      kLongJob * static_cast<int64_t>(kFirstHelpers + 1)))
        recruit(group, job, std::min(left, max_));
    }
    if (!error) error = work(job, std::stop_token());
    std::unique_lock<std::mutex> lock(mu_);
    drop(&job);
    done_.wait(lock, [&] { return job.users == 0; });
    if (!error) error = job.error;
    if (error) std::rethrow_exception(error);
  }

 private:
  explicit Pool(size_t maxHelpers) : max_(maxHelpers) {}

  // Brings the helpers that may work on `job` (those at it and the idle
  // ones) to `wanted`: wakes the idle ones and starts the missing ones in
  // `group`, up to max_ in all.
  void recruit(platform::TaskGroup& group, const Job& job, size_t wanted) {
    size_t toStart = 0;
    uint64_t gen = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (&group != home_) return;  // another group took over meanwhile
      const size_t have = idle_ + static_cast<size_t>(job.users);
      if (wanted > have) toStart = std::min(wanted - have, max_ - alive_);
      alive_ += toStart;
      gen = gen_;
      // All of them: a helper of a past generation must not take the wake-up.
      if (idle_ > 0) wake_.notify_all();
    }
    for (size_t k = 0; k < toStart; ++k) {
      Status st = group.start(
          "scan", [this, gen](std::stop_token tok) { loop(tok, gen); },
          platform::TaskKind::Service);
      if (!st) {
        // No helper to be had now: the caller claims the chunks it would have.
        std::lock_guard<std::mutex> lock(mu_);
        if (gen == gen_) alive_ -= toStart - k;
        break;
      }
    }
  }

  void drop(Job* j) {
    auto it = std::find(open_.begin(), open_.end(), j);
    if (it != open_.end()) open_.erase(it);
  }

  // A helper of generation `gen`: takes open jobs until its group stops or it
  // has been idle for 30 s. Once its generation has passed it ends without
  // touching the counts, which belong to the new generation.
  void loop(const std::stop_token& tok, uint64_t gen) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (gen != gen_) return;
      if (tok.stop_requested()) break;
      if (open_.empty()) {
        // A while awake first, watching for the next job without the lock.
        const uint64_t seen = posted_.load(std::memory_order_acquire);
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + kLookBeforeSleep;
        bool posted = false;
        while (!tok.stop_requested()) {
          for (int k = 0; k < 64 && !posted; ++k) {
            posted = posted_.load(std::memory_order_acquire) != seen;
#if defined(__x86_64__)
            __builtin_ia32_pause();
#endif
          }
          if (posted || std::chrono::steady_clock::now() >= until) break;
          // Any other thread that is ready to run goes first: the looking
          // must not delay the answer's own next steps (its caller's
          // writing, a server's threads) on these processors.
          std::this_thread::yield();
        }
        lock.lock();
        if (posted || !open_.empty()) continue;
        if (gen != gen_) return;
        idle_++;
        const bool got = wake_.wait_for(lock, tok, std::chrono::seconds(30),
                                        [&] { return !open_.empty() || gen != gen_; });
        if (gen != gen_) return;
        idle_--;
        if (!got) break;  // idle for too long, or stopped
        continue;
      }
      Job* j = open_.front();
      ++j->users;
      lock.unlock();
      std::exception_ptr error = work(*j, tok);
      lock.lock();
      if (error && !j->error) j->error = error;
      // Every chunk is claimed: the job needs no more helpers. (A helper
      // that stopped early leaves it open for the caller and any other.)
      if (j->next.load(std::memory_order_relaxed) >= j->n) drop(j);
      if (--j->users == 0) done_.notify_all();
    }
    alive_--;
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::condition_variable done_;
  std::vector<Job*> open_;
  std::atomic<uint64_t> posted_{0};  // jobs opened so far (read by helpers without the lock)
  size_t idle_ = 0;                  // idle helpers of the current generation
  size_t alive_ = 0;                 // helpers of the current generation, started or starting
  uint64_t gen_ = 0;
  platform::TaskGroup* home_ = nullptr;  // the group of this generation (compared, never used)
};

}  // namespace

size_t chunkThreads() {
  return Pool::get().maxHelpers() + 1;
}

bool processorsToSpare() {
  using Clock = std::chrono::steady_clock;
  static std::atomic<int64_t> nextRead{0};  // steady-clock ticks
  static std::atomic<bool> spare{true};
  // One reading at a time; the counts of the reading before are its own.
  static std::mutex readMu;
  static platform::ProcessorTicks before{};
  static uint64_t ownBefore = 0;
  const int64_t now = Clock::now().time_since_epoch().count();
  if (now < nextRead.load(std::memory_order_relaxed)) return spare.load(std::memory_order_relaxed);
  std::unique_lock<std::mutex> lock(readMu, std::try_to_lock);
  if (!lock.owns_lock() || now < nextRead.load(std::memory_order_relaxed))
    return spare.load(std::memory_order_relaxed);
  const double processors = static_cast<double>(platform::usableProcessors());
  const platform::ProcessorTicks t = platform::usableProcessorTicks();
  const uint64_t own = platform::ownProcessorTicks();
  // The first reading only starts the counts (the answer stays as it was,
  // spare at first), and the next comes soon after.
  const bool first = before.total == 0 && t.total > 0;
  nextRead.store(now + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::milliseconds(first ? 100 : 250))
                           .count(),
                 std::memory_order_relaxed);
  if (first) {
    before = t;
    ownBefore = own;
    return spare.load(std::memory_order_relaxed);
  }
  double taken = 0;  // processors' worth kept busy by the others
  if (before.total > 0 && t.total > before.total && t.busy >= before.busy) {
    // Their busy time less this process's own.
    const uint64_t busy = t.busy - before.busy;
    const uint64_t mine = std::min(busy, own - std::min(own, ownBefore));
    taken =
        static_cast<double>(busy - mine) * processors / static_cast<double>(t.total - before.total);
  } else {
    double load = 0;
    taken = getloadavg(&load, 1) == 1 ? load : 0;
  }
  spare.store(taken < processors - 1, std::memory_order_relaxed);
  before = t;
  ownBefore = own;
  return spare.load(std::memory_order_relaxed);
}

void runChunks(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  Pool& p = Pool::get();
  if (n == 1 || p.maxHelpers() == 0) {
    for (size_t i = 0; i < n; ++i)
      fn(i);
    return;
  }
  p.run(n, fn);
}

}  // namespace zv::index
