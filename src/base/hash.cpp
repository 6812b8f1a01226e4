/*
 * Wraps OpenSSL in functions that take byte views and return owned strings: digests, keyed hashes,
 * key derivation, random bytes, hex and base64 text, AES-256-GCM and X25519. Binary results are
 * raw bytes that may contain zeros, so callers must go by the string's length. Functions that can
 * refuse input or fail in the library mostly answer with a Result, while randomBytes ends the
 * process rather than return weak bytes. No call depends on an earlier one; the only state kept
 * between calls is the digest fetched once in sha256Digest.
 */
#include "base/hash.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/text.h"

namespace zv {
namespace {
// A cast without a copy: the pointer is valid only as long as the viewed bytes, and may be null
// for an empty view.
const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// SHA-256 as fetched from the default provider once: EVP_sha256() makes the
// digest look itself up again on every use, which costs as much as hashing
// a few hundred bytes (a symbol's text). Immutable once fetched; shared by
// every thread for the life of the process.
const EVP_MD* sha256Digest() {
  // C++ runs a static local's initialiser once even when several threads arrive together, so no
  // lock is needed. The fetched digest is deliberately never freed, as callers keep using the
  // pointer.
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // Without a fetched digest the slower built-in handle still gives the same hashes.
    return fetched ? fetched : EVP_sha256();
  }();
  return md;
}

// The digest into md (32 bytes); its length.
unsigned int sha256Into(std::string_view data, unsigned char* md) {
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, sha256Digest(), nullptr);
  return len;
}
}  // namespace

// Gives the 32 raw digest bytes; sha256Hex is the printable form.
std::string sha256(std::string_view data) {
  // EVP_MAX_MD_SIZE is room for the largest digest OpenSSL has; the length reported back cuts the
  // result to what SHA-256 filled.
  unsigned char md[EVP_MAX_MD_SIZE];
  const unsigned int len = sha256Into(data, md);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string sha256Hex(std::string_view data) {
  return hexEncode(sha256(data));
}

// The result is 16 characters, equal to the first 16 of sha256Hex for the same data. File stamps
// compare this value, so changing its length or digest makes stamps taken before unequal to those
// taken after.
std::string hashString(std::string_view data) {
  // The first 8 bytes of the digest in hex: only the part kept is encoded.
  unsigned char md[EVP_MAX_MD_SIZE];
  const unsigned int len = sha256Into(data, md);
  return hexEncode(std::string_view(reinterpret_cast<char*>(md), std::min(len, 8u)));
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A zero-length key still needs a valid pointer.
  static const unsigned char empty = 0;
  HMAC(EVP_sha256(), key.empty() ? &empty : bytesOf(key), static_cast<int>(key.size()),
       bytesOf(data), data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

Result<std::string> hkdfSha256(std::string_view secret, std::string_view salt,
                               std::string_view info, size_t length) {
  // HKDF numbers its output blocks with one byte, so it can give at most 255 blocks of 32 bytes,
  // 8160 in all.
  if (length == 0 || length > 255 * 32) return Status::error("hkdf: invalid output length");
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                        &EVP_KDF_free);
  if (!kdf) return Status::error("hkdf: not available");
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                &EVP_KDF_CTX_free);
  if (!ctx) return Status::error("hkdf: out of memory");
  // The parameters below take non-const pointers and store them without copying the bytes, so
  // these copies must live until the derive call is done.
  std::string s(secret), sa(salt), in(info);
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end mark. The two optional entries are skipped when
  // empty, and n keeps the array free of gaps because the end mark closes the list wherever it
  // stands.
  OSSL_PARAM params[5];
  int n = 0;
  // Size 0 makes OpenSSL measure the string itself.
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, s.data(), s.size());
  if (!sa.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, sa.data(), sa.size());
  if (!in.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, in.data(), in.size());
  params[n] = OSSL_PARAM_construct_end();
  std::string out(length, '\0');
  // Failure can be 0 or negative, hence the test for <= 0 rather than for zero.
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), length, params) <= 0)
    return Status::error("hkdf: derive failed");
  return out;
}

Result<std::string> pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations,
                                 size_t length) {
  // A count below 1 or an empty output is refused before the library is called; how many
  // iterations are enough is the caller's decision.
  if (iterations < 1 || length == 0) return Status::error("pbkdf2: invalid parameters");
  std::string out(length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), bytesOf(salt),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(length),
                        reinterpret_cast<unsigned char*>(out.data())) != 1)
    return Status::error("pbkdf2: derive failed");
  return out;
}

