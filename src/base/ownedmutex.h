// A mutex that knows which thread holds it: a plain std::mutex plus the
// holder's thread id, set after lock and cleared before unlock. It meets the
// Lockable requirements, so std::lock_guard and std::unique_lock take it as
// they take a std::mutex. heldByThisThread answers exactly for the calling
// thread (only that thread writes its own id there); for any other thread
// the answer is a snapshot.
//
// requireNotHeld guards a lock order: a function that takes other locks
// before this one, or takes this one itself, calls it on entry. A caller
// that holds the mutex there would deadlock (the mutex is not recursive, or
// the order is inverted), so the check ends the process with the place named
// instead of hanging; it is one atomic load, kept in every build.
//
// Thread-safety: lock, unlock and try_lock as std::mutex; heldByThisThread
// and requireNotHeld are safe from any thread.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace zv {

class OwnedMutex {
 public:
  OwnedMutex() = default;
  OwnedMutex(const OwnedMutex&) = delete;
  OwnedMutex& operator=(const OwnedMutex&) = delete;

  void lock() {
    mu_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  bool try_lock() {
    if (!mu_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mu_.unlock();
  }

  bool heldByThisThread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
};

// Ends the process with "lock order: <what> entered with <name> held" on
// standard error when the calling thread holds mu.
inline void requireNotHeld(const OwnedMutex& mu, const char* name, const char* what) {
  if (!mu.heldByThisThread()) return;
  std::fprintf(stderr, "lock order: %s entered with %s held\n", what, name);
  std::abort();
}

}  // namespace zv
