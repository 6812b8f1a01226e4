// The zorvane front program: the client words, and the hand-over of every
// other word to the full program beside it (entry/front.h).
#include "entry/front.h"

int main(int argc, char** argv) {
  return zv::entry::runFrontMain(argc, argv);
}
