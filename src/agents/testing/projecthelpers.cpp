// The project layer's test helpers (temporary state folders, mdb_dump
// listings, log capture), built into this test binary too.
#include "projects/testing/helpers.cpp"  // NOLINT(bugprone-suspicious-include)
