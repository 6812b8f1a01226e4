/*
 * Turns any text into a non-empty key of at most kMaxKeySize bytes, hashing only longer texts.
 */
#include "kv/longkey.h"

#include "base/hash.h"

namespace zv::kv {

std::string longKey(std::string_view text) {
  if (text.empty()) return std::string(1, '\0');
  if (text.size() <= kMaxKeySize) return std::string(text);
  std::string k(text.substr(0, kLongKeyPrefix));
  k.push_back('\0');
  k += sha256Hex(text);
  return k;
}

}  // namespace zv::kv
