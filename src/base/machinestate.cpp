#include "base/machinestate.h"

#include <atomic>

namespace zv {

namespace {

std::atomic<MachineState*> gInstalled{nullptr};

MachineState& processState() {
  // Process-wide and never destroyed: the machine is the process's, read until
  // the exit.
  static auto* own = new MachineState();
  return *own;
}

}  // namespace

MachineState::Install::Install(MachineState& s) : prev_(gInstalled.exchange(&s)) {}

MachineState::Install::~Install() {
  gInstalled.store(prev_);
}

MachineState& machineState() {
  if (MachineState* s = gInstalled.load(std::memory_order_acquire)) return *s;
  return processState();
}

}  // namespace zv
