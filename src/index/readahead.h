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
// Memory: at most `window` results are held at once (running and finished
// jobs not yet taken), whatever the number of jobs.
//
// Thread-safety: take() belongs to one consumer thread and must be called with
// j = 0, 1, 2, ... (each job at most once, in order; jobs may be left out only
// at the end). The job function runs on the workers, several at once: it must
// be safe to call concurrently for different jobs.
#pragma once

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

// The number of processors this process may run on (its affinity mask; at
// least 1).
size_t usableCpus();

// Runs fn(0) .. fn(n-1) on up to `workers` threads (the caller's among them)
// and returns when all have run; the first exception thrown is rethrown here
// once every call has ended. Calls for different i run at once.
void parallelFor(size_t n, size_t workers, const std::function<void(size_t)>& fn);

template <class T>
class OrderedReadAhead {
 public:
  using Job = std::function<T(size_t)>;

  OrderedReadAhead(size_t count, size_t workers, size_t window, Job job)
      : count_(count), window_(window ? window : 1), job_(std::move(job)) {
    if (workers == 0 || count == 0) return;
    slots_.resize(window_);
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
    cv_.notify_all();
    for (auto& t : workers_)
      t.join();
  }

  OrderedReadAhead(const OrderedReadAhead&) = delete;
  OrderedReadAhead& operator=(const OrderedReadAhead&) = delete;

  // The result of job j (waits for it).
  T take(size_t j) {
    if (workers_.empty()) return job_(j);
    std::unique_lock<std::mutex> lk(mu_);
    Slot& s = slots_[j % window_];
    cv_.wait(lk, [&] { return s.ready && s.job == j; });
    std::optional<T> v = std::move(s.value);
    std::exception_ptr err = s.error;
    s = Slot{};
    taken_ = j + 1;
    lk.unlock();
    cv_.notify_all();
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

  void work() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return cancel_ || next_ >= count_ || next_ < taken_ + window_; });
      if (cancel_ || next_ >= count_) return;
      const size_t j = next_++;
      lk.unlock();
      std::optional<T> v;
      std::exception_ptr err;
      try {
        v.emplace(job_(j));
      } catch (...) {
        err = std::current_exception();
      }
      lk.lock();
      Slot& s = slots_[j % window_];
      s.job = j;
      s.value = std::move(v);
      s.error = err;
      s.ready = true;
      cv_.notify_all();
    }
  }

  const size_t count_;
  const size_t window_;
  Job job_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Slot> slots_;
  std::vector<std::thread> workers_;
  size_t next_ = 0;   // the next job a worker starts
  size_t taken_ = 0;  // jobs before this one have been taken
  bool cancel_ = false;
};

}  // namespace zv::index
