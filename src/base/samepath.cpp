/*
 * Reduces each path to a key of its resolved location and compares the two keys as strings.
 */
#include "base/samepath.h"

#include <string>

#include "base/pathguard.h"
#include "base/text.h"
#include "platform/paths.h"

namespace zv {
namespace {
// The key is taken again after resolving, so resolved and unresolvable paths end up in the same
// form.
std::string physicalKey(std::string_view p) {
  std::string cleaned = platform::pathKey(p);
  auto real = evalRealPath(cleaned);
  return platform::pathKey(real.isOk() ? *real : cleaned);
}
}  // namespace

bool samePhysicalPath(std::string_view a, std::string_view b) {
  a = trimSpace(a);
  b = trimSpace(b);
  // Two blank paths do not match each other either.
  if (a.empty() || b.empty()) return false;
  return physicalKey(a) == physicalKey(b);
}

}  // namespace zv
