// Sealed small secrets and the device key files.
//
// Seal/Open: "dpapi1:" + standard base64 of the machine seal's blob
// (platform::MachineSealer over one key file for every user of the machine
// seal, "zorvane.seal" in the state folder); the caller's entropy is mixed in,
// so a blob opens only on this machine, under that key file, with the same
// entropy.
//
// A key file is one line: the sealed seed and a line feed, mode 0600. A file
// holding a plain seed still reads; it is sealed in place on the first read
// when the store may write. A store in a folder that is not secured (its
// `Secured` false) never writes: no key is made, no plain seed resealed
// ("device key: the state folder is not secured — no key is stored").
//
// Thread-safety: Store is a plain value without state; its functions take no
// lock. Writers of one key file are serialised by their caller.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "peerwire/key.h"

namespace zv::peerwire {

// The machine seal's key file: `keyFile`, or "zorvane.seal" in the state folder when empty.
Result<std::string> protect(std::string_view data, std::string_view entropy,
                            const std::string& keyFile = {});
Result<std::string> unprotect(std::string_view blob, std::string_view entropy,
                              const std::string& keyFile = {});
// Errors of Open: "not sealed", "sealed data not readable", or unprotect's.
Result<std::string> Seal(std::string_view data, std::string_view entropy,
                         const std::string& keyFile = {});
Result<std::string> Open(std::string_view text, std::string_view entropy,
                         const std::string& keyFile = {});

// rename(2) of from over to, then a sync of the folder.
Status ReplaceFile(const std::string& from, const std::string& to);

inline constexpr std::string_view kNotSecuredText =
    "device key: the state folder is not secured \xE2\x80\x94 no key is stored";

struct Store {
  std::string Path;
  std::string Entropy;
  // The machine seal's key file (empty: the state folder's).
  std::string SealKeyFile;
  // Whether the folder is secured; a store that is not never writes.
  bool Secured = true;
  std::function<Status(const std::string&)> OnSave;

  std::string PendingPath() const { return Path + ".new"; }
  Result<Key> Load() const;
  struct Loaded {
    Key key;
    bool created = false;
  };
  // A missing file: a new key is made and saved. Any other failure is returned.
  Result<Loaded> LoadOrCreate() const;
  Result<Key> NewPending() const;
  Result<Key> LoadPending() const;
  void DropPending() const;
  Status Promote() const;

  // Missing files give a notFound error.
  Result<std::string> readSeed(const std::string& path) const;
  Status save(const std::string& path, std::string_view seed) const;
  Result<Key> load(const std::string& path) const;
};

// Back-off by attempt (attempt 0 is the first retry). `uniform` gives a
// number in [0, 1); the program's ordinary generator when empty.
using Uniform = std::function<double()>;
std::chrono::nanoseconds Delay(int attempt, const Uniform& uniform = {});
std::chrono::nanoseconds BackoffAt(int attempt);
// A uniform number in [0, 1) from the ordinary generator (53 bits).
double uniform01();

}  // namespace zv::peerwire
