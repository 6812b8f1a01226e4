// Test helpers of the agenda: a local time zone set for the scope (TZ and
// tzset, restored at its end), local times from their texts, and an agenda
// whose clock is a fixed reading the test moves.
//
// Thread-safety: test-only; use from the test's main thread (the zone is
// process-wide).
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "agenda/agenda.h"
#include "agenda/item.h"

namespace zv::agenda::testing {

class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  std::optional<std::string> old_;
};

// "YYYY-MM-DDTHH:MM" or "YYYY-MM-DD" as a local time (the epoch when it does not read).
inline SysTime localAt(const std::string& text) {
  std::optional<SysTime> t = agendaParseOcc(text, text.size() == 10);
  return t ? *t : SysTime{};
}

}  // namespace zv::agenda::testing
