// GET /api/project/{id}/readcomp, readFilesCompact and readRawLineRange
// (see web/codeviews.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http_iface.h"
#include "base/pathguard.h"
#include "base/text.h"
#include "index/answer.h"
#include "index/compact.h"
#include "index/makestat.h"
#include "index/viewread.h"
#include "projects/registry.h"
#include "web/codeviews.h"
#include "web/projectrouter.h"
#include "web/viewparams.h"

namespace zv::web {
namespace {

// Only a regular file (links followed) is there to be read; anything else,
// a folder, a FIFO or a device, answers as a missing file.
bool regularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Cuts at the commas, trims the pieces and drops the blank ones, so " a.go,, b.go " gives "a.go"
// and "b.go". For the last piece comma is npos, and comma - start is then so large a count that
// substr simply runs to the end of the list.
std::vector<std::string> splitFiles(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    std::string_view t = trimSpace(list.substr(start, comma - start));
    if (!t.empty()) out.emplace_back(t);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

// A path that is refused or missing becomes an "ERROR" line in the text and the loop goes on, so
// one bad path does not cost the caller the other files. Only the compact views add to tokens;
// when there are error lines alone, no saving is recorded.
std::string readFilesCompact(const std::string& root, const std::vector<std::string>& files,
                             const projects::SessionsDBPtr& savings,
                             std::optional<std::string> sender) {
  // The cap is applied before blank entries are skipped, so a blank one still uses up a place.
  const size_t n = std::min(files.size(), kReadcompMaxFiles);
  const size_t left = files.size() - n;
  std::string out;
  int64_t tokens = 0;
  bool first = true;
  for (size_t i = 0; i < n; ++i) {
    const std::string rel(trimSpace(files[i]));
    if (rel.empty()) continue;
    if (!first) out += '\n';
    first = false;
    std::optional<std::string> abs = containedPath(root, rel);
    if (!abs) {
      out += rel + ": ERROR: file outside project root\n";
      continue;
    }
    if (std::string why = readDeniedReason(root, rel); !why.empty()) {
      out += rel + ": ERROR: refused - " + why + "\n";
      continue;
    }
    if (!regularFile(*abs)) {
      out += rel + ": ERROR: not found\n";
      continue;
    }
    std::string view = index::fileToCompact(*abs, rel);
    tokens += index::tok(view);
    out += view;
    // An empty view of the first file leaves out empty, and back() on an empty string is
    // undefined, hence the test before it.
    if (out.empty() || out.back() != '\n') out += '\n';
  }
  if (left > 0)
    out += fmt::format(
        "\n[{} more file(s) not read \u2014 one call reads at most {}; ask for the rest in a "
        "second call]\n",
        left, kReadcompMaxFiles);
  if (savings && tokens > 0) {
    std::string who(trimSpace(sender.value_or("")));
    if (who.empty()) who = "MCP";
    projects::SavingsStore(savings).Append(
        index::makeStat("file_read", fmt::format("{} files", n), who, tokens));
  }
  return out;
}

// Streams the file in 64 KiB chunks and holds only the lines of the window, so a window far down a
// large file costs reading time but little memory. Whether the path may be read is for the caller
// to settle first, as apiReadcomp does; here only the kind of file is checked.
Result<std::string> readRawLineRange(const std::string& absPath, std::string_view shown,
                                     int64_t first, int64_t last) {
  auto cannot = [&](std::string_view why) {
    return Status::error(fmt::format("cannot read {}: {}", shown, why));
  };
  if (first < 1) first = 1;
  if (last < first || last - first + 1 > kRawLineWindow) last = first + kRawLineWindow - 1;

  // O_NONBLOCK keeps the open of a FIFO without a writer from waiting, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The kind of file is then asked of the descriptor,
  // so the answer holds for what is read even if the path has come to name something else.
  int fd = ::open(absPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return cannot(std::strerror(errno));
  // Closes the descriptor on every return below, the error returns included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return cannot(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return cannot("not a regular file");

  // Lines before the window are counted and dropped; the window's lines are
  // kept; reading stops once the window's last line has ended.
  std::vector<std::string> kept;
  std::string cur;  // the window line being read
  int64_t line = 1;
  size_t keptBytes = 0;
  bool done = false;
  char buf[65536];
  while (!done) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      return cannot(std::strerror(errno));
    }
    if (got == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(got));
    while (!chunk.empty()) {
      const size_t lf = chunk.find('\n');
      const std::string_view part = chunk.substr(0, lf);
      if (line >= first) {
        // A line that spans two reads grows here piece by piece. The limit is checked at each
        // piece and not at the line's end, so a huge line without a line feed is stopped too.
        cur.append(part);
        if (keptBytes + cur.size() > static_cast<size_t>(index::kViewMaxBytes))
          return cannot("window larger than 32 MiB");
      }
      if (lf == std::string_view::npos) break;
      chunk.remove_prefix(lf + 1);
      if (line >= first) {
        // Done once the line is whole, so a CR LF split between two reads is still taken as one
        // ending.
        if (!cur.empty() && cur.back() == '\r') cur.pop_back();
        keptBytes += cur.size();
        kept.push_back(std::move(cur));
        cur.clear();
      }
      if (line == last) {
        done = true;
        break;
      }
      ++line;
    }
  }
  // At the end of the file the line being read is the last one (empty after
  // a final line feed).
  int64_t total = line;
  if (!done && line >= first) kept.push_back(std::move(cur));
  if (done) total = last;  // at least; the header never looks past the window
  if (first > total)
    return Status::error(
        fmt::format("{} has only {} lines (asked to start at line {})", shown, total, first));
  std::string out =
      fmt::format("{} lines {}-{} (raw, verbatim)\n", shown, first, std::min(last, total));
  int64_t n = first;
  for (const std::string& l : kept) {
    out += fmt::format("{}: ", n++);
    out += l;
    out += '\n';
  }
  return out;
}

// A non-blank files parameter wins over file and answers 200 as plain text, with failures inside
// the text. A single file gets real error statuses, and comes back as JSON with the compact view
// or, with a from_line of 1 or more, as raw numbered lines.
void apiReadcomp(Response& w, Request& r, const std::string& project) {
  const std::optional<std::string> folder = listedProjectFolder(project);
  if (!folder) {
    writeErr(w, 404, "project not found");
    return;
  }
  const std::string& root = *folder;
  const std::string files = r.queryValue("files");
  if (!trimSpace(files).empty()) {
    std::string text = readFilesCompact(root, splitFiles(files), projectHandles().sdb(project),
                                        projects::determineSender(r));
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.setStatus(200);
    w.write(text);
    return;
  }
  const std::string file = r.queryValue("file");
  if (file.empty()) {
    writeErr(w, 400, "file is required (or files=a,b,c to read several at once)");
    return;
  }
  std::optional<std::string> abs = containedPath(root, file);
  if (!abs) {
    writeErr(w, 400, "file outside project root");
    return;
  }
  // Asked before the file is looked for, so a refused path answers 403 whether it exists or not.
  if (std::string why = readDeniedReason(root, file); !why.empty()) {
    writeErr(w, 403, "refused: " + file + " is " + why);
    return;
  }
  if (!regularFile(*abs)) {
    writeErr(w, 404, "file not found: " + file);
    return;
  }
  const int64_t from = wholeInt(r.queryValue("from_line"));
  if (from < 1) {
    std::string view = index::fileToCompact(*abs, file);
    recordViewSaving(project, r, "code_readcomp", file, index::tok(view));
    Json obj = Json::object();
    obj["file"] = file;
    obj["text"] = view;
    writeJSON(w, obj);
    return;
  }
  Result<std::string> raw = readRawLineRange(*abs, file, from, wholeInt(r.queryValue("to_line")));
  if (!raw) {
    writeErr(w, 400, raw.message());
    return;
  }
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setStatus(200);
  w.write(raw.value());
}

}  // namespace zv::web
