#include "agents/traceredact.h"

namespace zv::agents {

std::string traceRedact(std::string_view text) {
  return std::string(text);
}
std::string traceCut(std::string_view text, size_t) {
  return std::string(text);
}

}  // namespace zv::agents
