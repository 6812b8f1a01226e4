// Sealing small secrets to this machine: the stand-in for Windows data
// protection. A sealed blob can be opened only on this machine (the key is
// derived from /etc/machine-id) and only by an account that can read the key
// file (mode 0600, owned by the account that created it).
//
// Key:     HKDF-SHA256(ikm = 32 random bytes of the key file,
//                      salt = the machine id, info = "zv machine seal v1").
// Blob:    0x01 | 12-byte random nonce | AES-256-GCM ciphertext | 16-byte tag.
//          The caller's entropy bytes are the GCM additional data: opening
//          with other entropy fails.
// Key file: created once (32 random bytes, mode 0600, atomically, a second
//          creator reads the first one's file); refused when it is not a
//          regular file, not owned by the effective user, has group/other
//          permission bits, or has the wrong size.
//
// Thread-safety: a MachineSealer is immutable after construction and safe
// from any thread; the key file is read at each call (a few bytes).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zv::platform {

class MachineSealer {
 public:
  // keyFile: path of the key file (usually in the secured state folder).
  // machineId: the identity mixed into the key; machineGuid() when empty.
  explicit MachineSealer(std::string keyFile, std::string machineId = {});

  // Creates the key file when missing. Errors: "seal: <reason>".
  Result<std::string> seal(std::string_view plain, std::string_view entropy = {}) const;
  // Never creates the key file. Wrong machine, key, entropy or a changed byte
  // all give "unseal: data not authentic".
  Result<std::string> unseal(std::string_view sealed, std::string_view entropy = {}) const;

  const std::string& keyFile() const { return keyFile_; }

 private:
  std::string keyFile_;
  std::string machineId_;
};

// One-shot forms with the machine's own id.
Result<std::string> sealToMachine(std::string_view plain, std::string_view entropy,
                                  const std::string& keyFile);
Result<std::string> unsealFromMachine(std::string_view sealed, std::string_view entropy,
                                      const std::string& keyFile);

namespace seal_detail {
// The sealing key of the key file's 32 bytes and a machine id (the derivation
// above); an error for key bytes of another length.
Result<std::string> deriveSealKey(std::string_view keyFileBytes, const std::string& machineId);
}  // namespace seal_detail

}  // namespace zv::platform
