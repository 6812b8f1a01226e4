// The hooks around the signature-impact lookup as a test sets them on its
// run's services object, to inject a failure (the daemon sets none).
//
// Thread-safety: set from the test's thread; the lookup takes a snapshot.
#pragma once

#include "writes/sigimpact.h"

namespace zv::writes {

// Empty members call nothing.
void setSigImpactHooks(SigImpactHooks h);

}  // namespace zv::writes
