/*
 * Copies strerror's text into a string the caller owns.
 */
#include "platform/errtext.h"

#include <cstring>

namespace zv::platform {

std::string errnoText(int e) {
  return std::strerror(e);
}

}  // namespace zv::platform
