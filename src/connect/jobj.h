// The order-keeping JSON document used to edit the AI tools' own
// configuration files. An object remembers the order of its keys, a number
// keeps its literal text ("1.50" stays "1.50", "-0" stays "-0"), and the
// writer has one fixed layout (two-blank indent, "{}" and "[]" on one line),
// so a file comes back with every member the editing code did not touch in
// the same order and with the same values.
//
// Objects are shared by reference: an object obtained through Get or Obj, or
// found inside a list, is changed in place and the change is seen in the
// whole tree. A null jObjRef reads as an empty object (jLen, jGet, writing).
//
// Strings are held decoded as UTF-8; a byte that is not valid UTF-8 in the
// input becomes U+FFFD. The writer (jWriteString) leaves <, > and & as they
// are, escapes U+2028 and U+2029, writes other non-ASCII characters raw and
// writes an invalid byte of a string set from code as \ufffd.
//
// Thread-safety: none; a document belongs to the one caller that read it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace zv::connect {

struct jObj;
using jObjRef = std::shared_ptr<jObj>;

// A number as it stood in the input.
struct jNumber {
  std::string text;
  bool operator==(const jNumber&) const = default;
};

struct jValue;
using jList = std::vector<jValue>;

// One JSON value: null, boolean, number literal, native whole number,
// string, list or object reference.
struct jValue {
  std::variant<std::monostate, bool, jNumber, int64_t, std::string, jList, jObjRef> v;

  jValue() = default;
  jValue(std::nullptr_t) {}
  jValue(bool b) : v(b) {}
  jValue(jNumber n) : v(std::move(n)) {}
  jValue(int64_t n) : v(n) {}
  jValue(std::string s) : v(std::move(s)) {}
  jValue(const char* s) : v(std::string(s)) {}
  jValue(jList l) : v(std::move(l)) {}
  jValue(jObjRef o) : v(std::move(o)) {}

  bool isNull() const { return v.index() == 0; }
  const std::string* str() const { return std::get_if<std::string>(&v); }
  const jList* list() const { return std::get_if<jList>(&v); }
  jList* list() { return std::get_if<jList>(&v); }
  // The object, or null when the value is no object.
  jObjRef obj() const {
    auto p = std::get_if<jObjRef>(&v);
    return p ? *p : nullptr;
  }
};

struct jObj {
  std::vector<std::string> keys;  // first appearance or addition order
  std::map<std::string, jValue> vals;

  size_t Len() const { return keys.size(); }
  // The value of key, or nullptr when absent.
  const jValue* Get(std::string_view key) const;
  jValue* Get(std::string_view key);
  // A new key goes to the end; a present key keeps its position.
  void Set(const std::string& key, jValue val);
  // Removes a present key; the other keys keep their order.
  void Delete(std::string_view key);
  // The object under key, created at the end when absent; an error
  // ("\"key\" is not a JSON object") when the key holds anything else.
  Result<jObjRef> Obj(const std::string& key);
};

jObjRef newJObj();
size_t jLen(const jObjRef& o);
const jValue* jGet(const jObjRef& o, std::string_view key);

// Reads a whole document: a leading byte-order mark is dropped, empty or
// blank input is an empty object, anything after the first value is "extra
// data after the JSON document", a value other than an object is "the file is
// not a JSON object".
Result<jObjRef> jParse(std::string_view bytes);
// Reads one value of any kind from the start of the bytes (no mark dropped,
// no end test).
Result<jValue> jFromRaw(std::string_view bytes);

// The document in the fixed layout, ending with one line feed.
std::string jMarshal(const jObjRef& o);
// Appends one value in the fixed layout; nested lines begin with prefix.
void jWrite(std::string& out, const jValue& v, const std::string& prefix);
// Appends one string in JSON form.
void jWriteString(std::string& out, std::string_view s);
// The string of a string value, else "".
std::string jStr(const jValue* v);

}  // namespace zv::connect
