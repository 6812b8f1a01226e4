/*
 * Before a write, the backup calls check that each path lies inside the project, take the run's
 * mutex and hand over to backupLocked. That finds or names the run's zip, opens it with every
 * entry checked, extends a copy of its manifest with the paths not yet listed, and has saveRunZip
 * write a whole new archive beside the old one and rename it into place. libzip pulls bytes
 * through two callbacks, one over an open zip and one over files still to be added, and nearly all
 * copying happens inside zip_close. The old archive, the manifest text and the failure slot must
 * therefore stay alive until that call returns. The mutexes live in a table kept in the services
 * object, swept of idle entries as it is used.
 */
#include "writes/backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include "base/clock.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/pathguard.h"
#include "base/statedir.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "platform/paths.h"
#include "projects/datadir.h"
#include "projects/services.h"

namespace zv::writes {

namespace {

// 1980-01-01 00:00:00, the earliest date a zip entry can carry.
constexpr zip_uint16_t kDosTime = 0;
// The packed form holds years since 1980 from bit 9 up, the month from bit 5 and the day in the
// low bits, so this is 0 + 32 + 1 = 33.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;

// Callers tell damage by the status code, not by this text: isZipCorrupt on the result is what
// leads loadRunZipForWrite to set a zip aside.
Status corrupt(std::string detail) {
  return Status::corruption(std::string(kRunZipCorruptText) + ": " + detail);
}

// For codes that stand for a system error, libzip also takes the current errno into the text, so
// call this before anything else can change errno. The string is copied out before zip_error_fini
// releases the error's own buffer.
std::string zipErrorText(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string s = zip_error_strerror(&e);
  zip_error_fini(&e);
  return s;
}

// Sorts open failures into damaged content and the rest. A code listed here ends in the zip being
// renamed away and a new one started, while the others, such as a failed read or lack of memory,
// leave it in place and refuse the write. Add a code only if it speaks about the bytes of the
// archive.
bool corruptZipCode(int code) {
  switch (code) {
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_EOF:
    case ZIP_ER_CRC:
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA:
      return true;
    default:
      return false;
  }
}

// The trimmed path cleaned to the project-relative form with "/".
std::string cleanRel(std::string_view path) {
  return platform::pathKey(trimSpace(path));
}

}  // namespace

// zip_discard closes without writing changes. It also frees the archive's source, which for a
// loaded run zip closes the file descriptor.
void ZipCloser::operator()(::zip* z) const {
  if (z) zip_discard(z);
}

// Both lists count. A file the run created exists by its second write, and without the look into
// Created it would then be saved as if its content came from before the run.
bool TaskBackupManifest::listed(std::string_view path) const {
  return std::find(Created.begin(), Created.end(), path) != Created.end() ||
         std::find(Modified.begin(), Modified.end(), path) != Modified.end();
}

std::string encodeBackupManifest(const TaskBackupManifest& m) {
  Json v = Json::object();
  if (!m.Created.empty()) v["created"] = m.Created;
  if (!m.Modified.empty()) v["modified"] = m.Modified;
  if (!m.Task.empty()) v["task"] = m.Task;
  return encodeJSONIndent(v, 2);
}

// An empty result does not lose saved content: the zip's entries are still carried over, and if a
// path is then backed up again under the same entry name, saveRunZip keeps the old entry.
TaskBackupManifest decodeBackupManifest(std::string_view json) {
  TaskBackupManifest m;
  auto parsed = parseJSON(json);
  if (!parsed.isOk() || !parsed.value().is_object()) return m;
  const Json& v = parsed.value();
  auto list = [&](std::string_view key, std::vector<std::string>& out) {
    const Json* a = findKeyCI(v, key);
    if (!a || !a->is_array()) return;
    for (const auto& e : *a)
      if (e.is_string()) out.push_back(e.get<std::string>());
  };
  list("created", m.Created);
  list("modified", m.Modified);
  m.Task = getStringCI(v, "task");
  return m;
}

std::string taskBackupDir(const std::string& root) {
  return platform::joinPath(projects::projectDataDir(root), "tasks");
}

// Works by character, not by byte, so a multi-byte character gives a single "-". "fix/auth!"
// becomes "fix-auth-" and then "fix-auth"; "é-x" becomes "--x" and then "x". Different ids can
// meet in one key, as "fix!" and "fix?" do in "fix", and then share a zip. An id with nothing to
// keep gives "", which callers must treat as invalid.
std::string backupRunKey(std::string_view runID) {
  std::string_view s = trimSpace(runID);
  std::string key;
  for (size_t i = 0; i < s.size();) {
    auto r = decodeRune(s, i);
    char32_t c = r.rune;
    bool keep = r.size == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '_');
    key.push_back(keep ? static_cast<char>(c) : '-');
    i += r.size;
  }
  size_t b = key.find_first_not_of('-');
  if (b == std::string::npos) return "";
  size_t e = key.find_last_not_of('-');
  key = key.substr(b, e - b + 1);
  // Only ASCII is left at this point, so the cut cannot split a character.
  if (key.size() > 120) key.resize(120);
  return key;
}

