/*
 * Encrypts and decrypts byte strings with AES-256-GCM under a key that is derived anew for each
 * call and not kept in the object. seal and unseal both get it from machineKey, which reads the
 * key file and passes its bytes with the machine id to deriveKey. Only seal asks for a missing key
 * file to be created, so unseal fails when there is none. Both sides must agree on the byte
 * offsets in the blob and on the additional data, which is the version byte followed by the
 * entropy.
 */
#include "platform/seal.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/errtext.h"
#include "platform/machine.h"

namespace zv::platform {

namespace {

constexpr size_t kKeyFileBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr unsigned char kVersion = 0x01;
constexpr const char* kInfo = "zv machine seal v1";

// Key bytes wiped when they go out of scope.
struct Secret {
  std::array<unsigned char, 32> b{};
  // A plain memset on a dying object may be dropped by the optimiser; OPENSSL_cleanse is not.
  // Early returns are covered, since the destructor runs on them too.
  ~Secret() { OPENSSL_cleanse(b.data(), b.size()); }
};

using platform::errnoText;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Reads the key file, refusing one that others could have read or replaced.
zv::Status readKeyFile(const std::string& path, Secret* out) {
  // The checks below use the descriptor and not the path, so the file that is checked is the one
  // that is read, even if the name is given to another file meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return zv::Status::error("key file " + path + ": " + errnoText(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return zv::Status::error("key file " + path + ": " + errnoText(errno));
  if (!S_ISREG(st.st_mode)) return zv::Status::error("key file " + path + ": not a regular file");
  if (st.st_uid != ::geteuid())
    return zv::Status::error("key file " + path + ": not owned by the current user");
  // Tests the group and other bits only: 0640 & 077 is 040 and is refused, while 0600 and 0400
  // give 0 and pass.
  if ((st.st_mode & 077) != 0)
    return zv::Status::error("key file " + path + ": readable by other accounts");
  if (static_cast<size_t>(st.st_size) != kKeyFileBytes)
    return zv::Status::error("key file " + path + ": wrong size");
  size_t got = 0;
  while (got < kKeyFileBytes) {
    ssize_t n = ::read(fd, out->b.data() + got, kKeyFileBytes - got);
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file, possible if the file shrank after fstat; without this exit the loop
    // would not end.
    if (n <= 0) return zv::Status::error("key file " + path + ": short read");
    got += static_cast<size_t>(n);
  }
  return zv::Status::ok();
}

// Creates the key file once: written under a temporary name and linked into
// place, so that a concurrent creator loses cleanly and reads the winner's.
zv::Status createKeyFile(const std::string& path) {
  Secret k;
  if (RAND_bytes(k.b.data(), static_cast<int>(k.b.size())) != 1)
    return zv::Status::error("key file: random source failed");
  unsigned char r[8];
  if (RAND_bytes(r, sizeof r) != 1) return zv::Status::error("key file: random source failed");
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%02x%02x%02x%02x%02x%02x%02x%02x", r[0], r[1], r[2], r[3],
                r[4], r[5], r[6], r[7]);
  std::string tmp = path + suffix + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return zv::Status::error("key file " + path + ": create: " + errnoText(errno));
  // fchmod sets the exact mode, since the umask can take bits away from the one given to open.
  // fsync comes before link, so the final name is not given to a file whose bytes are still
  // unsynced.
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, k.b.data(), k.b.size()) == static_cast<ssize_t>(k.b.size()) &&
            ::fsync(fd) == 0;
  // Saved at once because close and unlink may overwrite errno.
  int werr = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return zv::Status::error("key file " + path + ": write: " + errnoText(werr));
  }
  // Unlike rename, link does not replace an existing file, which would make blobs sealed under the
  // earlier key unreadable. EEXIST therefore counts as success, and the key made here is dropped.
  int lr = ::link(tmp.c_str(), path.c_str());
  int lerr = errno;
  ::unlink(tmp.c_str());
  if (lr != 0 && lerr != EEXIST)
    return zv::Status::error("key file " + path + ": " + errnoText(lerr));
  return zv::Status::ok();
}

zv::Status deriveKey(const Secret& ikm, const std::string& machineId, Secret* out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return zv::Status::error("derive key: HKDF unavailable");
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (!kctx) return zv::Status::error("derive key: HKDF unavailable");
  char digest[] = "SHA256";
  // OSSL_PARAM stores non-const pointers and copies nothing, so these writable locals must live
  // until EVP_KDF_derive has returned.
  std::string salt = machineId;
  std::string info = kInfo;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        const_cast<unsigned char*>(ikm.b.data()), ikm.b.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end()};
  int r = EVP_KDF_derive(kctx, out->b.data(), out->b.size(), params);
  EVP_KDF_CTX_free(kctx);
  if (r != 1) return zv::Status::error("derive key: HKDF failed");
  return zv::Status::ok();
}

