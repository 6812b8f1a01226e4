#include "base/gosafe.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <typeinfo>

#include "base/log.h"
#include "base/text.h"
#include "platform/tasks.h"

namespace zv {
namespace {

constexpr int kMaxFrames = 64;

// The stack of the last throw on this thread, recorded only inside goSafe
// tasks (by the __cxa_throw hook below), so that a task's failure is logged
// with the stack where it was thrown rather than where it was caught.
struct ThrowTrace {
  bool active = false;
  int frames = 0;
  void* pcs[kMaxFrames];
};
thread_local ThrowTrace tlsTrace;

// Process-wide: counts the tasks of every group in the process.
std::atomic<int> gRunning{0};

std::string demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(mangled);
}

// One line per frame: "  function+offset (object) [address]".
std::string formatTrace(void* const* pcs, int n) {
  std::string out;
  if (n <= 0) return "  (no stack trace)";
  std::unique_ptr<char*, decltype(&std::free)> syms(backtrace_symbols(pcs, n), &std::free);
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out.push_back('\n');
    std::string_view line = syms ? std::string_view(syms.get()[i]) : std::string_view();
    // glibc form: object(symbol+offset) [address]
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string_view::npos ? 0 : open);
    auto close = line.find(')', open == std::string_view::npos ? 0 : open);
    out += "  ";
    if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
      std::string_view object = line.substr(0, open);
      std::string_view rest = line.substr(close + 1);
      std::string sym;
      std::string_view offset;
      if (plus != std::string_view::npos && plus < close) {
        sym = std::string(line.substr(open + 1, plus - open - 1));
        offset = line.substr(plus, close - plus);
      } else {
        sym = std::string(line.substr(open + 1, close - open - 1));
      }
      out += sym.empty() ? std::string("?") : demangle(sym.c_str());
      out.append(offset);
      out += " (";
      out.append(object);
      out += ")";
      out.append(rest);
    } else if (!line.empty()) {
      out.append(line);
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "[%p]", pcs[i]);
      out += buf;
    }
  }
  return out;
}

void logPanic(const std::string& name, const std::string& what) {
  auto& t = tlsTrace;
  // Frame 0 is the throw hook itself.
  std::string trace = t.frames > 1 ? formatTrace(t.pcs + 1, t.frames - 1) : formatTrace(nullptr, 0);
  logLine("background task " + quoteQ(name) + " panicked (daemon unaffected): " + what + "\n" +
          trace);
}

void runTask(const std::string& name, const std::function<void()>& fn) {
  pthread_setname_np(pthread_self(), std::string(utf8CutBytes(name, 15)).c_str());
  tlsTrace.active = true;
  tlsTrace.frames = 0;
  try {
    if (fn) fn();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind
  } catch (const std::exception& e) {
    logPanic(name, e.what());
  } catch (const std::string& s) {
    logPanic(name, s);
  } catch (const char* s) {
    logPanic(name, s ? s : "(null)");
  } catch (...) {
    const std::type_info* ti = abi::__cxa_current_exception_type();
    logPanic(name, std::string("exception of type ") + (ti ? demangle(ti->name()) : "unknown"));
  }
  tlsTrace.active = false;
}

}  // namespace

namespace {

void startSafe(platform::TaskGroup& group, std::string name,
               std::function<void(std::stop_token)> fn) {
  gRunning.fetch_add(1);
  Status st = group.start(name, [name, fn = std::move(fn)](std::stop_token tok) mutable {
    runTask(name, [&] {
      if (fn) fn(tok);
    });
    fn = nullptr;  // release captured state before the task counts as ended
    gRunning.fetch_sub(1);
  });
  if (!st) {
    gRunning.fetch_sub(1);
    logLine("background task " + quoteQ(name) + " could not start: " + st.message());
  }
}

}  // namespace

void goSafe(std::string name, std::function<void()> fn) {
  goSafeIn(platform::currentTasks(), std::move(name), std::move(fn));
}

void goSafe(std::string name, std::function<void(std::stop_token)> fn) {
  startSafe(platform::currentTasks(), std::move(name), std::move(fn));
}

void goSafeIn(platform::TaskGroup& group, std::string name, std::function<void()> fn) {
  startSafe(group, std::move(name), [fn = std::move(fn)](std::stop_token) mutable {
    if (fn) fn();
  });
}

int goSafeRunning() {
  return gRunning.load();
}

}  // namespace zv

// Records the stack of every throw inside a goSafe task, then hands over to the
// C++ runtime's own __cxa_throw.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* obj, std::type_info* tinfo, void (*dest)(void*)) {
  auto& t = zv::tlsTrace;
  if (t.active) t.frames = backtrace(t.pcs, zv::kMaxFrames);
  using ThrowFn = void (*)(void*, std::type_info*, void (*)(void*));
  static ThrowFn real = reinterpret_cast<ThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (!real) std::abort();
  real(obj, tinfo, dest);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1
