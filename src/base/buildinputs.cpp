// The shipped program's build inputs. This file defines nothing else: the
// test-only program replaces buildInputs() with its own definition.
#include "base/buildinputs.h"

#ifndef ZV_SERVER_PUBLIC_KEY
#define ZV_SERVER_PUBLIC_KEY ""
#endif
#ifndef ZV_SERVICE_BASE_URL
#define ZV_SERVICE_BASE_URL ""
#endif

namespace zv {

const BuildInputs& buildInputs() {
  static const BuildInputs v{ZV_SERVICE_BASE_URL, ZV_SERVER_PUBLIC_KEY};
  return v;
}

}  // namespace zv
