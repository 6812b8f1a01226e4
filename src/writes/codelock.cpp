#include "writes/codelock.h"

namespace zv::writes {

std::string teamLockCallSt(const std::string& root, const std::shared_ptr<index::Store>& store,
                           std::string_view args) {
  (void)root;
  (void)store;
  (void)args;
  return "ok: file leases are not available yet in this build (nothing is held)";
}

}  // namespace zv::writes
