#include "projects/services.h"

#include <atomic>

namespace zv::projects {

namespace {

std::atomic<Services*> gInstalled{nullptr};

Services& processServices() {
  static Services own;  // lives for the program; the daemon's run joins its tasks first
  return own;
}

}  // namespace

Services::Install::Install(Services& s) : prev_(gInstalled.exchange(&s)) {}

Services::Install::~Install() {
  gInstalled.store(prev_);
}

Services& services() {
  if (Services* s = gInstalled.load(std::memory_order_acquire)) return *s;
  return processServices();
}

}  // namespace zv::projects
