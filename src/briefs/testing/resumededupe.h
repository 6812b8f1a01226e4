// The resume functions put onto the run's installed brief table, its other
// members kept, for a test that runs without the daemon's wiring.
//
// Thread-safety: call from the test's thread before the calls it checks.
#pragma once

namespace zv::briefs {

void installResumeDedupe();

}  // namespace zv::briefs
