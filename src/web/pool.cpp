/*
 * Runs submitted tasks on a changing set of threads, with all shared state guarded by one mutex.
 * enqueue gives a task to an idle worker, else to a new thread, else to the queue; run is the loop
 * of a worker, which takes its handed task first, then the queue, then waits. A worker that ends
 * only marks itself, and its thread is joined later by enqueue, reap or shutdown, since a thread
 * cannot join itself.
 */
#include "web/pool.h"

#include <algorithm>
#include <exception>
#include <string>

#include "base/log.h"

namespace zv::web {

WorkerPool::WorkerPool(Options opts) : opts_(opts) {
  if (opts_.maxThreads == 0) opts_.maxThreads = 1;
  if (opts_.minThreads > opts_.maxThreads) opts_.minThreads = opts_.maxThreads;
}

WorkerPool::~WorkerPool() {
  shutdown();
}

void WorkerPool::enqueue(std::function<void()> task) {
  if (!task) return;
  std::vector<std::thread> ended;
  {
    std::lock_guard lk(mu_);
    if (stop_) return;
    reapLocked(ended);
    if (!idleList_.empty()) {
      auto w = idleList_.back();
      idleList_.pop_back();
      // The worker leaves the idle list under the same lock that gives it the task, so a second
      // enqueue cannot pick it and overwrite that task.
      w->idle = false;
      w->task = std::move(task);
      w->cv.notify_one();
    } else if (live_ < opts_.maxThreads) {
      workers_.emplace_back();
      auto it = std::prev(workers_.end());
      it->task = std::move(task);
      ++live_;
      peak_ = std::max(peak_, live_);
      // The new worker blocks on mu_ until this call lets go of it, so its task and thread handle
      // are in place before its loop reads anything.
      it->thread = std::thread(&WorkerPool::run, this, it);
    } else {
      queue_.push_back(std::move(task));
    }
  }
  for (auto& t : ended)
    t.join();
}

void WorkerPool::run(std::list<Worker>::iterator self) {
  std::unique_lock lk(mu_);
  for (;;) {
    std::function<void()> task;
    if (self->task) {
      task = std::move(self->task);
      self->task = nullptr;
    } else if (!queue_.empty()) {
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    if (task) {
      lk.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        logLine(std::string("web: connection task failed: ") + e.what());
      } catch (...) {
        logLine("web: connection task failed");
      }
      task = nullptr;  // destroyed outside the lock
      lk.lock();
      continue;
    }
    if (stop_) break;
    self->idle = true;
    idleList_.push_back(self);
    const Clock& clock = clockOr(opts_.clock.get());
    const Clock::Time due = clock.now() + opts_.idleTimeout;
    while (self->task == nullptr && !stop_ && clock.now() < due) {
      clock.idleUntil(due);
      self->cv.wait_for(lk, clock.realWait(due));
    }
    if (self->task) continue;  // handed a task; the giver took us off the idle list
    if (self->idle) {
      auto pos = std::find(idleList_.begin(), idleList_.end(), self);
      if (pos != idleList_.end()) idleList_.erase(pos);
      self->idle = false;
    }
    if (stop_) continue;  // drain the queue, then end
    // Tested and counted down under one hold of the lock, so workers that time out together stop
    // at the minimum: with 40 live and a minimum of 2, 38 leave and two wait anew.
    if (live_ > opts_.minThreads) break;
  }
  self->ended = true;
  --live_;
}

void WorkerPool::reapLocked(std::vector<std::thread>& out) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->ended) {
      if (it->thread.joinable()) out.push_back(std::move(it->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void WorkerPool::reap() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lk(mu_);
    reapLocked(ended);
  }
  for (auto& t : ended)
    t.join();
}

void WorkerPool::shutdown() {
  std::vector<std::thread> all;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    for (auto& w : workers_) {
      w.cv.notify_all();
      if (w.thread.joinable()) all.push_back(std::move(w.thread));
    }
  }
  // Workers need mu_ to drain the queue and mark themselves ended, so joining them with the lock
  // held would deadlock.
  for (auto& t : all)
    t.join();
  std::lock_guard lk(mu_);
  workers_.clear();
  idleList_.clear();
}

size_t WorkerPool::threads() const {
  std::lock_guard lk(mu_);
  return live_;
}

size_t WorkerPool::idle() const {
  std::lock_guard lk(mu_);
  return idleList_.size();
}

size_t WorkerPool::queued() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

size_t WorkerPool::peakThreads() const {
  std::lock_guard lk(mu_);
  return peak_;
}

}  // namespace zv::web
