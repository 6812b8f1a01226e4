// Hashes, keyed hashes, key derivation, random bytes and hex/base64 texts,
// thin wrappers over OpenSSL. Byte strings are std::string.
//
// Thread-safety: all functions are safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zv {

std::string sha256(std::string_view data);     // 32 raw bytes
std::string sha256Hex(std::string_view data);  // 64 lower-case hex digits
// First 16 hex digits of SHA-256.
std::string hashString(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data);  // 32 raw bytes
// HKDF-SHA256 (extract and expand); fails only when length is too large.
Result<std::string> hkdfSha256(std::string_view secret, std::string_view salt,
                               std::string_view info, size_t length);
Result<std::string> pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations,
                                 size_t length);
// Cryptographically strong random bytes (aborts the process when the system
// cannot supply any, as continuing without randomness is unsafe).
std::string randomBytes(size_t n);
// 2n lower-case hex digits of random bytes.
std::string randomHex(size_t n);
// Comparison in time independent of the contents.
bool constantTimeEqual(std::string_view a, std::string_view b);

std::string hexEncode(std::string_view bytes);
// Accepts upper- and lower-case digits; fails on odd length or other characters.
Result<std::string> hexDecode(std::string_view hex);
// Standard base64 with padding.
std::string base64Encode(std::string_view bytes);
Result<std::string> base64Decode(std::string_view text);

// AES-256-GCM with a 32-byte key: the blob is the 12-byte random nonce, the
// ciphertext and the 16-byte tag; aad is the additional authenticated data.
// Errors: "aes-gcm: key must be 32 bytes", "aes-gcm: message authentication
// failed" (wrong key, changed byte, other aad), "aes-gcm: blob too short".
inline constexpr size_t kGcmNonceBytes = 12;
inline constexpr size_t kGcmTagBytes = 16;
Result<std::string> aesGcmSeal(std::string_view key, std::string_view plain,
                               std::string_view aad = {});
Result<std::string> aesGcmOpen(std::string_view key, std::string_view blob,
                               std::string_view aad = {});
// The same seal with the caller's 12-byte nonce (the caller draws it from its
// own random source). Errors as aesGcmSeal, and "aes-gcm: nonce must be 12
// bytes".
Result<std::string> aesGcmSealNonce(std::string_view key, std::string_view nonce,
                                    std::string_view plain, std::string_view aad = {});

// Raw X25519 (RFC 7748) over OpenSSL's EVP keys: 32-byte private and public
// keys. x25519Public computes the public key of a private key (the standard
// base point); x25519Shared the shared secret with a peer's public key, which
// fails for a low-order peer key (an all-zero secret). Errors: "x25519: ...".
inline constexpr size_t kX25519Bytes = 32;
Result<std::string> x25519Public(std::string_view privateKey);
Result<std::string> x25519Shared(std::string_view privateKey, std::string_view peerPublic);

}  // namespace zv
