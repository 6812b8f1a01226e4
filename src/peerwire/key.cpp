/*
 * Converts Ed25519 seeds and public keys to and from their text forms and signs messages with the
 * resulting Key. NewKey writes random bytes as seed text and reads that text back through
 * KeyFromSeed, so new and stored keys pass the same checks. Header signs the message built by
 * SigMessage and sends the same timestamp and nonce beside the signature, which lets the receiver
 * rebuild that message. RotationProof signs a message of its own through the same Sign.
 */
#include "peerwire/key.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>

#include "base/hash.h"
#include "base/text.h"
#include "peerwire/values.h"

namespace zv::peerwire {

namespace nkeys {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
}

// Bytes enter the buffer at the low end, and five bits are taken from the top of the pending ones.
// Older bits may run off the unsigned buffer, which does no harm because the mask keeps only the
// wanted five. The byte 0x90 (10010000) gives 10010 = 18, "S", then 000 filled up to 00000, "A".
std::string base32Encode(std::string_view bytes) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // Leftover bits are filled with zeros on the right: 36 bytes are 288 bits, so 57 full characters
  // and one made of the last 3 bits.
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

// The exact inverse alphabet: lower case, "=" and white space are refused, so callers trim first.
// Empty text gives empty bytes and no error.
Result<std::string> base32Decode(std::string_view text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char ch : text) {
    int v;
    if (ch >= 'A' && ch <= 'Z')
      v = ch - 'A';
    else if (ch >= '2' && ch <= '7')
      v = ch - '2' + 26;
    else
      return Status::invalidArgument("base32: bad character");
    buffer = (buffer << 5) | static_cast<unsigned>(v);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<char>((buffer >> (bits - 8)) & 0xff));
      bits -= 8;
    }
  }
  return out;
}

// Works bit by bit from the high end, starting at 0. The masks matter because unsigned is wider
// than 16 bits, and stray high bits would spoil the comparison in KeyFromSeed. The single byte
// 0x01 gives 0x1021.
unsigned crc16(std::string_view bytes) {
  unsigned crc = 0;
  for (unsigned char c : bytes) {
    crc ^= static_cast<unsigned>(c) << 8;
    for (int i = 0; i < 8; ++i)
      crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xffff : (crc << 1) & 0xffff;
  }
  return crc;
}

namespace {
std::string withCRC(std::string raw) {
  // The low byte goes first; KeyFromSeed puts the two bytes together in the same order.
  unsigned c = crc16(raw);
  raw.push_back(static_cast<char>(c & 0xff));
  raw.push_back(static_cast<char>((c >> 8) & 0xff));
  return base32Encode(raw);
}
}  // namespace

// The key type is spread over two bytes so that the text starts with "S" and then the type's
// letter. For the user prefix 160 the bytes are 144 | 5 = 0x95 and 0x00; their first ten bits,
// 10010 10100, read "SU".
std::string encodeSeed(unsigned char prefix, std::string_view raw32) {
  std::string raw;
  raw.push_back(static_cast<char>(kPrefixSeed | (prefix >> 5)));
  raw.push_back(static_cast<char>((prefix & 31) << 3));
  raw.append(raw32);
  return withCRC(std::move(raw));
}

std::string encodePublic(unsigned char prefix, std::string_view raw32) {
  std::string raw(1, static_cast<char>(prefix));
  raw.append(raw32);
  return withCRC(std::move(raw));
}

}  // namespace nkeys

namespace {

// The cast holds because KeyFromSeed alone fills pkey_, and does so with an EVP_PKEY.
EVP_PKEY* pk(const std::shared_ptr<void>& p) {
  return static_cast<EVP_PKEY*>(p.get());
}

}  // namespace

