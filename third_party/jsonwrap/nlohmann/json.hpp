// nlohmann/json.hpp as every source of the program sees it: the system header,
// with the bodies of its two string literals (`_json`, `_json_pointer`) moved
// out of line.
//
// Why: the literals are plain inline functions whose bodies call
// json::parse(const char*, const char*) and the JSON pointer's constructor,
// so every object that includes the header instantiates the whole parser and
// lexer for nlohmann::json (a type the program does not use: its JSON is
// ordered_json), and g++ cannot keep those instantiations in a precompiled
// header. That was about 0.4 s of processor time per object, paid by nearly
// every object of the build.
//
// How: while the system header is read, the macros below turn each literal's
// body into a call of a function declared here and defined once in
// base/json.cpp, and its original body into a function template that only
// that definition instantiates. The literals parse exactly as before; they
// are one call deeper. The rewrite is tied to the header's release (3.11.2,
// whose literals are written `operator "" _json(...)`); any other release is
// included unchanged.
//
// Thread-safety: declarations only.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>

#if NLOHMANN_JSON_VERSION_MAJOR == 3 && NLOHMANN_JSON_VERSION_MINOR == 11 && \
    NLOHMANN_JSON_VERSION_PATCH == 2
#define ZV_JSON_LITERALS_OUT_OF_LINE 1

NLOHMANN_JSON_NAMESPACE_BEGIN
inline namespace literals {
inline namespace json_literals {
nlohmann::json zvJsonLiteral(const char* s, std::size_t n);
nlohmann::json_pointer<std::string> zvJsonPointerLiteral(const char* s, std::size_t n);
}  // namespace json_literals
}  // namespace literals
NLOHMANN_JSON_NAMESPACE_END

// The parameter types of the templates are their own, so that the bodies
// stay dependent and nothing in them is instantiated until base/json.cpp
// asks.
#define _json(text, size)                           \
  _json(text, size) {                               \
    return zvJsonLiteral(s, n);                     \
  }                                                 \
  template <class JsonType, class Text, class Size> \
  JsonType zvJsonLiteralBody(Text s, Size n)
#define _json_pointer(text, size)                   \
  _json_pointer(text, size) {                       \
    return zvJsonPointerLiteral(s, n);              \
  }                                                 \
  template <class JsonType, class Text, class Size> \
  typename JsonType::json_pointer zvJsonPointerLiteralBody(Text s, Size n)

#include_next <nlohmann/json.hpp>

#undef _json
#undef _json_pointer
#else
#include_next <nlohmann/json.hpp>
#endif