std::string backupSlug(std::string_view owner) {
  std::string low = toLower(trimSpace(owner));
  std::string slug;
  // A separator is only remembered here and written once a kept character follows, so none appears
  // at the start or end and a run of them gives one "-". Each byte of a non-ASCII letter counts as
  // a separator: "  Ünï  Two " gives "n-two".
  bool gap = false;
  for (char c : low) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (gap && !slug.empty()) slug.push_back('-');
      slug.push_back(c);
      gap = false;
    } else {
      gap = true;
    }
  }
  // The cut can land just after a separator: 39 letters, "-" and "b" are 41 bytes, cut to 40 they
  // end in "-", and the loop brings them to 39.
  if (slug.size() > 40) {
    slug.resize(40);
    while (!slug.empty() && slug.back() == '-')
      slug.pop_back();
  }
  return slug;
}

std::string backupEntryName(std::string_view cleanRel) {
  return std::string(kFilesPrefix) + std::string(cleanRel);
}

// A missing or unreadable folder gives the same "" as a folder without a match, so the caller goes
// on to name a new zip. An empty key returns early.
std::string findRunZip(const std::string& root, std::string_view runID) {
  const std::string key = backupRunKey(runID);
  if (key.empty()) return "";
  const std::string dir = taskBackupDir(root);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return "";
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d))
    names.emplace_back(e->d_name);
  ::closedir(d);
  // readdir has no fixed order. Sorting makes the choice repeatable when several names match, and
  // "k.zip" comes before "k_a.zip" because "." sorts below "_".
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    // Accepts the bare key or the key with a slug. Temporary files and zips set aside have more
    // text after ".zip", so neither form picks them up.
    bool match = n == key + ".zip" ||
                 (hasPrefix(n, key + "_") && hasSuffix(n, ".zip") && n.size() > key.size() + 4);
    if (!match) continue;
    std::string full = platform::joinPath(dir, n);
    struct stat st;
    // lstat does not follow links, so a symbolic link or a folder with a matching name is passed
    // over.
    if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return full;
  }
  return "";
}

Result<std::string> runZipPath(const std::string& root, std::string_view runID,
                               std::string_view owner) {
  // The search comes first so that the owner shapes the name only when the run has no zip yet; a
  // later call with another owner goes on using the same file. An empty key finds nothing here and
  // is refused below.
  if (std::string found = findRunZip(root, runID); !found.empty()) return found;
  const std::string key = backupRunKey(runID);
  if (key.empty()) return Status::invalidArgument("invalid run id " + quoteQ(runID));
  const std::string slug = backupSlug(owner);
  const std::string name = slug.empty() ? key + ".zip" : key + "_" + slug + ".zip";
  return platform::joinPath(taskBackupDir(root), name);
}

