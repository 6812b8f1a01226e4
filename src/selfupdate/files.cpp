/*
 * Turns the bytes of an update archive into the program file on disk. ExtractProgramFiles checks
 * and unpacks the zip wholly in memory, WriteExecutable puts the result at the new path, and Swap
 * renames it over the program, with pathsFor supplying names in the same folder. These steps do
 * not call one another, so their order is up to the caller. The only shared state is the log sink
 * behind its mutex; Swap logs through it when a roll-back fails.
 */
#include "selfupdate/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/hash.h"
#include "base/text.h"
#include "platform/errtext.h"
#include "platform/fdio.h"
#include "platform/folders.h"
#include "platform/paths.h"

namespace zv::selfupdate {

namespace {

// Process-wide below the services object: the installed sink is the same
// function in every run (entry/selfupdate.cpp).
std::mutex gLogMu;
LogSink gLogSink;

}  // namespace

// A message whose sink logMessage has already copied can still reach the old sink after this
// returns.
void setLogSink(LogSink sink) {
  std::lock_guard lock(gLogMu);
  gLogSink = std::move(sink);
}

void logMessage(std::string_view msg) {
  LogSink sink;
  {
    // The sink is copied under the lock and called outside it, so a sink that logs or calls
    // setLogSink itself does not deadlock.
    std::lock_guard lock(gLogMu);
    sink = gLogSink;
  }
  if (sink) {
    sink(msg);
    return;
  }
  std::string line = "[selfupdate] " + std::string(msg) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

Result<std::string> ExePath() {
  std::string p = platform::executablePath();
  if (p.empty())
    return errorStatus("cannot name the running program: " + platform::errnoText(errno));
  // realpath allocates the buffer, so it is freed here once copied. On failure p keeps the
  // unresolved path.
  if (char* real = ::realpath(p.c_str(), nullptr)) {
    p = real;
    std::free(real);
  }
  return platform::cleanPath(p);
}

UpdatePaths pathsFor(std::string_view os, std::string_view exe) {
  std::string p(exe);
  if (os == "windows") {
    size_t dot = p.rfind('.');
    size_t sep = p.find_last_of("/\\");
    // The last dot counts only when it lies after the last separator. In C:\z.v\zorvane the dot is
    // at 4 and the separator at 6, so the name has no extension and the marker is appended.
    if (dot != std::string::npos && (sep == std::string::npos || sep < dot)) {
      std::string ext = p.substr(dot);
      if (asciiLower(ext) == ".exe") {
        std::string stem = p.substr(0, dot);
        return {stem + ".new" + ext, stem + ".prev" + ext, stem + ".bad" + ext};
      }
    }
  }
  return {p + ".new", p + ".prev", p + ".bad"};
}

bool DirWritable(const std::string& dir) {
  // Really creating a file also catches a read-only mount, which permission bits do not show. The
  // random name with O_EXCL keeps the probe from opening a file that already exists.
  std::string probe = dir + "/.zvx-probe-" + randomHex(8);
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

Status WriteExecutable(const std::string& path, std::string_view bytes) {
  ::unlink(path.c_str());
  // With the old file unlinked and O_EXCL set, the bytes go to a fresh file, not through a link or
  // into a file still in use.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (fd < 0) return Status::ioError("create " + path + ": " + platform::errnoText(errno));
  // The errno value comes in as an argument because close and unlink may overwrite it. After a
  // failed close the descriptor must not be closed again, hence closeFirst.
  auto fail = [&](const std::string& step, int e, bool closeFirst) {
    if (closeFirst) ::close(fd);
    ::unlink(path.c_str());
    return Status::ioError(step + " " + path + ": " + platform::errnoText(e));
  };
  if (platform::writeAllFd(fd, bytes) != 0) return fail("write", errno, true);
  if (::fsync(fd) != 0) return fail("flush", errno, true);
  if (::close(fd) != 0) return fail("close", errno, false);
  // The mode given to open is cut by the umask; chmod sets exactly 0755.
  if (::chmod(path.c_str(), 0755) != 0) {
    return Status::ioError("chmod " + path + ": " + platform::errnoText(errno));
  }
  return Status::ok();
}

Status Swap(const std::string& exePath, const std::string& newPath, const std::string& prevPath) {
  ::unlink(prevPath.c_str());
  // Both renames need their paths on one file system. Between them no file exists at exePath.
  if (::rename(exePath.c_str(), prevPath.c_str()) != 0) {
    return errorStatus("cannot set the current program aside: " + platform::errnoText(errno));
  }
  if (::rename(newPath.c_str(), exePath.c_str()) == 0) return Status::ok();
  // Taken before the roll-back, whose rename may change errno. A failed roll-back is only logged;
  // the caller still gets this first reason.
  std::string why = platform::errnoText(errno);
  if (::rename(prevPath.c_str(), exePath.c_str()) != 0) {
    Logf("{} could not be put back from {}: {}", exePath, prevPath, platform::errnoText(errno));
  }
  return errorStatus("cannot put the new program in place: " + why);
}

std::string SHA256Hex(std::string_view bytes) {
  return sha256Hex(bytes);
}

namespace {

// One entry's content under the size limit.
Result<std::string> readEntry(zip_t* za, zip_int64_t index, uint64_t limit) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, static_cast<zip_uint64_t>(index), 0, &st) != 0 ||
      !(st.valid & ZIP_STAT_SIZE)) {
    return errorStatus("the update cannot be read");
  }
  // The declared size rejects a large entry before anything is unpacked; the loop below checks the
  // real size as well.
  if (st.size > limit) return errorStatus("the update is too large");

  zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(index), 0);
  if (!f) return errorStatus("the update cannot be read");
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> fileGuard(f, zip_fclose);
  std::string out;
  char buf[1 << 16];
  for (;;) {
    // Asks for at most one byte past the limit. With limit 16 and 16 bytes read, room is 1, and
    // one more byte proves the content too long.
    uint64_t room = limit + 1 - out.size();
    zip_int64_t got = zip_fread(f, buf, std::min<uint64_t>(sizeof buf, room));
    if (got < 0) return errorStatus("the update cannot be read");
    if (got == 0) break;
    out.append(buf, static_cast<size_t>(got));
    if (out.size() > limit) return errorStatus("the update cannot be read");
  }
  return out;
}

}  // namespace

