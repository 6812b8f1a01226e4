#include "entry/handlers_pending.h"

#include <cstdio>
#include <string>

#include "base/brand.h"

namespace zv::entry {

int commandNotAvailable(std::string_view word) {
  std::string line = std::string(brand::kLogPrefix) + " " + std::string(word) +
                     ": not available in this build yet\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return 1;
}

namespace pending {

int cmdStart(std::string_view word, const CommandArgs&) {
  return commandNotAvailable(word);
}
int cmdStatus(std::string_view word, const CommandArgs&) {
  return commandNotAvailable(word);
}
int cmdBootstrap(std::string_view word, const CommandArgs&) {
  return commandNotAvailable(word);
}
int cmdFlow(std::string_view word, const CommandArgs&) {
  return commandNotAvailable(word);
}

}  // namespace pending
}  // namespace zv::entry
