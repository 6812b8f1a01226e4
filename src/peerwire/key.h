// Device keys: NATS nkeys user keys (Ed25519), their text forms, and the
// signatures made with them: the Authorization value of a signed request and
// the proof of a new key.
//
// nkeys text: base32 (RFC 4648, no padding) of a prefix, the key bytes and a
// CRC-16/XMODEM of both (little-endian). A public user key is "U…" (56
// characters); a seed is "SU…" (58 characters) and holds the 32-byte Ed25519
// private seed.
//
// Thread-safety: a Key is immutable after it is made; copies share the
// private half, and any number of threads may sign with one at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zv::peerwire {

namespace nkeys {
std::string base32Encode(std::string_view bytes);
Result<std::string> base32Decode(std::string_view text);
unsigned crc16(std::string_view bytes);
// The seed text of a 32-byte Ed25519 seed for the given public prefix byte.
std::string encodeSeed(unsigned char prefix, std::string_view raw32);
// The public key text for a 32-byte public key and prefix byte.
std::string encodePublic(unsigned char prefix, std::string_view raw32);
inline constexpr unsigned char kPrefixSeed = 18 << 3;  // "S"
inline constexpr unsigned char kPrefixUser = 20 << 3;  // "U"
inline constexpr unsigned char kPrefixAccount = 0;     // "A"
}  // namespace nkeys

class Key {
 public:
  Key() = default;
  bool valid() const { return static_cast<bool>(pkey_); }
  // The public key: 56 characters beginning with "U".
  const std::string& Public() const { return pub_; }
  // The 64-byte Ed25519 signature of the data.
  Result<std::string> Sign(std::string_view data) const;
  // A log-safe short form: first 4 characters, "…", last 6.
  std::string Fingerprint() const;
  // "PF-Sig key=…,ts=…,nonce=…,sig=…" for one request at `now`.
  Result<std::string> Header(std::string_view method, std::string_view path, std::string_view body,
                             std::chrono::system_clock::time_point now) const;
  // Proof of possession: the signature of label LF subject LF public key,
  // URL-safe base64 without padding.
  Result<std::string> RotationProof(std::string_view label, std::string_view subject) const;

 private:
  friend Result<Key> KeyFromSeed(std::string_view seed);
  std::shared_ptr<void> pkey_;  // EVP_PKEY
  std::string pub_;
};

// Errors: "device key: not an nkey seed", "device key: not a user nkey".
Result<Key> KeyFromSeed(std::string_view seed);
struct NewKeyResult {
  Key key;
  std::string seed;
};
Result<NewKeyResult> NewKey();

// The signed message of one request (see the file comment of client.h).
std::string SigMessage(std::string_view method, std::string_view path, long long ts,
                       std::string_view nonce, std::string_view body);
// URL-safe base64 without padding.
std::string base64URL(std::string_view bytes);

}  // namespace zv::peerwire
