// The machine's identity and the key-encryption key sealed to it.
//
// Fingerprint text: "mid=<machine id, lower case>" (when readable), then every
// physical MAC address (lower case, sorted), joined with "|"; only when that is
// empty "host=<host name, lower case>", and only when still empty
// "iid=<installation id>". The machine fingerprint is the SHA-256 of that text
// in 64 lower-case hex digits, computed once per process, never stored.
//
// cacheKEK: the 32-byte key with which local files are sealed to the machine:
// PBKDF2-HMAC-SHA256 (50,000 iterations) over the fingerprint text mixed with
// a random 32-byte secret kept (mode 0600) in the secured state folder — the
// fingerprint inputs are readable by every local account, the secret is not.
// Fails closed when the state folder is not secured.
//
// The fingerprint is computed once per process; the key once per machine
// state (base/machinestate.h): a test that installs its own derives it again.
//
// Thread-safety: all functions are safe from any thread; the fingerprint and
// the key are computed once (parallel first callers wait).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zv {

// The machine id as stored ("" when unreadable).
std::string machineID();
// Sorted physical MAC addresses (virtual adapters and addresses left out).
std::vector<std::string> physicalMACs();
// True when the adapter name contains one of the virtual adapter names.
bool isVirtualNIC(std::string_view name);
// True for a hypervisor vendor prefix or a locally administered address.
bool isVirtualMAC(std::string_view mac);
// The installation id from "zorvane.iid", created (16 random bytes as 32 hex
// digits, mode 0600) when missing or empty.
std::string installID();

std::string fingerprintText();
// 64 hex digits, cached for the life of the process.
std::string MachineFingerprint();
std::string computeFingerprint();

// The fixed salt of cacheKEK (23 characters) and its iteration count.
inline constexpr std::string_view kKEKSalt = "host-kek-local-seal-v01";
inline constexpr int kKEKIterations = 50000;
// "zorvane.kek": the secret file in the state folder.
std::string kekSecretFileName();

// 32 raw bytes. Errors: "cache key: ..." (state folder not secured, secret
// file unreadable or damaged).
Result<std::string> cacheKEK();

// The password of every key sealed to this machine: the fingerprint text
// mixed with the state folder's secret ("<text>|kek=<secret in hex>"). cacheKEK
// stretches it with its own salt; the team key files with theirs. The caller
// wipes it. Errors: those of cacheKEK.
Result<std::string> machineSealPassword();

namespace machineid_detail {
// The fingerprint text from its inputs.
std::string fingerprintTextFrom(const std::string& guid, const std::vector<std::string>& macs,
                                const std::string& host, const std::function<std::string()>& iid);
std::string installIDAt(const std::string& path);
// Reads the secret file, creating it (exclusively, 0600) when missing.
Result<std::string> kekSecretAt(const std::string& path);
// The mixed password from a fingerprint text and a secret.
std::string mixedPassword(std::string_view fingerprintText, std::string_view secret);
// The key from a fingerprint text and a secret.
Result<std::string> deriveKEK(std::string_view fingerprintText, std::string_view secret);
// machineSealPassword with its inputs given.
Result<std::string> machineSealPasswordWith(const std::string& fingerprintText,
                                            const std::string& secretFile, bool stateSecured);
// cacheKEK with its inputs given (no cache).
Result<std::string> cacheKEKWith(const std::string& fingerprintText, const std::string& secretFile,
                                 bool stateSecured);
}  // namespace machineid_detail

}  // namespace zv
