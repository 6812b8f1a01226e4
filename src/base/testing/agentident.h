// The enforcement switch of the caller identity as a test turns it off (the
// daemon keeps it on).
//
// Thread-safety: set from the test's thread before the calls it checks.
#pragma once

namespace zv {

void setAgentIdentRequired(bool on);

}  // namespace zv
