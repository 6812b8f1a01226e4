// The project key of a root (projects::projectRootKey: the real path of the
// root as a key) as the index code looks it up. The key resolves the root's
// links on every call; a full run asks for it on every log line and progress
// report, so it pins the key of its root for its own thread while it runs:
// within a RootKeyPin's life, lookups of that same root text on that thread
// give the key computed when the pin was made. Other roots, other threads and
// every lookup outside a pin resolve the path afresh, as before.
//
// Thread-safety: the pin is thread-local; indexRootKey may be called from any
// thread. Pins nest (the inner one wins until it ends).
#pragma once

#include <string>

namespace zv::index {

class RootKeyPin {
 public:
  explicit RootKeyPin(const std::string& root);
  ~RootKeyPin();
  RootKeyPin(const RootKeyPin&) = delete;
  RootKeyPin& operator=(const RootKeyPin&) = delete;

 private:
  std::string root_;
  std::string key_;
  const RootKeyPin* outer_;

  friend std::string indexRootKey(const std::string& root);
};

// projects::projectRootKey(root), from this thread's pin when it holds that root.
std::string indexRootKey(const std::string& root);

}  // namespace zv::index
