// The three ways the code view routes read a number from a query value:
//   - strictCount: white space trimmed, then a decimal integer of 0 or more
//     and nothing else (empty reads as 0); nullopt when it is not one;
//   - leadingInt: the decimal integer at the start of the value, blanks
//     before it and a sign allowed, anything after it ignored; nullopt when
//     no digit follows;
//   - wholeInt: the whole value as a decimal integer with an optional sign,
//     else 0.
// A value out of the range of the result counts as unreadable.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zv::web {

std::optional<int64_t> strictCount(std::string_view v);
std::optional<int64_t> leadingInt(std::string_view v);
int64_t wholeInt(std::string_view v);

}  // namespace zv::web
