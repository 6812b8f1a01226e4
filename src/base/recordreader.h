// The one reader that decodes JSON objects into records: tool arguments,
// request bodies, stored records and records received from peers.
//
// Rules: object keys match field names ignoring letter case (findKeyCI; the
// last matching member wins); keys that match no field are ignored; null
// leaves a field as it was (empty). A value of the wrong JSON type leaves its
// field empty while the other fields are still read, and the first such type
// error is kept (error()); callers that must refuse bad input report it, the
// others ignore it. Raw fields keep a member's JSON text: over a text
// (fromText) exactly as received, over a value as its compact encoding.
//
// Usage:
//   RecordReader r = RecordReader::fromText(text);
//   r.text("id", m.ID).time("ts", m.TS).raw("payload", m.Payload);
//   if (!r.error().isOk()) ...
//
// Thread-safety: a reader is a plain value used by one thread; it refers to
// the JSON value it was built over (fromText keeps its own copy).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace zv {

class RecordReader {
 public:
  // Over a JSON value; anything but an object reads as an object without
  // members and reports "json: want an object, got <type>".
  explicit RecordReader(const Json& obj);
  // Over a JSON text; a text that does not parse reads as an object without
  // members and reports the parse error.
  static RecordReader fromText(std::string_view text);
  // The same over a text whose decoded value the caller already holds
  // (parseJSON's value of exactly that text), so it is not decoded again.
  static RecordReader fromText(std::string_view text, std::shared_ptr<const Json> parsed);

  // The members of the object as raw texts exactly as received, in order
  // (over a text only; nullptr over a value or when the text is no object).
  const std::vector<std::pair<std::string, std::string>>* rawMembers() const {
    return rawMembers_.get();
  }

  // Whether the value read is a JSON object.
  bool isObject() const { return obj_ != nullptr && obj_->is_object(); }
  // The first error met (type errors, a bad time text); ok when none.
  const Status& error() const { return err_; }
  // Whether the object has a member of that key (ignoring case), null or not.
  bool has(std::string_view key) const;

  RecordReader& text(std::string_view key, std::string& out);
  RecordReader& boolean(std::string_view key, bool& out);
  // Integral numbers (a float with an integral value counts).
  RecordReader& integer(std::string_view key, int64_t& out);
  RecordReader& number(std::string_view key, double& out);
  RecordReader& texts(std::string_view key, std::vector<std::string>& out);
  // A map of text lists ({"journal": ["ev_1"], ...}), keys as written.
  RecordReader& textLists(std::string_view key,
                          std::map<std::string, std::vector<std::string>>& out);
  // Any JSON value as its raw text; null and a missing member give "".
  RecordReader& raw(std::string_view key, std::string& out);
  // A time text (parseOffsetTime); a text that is not a time is a type error.
  RecordReader& time(std::string_view key, OffsetTime& out);
  // A nested object read by fn; a non-object is a type error.
  RecordReader& object(std::string_view key, const std::function<void(RecordReader&)>& fn);
  // A list of objects, each read by fn into a new element.
  template <class T>
  RecordReader& objects(std::string_view key, std::vector<T>& out,
                        const std::function<void(RecordReader&, T&)>& fn) {
    out.clear();
    const Json* v = listOf(key);
    if (v == nullptr) return *this;
    for (const Json& e : *v) {
      if (e.is_null()) {
        out.emplace_back();
        continue;
      }
      RecordReader sub(e);
      T item{};
      fn(sub, item);
      note(sub.err_, key);
      out.push_back(std::move(item));
    }
    return *this;
  }

 private:
  const Json* find(std::string_view key) const;
  // The member as a list; nullptr (and a type error unless null/missing) otherwise.
  const Json* listOf(std::string_view key);
  void typeError(std::string_view key, const char* want, const Json& got);
  void note(const Status& st, std::string_view key);

  std::shared_ptr<const Json> own_;
  const Json* obj_ = nullptr;
  // Raw member texts when read from a text (fromText), in order.
  std::shared_ptr<const std::vector<std::pair<std::string, std::string>>> rawMembers_;
  Status err_ = Status::ok();
};

// The JSON type name of a value ("string", "number", "object", ...).
const char* jsonTypeName(const Json& v);

}  // namespace zv
