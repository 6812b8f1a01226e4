// Ordered read-ahead: a fixed number of jobs (0 .. count-1) run on a bounded
// set of worker threads at most `window` jobs ahead of one consumer, which
// takes the results strictly in job order. The full index run uses it to
// read, hash and parse the files it must look at on every core while it logs,
// batches and saves them exactly as a one-file-at-a-time loop does.
//
// With zero workers nothing runs ahead: take(j) runs job j on the caller's
// thread (the plain sequential loop). A consumer that stops early simply lets
// the pool go: the destructor cancels the jobs not yet started, waits for the
// running ones and drops every result not taken. A job that throws hands its
// exception to take(), which rethrows it on the consumer's thread.
//
// Early jobs: the caller may name jobs that take far longer than the rest
// (the largest files). Each starts as soon as it lies within `horizon` jobs
// (or a reach of its own, farther for the very longest) of the next one to
// be taken, ahead of its turn, the nearest first, while at most half of the
// workers run early jobs and at most four times as many are started and not
// yet taken: otherwise the consumer would wait on such a job at its turn
// while the other workers, having filled the window, wait for the consumer.
// Only when a job starts changes: take() still hands every result in order.
//
// Memory: at most `window` results are held at once (running and finished
// jobs not yet taken), plus 4 * max(1, workers / 2) early ones, whatever the
// number of jobs.
//
// Thread-safety: take() belongs to one consumer thread and must be called with
// j = 0, 1, 2, ... (each job at most once, in order; jobs may be left out only
// at the end). The job function runs on the workers, several at once: it must
// be safe to call concurrently for different jobs.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace zv::index {

// Runs fn(0) .. fn(n-1) on up to `workers` threads (the caller's among them)
// and returns when all have run; the first exception thrown is rethrown here
// once every call has ended. Calls for different i run at once.
void parallelFor(size_t n, size_t workers, const std::function<void(size_t)>& fn);

template <class T>
class OrderedReadAhead {
 public:
  using Job = std::function<T(size_t)>;

  // `early`: job numbers in ascending order, started up to `horizon` jobs
  // ahead of the next one taken (see above); `reach`, when given, holds one
  // such distance per early job instead.
  OrderedReadAhead(size_t count, size_t workers, size_t window, Job job,
                   std::vector<size_t> early = {}, size_t horizon = 0,
                   const std::vector<size_t>& reach = {})
      : count_(count),
        window_(window ? window : 1),
        horizon_(farthest(early, horizon, reach)),
        job_(std::move(job)),
        early_(byStart(std::move(early), horizon, reach)),
        earlyMax_(workers / 2 ? workers / 2 : 1) {
    if (workers == 0 || count == 0) return;
    slots_.resize(std::max(window_, horizon_));
    if (horizon_ > 0) startedEarly_.assign(count_, 0);
    workers_.reserve(workers);
    try {
      for (size_t w = 0; w < workers && w < count; ++w)
        workers_.emplace_back([this] { work(); });
    } catch (...) {
      // No more threads to be had: the ones started do the work (or, with
      // none, take() runs every job itself).
      if (workers_.empty()) slots_.clear();
    }
  }

