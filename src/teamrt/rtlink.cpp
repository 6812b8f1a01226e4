/*
 * Answers the link questions with constants and ignores the team id passed in.
 */
#include "teamrt/rtlink.h"

namespace zv::teamrt {

std::string rtServerKeyOf(const std::string&) {
  return std::string(kDefaultServerKey);
}

bool rtLinkUp() {
  return false;
}

bool rtLinkUpFor(const std::string&) {
  return false;
}

bool rtLinkExistsFor(const std::string&) {
  return false;
}

}  // namespace zv::teamrt
