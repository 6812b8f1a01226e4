/*
 * Reads typed fields out of a JSON object through chained calls that share one error status. Each
 * getter looks its key up with find, leaves the target untouched when the member is missing or
 * null, and otherwise converts it or records a type error. The first error is kept and later calls
 * still run, so a caller can read all fields and check once at the end. Nested objects get a
 * reader of their own, whose error is passed up with the field name in front.
 */
#include "base/recordreader.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "base/text.h"

namespace zv {

const char* jsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    // Reached by the library's binary and discarded kinds.
    default:
      return "value";
  }
}

// Keeps only a pointer, so obj must outlive the reader unless own_ holds it. A value that is no
// object sets the error at once, and no getter replaces it.
RecordReader::RecordReader(const Json& obj) : obj_(&obj) {
  if (!obj.is_object())
    err_ = Status::invalidArgument(std::string("json: want an object, got ") + jsonTypeName(obj));
}

RecordReader RecordReader::fromText(std::string_view text) {
  auto parsed = parseJSON(text);
  if (!parsed) {
    auto own = std::make_shared<const Json>();
    RecordReader r(*own);
    r.own_ = own;
    r.err_ = Status::invalidArgument(parsed.status().message());
    return r;
  }
  return fromText(text, std::make_shared<const Json>(std::move(parsed.value())));
}

RecordReader RecordReader::fromText(std::string_view text, std::shared_ptr<const Json> parsed) {
  // A null pointer means not parsed yet. The other overload parses and comes back with a non-null
  // pointer, so the two do not call each other endlessly.
  if (!parsed) return fromText(text);
  std::shared_ptr<const Json> own = std::move(parsed);
  RecordReader r(*own);
  // obj_ points into the shared value, so the reader has to share its ownership; the value stays
  // at its address when the reader is returned.
  r.own_ = own;
  if (own->is_object()) {
    // A second pass over the same text keeps each member's text for raw(). If it fails, no error
    // is set and raw() encodes the parsed value instead.
    auto members = parseObjectRaw(text);
    if (members)
      r.rawMembers_ = std::make_shared<const std::vector<std::pair<std::string, std::string>>>(
          std::move(members.value()));
  }
  return r;
}

const Json* RecordReader::find(std::string_view key) const {
  return obj_ == nullptr ? nullptr : findKeyCI(*obj_, key);
}

bool RecordReader::has(std::string_view key) const {
  return find(key) != nullptr;
}

void RecordReader::typeError(std::string_view key, const char* want, const Json& got) {
  if (!err_.isOk()) return;
  err_ = Status::invalidArgument("json: field \"" + std::string(key) + "\": want " + want +
                                 ", got " + jsonTypeName(got));
}

void RecordReader::note(const Status& st, std::string_view key) {
  if (!err_.isOk() || st.isOk()) return;
  err_ = st.wrap(std::string("field \"") + std::string(key) + "\"");
}

RecordReader& RecordReader::text(std::string_view key, std::string& out) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (v->is_string()) {
    out = v->get<std::string>();
  } else {
    out.clear();
    typeError(key, "a string", *v);
  }
  return *this;
}

RecordReader& RecordReader::boolean(std::string_view key, bool& out) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (v->is_boolean()) {
    out = v->get<bool>();
  } else {
    out = false;
    typeError(key, "a boolean", *v);
  }
  return *this;
}

RecordReader& RecordReader::integer(std::string_view key, int64_t& out) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return *this;
  // Must come before the is_number_integer test, which is true for unsigned values as well.
  // 9223372036854775807 still fits; 9223372036854775808 drops to the error below.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return *this;
    }
  } else if (v->is_number_integer()) {
    out = v->get<std::int64_t>();
    return *this;
  } else if (v->is_number_float()) {
    double d = v->get<double>();
    // Whole floats are accepted: 3.0 gives 3, while 3.5 is an error. The bounds lie just inside
    // the int64 range (about 9.223e18), because casting a double outside it is undefined.
    if (std::isfinite(d) && d == std::floor(d) && d >= -9.2e18 && d <= 9.2e18) {
      out = static_cast<int64_t>(d);
      return *this;
    }
  }
  out = 0;
  typeError(key, "an integer", *v);
  return *this;
}

