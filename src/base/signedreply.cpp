/*
 * Checks signed JSON replies of the service and computes the SHA-256 of files such as the running
 * program. A reply goes through parseServerResponse, which takes the payload from "enc" or "data",
 * decrypts it if needed, and hands it to verifySignedPlain for the Ed25519 signature and then the
 * nonce. The signature covers the decrypted payload, so decryption has to come first. The AES key
 * lives in the machine state behind a mutex, while the public key and base address come from the
 * build inputs.
 */
#include "base/signedreply.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "base/buildinputs.h"
#include "base/hash.h"
#include "base/machinestate.h"
#include "base/testing/signedreply.h"
#include "platform/folders.h"

#include <nlohmann/json.hpp>

namespace zv {

namespace {

// The reply key of the machine state.
struct ReplyKey {
  std::mutex mu;
  std::string hex;  // guarded by mu
};

ReplyKey& replyKey() {
  return machineState().state<ReplyKey>();
}

std::string opensslError() {
  unsigned long e = ERR_get_error();
  // Zero means that the OpenSSL error queue is empty, so there is no text to fetch.
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The payload's "nonce" member; "" when the payload is no JSON object or has
// no text member of that name.
std::string payloadNonce(std::string_view payload) {
  // The last argument turns exceptions off: malformed input gives a discarded value, which is no
  // object and ends in the empty result.
  nlohmann::json v = nlohmann::json::parse(payload, nullptr, false);
  if (!v.is_object()) return {};
  auto it = v.find("nonce");
  if (it == v.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

const std::string& serverPublicKey() {
  return buildInputs().serverPublicKey;
}

const std::string& serviceBaseURL() {
  static const std::string v = [] {
    std::string s = buildInputs().serviceBaseURL;
    while (!s.empty() && s.back() == '/')
      s.pop_back();
    return s;
  }();
  return v;
}

std::string serverAESKey() {
  ReplyKey& k = replyKey();
  // The key is copied out while the lock is held; a returned reference would be read after its
  // release.
  std::lock_guard lock(k.mu);
  return k.hex;
}

void setServerAESKey(std::string hexKey) {
  ReplyKey& k = replyKey();
  std::lock_guard lock(k.mu);
  k.hex = std::move(hexKey);
}

Result<std::string> randomNonce() {
  // Sixteen random bytes become 32 hex digits.
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    return errorStatus(
        "cannot make a request nonce, the request is refused rather than sent "
        "unprotected: " +
        opensslError());
  }
  return hexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

Result<std::string> verifySignedPlain(std::string_view publicKey, std::string_view payload,
                                      std::string_view signature, std::string_view expected) {
  static const std::string kBadSig = "signature verification failed — fake server";
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(publicKey.data()),
                                  publicKey.size()),
      EVP_PKEY_free);
  // The key is null when OpenSSL rejects the raw bytes, for example at a wrong length. An Ed25519
  // signature is always 64 bytes.
  if (!key || signature.size() != 64) return errorStatus(kBadSig);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return errorStatus(kBadSig);
  }
  // Returns 1 for a match, 0 for a mismatch and possibly a negative value for an error, so only 1
  // may pass.
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  // A failed check leaves entries in this thread's error queue, which a later opensslError would
  // report as its own.
  ERR_clear_error();
  if (ok != 1) return errorStatus(kBadSig);
  // The nonce is read only once the signature holds. An empty expected value skips the comparison;
  // otherwise a payload without a nonce yields "" and is refused.
  if (!expected.empty() && payloadNonce(payload) != expected) {
    return errorStatus("nonce mismatch — replayed response");
  }
  return std::string(payload);
}

Result<std::string> decryptServerResponseWith(std::string_view hexKey, std::string_view enc) {
  if (hexKey.empty()) return std::string(enc);
  Result<std::string> key = hexDecode(hexKey);
  if (!key || key->size() != 32) return errorStatus("invalid ServerAESKey");
  Result<std::string> blob = base64Decode(enc);
  if (!blob) return errorStatus("base64 decode: " + blob.message());
  // A blob of exactly nonce plus tag length, which is an empty plaintext, passes; one byte less is
  // refused.
  if (blob->size() <= kGcmNonceBytes + kGcmTagBytes - 1) return errorStatus("ciphertext too short");
  Result<std::string> plain = aesGcmOpen(*key, *blob);
  if (!plain) return errorStatus("decryption failed — response may be from a fake server");
  return plain;
}

Result<std::string> decryptServerResponse(std::string_view enc) {
  return decryptServerResponseWith(serverAESKey(), enc);
}

Result<std::string> parseServerResponseWith(std::string_view publicKeyHex, std::string_view body,
                                            std::string_view nonce) {
  Result<std::string> key = hexDecode(publicKeyHex);
  if (!key || key->size() != 32) return errorStatus("invalid embedded public key");
  static const std::string kUnsigned = "unsigned response — possible fake server";
  nlohmann::json env = nlohmann::json::parse(body, nullptr, false);
  if (!env.is_object()) return errorStatus(kUnsigned);
  // Keeps two cases apart: a missing or null member gives an empty text, a member of another type
  // gives nullopt and rejects the envelope.
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::optional<std::string> enc = text("enc"), data = text("data"), sig = text("sig");
  if (!enc || !data || !sig || sig->empty()) return errorStatus(kUnsigned);
  if (*enc == "plain") return errorStatus("plain envelope on an encrypted endpoint — rejected");
  Result<std::string> sigBytes = base64Decode(*sig);
  if (!sigBytes) return errorStatus("bad signature encoding");
  std::string payload;
  // When both members are filled, "enc" is used and "data" is ignored.
  if (!enc->empty()) {
    Result<std::string> plain = decryptServerResponse(*enc);
    if (!plain) return plain.status();
    payload = std::move(*plain);
  } else {
    payload = std::move(*data);
  }
  return verifySignedPlain(*key, payload, *sigBytes, nonce);
}

Result<std::string> parseServerResponse(std::string_view body, std::string_view nonce) {
  return parseServerResponseWith(serverPublicKey(), body, nonce);
}

std::string GetBinaryHashOf(const std::string& path) {
  if (path.empty()) return "unknown";
  // O_NONBLOCK keeps the open from waiting on a pipe without a writer. The type is then checked on
  // the open descriptor, so the file checked is the file read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "unknown";
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return "unknown";
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  char buf[1 << 16];
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read error makes the result "unknown" instead of the hash of a part of the file.
      ok = false;
    } else if (n == 0) {
      break;
    } else {
      ok = EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n)) == 1;
    }
  }
  ::close(fd);
  unsigned char md[32];
  unsigned int len = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1 || len != 32) return "unknown";
  return hexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string GetBinaryHash() {
  return GetBinaryHashOf(platform::executablePath());
}

}  // namespace zv
