// The write road's replaceable steps as a test sets them on its run's
// services object (the daemon keeps the real steps).
//
// Thread-safety: set from the test's thread; the road takes a snapshot at its
// start (base/seam.h).
#pragma once

#include "writes/pipeline.h"

namespace zv::writes {

// Empty members keep the real steps.
void setPipelineSeams(PipelineSeams s);

}  // namespace zv::writes
