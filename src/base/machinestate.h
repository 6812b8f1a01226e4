// The machine state of a process: what it works out once about the machine it
// runs on and the person using it (the state folder's decision, the machine
// key, the signed-in person), each part made on first use.
//
// The process keeps one for its whole life; it is never destroyed, since a
// detached task of a command may still read the state folder at the exit. A
// test that points the state folder elsewhere (base/testing/state_env.h)
// installs a MachineState of its own for its duration with
// MachineState::Install: the next use decides and reads again, and nothing
// is left for the next test. Installs nest: the previous object comes back
// at the end of an Install.
//
// Thread-safety: state() takes one short lock to find its object; each part
// locks itself. Install, and end an install, on the test's main thread while
// no task of the test uses the state; machineState() may be called from any
// thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace zv {

class MachineState {
 public:
  MachineState() = default;
  MachineState(const MachineState&) = delete;
  MachineState& operator=(const MachineState&) = delete;

  // The part of the state a file keeps (its own type T, defined in its .cpp),
  // made on first use and destroyed with this object; one object per type.
  template <class T>
  T& state() {
    std::lock_guard lk(mu_);
    std::shared_ptr<void>& slot = parts_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

  // Makes s the answer of machineState() until the end of the scope.
  class Install {
   public:
    explicit Install(MachineState& s);
    ~Install();
    Install(const Install&) = delete;
    Install& operator=(const Install&) = delete;

   private:
    MachineState* prev_;
  };

 private:
  std::mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> parts_;  // guarded by mu_
};

// The installed machine state, else the process's own.
MachineState& machineState();

}  // namespace zv
