// What a usage test replaces: the readers' home folder and environment, and
// the memory map size of the usage store.
//
// Thread-safety: set from the test's thread before the calls it checks.
#pragma once

#include <cstdint>

#include "usage/readers.h"

namespace zv::usage {

// Empty members keep their least forms.
void setUsageEnv(UsageEnv env);
// The memory map size of the next open (0: the default), so that a write
// fails as a full map does; the open handle is dropped.
void setUsageStoreMapSizeForTest(uint64_t bytes);

}  // namespace zv::usage
