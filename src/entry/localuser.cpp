#include "entry/localuser.h"

namespace zv::entry {

void loadLocalUser() {
  // Nobody can sign in through this build, so there is no record to read.
}

LoginIdentity loginIdentity() {
  return {};
}

}  // namespace zv::entry