Result<std::string> ExtractSingleFile(std::string_view archive, std::string_view name,
                                      std::string_view sha256, uint64_t limit) {
  Result<ProgramFiles> r = ExtractProgramFiles(archive, name, sha256, "", limit);
  if (!r) return r.status();
  return std::move(r->program);
}

Result<ProgramFiles> ExtractProgramFiles(std::string_view archive, std::string_view programName,
                                         std::string_view sha256, std::string_view frontName,
                                         uint64_t limit) {
  std::string want = asciiLower(trimSpace(sha256));
  // Only the length is checked here; 64 characters that are not hex fail later at the hash
  // comparison.
  if (want.size() != 64) return errorStatus("the server did not say which build it sent");

  zip_error_t zerr;
  zip_error_init(&zerr);
  // The 0 leaves the buffer with the caller: libzip neither copies nor frees it, so archive must
  // stay alive while za is open.
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &zerr);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &zerr) : nullptr;
  zip_error_fini(&zerr);
  if (!za) {
    // A failed open does not take over the source, so it is still freed here; after a successful
    // open za owns it.
    if (src) zip_source_free(src);
    return errorStatus("the update is not a valid zip");
  }
  std::unique_ptr<zip_t, void (*)(zip_t*)> zipGuard(za, zip_discard);

  const size_t wanted = frontName.empty() ? 1 : 2;
  zip_int64_t n = zip_get_num_entries(za, 0);
  zip_int64_t program = -1, front = -1;
  size_t files = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* entry = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!entry) return errorStatus("the update is not a valid zip");
    std::string_view e(entry);
    if (!e.empty() && e.back() == '/') continue;  // a folder entry
    // Counts files of any name, so a surplus one ends the scan before any content is unpacked.
    if (++files > wanted) return errorStatus("the update carries more than one file");
    // The first match wins. With two entries called programName and no front, the count of 2
    // passes but front stays -1, which is reported as missing.
    if (e == programName && program < 0) {
      program = i;
    } else if (!frontName.empty() && e == frontName && front < 0) {
      front = i;
    }
  }
  if (program < 0) return errorStatus("the update does not carry " + std::string(programName));
  if (!frontName.empty() && front < 0)
    return errorStatus("the update does not carry " + std::string(frontName));
  ProgramFiles out;
  Result<std::string> p = readEntry(za, program, limit);
  if (!p) return p.status();
  // Checked before the front program is unpacked, so a mismatch returns neither program.
  if (SHA256Hex(*p) != want) {
    return errorStatus("the program inside the update does not match the signed hash");
  }
  out.program = std::move(*p);
  if (front >= 0) {
    // The signed hash of the whole archive covers the front program too.
    Result<std::string> f = readEntry(za, front, limit);
    if (!f) return f.status();
    out.front = std::move(*f);
  }
  return out;
}

}  // namespace zv::selfupdate
