/*
 * Answers questions about the volume under a path, which need not exist yet: each lookup by path
 * first climbs to an existing ancestor and asks the system about that. Space comes from statvfs,
 * the drive kind from the statfs type number passed through driveKindOfMagic, and the mount point
 * from a scan of the kernel's mount table. Nothing is cached, so each call sees the current
 * mounts.
 */
#include "platform/disk.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/paths.h"

namespace zv::platform {

namespace {

// The path itself when it exists, else its nearest existing parent.
std::string existingAncestor(const std::string& path) {
  std::string p = cleanPath(path.empty() ? "." : path);
  for (;;) {
    struct stat st {};
    // Any stat failure moves one level up, a dangling link included: for /data/a/b with only /data
    // present, the answer is /data.
    if (::stat(p.c_str(), &st) == 0) return p;
    // The climb ends here even if stat fails on these too; otherwise the loop could go on forever.
    if (p == "/" || p == ".") return p;
    p = dirName(p);
  }
}

// Undoes the octal escapes of /proc/self/mountinfo ("\040" for a blank).
std::string unescapeMount(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Three more characters must follow the backslash; a shorter tail is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char* d = s.c_str() + i + 1;
      if (d[0] >= '0' && d[0] <= '7' && d[1] >= '0' && d[1] <= '7' && d[2] >= '0' && d[2] <= '7') {
        // For "\134" this is 1*64 + 3*8 + 4 = 92, a backslash. The i += 3 and the loop's own step
        // together pass all four characters.
        out += static_cast<char>((d[0] - '0') * 64 + (d[1] - '0') * 8 + (d[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

zv::Status diskSpace(const std::string& path, uint64_t* freeBytes, uint64_t* totalBytes) {
  std::string p = existingAncestor(path);
  struct statvfs vs {};
  if (::statvfs(p.c_str(), &vs) != 0) {
    return zv::Status::error("disk space: " + path + ": " + std::strerror(errno));
  }
  // Block counts are in units of f_frsize; f_bsize serves only when that is reported as zero.
  uint64_t unit = vs.f_frsize ? vs.f_frsize : vs.f_bsize;
  // Widened before multiplying so that large volumes do not overflow. f_bavail leaves out blocks
  // reserved for privileged users.
  if (freeBytes) *freeBytes = static_cast<uint64_t>(vs.f_bavail) * unit;
  if (totalBytes) *totalBytes = static_cast<uint64_t>(vs.f_blocks) * unit;
  return zv::Status::ok();
}

DriveKind driveKindOfMagic(int64_t fsType) {
  // Keeps the low 32 bits, so a sign-extended type still matches: -11317950 becomes 0xFF534D42.
  switch (static_cast<uint32_t>(fsType)) {
    case 0x6969u:      // NFS
    case 0x517Bu:      // SMB
    case 0xFF534D42u:  // CIFS
    case 0xFE534D42u:  // SMB2
    case 0x01021997u:  // 9P (v9fs)
    case 0x65735546u:  // FUSE
    case 0x5346414Fu:  // AFS (OpenAFS)
    case 0x6B414653u:  // AFS (kAFS)
    case 0x00C36400u:  // Ceph
    case 0x0BD00BD0u:  // Lustre
    case 0x47504653u:  // GPFS
    case 0x73757245u:  // Coda
    case 0x564Cu:      // NCP
      return DriveKind::Network;
    case 0x9660u:      // ISO 9660
    case 0x15013346u:  // UDF
      return DriveKind::Removable;
    default:
      return DriveKind::Local;
  }
}

DriveKind driveKind(const std::string& path) {
  std::string p = existingAncestor(path);
  struct statfs fs {};
  if (::statfs(p.c_str(), &fs) != 0) return DriveKind::Unknown;
  return driveKindOfMagic(static_cast<int64_t>(fs.f_type));
}

const char* driveKindName(DriveKind k) {
  switch (k) {
    case DriveKind::Local:
      return "local";
    case DriveKind::Network:
      return "network";
    case DriveKind::Removable:
      return "removable";
    default:
      return "unknown";
  }
}

std::string mountPointOf(const std::string& path) {
  std::string p = existingAncestor(path);
  char real[PATH_MAX];
  // Mount points are listed by real path, so links are resolved first; if that fails, the
  // unresolved path is used.
  if (::realpath(p.c_str(), real)) p = real;
  std::ifstream f("/proc/self/mountinfo");
  std::string line, best;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string id, parent, dev, root, mnt;
    // The mount point is the fifth field. Blanks inside fields are escaped, so splitting on white
    // space is sound, and unescaping has to come after it.
    if (!(in >> id >> parent >> dev >> root >> mnt)) continue;
    mnt = unescapeMount(mnt);
    // The longest match wins: for /home/u both "/" and "/home" hold it, and "/home" is kept.
    if (pathIsUnder(p, mnt) && mnt.size() > best.size()) best = mnt;
  }
  return best.empty() ? std::string("/") : best;
}

}  // namespace zv::platform
