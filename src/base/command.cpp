/*
 * Fills in the shell spec's folder and token; only the token's pointer is stored, and it may be
 * null.
 */
#include "base/command.h"

namespace zv {

platform::ProcessSpec runCommandCmd(platform::CancelToken* cancel, const std::string& folder,
                                    const std::string& command) {
  platform::ProcessSpec spec = platform::shellSpec(command);
  spec.workDir = folder;
  spec.cancel = cancel;
  return spec;
}

}  // namespace zv
