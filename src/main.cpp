// The zorvane program: daemon and command-line client in one executable.
#include "entry/dispatch.h"

int main(int argc, char** argv) {
  return zv::entry::runMain(argc, argv);
}
