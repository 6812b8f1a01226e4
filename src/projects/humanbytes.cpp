// humanBytes of projects/split.h, apart from the split and archive steps so
// that the command line can print sizes alone.
#include <fmt/format.h>

#include "projects/split.h"

namespace zv::projects {

std::string humanBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static const char units[] = "KMGTPE";
  double v = static_cast<double>(n);
  int p = 0;
  while (p < 6 && v >= 1024.0) {
    v /= 1024.0;
    ++p;
  }
  return fmt::format("{:.1f} {}B", v, units[p - 1]);
}

}  // namespace zv::projects