RecordReader& RecordReader::number(std::string_view key, double& out) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (v->is_number()) {
    out = v->get<double>();
  } else {
    out = 0;
    typeError(key, "a number", *v);
  }
  return *this;
}

RecordReader& RecordReader::texts(std::string_view key, std::vector<std::string>& out) {
  const Json* v = listOf(key);
  if (v == nullptr) return *this;
  out.clear();
  for (const Json& e : *v) {
    if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else if (e.is_null()) {
      // A null element keeps its place as an empty text: ["a",null,"b"] gives three entries,
      // whereas textLists drops the null and gives two.
      out.emplace_back();
    } else {
      out.clear();
      typeError(key, "a list of strings", *v);
      return *this;
    }
  }
  return *this;
}

RecordReader& RecordReader::textLists(std::string_view key,
                                      std::map<std::string, std::vector<std::string>>& out) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return *this;
  out.clear();
  if (!v->is_object()) {
    typeError(key, "an object", *v);
    return *this;
  }
  for (auto it = v->begin(); it != v->end(); ++it) {
    std::vector<std::string> list;
    if (it.value().is_array()) {
      for (const Json& e : it.value()) {
        if (e.is_string()) {
          list.push_back(e.get<std::string>());
        } else if (!e.is_null()) {
          out.clear();
          typeError(key, "lists of strings", it.value());
          return *this;
        }
      }
    } else if (!it.value().is_null()) {
      out.clear();
      typeError(key, "lists of strings", it.value());
      return *this;
    }
    out[it.key()] = std::move(list);
  }
  return *this;
}

RecordReader& RecordReader::raw(std::string_view key, std::string& out) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (rawMembers_) {
    const std::string* found = nullptr;
    // Runs to the end without a break, so the last member whose name matches without regard to
    // case wins: {"a":1,"A":2} gives 2 for "a".
    for (const auto& [k, text] : *rawMembers_)
      if (equalFold(k, key)) found = &text;
    if (found != nullptr) {
      out = *found;
      return *this;
    }
  }
  // Taken when no member texts were kept, as in the readers that object() makes.
  out = isRawJSON(*v) ? rawJSONText(*v) : encodeJSON(*v);
  return *this;
}

RecordReader& RecordReader::time(std::string_view key, OffsetTime& out) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_string()) {
    out = OffsetTime{};
    typeError(key, "a time text", *v);
    return *this;
  }
  auto t = parseOffsetTime(v->get<std::string>());
  if (!t) {
    out = OffsetTime{};
    // Set by hand, not through typeError, to carry the time parser's reason; the check keeps an
    // earlier error in place.
    if (err_.isOk())
      err_ = Status::invalidArgument("json: field \"" + std::string(key) +
                                     "\": " + t.status().message());
    return *this;
  }
  out = *t;
  return *this;
}

RecordReader& RecordReader::object(std::string_view key,
                                   const std::function<void(RecordReader&)>& fn) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_object()) {
    typeError(key, "an object", *v);
    return *this;
  }
  // Borrows the parent's value without owning it, so fn must not keep the reader beyond the life
  // of that value. fn runs even if an error was recorded before, and not at all for a missing,
  // null or wrongly typed member.
  RecordReader sub(*v);
  fn(sub);
  note(sub.err_, key);
  return *this;
}

// Null stands for both "nothing to read" and "not a list"; only the second records an error, so
// callers just return.
const Json* RecordReader::listOf(std::string_view key) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_array()) {
    typeError(key, "a list", *v);
    return nullptr;
  }
  return v;
}

}  // namespace zv
