// The full zorvane program (zorvane-daemon): the daemon and every command word.
#include "entry/dispatch.h"

int main(int argc, char** argv) {
  return zv::entry::runMain(argc, argv);
}
