// The project layer's test helpers (temporary state folders, mdb_dump
// listings, a lock held by another process), built into this test binary too.
#include "projects/testing/helpers.cpp"  // NOLINT(bugprone-suspicious-include)