// Returns exactly n bytes or does not return: there is no error for a caller to check. OpenSSL's
// generator is tried first, the kernel's second.
std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(p, static_cast<int>(n)) == 1) return out;
  // The fallback fills the buffer again from its start, so nothing from the failed attempt is
  // kept.
  size_t got = 0;
  while (got < n) {
    // The kernel may give fewer bytes than asked. With n = 1000 and 256 received, the next round
    // asks for 744 at offset 256.
    ssize_t r = getrandom(p + got, n - got, 0);
    if (r < 0) {
      // A signal arrived before any byte was given; got is unchanged, so the same request is
      // repeated.
      if (errno == EINTR) continue;
      std::fputs("random source unavailable\n", stderr);
      // Going on would hand out the zeros the buffer was filled with as if they were random keys
      // or nonces.
      std::abort();
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string randomHex(size_t n) {
  return hexEncode(randomBytes(n));
}

// The time taken depends on the length but not on where the bytes differ. Lengths are compared
// openly, so they must not be secret themselves.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hexEncode(std::string_view bytes) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a signed byte of 0x80 or more would shift to a negative index. 0xAF
  // gives hex[10] and hex[15], "af".
  for (unsigned char c : bytes) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0xF]);
  }
  return out;
}

Result<std::string> hexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return Status::error("hex: odd length");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    // Two digits make one byte: "7f" is 7 * 16 + 15 = 127. The even length checked above keeps i +
    // 1 in range.
    int hi = hexVal(hex[i]), lo = hexVal(hex[i + 1]);
    if (hi < 0 || lo < 0) return Status::error("hex: invalid character");
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  // Every started group of 3 bytes takes 4 characters: 3 bytes need 4, 4 bytes need 8.
  // EVP_EncodeBlock also writes a closing zero, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytesOf(bytes),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Status::error("base64: invalid length");
  if (text.empty()) return std::string();
  // EVP_DecodeBlock skips white space at the ends by itself, which would let several texts stand
  // for the same bytes and upset the length sums below.
  for (char c : text)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
      return Status::error("base64: invalid character");
  size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  std::string out(3 * (text.size() / 4), '\0');
  // The decoder counts padding as zero bytes, so n is always a multiple of 3 and the padding is
  // taken off after it. "TQ==" gives n = 3 and pad = 2, leaving the one byte "M".
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytesOf(text),
                          static_cast<int>(text.size()));
  if (n < 0) return Status::error("base64: invalid character");
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

namespace {
// Frees the context on every way out of the functions below, including the early error returns.
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;
}  // namespace

Result<std::string> aesGcmSeal(std::string_view key, std::string_view plain, std::string_view aad) {
  if (key.size() != 32) return Status::error("aes-gcm: key must be 32 bytes");
  // A fresh random nonce for each call, since GCM loses its protection when one key meets the same
  // nonce twice. The nonce need not be kept apart: it travels at the front of the result.
  return aesGcmSealNonce(key, randomBytes(kGcmNonceBytes), plain, aad);
}

// Here the caller picks the nonce and must never use it again with the same key. The result is
// nonce, ciphertext, tag, the layout aesGcmOpen takes apart.
Result<std::string> aesGcmSealNonce(std::string_view key, std::string_view nonce,
                                    std::string_view plain, std::string_view aad) {
  if (key.size() != 32) return Status::error("aes-gcm: key must be 32 bytes");
  if (nonce.size() != kGcmNonceBytes) return Status::error("aes-gcm: nonce must be 12 bytes");
  std::string out(nonce);
  out.resize(kGcmNonceBytes + plain.size() + kGcmTagBytes);
  // The ciphertext is as long as the plaintext. For 5 bytes it fills offsets 12 to 16 and the tag
  // starts at 17.
  auto* ct = reinterpret_cast<unsigned char*>(out.data()) + kGcmNonceBytes;
  CipherPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order is fixed: cipher, nonce length, then key and nonce, then aad before plaintext, and
  // the tag only after the final step. The aad goes in with no output buffer, so it is covered by
  // the tag but not stored; the opener must supply the same bytes. The first failing step stops
  // the chain.
  bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceBytes, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytesOf(key), bytesOf(nonce)) == 1 &&
      (aad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytesOf(aad),
                                        static_cast<int>(aad.size())) == 1) &&
      (plain.empty() || EVP_EncryptUpdate(ctx.get(), ct, &len, bytesOf(plain),
                                          static_cast<int>(plain.size())) == 1) &&
      EVP_EncryptFinal_ex(ctx.get(), ct + plain.size(), &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagBytes, ct + plain.size()) == 1;
  if (!ok) return Status::error("aes-gcm: cipher failed");
  return out;
}

