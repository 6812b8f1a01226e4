// The program's JSON: one value model (nlohmann's ordered_json, so objects keep
// insertion order, which is the declaration order of the records we build) and
// one encoder that every JSON answer and stored JSON value goes through.
//
// Encoding rules: objects in insertion order (build maps through sortedObject or
// from a std::map to get ascending byte order of keys); "<", ">", "&", U+2028 and
// U+2029 in texts written as \u003c, \u003e, \u0026, \u2028, \u2029; invalid
// UTF-8 replaced by \ufffd; numbers in the shortest form that reads back the same
// (integers without a fraction, exponent form below 1e-6 and from 1e21 on);
// NaN and infinities as null. Encoding never throws.
//
// Raw values: rawJSON(text) wraps JSON text received from elsewhere; the encoder
// writes it as received (compacted, with the same text escapes) when it is
// valid JSON, and null otherwise.
//
// Decoding never throws: parseJSON returns an error Result on bad input.
//
// Thread-safety: free functions over caller-owned values; safe from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zv {

using Json = nlohmann::ordered_json;

// Compact encoding (no line break at the end).
std::string encodeJSON(const Json& v);
// Appends `s` as encodeJSON writes a string value (quotes, escapes, invalid
// UTF-8 as \ufffd), for writers that build a small known object by hand.
void appendJSONString(std::string& out, std::string_view s);
// Indented encoding: each element on its own line, indented by `indent` blanks
// per level, "key": value with one blank after the colon, empty objects and
// arrays as {} and [].
std::string encodeJSONIndent(const Json& v, int indent);
// Encoding choices. escapeHTML false writes "<", ">" and "&" as they are (in
// texts and inside raw values); every other rule stays.
struct JSONEncodeOptions {
  bool escapeHTML = true;
};
std::string encodeJSON(const Json& v, const JSONEncodeOptions& opt);
std::string encodeJSONIndent(const Json& v, int indent, const JSONEncodeOptions& opt);

// Parses one JSON text (surrounding white space allowed, nothing after it).
// Invalid UTF-8 inside texts is replaced by U+FFFD; nesting deeper than
// kMaxJSONDepth is refused. Never throws.
inline constexpr int kMaxJSONDepth = 10000;
Result<Json> parseJSON(std::string_view text);
// True when text is one valid JSON value.
bool validJSON(std::string_view text);

// Raw JSON values kept as received.
Json rawJSON(std::string_view text);
bool isRawJSON(const Json& v);
// The wrapped text; empty when v is not a raw value.
std::string rawJSONText(const Json& v);
// The members of a JSON object text with their values as raw texts exactly as
// received, in order. Fails when text is not a valid JSON object.
Result<std::vector<std::pair<std::string, std::string>>> parseObjectRaw(std::string_view text);
// The elements of a JSON array text as raw texts exactly as received, in
// order. Fails when text is not a valid JSON array.
Result<std::vector<std::string>> parseArrayRaw(std::string_view text);

// Object key lookup ignoring letter case (Unicode simple folding), the way a
// decoder matches object keys to record fields: the last member whose key
// matches ignoring case (written exactly so or not) wins. nullptr when obj is
// not an object or nothing matches.
const Json* findKeyCI(const Json& obj, std::string_view key);
Json* findKeyCI(Json& obj, std::string_view key);
// Exact lookup; nullptr when obj is not an object or the key is missing.
const Json* findKey(const Json& obj, std::string_view key);

// Typed reads of a member (case-insensitive lookup). The fallback is returned
// when the member is missing, null or of another type. Numbers: integers and
// floats with an integral value are accepted by getIntCI.
std::string getStringCI(const Json& obj, std::string_view key, std::string_view fallback = {});
int64_t getIntCI(const Json& obj, std::string_view key, int64_t fallback = 0);
double getNumberCI(const Json& obj, std::string_view key, double fallback = 0);
bool getBoolCI(const Json& obj, std::string_view key, bool fallback = false);

// A copy of obj with its members in ascending byte order of keys (how maps are
// written). sortedObjectDeep sorts nested objects too. Non-objects are returned
// unchanged.
Json sortedObject(const Json& obj);
// An empty object with room for n members. The members of an object sit in
// one vector whose keys are const, so when it grows its values are copied,
// not moved: an object that will hold a large value (a long list) should be
// made with room for all its members first.
Json objectWithRoom(size_t n);
// The same, moving the members out of obj instead of copying them.
Json sortedObject(Json&& obj);
Json sortedObjectDeep(const Json& v);

// The canonical text of a JSON value: object members in ascending byte order
// of keys at every depth, no white space, numbers in the encoder's shortest
// form (so 1 and 1.0 read alike), texts with the encoder's escapes. Two texts
// that decode to the same value give the same canonical text, whatever their
// spacing and member order. canonicalJSONText fails when the text does not
// decode.
std::string canonicalJSON(const Json& v);
Result<std::string> canonicalJSONText(std::string_view text);

// The object text of members whose values are raw JSON texts (as
// parseObjectRaw gives them), in their order: keys encoded by the encoder,
// values written byte for byte as they are (no check, no compaction).
std::string encodeObjectRaw(const std::vector<std::pair<std::string, std::string>>& members);
// Sets every member named key to the raw value, or appends one when none is.
void setMemberRaw(std::vector<std::pair<std::string, std::string>>& members, std::string_view key,
                  std::string rawValue);

}  // namespace zv
