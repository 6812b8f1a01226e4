// The team key store: the one place where this machine keeps team key
// material (the owner's master key, the team keys by team and version, the
// member's personal key per organisation), one binary file per account in
// the state folder ("zorvane.keys-u<user>"), sealed to the machine.
//
// Byte form (after unsealing; integers big-endian, lengths and counts
// unsigned; text16 = 2-byte length and the bytes):
//   "QMVK" | format (2; 1 and 2 read) | account text16 | master flag (0/1)
//   [| master 32 | master time 8] | team count 2 | teams sorted by id
//   [| organisation count 2 | organisations sorted by id]   (format 2 only)
//   team: id text16 | name text16 | current 4 | key count 2 | keys by
//         version: version 4 | key 32 | time 8
//   organisation: id text16 | member ref text16 | generation 4 | key 32 |
//         envelope sequence 8 | time 8
// A format-1 file reads without team keys (FromV1) and is written back as
// format 2.
//
// Machine sealing: AES-256-GCM under PBKDF2-HMAC-SHA256(machine seal
// password, salt label of the kind of file, 50,000 iterations, 32 bytes); the
// password is the fingerprint text mixed with the state folder's secret
// (base/machineid.h machineSealPassword, shared with the cache key). A sealed
// file is the 12-byte nonce then ciphertext and tag; no header, no additional
// data. The derived key is kept per salt in the machine state, so the
// derivation runs once per salt and machine state. While the state folder is
// not secured there is no key: reads and writes fail with the cache key's
// error, which is not the unreadable marker (nothing is moved aside).
//
// The store user is the transport's keyStoreUser: ASCII digits other than
// "0" name the file; anything else means no store (reads give an empty store,
// writes fail "sign in first: the team keys are kept per account").
//
// An unreadable file (another machine's, damaged, not a store) reads with
// the marker error (isKeyStoreUnreadable); the next write moves it aside as
// "<path>.corrupt-<unix seconds>" (then "-2", "-3" … while the name is taken;
// an existing file is never replaced), logs a CRITICAL line and starts from an
// empty store. Any other read failure refuses the write.
//
// Thread-safety: teamKeysMu() (one per run) guards the file. readTeamKeys
// and the "Locked" functions expect the caller to hold it; updateTeamKeys
// takes it around read, change and write. Readers take it only around the
// read and then work on their copy; the machine key is derived before the
// lock (warmTeamKeysKey), once per salt even for parallel first uses.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/secret.h"

namespace zv::team {

inline constexpr size_t kKeyBytes = 32;
inline constexpr int64_t kMaxKeyVersion = 2147483647;

struct KeyStoreKey {
  int64_t version = 0;
  std::string key;  // 32 bytes
  int64_t at = 0;   // Unix seconds when stored
};

struct KeyStoreTeam {
  std::string teamID;
  std::string name;
  int64_t current = 0;  // the highest key version the owner recorded
  std::vector<KeyStoreKey> keys;
};

struct KeyStoreOrg {
  std::string orgID;
  std::string memberRef;
  int64_t gen = 0;
  std::string key;  // 32 bytes, the personal key
  int64_t envSeq = 0;
  int64_t at = 0;
};

// The decoded store. Its key bytes are wiped when it goes.
struct KeyStore {
  std::string account;
  std::string master;  // empty or 32 bytes
  int64_t masterAt = 0;
  std::vector<KeyStoreTeam> teams;
  std::vector<KeyStoreOrg> orgs;
  bool fromV1 = false;  // read in format 1; never written

  KeyStore() = default;
  KeyStore(const KeyStore&) = default;
  KeyStore(KeyStore&&) = default;
  KeyStore& operator=(const KeyStore&) = default;
  KeyStore& operator=(KeyStore&&) = default;
  ~KeyStore();

  // The first organisation entry with that id.
  KeyStoreOrg* org(std::string_view orgID);
  const KeyStoreOrg* org(std::string_view orgID) const;
  // The first team entry with that id.
  KeyStoreTeam* team(std::string_view teamID);
  const KeyStoreTeam* team(std::string_view teamID) const;
};

// The byte form. Errors as the format's rules ("master key must be 32 bytes",
// "team key version out of range", "team <id>: malformed key v<n>", ...).
Result<SecretBytes> encodeKeyStore(const KeyStore& s);
// Errors (code corruption): "not a Zorvane key store", "key store
// truncated", "key store format <n> is not supported", "key store: bad
// master flag", "key store: bad or duplicate team record", "key store: bad or
// duplicate key version", "key store: bad or duplicate organization record",
// "key store: trailing bytes". On error the store is empty.
Result<KeyStore> decodeKeyStore(std::string_view bytes);
// Appends one text16; "string too long for the key store (<n> bytes)".
Status putStr16(std::string& buf, std::string_view text);

// Machine sealing with a salt label. openFromMachine: "sealed file too
// short" under 12 bytes, "sealed file did not open on this machine" for a
// failed authentication.
Result<std::string> sealToMachine(std::string_view salt, std::string_view plain);
Result<SecretBytes> openFromMachine(std::string_view salt, std::string_view sealed);
// How many machine keys the current machine state has derived.
int machineSealDerivations();

// The file name for a store user ("zorvane.keys-u42"), nullopt for no user.
std::optional<std::string> keyStoreFileName(std::string_view user);
// The store's path for the transport's keyStoreUser, nullopt for none.
std::optional<std::string> keyStorePath();

// The marker error of a store that exists but cannot be used here.
inline constexpr std::string_view kUnreadableMarker = "team keys unreadable on this machine";
bool isKeyStoreUnreadable(const Status& st);
inline constexpr std::string_view kSignInFirst =
    "sign in first: the team keys are kept per account";

std::mutex& teamKeysMu();
// Derives the store's machine key ahead, outside teamKeysMu, so the lock is
// never held across the 50,000-round derivation: for a read only when the
// file exists, for a write always. Callers take teamKeysMu after it.
void warmTeamKeysKey(bool forWrite);

// Reads the store file (caller holds teamKeysMu). No path, no file: empty store.
Result<KeyStore> readTeamKeys();
Result<KeyStore> prepareTeamKeysForWriteLocked();
Status quarantineTeamKeysLocked(const Status& cause);
Status writeTeamKeys(const KeyStore& s);
// The one read-modify-write: change edits the store in place, or returns an
// error to abandon the write.
Status updateTeamKeys(const std::function<Status(KeyStore&)>& change);

// Moves a file aside as "<path>.corrupt-<unix seconds>" (then "-2", "-3" …),
// never over an existing file; the name used, or the errno (ENOENT when the
// file is gone).
struct MovedAside {
  std::string name;
  int err = 0;
};
MovedAside moveAsideCorrupt(const std::string& path);

}  // namespace zv::team
