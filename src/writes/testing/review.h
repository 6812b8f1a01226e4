// The writer of reviews.json as a test sets it on its run's services object,
// to inject failed saves (the daemon keeps writeFileAtomic).
//
// Thread-safety: set from the test's thread; a save takes a snapshot.
#pragma once

#include "writes/review.h"

namespace zv::writes {

// {} restores the default.
void setReviewFileWriter(ReviewFileWriter w);

}  // namespace zv::writes
