#include "orch/install.h"

#include "orch/programs.h"

namespace zv::orch {

Status installOrch() {
  setProgramLookup({orchFindBinDefault, findAgentBinDefault});
  return Status::ok();
}

}  // namespace zv::orch
