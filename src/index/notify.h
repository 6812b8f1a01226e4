// File-system change notification over Linux inotify: single folders (no
// subfolders), events carrying an absolute path and a set of operations, and
// errors (queue overflow, watch limit) reported as texts.
//
// Event mapping: IN_CREATE and IN_MOVED_TO are "created", IN_MODIFY and
// IN_CLOSE_WRITE "written", IN_DELETE and IN_DELETE_SELF "removed",
// IN_MOVED_FROM a name change and IN_ATTRIB an attribute change. IN_Q_OVERFLOW
// becomes the error "inotify: event queue overflowed, some changes were
// missed"; a refused watch because the per-user limit is reached
// (ENOSPC) gives "inotify: watch limit reached (fs.inotify.max_user_watches)"
// with the code exhausted.
//
// Thread-safety: one owner thread; the descriptor may be polled by it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace zv::index {

enum FsOp : unsigned {
  kFsCreate = 1,
  kFsWrite = 2,
  kFsRemove = 4,
  kFsRename = 8,
  kFsChmod = 16,
};

struct FsEvent {
  std::string path;  // absolute, "/" separators
  unsigned ops = 0;  // FsOp bits
  bool isDir = false;
};

class FsNotifier {
 public:
  static Result<std::unique_ptr<FsNotifier>> create();
  ~FsNotifier();
  FsNotifier(const FsNotifier&) = delete;
  FsNotifier& operator=(const FsNotifier&) = delete;

  // Watches one folder (not its subfolders).
  Status add(const std::string& dir);
  size_t watchCount() const { return dirs_.size(); }
  // The descriptor to wait on (readable when events are queued).
  int fd() const { return fd_; }
  // Reads every queued event without blocking.
  void drain(std::vector<FsEvent>& events, std::vector<std::string>& errors);

 private:
  explicit FsNotifier(int fd) : fd_(fd) {}
  int fd_;
  std::unordered_map<int, std::string> dirs_;  // watch descriptor → folder
};

// The short name of the facility, for messages.
inline constexpr const char* kNotifierName = "inotify";

}  // namespace zv::index
