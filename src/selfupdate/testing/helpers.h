// Shared pieces of the self-update tests: zip archives written by python3's
// zipfile and Ed25519 signatures made by python3-cryptography, both
// independent of the code under test.
#pragma once

#include <string>
#include <vector>

namespace zv::selfupdate::testing {

// Output of a python3 program given on standard input (the text of `script`)
// with `arg` as its one argument; "" when it fails.
std::string runPython(const std::string& script, const std::string& arg);

// A zip archive of the entries {name, content}; a name ending in "/" is a
// folder entry. deflate: compressed entries. declaredSize >= 0: the first
// file's uncompressed size field is rewritten to that value.
struct ZipEntry {
  std::string name;
  std::string content;
};
struct ZipSpec {
  std::vector<ZipEntry> entries;
  bool deflate = false;
  long declaredSize = -1;
};
// All archives from one python3 run (python3 starts slowly on a busy machine).
std::vector<std::string> makeZips(const std::vector<ZipSpec>& specs);

// The seed of the tests' signing key.
const std::string& testSeedHex();
// The test key's public key (hex) and the standard Base64 Ed25519
// signatures of `texts` under it, from one python3 run.
struct Signed {
  std::string publicKeyHex;
  std::vector<std::string> signatures;
};
Signed signTexts(const std::vector<std::string>& texts);

// A scratch folder removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace zv::selfupdate::testing