  ~OrderedReadAhead() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      cancel_ = true;
    }
    workCv_.notify_all();
    for (auto& t : workers_)
      t.join();
  }

  OrderedReadAhead(const OrderedReadAhead&) = delete;
  OrderedReadAhead& operator=(const OrderedReadAhead&) = delete;

  // The result of job j (waits for it).
  T take(size_t j) {
    if (workers_.empty()) return job_(j);
    std::unique_lock<std::mutex> lk(mu_);
    Slot& s = slots_[j % slots_.size()];
    consumerCv_.wait(lk, [&] { return s.ready && s.job == j; });
    std::optional<T> v = std::move(s.value);
    std::exception_ptr err = s.error;
    s = Slot{};
    taken_ = j + 1;
    // The window moved by one job, so one more may start; an early one taken
    // frees a place among the early jobs held, and the move may bring an
    // early job into reach: then two may.
    const bool freedEarly = !startedEarly_.empty() && startedEarly_[j];
    if (freedEarly) --earlyHeld_;
    const bool anyIdle = idle_ > 0;
    const bool moreEarly = e_ < early_.size();
    lk.unlock();
    if (anyIdle) {
      workCv_.notify_one();
      // A move of the window may also bring an early job into reach.
      if (freedEarly || moreEarly) workCv_.notify_one();
    }
    if (err) std::rethrow_exception(err);
    return std::move(*v);
  }

 private:
  struct Slot {
    size_t job = 0;
    bool ready = false;
    std::optional<T> value;
    std::exception_ptr error;
  };

  struct Early {
    size_t job;
    size_t from;  // may start once this many jobs have been taken
  };

  static size_t farthest(const std::vector<size_t>& early, size_t horizon,
                         const std::vector<size_t>& reach) {
    if (early.empty()) return 0;
    if (reach.size() != early.size()) return horizon;
    return *std::max_element(reach.begin(), reach.end());
  }

  // The early jobs in the order they may start (then by number).
  static std::vector<Early> byStart(std::vector<size_t> early, size_t horizon,
                                    const std::vector<size_t>& reach) {
    std::vector<Early> out;
    out.reserve(early.size());
    for (size_t i = 0; i < early.size(); ++i) {
      const size_t r = reach.size() == early.size() ? reach[i] : horizon;
      out.push_back({early[i], early[i] + 1 > r ? early[i] + 1 - r : 0});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Early& a, const Early& b) { return a.from < b.from; });
    return out;
  }

  // The job a worker may start now, if any; mu_ held. Every job below next_
  // has started, and so has every early job before early_[e_].
  std::optional<size_t> pick() {
    while (e_ < early_.size() && early_[e_].job < next_)
      ++e_;  // reached in order
    if (e_ < early_.size() && earlyRunning_ < earlyMax_ && earlyHeld_ < 4 * earlyMax_ &&
        early_[e_].from <= taken_ && early_[e_].job < count_) {
      const size_t j = early_[e_++].job;
      startedEarly_[j] = 1;
      ++earlyRunning_;
      ++earlyHeld_;
      return j;
    }
    while (next_ < count_ && !startedEarly_.empty() && startedEarly_[next_])
      ++next_;
    if (next_ < count_ && next_ < taken_ + window_) return next_++;
    return std::nullopt;
  }

  bool allStarted() {
    while (next_ < count_ && !startedEarly_.empty() && startedEarly_[next_])
      ++next_;
    return next_ >= count_;
  }

  void work() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      std::optional<size_t> got;
      ++idle_;
      workCv_.wait(lk, [&] { return cancel_ || allStarted() || (got = pick()).has_value(); });
      --idle_;
      if (cancel_ || !got) return;
      const size_t j = *got;
      const bool early = !startedEarly_.empty() && startedEarly_[j];
      lk.unlock();
      std::optional<T> v;
      std::exception_ptr err;
      try {
        v.emplace(job_(j));
      } catch (...) {
        err = std::current_exception();
      }
      lk.lock();
      if (early) --earlyRunning_;
      Slot& s = slots_[j % slots_.size()];
      s.job = j;
      s.value = std::move(v);
      s.error = err;
      s.ready = true;
      // The consumer waits only for the next job to take. An early job's end
      // lets another early one start: this worker looks for one itself next,
      // but one that waits may be needed as well.
      if (j == taken_) consumerCv_.notify_one();
      if (early && idle_ > 0) workCv_.notify_one();
    }
  }

  const size_t count_;
  const size_t window_;
  const size_t horizon_;  // 0: no early jobs
  Job job_;
  const std::vector<Early> early_;
  const size_t earlyMax_;           // early jobs running at once
  std::vector<char> startedEarly_;  // by job, when there are early jobs
  size_t e_ = 0;                    // early_[e_] is the next early job to start
  size_t earlyRunning_ = 0;
  size_t earlyHeld_ = 0;  // early jobs started and not yet taken
  std::mutex mu_;
  std::condition_variable consumerCv_;  // the consumer, for the job it takes next
  std::condition_variable workCv_;      // workers without a job
  size_t idle_ = 0;                     // workers waiting on workCv_
  std::vector<Slot> slots_;
  std::vector<std::thread> workers_;
  size_t next_ = 0;   // the next job a worker starts
  size_t taken_ = 0;  // jobs before this one have been taken
  bool cancel_ = false;
};

}  // namespace zv::index
