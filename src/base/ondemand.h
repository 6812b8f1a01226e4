// The shared pieces of the fast readers of stored JSON records. Each reader
// takes the form its own encoder writes on simdjson's on-demand road and
// throws UseTree for anything else; its caller then hands the text to the
// general (tree) decoder, which applies the full rules, so both roads give
// the same record and the same error.
//
// Thread-safety: a PaddedParser belongs to one thread (readers declare it
// thread_local); the free functions keep no state.
#pragma once

#include <simdjson.h>

#include <string>
#include <string_view>

namespace zv::ondemand {

namespace od = simdjson::ondemand;

// Thrown inside a fast reader: read this text with the tree decoder.
struct UseTree {};

inline void must(simdjson::error_code ec) {
  if (ec != simdjson::SUCCESS) throw UseTree{};
}

// True for the whole literal null only: a broken one ("nul", "nulx") throws
// UseTree, and the tree decoder refuses it.
inline bool isNull(od::value& v) {
  bool null = false;
  must(v.is_null().get(null));
  return null;
}

// Escaped surrogate halves ("\ud83d"), which the two decoders may read
// apart: texts that hold one go to the tree decoder.
inline bool hasEscapedSurrogate(std::string_view json) {
  for (size_t at = json.find("\\u"); at != std::string_view::npos; at = json.find("\\u", at + 2))
    if (at + 2 < json.size() && (json[at + 2] == 'd' || json[at + 2] == 'D')) return true;
  return false;
}

// Throws UseTree when anything but white space follows the document's value.
inline void mustEnd(od::document& doc) {
  const char* rest = nullptr;
  if (doc.current_location().get(rest) == simdjson::SUCCESS) throw UseTree{};
}

// A parser with its padded copy of the text (simdjson reads past the end).
struct PaddedParser {
  od::parser parser;
  std::string buf;

  // Starts the document of the text; the document reads from buf until the
  // next call.
  simdjson::error_code iterate(std::string_view json, od::document& doc) {
    buf.assign(json);
    buf.resize(json.size() + simdjson::SIMDJSON_PADDING);
    return parser.iterate(buf.data(), json.size(), buf.size()).get(doc);
  }
};

// Starts the document of a stored record that must be one object, after the
// check every fast reader makes first; the object reads from `doc`.
inline od::object rootObject(PaddedParser& pp, std::string_view json, od::document& doc) {
  if (hasEscapedSurrogate(json)) throw UseTree{};
  must(pp.iterate(json, doc));
  od::object obj;
  must(doc.get_object().get(obj));
  return obj;
}

// Calls f(key, value) for each field of the object, in order, the key
// unescaped (valid during the call).
template <class F>
void eachField(od::object& obj, F&& f) {
  for (auto field : obj) {
    od::field fl;
    must(std::move(field).get(fl));
    std::string_view key;
    must(fl.unescaped_key().get(key));
    od::value v = fl.value();
    f(key, v);
  }
}

}  // namespace zv::ondemand
