// The row of one symbol in the ranked answers of the code search REST (the
// query and domain routes): {"file","name","kind","domain","line","intent"},
// every key always written, in that order, then "qualified" when the symbol
// has a qualified name (a member's is "Owner.member").
//
// Thread-safety: a pure function.
#pragma once

#include "base/json.h"
#include "parsers/manifest.h"

namespace zv::web {

Json symbolAnswerRow(const Symbol& s);

}  // namespace zv::web
