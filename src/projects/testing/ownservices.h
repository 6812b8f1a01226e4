// A services object of a test's own, installed while it lives: the tables a
// run keeps (routes, sessions, registries, data-folder decisions ...) start
// empty and go away with it. For fixtures that hold it behind a pointer (a
// suite's static state, or a run replaced in the middle of a test).
//
// Thread-safety: test-only; construct and destroy on the test's main thread,
// in the reverse order of other installs.
#pragma once

#include "projects/services.h"

namespace zv::projects::testing {

struct OwnServices {
  Services services;
  Services::Install installed{services};
};

}  // namespace zv::projects::testing
