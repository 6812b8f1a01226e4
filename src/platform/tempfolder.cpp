/*
 * Creates, hands over and removes scratch folders through mkdtemp, chown and remove_all. The first
 * two report a failure as a status carrying the path and the errno text; removal drops its error.
 */
#include "platform/tempfolder.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/errtext.h"
#include "platform/paths.h"

namespace zv::platform {

zv::Result<std::string> makeTempFolder(std::string_view prefix) {
  const char* env = std::getenv("TMPDIR");
  std::string base = env && *env == '/' ? env : "/tmp";
  // The size check keeps a bare "/" intact, while "/var/tmp//" becomes "/var/tmp".
  while (base.size() > 1 && base.back() == '/')
    base.pop_back();
  std::string tmpl = joinPath(base, std::string(prefix) + "XXXXXX");
  // mkdtemp fills in the X's in place, so it gets a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) {
    int e = errno;
    return zv::Status::ioError("mkdtemp " + tmpl + ": " + errnoText(e));
  }
  return std::string(buf.data());
}

zv::Status giveFolderTo(const std::string& dir, uid_t uid, gid_t gid) {
  if (::chown(dir.c_str(), uid, gid) != 0) {
    int e = errno;
    return zv::Status::permissionDenied("chown " + dir + ": " + errnoText(e));
  }
  return zv::Status::ok();
}

void removeTree(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace zv::platform
