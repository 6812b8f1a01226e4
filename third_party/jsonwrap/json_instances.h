// The instantiations of nlohmann/json the programs share: declared here
// (`extern template`), defined once, at -O2, in json_instances.cpp (the
// library zv_json_instances, which every area's library links).
//
// Why: an object instantiates and compiles its own copy of every member of
// both JSON types it uses (the value, its vector and map, the writer, the
// parser and its lexer for a text or a std::string) that the optimiser does
// not inline everywhere, about a fifth of the code g++ generates for a test
// object and up to a fifth of a library object's compile. Declared here,
// those members are compiled once, in the library; the objects call them,
// and still inline what they did (the declaration leaves inline members to
// the optimiser). The areas' precompiled headers (ZV_PCH_AREA, ZV_PCH_TEST)
// include this header; a source built without them (the front program's
// own two, the tools) keeps its copies, as before.
//
// What stays out: member templates (get<T>, the value's constructor from T,
// the parse entry points) are not covered by a class's explicit
// instantiation, and the mutable iterator cannot be instantiated whole (its
// conversion from the const iterator is ill-formed for it), so those remain
// the objects' own. The list names nlohmann's internal classes as release
// 3.11 has them; with another release nothing is declared and every object
// keeps its own copies, as before.
//
// Thread-safety: declarations only.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#if NLOHMANN_JSON_VERSION_MAJOR == 3 && NLOHMANN_JSON_VERSION_MINOR == 11
namespace zv_json_instances {
// What json::parse reads a std::string and a character range through.
using StringInput = nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;
using TextInput = nlohmann::detail::iterator_input_adapter<const char*>;
}  // namespace zv_json_instances

#define ZV_JSON_INSTANCES(KEYWORD)                                                                \
  KEYWORD class nlohmann::basic_json<>;                                                           \
  KEYWORD class nlohmann::basic_json<nlohmann::ordered_map>;                                      \
  KEYWORD class std::vector<nlohmann::json>;                                                      \
  KEYWORD class std::vector<nlohmann::ordered_json>;                                              \
  KEYWORD class std::map<std::string, nlohmann::json, std::less<>>;                               \
  KEYWORD struct nlohmann::ordered_map<std::string, nlohmann::ordered_json>;                      \
  KEYWORD class nlohmann::detail::serializer<nlohmann::json>;                                     \
  KEYWORD class nlohmann::detail::serializer<nlohmann::ordered_json>;                             \
  KEYWORD class nlohmann::detail::iter_impl<const nlohmann::json>;                                \
  KEYWORD class nlohmann::detail::iter_impl<const nlohmann::ordered_json>;                        \
  KEYWORD class nlohmann::detail::parser<nlohmann::json, zv_json_instances::StringInput>;         \
  KEYWORD class nlohmann::detail::parser<nlohmann::ordered_json, zv_json_instances::StringInput>; \
  KEYWORD class nlohmann::detail::parser<nlohmann::json, zv_json_instances::TextInput>;           \
  KEYWORD class nlohmann::detail::parser<nlohmann::ordered_json, zv_json_instances::TextInput>;   \
  KEYWORD class nlohmann::detail::lexer<nlohmann::json, zv_json_instances::StringInput>;          \
  KEYWORD class nlohmann::detail::lexer<nlohmann::ordered_json, zv_json_instances::StringInput>;  \
  KEYWORD class nlohmann::detail::lexer<nlohmann::json, zv_json_instances::TextInput>;            \
  KEYWORD class nlohmann::detail::lexer<nlohmann::ordered_json, zv_json_instances::TextInput>;    \
  KEYWORD class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;                            \
  KEYWORD class nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json>;                    \
  KEYWORD class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;                   \
  KEYWORD class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::ordered_json>;

#else
#define ZV_JSON_INSTANCES(KEYWORD)
#endif

#ifndef ZV_JSON_INSTANCES_DEFINE
ZV_JSON_INSTANCES(extern template)
#endif
