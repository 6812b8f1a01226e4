// The compare route: GET /api/project/{id}/compare compares the items a
// pattern finds in two regions of code (index::renderCompare), each side
// named by a symbol ("a_symbol") or by a file and lines ("a_file", "a_from",
// "a_to"), and the "b_" equivalents; "pattern" is optional (default:
// double-quoted strings). The answer is {"result": <report>}; a comparison
// that fails inside (bad pattern, unknown symbol, file outside the project,
// too few lines) still answers 200 with the failure as the report.
//
// Refusals: 404 "project not found" for a project ID that is not listed, 400
// when a side names neither a symbol nor a file, 403 when a side's file may
// not be read (the path guard's read-deny rules, settings and policy).
//
// It is reached from the per-project router (slot "apiCompare", GET only).
//
// Thread-safety: no state of its own; each request works on its own objects.
#pragma once

#include <string>

#include "base/result.h"
#include "web/request.h"

namespace zv::web {

void apiCompare(Response& w, Request& r, const std::string& project);

// Registers apiCompare in the per-project router's "apiCompare" slot.
Status installCompareRoute();

}  // namespace zv::web
