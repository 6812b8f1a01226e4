// Keys for texts that may be longer than the store accepts (LMDB's 511
// bytes): a text of 1 to 511 bytes is its own key; a longer one is kept as its
// first 446 bytes, one NUL byte and the 64 lower-case hex digits of the
// SHA-256 of the whole text (511 bytes in all), so long keys still sort near
// their prefix and two long texts share a key only if their hashes collide.
// The empty text, which LMDB refuses, is the one NUL byte.
//
// The form is part of stored files (index.db, the snapshot bucket of
// writes.db): never change it.
//
// Thread-safety: a pure function; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kv/kv.h"

namespace zv::kv {

// Bytes of the text kept in front of the hash of a long key (446).
inline constexpr size_t kLongKeyPrefix = kMaxKeySize - 1 - 64;

// The key under which the text is stored.
std::string longKey(std::string_view text);

}  // namespace zv::kv
