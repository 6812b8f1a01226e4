// The worker pool that runs the HTTP connections. It grows on demand: a task
// that finds no idle worker gets a new thread at once (up to maxThreads), so
// requests that hold their worker for long (event streams, long waits, slow
// git pushes) never starve the others. Workers idle longer than idleTimeout
// end, down to minThreads. At maxThreads further tasks wait in a queue.
//
// A task that throws is caught and logged; the worker goes on.
//
// The idle time is read from Options::clock (the system clock when unset), so
// a test ends idle workers by advancing a ManualClock.
//
// Thread-safety: all functions are safe from any thread. shutdown waits for
// the queued and running tasks to end and joins every worker; enqueue after
// shutdown runs nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace zv::web {

class WorkerPool {
 public:
  struct Options {
    size_t minThreads = 2;
    size_t maxThreads = 1024;
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
    ClockPtr clock;  // unset: the system clock
  };
  explicit WorkerPool(Options opts);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void enqueue(std::function<void()> task);
  // Joins the workers that ended for being idle.
  void reap();
  void shutdown();

  size_t threads() const;  // live workers
  size_t idle() const;     // workers waiting for a task
  size_t queued() const;   // tasks waiting for a worker
  size_t peakThreads() const;

 private:
  struct Worker {
    std::thread thread;
    std::condition_variable cv;
    std::function<void()> task;  // handed over while idle
    bool idle = false;
    bool ended = false;
  };
  void run(std::list<Worker>::iterator self);
  void reapLocked(std::vector<std::thread>& out);

  Options opts_;
  mutable std::mutex mu_;
  std::list<Worker> workers_;
  std::vector<std::list<Worker>::iterator> idleList_;  // LIFO: the warmest worker first
  std::deque<std::function<void()>> queue_;
  size_t live_ = 0;
  size_t peak_ = 0;
  bool stop_ = false;
};

}  // namespace zv::web