std::string base64URL(std::string_view bytes) {
  std::string s = base64Encode(bytes);
  while (!s.empty() && s.back() == '=')
    s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

Result<Key> KeyFromSeed(std::string_view seedText) {
  const Status notSeed = Status::invalidArgument("device key: not an nkey seed");
  std::string_view s = trimSpace(seedText);
  Result<std::string> raw = nkeys::base32Decode(s);
  // The 36 bytes are 2 of prefix, 32 of seed and 2 of checksum. The size has to be known before
  // the fixed offsets below are read.
  if (!raw.isOk() || raw->size() != 36) return notSeed;
  std::string_view body(raw->data(), 34);
  unsigned want = static_cast<unsigned char>((*raw)[34]) |
                  (static_cast<unsigned>(static_cast<unsigned char>((*raw)[35])) << 8);
  if (nkeys::crc16(body) != want) return notSeed;
  unsigned char b0 = static_cast<unsigned char>((*raw)[0]);
  unsigned char b1 = static_cast<unsigned char>((*raw)[1]);
  if ((b0 & 248) != nkeys::kPrefixSeed) return notSeed;
  // Undoes the split of encodeSeed: 0x95 and 0x00 give (5 << 5) | 0 = 160, the user prefix.
  unsigned char prefix = static_cast<unsigned char>(((b0 & 7) << 5) | ((b1 & 248) >> 3));
  if (prefix != nkeys::kPrefixUser) return Status::invalidArgument("device key: not a user nkey");
  std::string seed32 = raw->substr(2, 32);
  EVP_PKEY* p = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed32.data()), 32);
  // OpenSSL holds its own copy by now. Wiping before the null check covers both outcomes; body
  // points into raw and must not be read after this.
  OPENSSL_cleanse(seed32.data(), seed32.size());
  OPENSSL_cleanse(raw->data(), raw->size());
  if (p == nullptr) return notSeed;
  Key k;
  // From here the shared pointer frees the key, so the failure return below needs no cleanup.
  k.pkey_ = std::shared_ptr<void>(p, [](void* v) { EVP_PKEY_free(static_cast<EVP_PKEY*>(v)); });
  unsigned char pub[32];
  size_t n = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(p, pub, &n) != 1 || n != 32) return notSeed;
  k.pub_ =
      nkeys::encodePublic(nkeys::kPrefixUser, std::string_view(reinterpret_cast<char*>(pub), 32));
  return k;
}

Result<NewKeyResult> NewKey() {
  unsigned char seed[32];
  if (RAND_bytes(seed, sizeof seed) != 1)
    return Status::error("device key: the random source failed");
  std::string text =
      nkeys::encodeSeed(nkeys::kPrefixUser, std::string_view(reinterpret_cast<char*>(seed), 32));
  // The text is as secret as these bytes. It leaves in the result, and the caller has to wipe it,
  // as Store does after saving.
  OPENSSL_cleanse(seed, sizeof seed);
  Result<Key> k = KeyFromSeed(text);
  if (!k.isOk()) return k.status();
  return NewKeyResult{*k, std::move(text)};
}

Result<std::string> Key::Sign(std::string_view data) const {
  if (!valid()) return Status::error("device key: no key");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return Status::error("device key: sign failed");
  std::string sig(64, '\0');
  size_t n = sig.size();
  // The digest is null because Ed25519 does its own hashing, and it signs in one call rather than
  // in pieces. On return n holds the length written.
  bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pk(pkey_)) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || n != 64) return Status::error("device key: sign failed");
  return sig;
}

// A text under 4 + 6 characters is returned whole, which also covers the empty text of a default
// Key.
std::string Key::Fingerprint() const {
  if (pub_.size() < 10) return pub_;
  return pub_.substr(0, 4) + "\xE2\x80\xA6" + pub_.substr(pub_.size() - 6);
}

std::string SigMessage(std::string_view method, std::string_view path, long long ts,
                       std::string_view nonce, std::string_view body) {
  // kSigTag brings its own line feed, so no separator follows it. The path is used as given: a
  // query has to be cut off by the caller. The body enters as its digest, even when empty, and the
  // message has no final line feed.
  std::string m(kSigTag);
  m += toUpper(method);
  m += '\n';
  m.append(path);
  m += '\n';
  m += std::to_string(ts);
  m += '\n';
  m.append(nonce);
  m += '\n';
  m += sha256Hex(body);
  return m;
}

Result<std::string> Key::Header(std::string_view method, std::string_view path,
                                std::string_view body,
                                std::chrono::system_clock::time_point now) const {
  // 18 is a multiple of 3, so the nonce becomes exactly 24 characters without padding.
  unsigned char nb[18];
  if (RAND_bytes(nb, sizeof nb) != 1) return Status::error("signature: the random source failed");
  std::string nonce = base64URL(std::string_view(reinterpret_cast<char*>(nb), sizeof nb));
  // Computed once, so the signed message and the header carry the same second.
  long long ts = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  Result<std::string> sig = Sign(SigMessage(method, path, ts, nonce, body));
  if (!sig.isOk()) return sig.status();
  return "PF-Sig key=" + pub_ + ",ts=" + std::to_string(ts) + ",nonce=" + nonce +
         ",sig=" + base64URL(*sig);
}

Result<std::string> Key::RotationProof(std::string_view label, std::string_view subject) const {
  std::string m(label);
  m += '\n';
  m.append(subject);
  m += '\n';
  m += pub_;
  Result<std::string> sig = Sign(m);
  if (!sig.isOk()) return sig.status();
  return base64URL(*sig);
}

}  // namespace zv::peerwire
