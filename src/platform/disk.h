// Volumes under a path: free space (statvfs) and the kind of drive the path is
// on (statfs file-system magic), the stand-ins for GetDiskFreeSpaceEx and
// GetDriveType.
//
// Network kinds: NFS, SMB/CIFS/SMB2, 9P (v9fs), AFS, Ceph, Lustre, GPFS, FUSE
// (sshfs, rclone, cloud drives). Removable: ISO 9660, UDF (optical media).
// Local: everything else that statfs answers for. Unknown: statfs fails.
//
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace zv::platform {

// Bytes available to the caller (f_bavail * f_frsize) and the volume size
// (f_blocks * f_frsize). A missing path is looked up through its nearest
// existing parent. Either out pointer may be null.
// Errors: "disk space: <path>: <reason>".
zv::Status diskSpace(const std::string& path, uint64_t* freeBytes, uint64_t* totalBytes);

enum class DriveKind { Local, Network, Removable, Unknown };

DriveKind driveKind(const std::string& path);
// Kind for a raw statfs f_type value (exposed for tests).
DriveKind driveKindOfMagic(int64_t fsType);
// "local", "network", "removable", "unknown".
const char* driveKindName(DriveKind k);

// The mount point holding the path (longest matching entry of
// /proc/self/mountinfo for its real path); "/" when unknown. Two paths on one
// volume have the same mount point.
std::string mountPointOf(const std::string& path);

}  // namespace zv::platform
