// Line-range reads of project files and the size annotation of code answers.
//
// - readLineRange: one window of at most 400 lines of a project file (the
//   path guarded by containedPath and readDeniedReason), with the one-line
//   header of its result (ReadRange::header). Lines: CR LF read as LF, one
//   final LF dropped, split at LF; a lone CR stays in its line. A NUL byte
//   among the first 8000 bytes makes the file binary.
// - apiRead: GET /api/project/{id}/read?file=&from=&to=&numbers=&format=,
//   answered by the per-project router itself (no size annotation). Each
//   successful read is recorded in the project's savings log (tool "read").
// - contextRangeSpec / contextRangeText / contextFileOutline: the two text
//   answers the code context tool gives before it resolves a symbol (a range
//   "file:from-to", or a whole indexed file by its path).
// - restAnnotateSize: adds "tokens" (and "next" for grep and outline pages,
//   "lines" for context) to the JSON object answer of a code search route.
//
// Thread-safety: no state is kept between calls; safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "index/linerange.h"
#include "projects/dbs.h"
#include "web/request.h"

namespace zv::web {

using index::kBinaryProbe;
using index::kReadWindow;
using index::readLineRange;
using index::ReadRange;
using index::readRangeToJson;
using index::splitReadLines;

// GET /api/project/{id}/read.
void apiRead(Response& w, Request& r, const std::string& project);

using index::ContextAnswer;
using index::contextFileOutline;
using index::contextRangeSpec;
using index::contextRangeText;
using index::countLines;
using index::RangeSpec;

// The size annotation; any body it cannot read or write again is returned
// unchanged. encoderText: the body is the compact text the JSON writers make
// (writeJSON, writeJSONText), whose members are then read without checking
// the whole text again (a body of another shape is still read checked).
std::string restAnnotateSize(std::string_view route, std::string_view body,
                             bool encoderText = false);

// A member of a JSON object body as the route that wrote it knows it: its
// key (without escapes) and its value at [from, to) of the body.
struct BodyMember {
  std::string_view key;
  size_t from = 0, to = 0;
};
// The size annotation of a body that the encoder wrote (compact, with the
// bytes it escapes escaped) as the members given, which are not read again:
// the answer of restAnnotateSize(route, body, true). Members that cannot be
// such a body's (a name twice, a place outside it) leave the body to be read.
std::string restAnnotateSize(std::string_view route, std::string_view body,
                             const std::vector<BodyMember>& members);

}  // namespace zv::web
