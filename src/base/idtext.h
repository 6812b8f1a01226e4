// Numbers as record ids write them: base 36 with lower-case digits and
// letters ("-" before a negative number), as in the ids built from an
// instant's Unix nanoseconds ("tk_", "u", "u_", "v_"). Implemented with the
// other text helpers (text.cpp).
//
// Thread-safety: pure function.
#pragma once

#include <cstdint>
#include <string>

namespace zv {

std::string formatBase36(int64_t v);

}  // namespace zv