// ---- the run lock table ----

namespace {

// The table's mutex guards the map and the sweep times, not the backups. Entries share ownership
// with callers, so a run mutex stays alive while someone still holds its pointer.
struct RunLockTable {
  std::mutex mu;
  struct Entry {
    std::shared_ptr<std::mutex> m;
    Clock::Time lastUse;
  };
  std::map<std::string, Entry> entries;
  Clock::Time lastSweep{};
  // Tells "never swept" from a lastSweep still at its default value, so the first sweep does not
  // depend on where the clock starts.
  bool swept = false;
};

// The run's table, in its services object.
RunLockTable& runLocks() {
  return projects::services().state<RunLockTable>();
}

// Needs t.mu held by the caller. New references are handed out only under that mutex, so a use
// count of 1 cannot grow during the check. Erasing an entry still in use would let the next caller
// create a second mutex for the same run, and two backups could then rewrite one zip at once.
void runZipLockSweepLocked(RunLockTable& t, Clock::Time now) {
  using namespace std::chrono_literals;
  if (t.swept && now - t.lastSweep < 60s) return;
  t.swept = true;
  t.lastSweep = now;
  for (auto it = t.entries.begin(); it != t.entries.end();) {
    // Held by the table only, idle for 30 minutes, and free this moment.
    if (now - it->second.lastUse >= 30min && it->second.m.use_count() == 1 &&
        it->second.m->try_lock()) {
      // The erase below drops the last reference, and a mutex must not be destroyed while locked.
      it->second.m->unlock();
      it = t.entries.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

std::shared_ptr<std::mutex> runZipLock(const std::string& root, std::string_view runID) {
  std::string key = platform::pathKey(root);
  // A path cannot contain a zero byte, so it separates root and run key without two different
  // pairs ever joining to the same string.
  key.push_back('\0');
  key += backupRunKey(runID);
  auto& t = runLocks();
  const auto now = systemClock().now();
  std::lock_guard lk(t.mu);
  // Sweeping before the lookup means the entry returned below cannot be removed by this call. If
  // this run's own entry was stale it is dropped and made anew, which is harmless as nobody else
  // held it.
  runZipLockSweepLocked(t, now);
  auto& e = t.entries[key];
  if (!e.m) e.m = std::make_shared<std::mutex>();
  e.lastUse = now;
  return e.m;
}

size_t runZipLockCount() {
  auto& t = runLocks();
  std::lock_guard lk(t.mu);
  return t.entries.size();
}

// ---- reading ----

bool isZipCorrupt(const Status& st) {
  return !st.isOk() && st.isCorruption();
}

namespace {

// Reads an entry through to its end (libzip checks the checksum there),
// keeping the bytes only when `keep` is set.
Status readEntry(zip_t* za, uint64_t index, const std::string& name, const std::string& zipPath,
                 std::string* keep) {
  zip_file_t* f = zip_fopen_index(za, index, 0);
  if (!f) {
    return corrupt(fmt::format("entry {} of {}: {}", quoteQ(name), zipPath, zip_strerror(za)));
  }
  char buf[65536];
  for (;;) {
    zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      // The text belongs to the open entry, so it is copied before zip_fclose frees it.
      std::string why = zip_file_strerror(f);
      zip_fclose(f);
      return corrupt(fmt::format("entry {} of {}: {}", quoteQ(name), zipPath, why));
    }
    if (n == 0) break;
    if (keep) keep->append(buf, static_cast<size_t>(n));
  }
  zip_fclose(f);
  return Status::ok();
}

}  // namespace

namespace {

// The zip file as a read source for libzip, read through one window of
// 1 MiB with pread: entries are visited in archive order, so most seeks land
// in the window and cost no system call, and memory stays at the window.
struct WindowedFile {
  // The struct belongs to the libzip source once that is created; its FREE command closes this
  // descriptor. Reads use pread, so the position libzip sees is kept in pos and the descriptor's
  // own offset plays no part.
  int fd = -1;
  uint64_t size = 0;
  uint64_t pos = 0;
  std::string window;
  uint64_t windowStart = 0;
  zip_error_t error;
};
constexpr size_t kReadWindow = size_t{1} << 20;

// Reads [at, at + n) into out; fewer bytes at the end of the file.
bool preadFull(int fd, char* out, size_t n, uint64_t at, size_t* got, int* err) {
  *got = 0;
  // pread may return less than asked for, so the loop goes on until n bytes are in or the file
  // ends. An interrupted call is simply repeated, and a short count at the end of the file is
  // still success.
  while (*got < n) {
    ssize_t r = ::pread(fd, out + *got, n - *got, static_cast<off_t>(at + *got));
    if (r < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    if (r == 0) break;
    *got += static_cast<size_t>(r);
  }
  return true;
}

// Serves libzip's source commands. A failure returns -1 with the cause left in wf->error, which
// libzip fetches with the ERROR command.
zip_int64_t windowedCallback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* wf = static_cast<WindowedFile*>(ud);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      wf->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      if (wf->pos >= wf->size) return 0;
      size_t n = static_cast<size_t>(std::min<uint64_t>(len, wf->size - wf->pos));
      char* out = static_cast<char*>(data);
      int err = 0;
      size_t got = 0;
      // A request as large as the window goes straight into libzip's buffer. Passing it through
      // the window would add a copy and throw away bytes that may be needed again.
      if (n >= kReadWindow) {
        if (!preadFull(wf->fd, out, n, wf->pos, &got, &err)) {
          zip_error_set(&wf->error, ZIP_ER_READ, err);
          return -1;
        }
      } else {
        // The whole request must lie in the window. With a full window starting at 0, a read of
        // 4096 bytes at 1048000 would end at 1052096, past 1048576, so the window is filled again
        // from 1048000.
        const bool inside =
            wf->pos >= wf->windowStart && wf->pos + n <= wf->windowStart + wf->window.size();
        if (!inside) {
          wf->window.resize(
              static_cast<size_t>(std::min<uint64_t>(kReadWindow, wf->size - wf->pos)));
          size_t filled = 0;
          if (!preadFull(wf->fd, wf->window.data(), wf->window.size(), wf->pos, &filled, &err)) {
            // The buffer may be partly overwritten while windowStart still names the old position.
            // Emptying it keeps a later read from taking those bytes as valid.
            wf->window.clear();
            zip_error_set(&wf->error, ZIP_ER_READ, err);
            return -1;
          }
          // The file may have become shorter since its size was taken. The window is cut to what
          // was really read, and the copy below then returns fewer bytes instead of stale ones.
          wf->window.resize(filled);
          wf->windowStart = wf->pos;
        }
        const size_t off = static_cast<size_t>(wf->pos - wf->windowStart);
        got = std::min(n, wf->window.size() - off);
        std::memcpy(out, wf->window.data() + off, got);
      }
      wf->pos += got;
      return static_cast<zip_int64_t>(got);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = wf->size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&wf->error, data, len);
    case ZIP_SOURCE_SEEK: {
      // libzip's helper works out the target from the kind of seek and the current position, and
      // sets the error itself when the target falls outside the file.
      zip_int64_t to = zip_source_seek_compute_offset(wf->pos, wf->size, data, len, &wf->error);
      if (to < 0) return -1;
      wf->pos = static_cast<uint64_t>(to);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(wf->pos);
    case ZIP_SOURCE_FREE:
      ::close(wf->fd);
      zip_error_fini(&wf->error);
      delete wf;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // The list ends with -1. With no write command in it, libzip treats the source as read-only;
      // SEEK and TELL let it reach the directory at the end of the zip.
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
          ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&wf->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

Result<RunZip> loadRunZip(const std::string& zipPath) {
  RunZip rz;
  // O_NONBLOCK keeps the open from hanging if the name turns out to be a pipe. The type is then
  // checked on the descriptor itself, so it applies to the very file that will be read.
  int fd = ::open(zipPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // No zip yet is the normal start of a run: the result has an empty manifest, no entries and a
    // null archive.
    if (errno == ENOENT) return rz;
    return Status::ioError("open " + zipPath + ": " + std::strerror(errno));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    std::string why = ::fstat(fd, &st) != 0 ? std::strerror(errno)
                      : S_ISDIR(st.st_mode) ? std::strerror(EISDIR)
                                            : "not a regular file";
    ::close(fd);
    return Status::ioError("open " + zipPath + ": " + why);
  }
  // Ownership moves in steps. Until the source exists, this function must close the descriptor and
  // delete the struct; after that, freeing the source does both; once the archive is open, it owns
  // the source.
  auto* wf = new WindowedFile();
  wf->fd = fd;
  wf->size = static_cast<uint64_t>(st.st_size);
  zip_error_init(&wf->error);
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* src = zip_source_function_create(windowedCallback, wf, &zerr);
  if (!src) {
    ::close(fd);
    zip_error_fini(&wf->error);
    delete wf;
    std::string why = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return Status::ioError("open " + zipPath + ": " + why);
  }
  // ZIP_CHECKCONS makes libzip compare the entries' headers with the directory at opening, so more
  // kinds of damage show up before any entry is read.
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &zerr);
  if (!za) {
    // A failed open leaves the source with the caller. Freeing it runs the FREE command, which
    // closes the descriptor and deletes wf, so neither may be touched again.
    zip_source_free(src);
    const int code = zip_error_code_zip(&zerr);
    std::string why = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    if (corruptZipCode(code)) return corrupt(zipPath + ": " + why);
    return Status::ioError("open " + zipPath + ": " + why);
  }
  zip_error_fini(&zerr);
  // Handing the archive over now means that each early return below closes it.
  rz.archive.reset(za);
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    // The raw flag returns the name's stored bytes without any conversion, so a name carried into
    // the next zip stays the same.
    const char* nm = zip_get_name(za, static_cast<uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!nm) return corrupt(fmt::format("entry {} of {}: no name", i, zipPath));
    std::string name = nm;
    // A project file called manifest.json is stored as "files/manifest.json", so this exact match
    // cannot catch it.
    if (name == kManifestEntry) {
      std::string text;
      if (Status s = readEntry(za, static_cast<uint64_t>(i), name, zipPath, &text); !s.isOk())
        return s;
      rz.manifest = decodeBackupManifest(text);
      continue;
    }
    if (Status s = readEntry(za, static_cast<uint64_t>(i), name, zipPath, nullptr); !s.isOk())
      return s;
    // The index is kept because saveRunZip uses it to copy the entry out of this archive.
    rz.entries.emplace_back(std::move(name), static_cast<uint64_t>(i));
  }
  return rz;
}

// An OK result means that the name zipPath is free for a new zip. If the file has already gone,
// there is nothing left to preserve, so that counts as success too.
Status quarantineRunZip(const std::string& zipPath, const Status& cause) {
  const std::string to = zipPath + ".corrupt-" + std::to_string(unixSeconds(nowTime()));
  if (::rename(zipPath.c_str(), to.c_str()) == 0) {
    logLine(fmt::format(
        "pre-write backup {} was corrupt ({}). Kept, untouched, as {}; a fresh backup starts "
        "from here.",
        zipPath, cause.message(), to));
    return Status::ok();
  }
  // Saved at once, since building strings and logging may change errno.
  int e = errno;
  if (e == ENOENT) return Status::ok();
  std::string why = std::strerror(e);
  logLine(fmt::format(
      "CRITICAL: pre-write backup {} is corrupt ({}) AND cannot be set aside ({}) — refusing to "
      "write over it so nothing already backed up is destroyed.",
      zipPath, cause.message(), why));
  return Status::ioError("backup zip is corrupt and cannot be quarantined: rename " + zipPath +
                         ": " + why);
}

Result<RunZip> loadRunZipForWrite(const std::string& zipPath) {
  auto r = loadRunZip(zipPath);
  if (r.isOk()) return r;
  if (isZipCorrupt(r.status())) {
    // If the damaged zip cannot be moved, its error is returned and no write follows. Otherwise
    // the run goes on with an empty manifest, so files listed only in the damaged zip count as not
    // yet backed up.
    if (Status q = quarantineRunZip(zipPath, r.status()); !q.isOk()) return q;
    return RunZip{};
  }
  return r.status().wrap("existing backup for this run is unreadable, refusing to write over it");
}

// ---- writing ----

namespace {

// A file read only when the archive writer asks for its bytes, so that one
// file at a time is held in memory. The first failure is kept for the caller.
struct LazyFile {
  std::string path;
  // Shared by all new files of one save and owned by saveRunZip. It must stay valid until
  // zip_close has returned; the FREE command does not use it.
  Status* failure;
  std::string data;
  size_t off = 0;
  bool opened = false;  // read once: sizes from what was read
  size_t readSize = 0;
  zip_error_t error;
};

zip_int64_t lazyFileCallback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* lf = static_cast<LazyFile*>(ud);
  switch (cmd) {
    case ZIP_SOURCE_OPEN: {
      auto r = readFile(lf->path);
      if (!r.isOk()) {
        // libzip can report only a general read error, so the reader's own status is stored here
        // for saveRunZip to return. Just the first one is kept, as it is the cause of the stop.
        if (lf->failure->isOk()) *lf->failure = r.status();
        zip_error_set(&lf->error, ZIP_ER_READ, EIO);
        return -1;
      }
      lf->data = std::move(r).value();
      lf->off = 0;
      lf->opened = true;
      return 0;
    }
    case ZIP_SOURCE_READ: {
      size_t n = std::min<size_t>(len, lf->data.size() - lf->off);
      std::memcpy(data, lf->data.data() + lf->off, n);
      lf->off += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      // The length is noted before the bytes go, because STAT may be asked after the close.
      // Swapping with an empty string really gives the memory back, which clear() need not do.
      lf->readSize = lf->data.size();
      std::string().swap(lf->data);
      return 0;
    case ZIP_SOURCE_STAT: {
      // The size as the file system tells it before the read (so that the
      // writer knows no 64-bit sizes are needed), the bytes read after it.
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      struct stat fs;
      if (lf->opened) {
        // While the file is open the buffer gives the size; after CLOSE the buffer is empty and
        // readSize stands in. For an empty file both are 0.
        st->size = lf->data.empty() ? lf->readSize : lf->data.size();
        st->valid |= ZIP_STAT_SIZE;
      } else if (::stat(lf->path.c_str(), &fs) == 0 && S_ISREG(fs.st_mode)) {
        st->size = static_cast<zip_uint64_t>(fs.st_size);
        st->valid |= ZIP_STAT_SIZE;
      }
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&lf->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&lf->error);
      delete lf;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&lf->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Takes over src: zip_file_add owns it on success, and it is freed here when the add fails. A null
// src is accepted and reported with the archive's last error, so callers can pass a source
// constructor's result directly.
Status addEntry(zip_t* za, const std::string& name, zip_source_t* src, bool fresh,
                const std::string& zipPath) {
  if (!src) return Status::error("write " + zipPath + ": " + zip_strerror(za));
  zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(src);
    return Status::error(
        fmt::format("write {}: add {}: {}", zipPath, quoteQ(name), zip_strerror(za)));
  }
  // A copied entry keeps its compression and date as stored.
  auto i = static_cast<zip_uint64_t>(idx);
  if (fresh && (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 6) != 0 ||
                zip_file_set_dostime(za, i, kDosTime, kDosDate, 0) != 0))
    return Status::error(fmt::format("write {}: {}: {}", zipPath, quoteQ(name), zip_strerror(za)));
  return Status::ok();
}

}  // namespace

Status saveRunZip(const std::string& zipPath, const RunZip& old, const TaskBackupManifest& m,
                  const std::vector<NewBackupFile>& files) {
  const std::string dir = platform::dirName(zipPath);
  if (Status s = statedir_detail::makeDirs(dir, 0700); !s.isOk())
    return s.wrap("create backup folder");
  // The temporary file lies in the same folder as the zip, so the final rename stays within one
  // file system and replaces the old zip in a single step.
  const std::string tmp = zipPath + ".tmp-" + randomHex(6);
  int err = 0;
  zip_t* za = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
  if (!za) return Status::ioError("create " + tmp + ": " + zipErrorText(err));
  std::unique_ptr<zip_t, ZipCloser> guard(za);
  Status failure = Status::ok();

  const std::string manifest = encodeBackupManifest(m);
  // Added before the sorted items so that the manifest is the first entry. libzip does not copy
  // the buffer and reads it only in zip_close, so the string must live until then.
  if (Status s =
          addEntry(za, std::string(kManifestEntry),
                   zip_source_buffer(za, manifest.data(), manifest.size(), 0), true, zipPath);
      !s.isOk())
    return s;

  // Old entries (kept over a new file of the same name) and new files, by name.
  struct Item {
    const std::string* name;
    const std::pair<std::string, uint64_t>* old;
    const NewBackupFile* fresh;
  };
  std::vector<Item> items;
  items.reserve(old.entries.size() + files.size());
  for (const auto& e : old.entries)
    items.push_back({&e.first, &e, nullptr});
  for (const auto& f : files)
    items.push_back({&f.entry, nullptr, &f});
  // Old entries were pushed first and a stable sort keeps equal names in that order, so the
  // duplicate check below keeps the old one.
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return *a.name < *b.name; });
  const std::string* prev = nullptr;
  for (const auto& it : items) {
    if (prev && *prev == *it.name) continue;  // the first (an old entry) wins
    prev = it.name;
    Status s;
    if (it.old) {
      // Takes the compressed bytes as they are, with no unpacking. They are read from the old
      // archive during zip_close, so that archive must still be open then.
      s = addEntry(za, *it.name,
                   zip_source_zip(za, old.archive.get(), it.old->second, ZIP_FL_COMPRESSED, 0, -1),
                   false, zipPath);
    } else {
      auto* lf = new LazyFile{it.fresh->absPath, &failure, {}, 0, false, 0, {}};
      zip_error_init(&lf->error);
      zip_source_t* src = zip_source_function(za, lazyFileCallback, lf);
      // When no source was made, libzip will not send the FREE command, so the struct is released
      // here. addEntry then turns the null source into the error.
      if (!src) {
        zip_error_fini(&lf->error);
        delete lf;
      }
      s = addEntry(za, *it.name, src, true, zipPath);
    }
    if (!s.isOk()) return s;
  }

  // The real work happens here: the old entries are copied, and the new files are opened, read and
  // deflated one after another.
  if (zip_close(za) != 0) {
    std::string why = zip_strerror(za);
    // guard discards the archive; libzip removes its own partial output.
    ::unlink(tmp.c_str());
    // The stored status names the file that could not be read, so it is preferred to libzip's
    // text.
    if (!failure.isOk()) return failure;
    return Status::ioError("write " + zipPath + ": " + why);
  }
  // A successful zip_close has already freed the archive, and letting the guard discard it would
  // free it twice.
  guard.release();  // closed
  // libzip gives its output the umask's mode: a backup holds copies of
  // private files, so it is the owner's alone.
  if (::chmod(tmp.c_str(), 0600) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Status::ioError("chmod " + tmp + ": " + std::strerror(e));
  }
  if (::rename(tmp.c_str(), zipPath.c_str()) != 0) {
    // Saved before unlink, which may overwrite errno.
    int e = errno;
    ::unlink(tmp.c_str());
    return Status::ioError("rename " + tmp + " to " + zipPath + ": " + std::strerror(e));
  }
  return Status::ok();
}

// ---- the backups ----

namespace {

enum class FileState { missing, regular };

// Whether the file exists, under the read rule: stat first, regular files
// only; anything else gives the reader's own error at once.
Result<FileState> fileState(const std::string& abs) {
  // stat follows links, so a link to a regular file counts as regular and a link whose target is
  // gone counts as missing.
  struct stat st;
  if (::stat(abs.c_str(), &st) != 0) {
    if (errno == ENOENT) return FileState::missing;
  } else if (S_ISREG(st.st_mode)) {
    return FileState::regular;
  }
  Status s = readRegularFile(abs, 0).status();
  // Reached if the read succeeds although stat did not show a regular file, for instance because
  // the path changed in between. It is still refused.
  if (s.isOk()) return Status::error("read file " + abs + ": not a regular file");
  return s;
}

struct Checked {
  std::string rel;  // cleaned
  std::string abs;
};

// The caller must hold the run's mutex from before this call until it returns: the zip is read,
// extended and replaced as one step, and a second writer in between would lose its additions.
Status backupLocked(const std::string& root, std::string_view runID, std::string_view owner,
                    const std::vector<Checked>& paths) {
  auto zp = runZipPath(root, runID, owner);
  if (!zp.isOk()) return zp.status();
  auto rz = loadRunZipForWrite(zp.value());
  if (!rz.isOk()) return rz.status();
  RunZip& z = rz.value();
  TaskBackupManifest m = z.manifest;
  // The first non-empty owner stays for the run: after "Agent", a later "Other" changes nothing.
  if (m.Task.empty()) m.Task = std::string(trimSpace(owner));
  std::vector<NewBackupFile> fresh;
  bool added = false;
  for (const auto& p : paths) {
    // Each accepted path goes into m at once, so this also drops a path that appears twice in the
    // same batch.
    if (m.listed(p.rel)) continue;
    auto st = fileState(p.abs);
    // Returning here leaves the zip as it was, since nothing is written before the loop has ended.
    if (!st.isOk()) return st.status();
    if (st.value() == FileState::missing) {
      // There is no content to save, so the path is only named in the manifest and gets no entry.
      m.Created.push_back(p.rel);
    } else {
      m.Modified.push_back(p.rel);
      fresh.push_back({backupEntryName(p.rel), p.abs});
    }
    added = true;
  }
  // Repeated writes to known files end here without rewriting the archive.
  if (!added) return Status::ok();
  return saveRunZip(zp.value(), z, m, fresh);
}

}  // namespace

Status backupBeforeWrite(const std::string& root, std::string_view runID, std::string_view owner,
                         std::string_view path) {
  auto abs = containedPath(root, path);
  if (!abs) return Status::invalidArgument("file outside project root");
  // mu is declared before lk, so the lock is released before this reference to the mutex is given
  // up.
  auto mu = runZipLock(root, runID);
  std::lock_guard lk(*mu);
  return backupLocked(root, runID, owner, {{cleanRel(path), *abs}});
}

Status backupBeforeWriteBatch(const std::string& root, std::string_view runID,
                              std::string_view owner, const std::vector<std::string>& paths) {
  if (paths.empty()) return Status::ok();
  std::vector<Checked> checked;
  checked.reserve(paths.size());
  // The whole batch is checked before the lock is taken and the zip is looked for, so one bad path
  // stops it with nothing touched.
  for (const auto& p : paths) {
    auto abs = containedPath(root, p);
    if (!abs) return Status::invalidArgument("file outside project root: " + p);
    checked.push_back({cleanRel(p), *abs});
  }
  auto mu = runZipLock(root, runID);
  std::lock_guard lk(*mu);
  return backupLocked(root, runID, owner, checked);
}

}  // namespace zv::writes
