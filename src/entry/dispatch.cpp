#include "entry/dispatch.h"

#include <cstdio>

namespace zv::entry {

int runMain(int argc, char** argv) {
  std::puts("Usage: zorvane <command> [args]");
  return 0;
}

}  // namespace zv::entry
