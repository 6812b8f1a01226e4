/*
 * Resolves a path inside the project and hashes the file's bytes, telling a missing file (an empty
 * text) from a failure (an error status).
 */
#include "writes/filehash.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/hash.h"
#include "base/pathguard.h"

namespace zv::writes {

Result<std::string> fileHashOnDisk(std::string_view root, std::string_view rel) {
  auto abs = containedPath(root, rel);
  if (!abs) return Status::invalidArgument("file outside project root");
  struct stat st {};
  // Other stat failures fall through and are left to readFile.
  if (::stat(abs->c_str(), &st) != 0 && errno == ENOENT) return std::string();
  auto bytes = readFile(*abs);
  if (!bytes.isOk()) return bytes.status();
  return hashString(bytes.value());
}

}  // namespace zv::writes
