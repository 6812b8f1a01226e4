// Small pieces the team log's files share: the 8-byte big-endian numbers of
// "applied_events" and "chat", the keys headed by a zero byte, and the
// folder's store.
//
// Thread-safety: pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "projects/dbs.h"

namespace zv::team::detail {

inline std::string be64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return out;
}

// The number of an 8-byte value; 0 for any other length.
inline uint64_t readBe64(std::string_view v) {
  if (v.size() != 8) return 0;
  uint64_t out = 0;
  for (char c : v)
    out = (out << 8) | static_cast<unsigned char>(c);
  return out;
}

// A zero byte, then the text.
inline std::string zeroKey(std::string_view text) {
  std::string k(1, '\0');
  k.append(text);
  return k;
}

// The folder's databases through the store registry; null when they do not open.
projects::SessionsDBPtr folderStore(const std::string& folder);

}  // namespace zv::team::detail
