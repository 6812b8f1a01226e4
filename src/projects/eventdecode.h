// The decoding of many stored events in a row, for the walks that read a whole
// timeline (the export). An EventDecoder answers exactly what decodeEvent
// answers for the same text: the same fields, and a failure where it fails.
// It reads a text through one reused simdjson parser when the text keeps to
// the plain form our own encoder writes (member names in ASCII, each field
// once, no escaped surrogates), and hands every other text to decodeEvent.
//
// Thread-safety: a decoder holds its parser; use one per thread.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "projects/timeline.h"

namespace zv::projects {

class EventDecoder {
 public:
  EventDecoder();
  ~EventDecoder();
  EventDecoder(const EventDecoder&) = delete;
  EventDecoder& operator=(const EventDecoder&) = delete;

  // Decodes into `out` (every field set, as decodeEvent's event); on a
  // failure `out` is left in an unspecified state and the error is
  // decodeEvent's.
  Status decode(std::string_view json, Event& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::projects
