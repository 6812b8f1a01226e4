#include "entry/process_state.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <mutex>

#include "base/gosafe.h"

namespace zv::entry {
namespace {

// Process-wide: facts of the process itself (its limits, its mode, its
// folder and arguments), not of a run.
std::atomic<uint64_t> gSoftLimit{0};
std::atomic<bool> gServiceMode{false};

// Process-wide: the folder the process started in, and its lock.
std::mutex& folderMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::string& folderText() {
  static auto* s = new std::string();
  return *s;
}

}  // namespace

void applySoftMemoryLimit() {
  gSoftLimit.store(kSoftMemoryLimitBytes);
}
uint64_t softMemoryLimit() {
  return gSoftLimit.load();
}

bool serviceMode() {
  return gServiceMode.load();
}
void setServiceMode() {
  gServiceMode.store(true);
}

std::string startFolder() {
  std::lock_guard<std::mutex> lock(folderMu());
  return folderText();
}

void readStartFolder() {
  char buf[PATH_MAX];
  std::string folder;
  if (::getcwd(buf, sizeof buf) != nullptr) folder = buf;
  std::lock_guard<std::mutex> lock(folderMu());
  folderText() = folder;
}

void startServiceDispatcher() {
  goSafe("service-dispatcher", [] {});
}

}  // namespace zv::entry

namespace zv::entry {
namespace {

// Process-wide: the process's own command line, and its lock.
std::mutex& argsMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::vector<std::string>& argsValue() {
  static auto* v = new std::vector<std::string>();
  return *v;
}

}  // namespace

std::vector<std::string> programArgs() {
  std::lock_guard<std::mutex> lock(argsMu());
  return argsValue();
}

void setProgramArgs(std::vector<std::string> args) {
  std::lock_guard<std::mutex> lock(argsMu());
  argsValue() = std::move(args);
}

}  // namespace zv::entry
