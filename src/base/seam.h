// One replaceable value between two areas: a lower area reads it, a higher
// one installs it at start. A seam holds an immutable snapshot; set() swaps
// the whole value, get() copies it and ref() shares the snapshot a caller keeps
// using for the whole call even if the value is replaced meanwhile. There is
// no read-modify-write: whoever owns the value writes all of it at once.
//
// Seams are members of the run's services object (projects::Services::state),
// never process globals, so a second services object in one process starts
// from the least forms and gets its own wiring.
//
// Thread-safety: set, get and ref are safe from any thread (one short lock
// around the pointer; the value itself is never changed after set).
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace zv {

template <class T>
class Seam {
 public:
  Seam() : value_(std::make_shared<const T>()) {}

  void set(T v) {
    auto p = std::make_shared<const T>(std::move(v));
    std::lock_guard lk(mu_);
    value_ = std::move(p);
  }
  // Back to the least form (a default T).
  void reset() { set(T{}); }

  std::shared_ptr<const T> ref() const {
    std::lock_guard lk(mu_);
    return value_;
  }
  T get() const { return *ref(); }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;  // guarded by mu_; never null
};

}  // namespace zv
