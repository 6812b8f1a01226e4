#include "entry/wiring.h"

#include <mutex>

#include "index/install.h"

namespace zv::entry {

void wireServices() {
  static std::once_flag once;
  std::call_once(once, [] {
    index::installIndexServices();
    // Route registrations of the areas follow here, one line per route slot.
  });
}

}  // namespace zv::entry
