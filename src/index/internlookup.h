// The lookup of an interned text without adding it: for readers that test
// names typed by people against the cached records, where a name the pool
// does not hold can be ruled out at once and the others compare as handles.
// Never growing the pool keeps arbitrary input from filling it.
//
// Thread-safety: as intern(): any thread.
#pragma once

#include <optional>
#include <string_view>

#include "index/intern.h"

namespace zv::index {

// The handle of s when the pool already holds it (the empty handle for "").
std::optional<IStr> internedOnly(std::string_view s);

}  // namespace zv::index