Result<std::string> aesGcmOpen(std::string_view key, std::string_view blob, std::string_view aad) {
  if (key.size() != 32) return Status::error("aes-gcm: key must be 32 bytes");
  // Also keeps the subtraction for the body from wrapping below zero. A blob of exactly nonce and
  // tag is valid: it holds an empty plaintext, whose tag is still checked.
  if (blob.size() < kGcmNonceBytes + kGcmTagBytes) return Status::error("aes-gcm: blob too short");
  std::string_view nonce = blob.substr(0, kGcmNonceBytes);
  std::string_view body = blob.substr(kGcmNonceBytes, blob.size() - kGcmNonceBytes - kGcmTagBytes);
  // Copied because the control call takes a non-const pointer.
  std::string tag(blob.substr(blob.size() - kGcmTagBytes));
  std::string out(body.size(), '\0');
  CipherPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceBytes, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytesOf(key), bytesOf(nonce)) == 1 &&
            (aad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytesOf(aad),
                                              static_cast<int>(aad.size())) == 1) &&
            (body.empty() ||
             EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                               bytesOf(body), static_cast<int>(body.size())) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagBytes, tag.data()) == 1;
  if (!ok) return Status::error("aes-gcm: cipher failed");
  unsigned char fin[16];
  // The tag is compared only here, so until this succeeds the decrypted bytes in out are unproven
  // and must not leave the function. A wrong key, other aad or a changed blob all end in this
  // error. GCM has no bytes left to write at this point, so fin is not appended.
  if (EVP_DecryptFinal_ex(ctx.get(), fin, &len) != 1)
    return Status::error("aes-gcm: message authentication failed");
  return out;
}

namespace {
using PKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
}  // namespace

Result<std::string> x25519Public(std::string_view privateKey) {
  if (privateKey.size() != kX25519Bytes) return Status::error("x25519: key must be 32 bytes");
  PKeyPtr k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytesOf(privateKey),
                                         privateKey.size()),
            &EVP_PKEY_free);
  if (!k) return Status::error("x25519: bad private key");
  std::string out(kX25519Bytes, '\0');
  // Goes in as the buffer's size and comes back as the bytes written, which is why it is checked
  // afterwards.
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(k.get(), reinterpret_cast<unsigned char*>(out.data()), &len) !=
          1 ||
      len != kX25519Bytes)
    return Status::error("x25519: public key failed");
  return out;
}

// Each side passes its own private key and the other's public key, and both get the same 32 bytes.
// This is the raw agreement value; no key derivation is applied to it here.
Result<std::string> x25519Shared(std::string_view privateKey, std::string_view peerPublic) {
  if (privateKey.size() != kX25519Bytes || peerPublic.size() != kX25519Bytes)
    return Status::error("x25519: keys must be 32 bytes");
  PKeyPtr k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytesOf(privateKey),
                                         privateKey.size()),
            &EVP_PKEY_free);
  PKeyPtr peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytesOf(peerPublic), peerPublic.size()),
      &EVP_PKEY_free);
  if (!k || !peer) return Status::error("x25519: bad key");
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new(k.get(), nullptr), &EVP_PKEY_CTX_free);
  std::string out(kX25519Bytes, '\0');
  size_t len = out.size();
  // OpenSSL refuses a derivation that gives the all-zero secret (a low-order
  // peer key).
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      len != kX25519Bytes) {
    // OPENSSL_cleanse is used because a plain fill of a buffer about to be freed may be optimised
    // away.
    OPENSSL_cleanse(out.data(), out.size());
    return Status::error("x25519: key agreement failed");
  }
  // The all-zero secret refused here too, in constant time, whatever the
  // library version does.
  static const unsigned char kZero[kX25519Bytes] = {};
  if (CRYPTO_memcmp(out.data(), kZero, kX25519Bytes) == 0) {
    OPENSSL_cleanse(out.data(), out.size());
    return Status::error("x25519: key agreement failed");
  }
  return out;
}

}  // namespace zv
