#include "writes/lockkey.h"

#include <array>

#include "base/text.h"
#include "platform/paths.h"

namespace zv::writes {

namespace {

// Process-wide and constant-initialised: a shard orders the work on files on
// disk, shared by every run; it exists before any code runs and is never
// destroyed while a thread may still use it.
std::array<std::mutex, kFileShardCount> gShards;

constexpr uint32_t kFnvPrime = 16777619u;

}  // namespace

uint32_t fnv1a32(std::string_view bytes, uint32_t h) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}

size_t fileShardIndex(std::string_view root, std::string_view path) {
  while (!root.empty() && (root.back() == '/' || root.back() == '\\'))
    root.remove_suffix(1);
  uint32_t h = fnv1a32(root);
  h = fnv1a32(std::string_view("\0", 1), h);
  h = fnv1a32(normalizeLockKey(path), h);
  return h % kFileShardCount;
}

std::mutex& fileShardMutex(size_t slot) {
  return gShards[slot % kFileShardCount];
}

std::unique_lock<std::mutex> lockProjectFile(std::string_view root, std::string_view path) {
  return std::unique_lock<std::mutex>(fileShardMutex(fileShardIndex(root, path)));
}

OpLocks& OpLocks::operator=(OpLocks&& o) noexcept {
  if (this != &o) {
    release();
    held_ = o.held_;
    o.held_.reset();
  }
  return *this;
}

void OpLocks::release() {
  if (held_.none()) return;
  for (size_t i = kFileShardCount; i-- > 0;)
    if (held_.test(i)) gShards[i].unlock();
  held_.reset();
}

OpLocks lockOpPaths(std::string_view root, const std::vector<std::string>& paths) {
  std::bitset<kFileShardCount> want;
  for (const std::string& p : paths)
    if (!trimSpace(p).empty()) want.set(fileShardIndex(root, p));
  OpLocks out;
  for (size_t i = 0; i < kFileShardCount; ++i) {
    if (!want.test(i)) continue;
    gShards[i].lock();
    out.held_.set(i);
  }
  return out;
}

}  // namespace zv::writes
