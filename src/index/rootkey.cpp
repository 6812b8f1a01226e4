/*
 * Keeps a per-thread chain of pinned root keys and answers lookups from its innermost link.
 */
#include "index/rootkey.h"

#include "projects/datadir.h"

namespace zv::index {
namespace {

thread_local const RootKeyPin* tPin = nullptr;

}  // namespace

RootKeyPin::RootKeyPin(const std::string& root)
    : root_(root), key_(projects::projectRootKey(root)), outer_(tPin) {
  tPin = this;
}

RootKeyPin::~RootKeyPin() {
  tPin = outer_;
}

std::string indexRootKey(const std::string& root) {
  // Outer pins are not searched: a root pinned only there is resolved afresh.
  if (const RootKeyPin* p = tPin; p && p->root_ == root) return p->key_;
  return projects::projectRootKey(root);
}

}  // namespace zv::index
