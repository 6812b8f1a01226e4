// A local time zone for the scope of a test: TZ set and tzset called, the
// previous zone restored at the end.
//
// Thread-safety: test-only; the zone is process-wide, use from the test's
// main thread.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace zv::testing {

class ScopedLocalZone {
 public:
  explicit ScopedLocalZone(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedLocalZone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  ScopedLocalZone(const ScopedLocalZone&) = delete;
  ScopedLocalZone& operator=(const ScopedLocalZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace zv::testing