zv::Status machineKey(const std::string& keyFile, const std::string& machineId, bool create,
                      Secret* key) {
  if (keyFile.empty()) return zv::Status::error("no key file");
  if (machineId.empty()) return zv::Status::error("machine id unavailable");
  if (create) {
    struct stat lst {};
    // lstat looks at the name itself: a dangling symbolic link counts as present, so nothing is
    // created and readKeyFile refuses it.
    if (::lstat(keyFile.c_str(), &lst) != 0 && errno == ENOENT) {
      ZV_RETURN_IF_ERROR(createKeyFile(keyFile));
    }
  }
  Secret ikm;
  // Read back even right after creation, so that two processes starting together end up with the
  // same key.
  ZV_RETURN_IF_ERROR(readKeyFile(keyFile, &ikm));
  return deriveKey(ikm, machineId, key);
}

std::string additionalData(std::string_view entropy) {
  std::string aad(1, static_cast<char>(kVersion));
  aad.append(entropy);
  return aad;
}

}  // namespace

MachineSealer::MachineSealer(std::string keyFile, std::string machineId)
    : keyFile_(std::move(keyFile)),
      machineId_(machineId.empty() ? machineGuid() : std::move(machineId)) {}

Result<std::string> MachineSealer::seal(std::string_view plain, std::string_view entropy) const {
  Secret key;
  zv::Status st = machineKey(keyFile_, machineId_, true, &key);
  if (!st.isOk()) return st.wrap("seal");
  // Room for the whole blob: 14 bytes of plain text give 1 + 12 + 14 + 16 = 43.
  std::string out(1 + kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  o[0] = kVersion;
  // GCM loses its protection when a nonce repeats under one key, and the key is the same from call
  // to call, so each blob needs a fresh nonce.
  if (RAND_bytes(o + 1, kNonceBytes) != 1) return zv::Status::error("seal: random source failed");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string aad = additionalData(entropy);
  int len = 0;
  // The first init only picks the cipher, because the nonce length must be set before the nonce is
  // passed in. The update with a null output feeds the additional data, which has to precede the
  // text.
  bool ok = ctx &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.b.data(), o + 1) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                              reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1;
  unsigned char* ct = o + 1 + kNonceBytes;
  if (ok && !plain.empty()) {
    ok =
        EVP_EncryptUpdate(ctx.get(), ct, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) == 1;
  }
  // GCM adds no padding, so the final call writes nothing and the tag can follow the ciphertext
  // directly. The tag is available only after that call.
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), ct + plain.size(), &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, ct + plain.size()) == 1;
  if (!ok) return zv::Status::error("seal: cipher failed");
  return out;
}

Result<std::string> MachineSealer::unseal(std::string_view sealed, std::string_view entropy) const {
  // An empty plain text gives the shortest blob, 29 bytes. Testing the length first keeps
  // sealed[0] in range and stops the subtraction for ctLen from wrapping.
  if (sealed.size() < 1 + kNonceBytes + kTagBytes ||
      static_cast<unsigned char>(sealed[0]) != kVersion)
    return zv::Status::error("unseal: not sealed data");
  Secret key;
  zv::Status st = machineKey(keyFile_, machineId_, false, &key);
  if (!st.isOk()) return st.wrap("unseal");
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  size_t ctLen = sealed.size() - 1 - kNonceBytes - kTagBytes;
  const unsigned char* ct = in + 1 + kNonceBytes;
  unsigned char tag[kTagBytes];
  std::memcpy(tag, ct + ctLen, kTagBytes);
  std::string plain(ctLen, '\0');
  auto* p = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string aad = additionalData(entropy);
  int len = 0;
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.b.data(), in + 1) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                              reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1;
  if (ok && ctLen > 0) ok = EVP_DecryptUpdate(ctx.get(), p, &len, ct, static_cast<int>(ctLen)) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1;
  if (!ok) return zv::Status::error("unseal: cipher failed");
  // The decrypted text is unverified until this call has compared the tag. On a mismatch it is
  // wiped and only the error goes back to the caller.
  if (EVP_DecryptFinal_ex(ctx.get(), p + ctLen, &len) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return zv::Status::error("unseal: data not authentic");
  }
  return plain;
}

namespace seal_detail {

// Goes through the same deriveKey as seal and unseal, so a known answer checked here covers the
// derivation they use.
Result<std::string> deriveSealKey(std::string_view keyFileBytes, const std::string& machineId) {
  if (keyFileBytes.size() != kKeyFileBytes) return zv::Status::error("derive key: wrong size");
  Secret ikm, key;
  std::memcpy(ikm.b.data(), keyFileBytes.data(), kKeyFileBytes);
  ZV_RETURN_IF_ERROR(deriveKey(ikm, machineId, &key));
  return std::string(reinterpret_cast<const char*>(key.b.data()), key.b.size());
}

}  // namespace seal_detail

Result<std::string> sealToMachine(std::string_view plain, std::string_view entropy,
                                  const std::string& keyFile) {
  return MachineSealer(keyFile).seal(plain, entropy);
}

Result<std::string> unsealFromMachine(std::string_view sealed, std::string_view entropy,
                                      const std::string& keyFile) {
  return MachineSealer(keyFile).unseal(sealed, entropy);
}

}  // namespace zv::platform
