#include "base/diag.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <re2/re2.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "base/gosafe.h"
#include "base/log.h"
#include "base/text.h"
#include "base/version.h"
#include "platform/fdio.h"

namespace zv {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
constexpr size_t kReadChunk = 64u << 10;

void writeAll(int fd, std::string_view text) {
  platform::writeAllFd(fd, text);  // the previous stream is best effort
}

// The patterns work on bytes (Latin-1): a class such as [^\s"] then takes
// every byte of a character encoded in several bytes, and a line cut inside
// a character still matches the way it reads.
RE2::Options byteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

struct Redaction {
  std::unique_ptr<RE2> re;
  const char* with;
};

const std::vector<Redaction>& redactions() {
  static const std::vector<Redaction>* r = [] {
    auto* v = new std::vector<Redaction>();
    const std::pair<const char*, const char*> table[] = {
        {R"((?i)[a-z][a-z0-9+.\-]*://[^\s"'\x60,;)]*)", "<url>"},
        {R"([\w.\-+]+@[\w.\-]+\.\w+)", "<email>"},
        {R"((?i)[a-z]:[\\/][^\s"'\x60,;)]*)", "<path>"},
        {R"((?:/[\w.\-@+]+){2,}/?)", "<path>"},
        {R"(\b[A-Fa-f0-9]{32,}\b|\b[A-Za-z0-9_\-]{40,}\b)", "<token>"},
    };
    for (const auto& [pattern, with] : table)
      v->push_back({std::make_unique<RE2>(pattern, byteOptions()), with});
    return v;
  }();
  return *r;
}

// Wakes a poll when the stop token fires.
class StopWake {
 public:
  explicit StopWake(std::stop_token tok)
      : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), cb_(tok, [fd = fd_] {
          if (fd < 0) return;
          uint64_t one = 1;
          ssize_t n = ::write(fd, &one, sizeof one);
          (void)n;  // a full counter already wakes the poll
        }) {}
  ~StopWake() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::stop_callback<std::function<void()>> cb_;
};

// Hands one complete line (without its "\n") to the previous stream and the ring.
void copyLine(std::string_view line, int prevFd, DiagRing& ring) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string out(line);
  out.push_back('\n');
  writeAll(prevFd, out);
  ring.push(line);
}

}  // namespace

void DiagRing::push(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  if (text.empty()) return;
  std::string line;
  if (text.size() > kDiagLineBytes) {
    line.reserve(kDiagLineBytes + kEllipsis.size());
    line.assign(text.substr(0, kDiagLineBytes));
    line.append(kEllipsis);
  } else {
    line.assign(text);
  }
  std::lock_guard lk(mu_);
  lines_.push_back(std::move(line));
  while (lines_.size() > kDiagRingLines)
    lines_.pop_front();
}

void DiagRing::pushLines(std::string_view bytes) {
  size_t start = 0;
  while (start <= bytes.size()) {
    size_t nl = bytes.find('\n', start);
    if (nl == std::string_view::npos) {
      push(bytes.substr(start));
      return;
    }
    push(bytes.substr(start, nl - start));
    start = nl + 1;
  }
}

std::vector<std::string> DiagRing::tail(size_t n) const {
  std::lock_guard lk(mu_);
  size_t k = std::min(n, lines_.size());
  return std::vector<std::string>(lines_.end() - static_cast<std::ptrdiff_t>(k), lines_.end());
}

DiagRing& diagRing() {
  // Process-wide and never destroyed: the process's own log lines; the reading
  // task and late log lines may use it while the process exits.
  static DiagRing* r = new DiagRing();
  return *r;
}

void diagPush(std::string_view text) {
  diagRing().push(text);
}

std::vector<std::string> diagTail(size_t n) {
  return diagRing().tail(n);
}

size_t lineSink::Write(std::string_view bytes) {
  diagRing().pushLines(bytes);
  return bytes.size();
}

void diagCopyLines(int readFd, int prevFd, DiagRing& ring, std::stop_token stop, size_t maxLine) {
  StopWake wake(stop);
  std::string pending;
  pending.reserve(kReadChunk);
  std::vector<char> chunk(kReadChunk);
  bool lines = true;
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{readFd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    int n = ::poll(fds, wake.fd() >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (wake.fd() >= 0 && (fds[1].revents & POLLIN)) break;
    ssize_t got = ::read(readFd, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (got == 0) break;  // every writer has gone
    std::string_view data(chunk.data(), static_cast<size_t>(got));
    if (!lines) {
      writeAll(prevFd, data);
      continue;
    }
    pending.append(data);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      copyLine(std::string_view(pending).substr(start, nl - start), prevFd, ring);
    pending.erase(0, start);
    if (pending.size() > maxLine) {
      // A line this long ends line reading: everything from here on goes to
      // the previous stream as it comes, never into the ring.
      writeAll(prevFd, pending);
      pending.clear();
      lines = false;
    }
  }
  if (pending.empty()) return;
  if (lines && !stop.stop_requested()) {
    copyLine(pending, prevFd, ring);  // a last line without its line break
  } else {
    writeAll(prevFd, pending);
  }
}

void startDiagCapture() {
  static std::once_flag once;
  std::call_once(once, [] {
    int prev = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (prev < 0) return;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      ::close(prev);
      return;
    }
    // The write end becomes descriptor 2 (inherited by children); its
    // close-on-exec copy is no longer needed.
    if (::dup2(p[1], 2) < 0) {
      ::close(p[0]);
      ::close(p[1]);
      ::close(prev);
      return;
    }
    ::close(p[1]);
    setLogSink([prev](std::string_view line) {
      writeAll(prev, line);
      lineSink{}.Write(line);
    });
    const int readFd = p[0];
    goSafe("diag-capture", [readFd, prev](std::stop_token tok) {
      diagCopyLines(readFd, prev, diagRing(), tok);
      // The capture ends with the daemon's stop (or a closed pipe): standard
      // error and the log go straight to the previous stream again, and what
      // is still queued in the pipe follows them. prev stays open: a log
      // line in flight may still hold the old sink.
      ::dup2(prev, 2);
      setLogSink({});
      int fl = ::fcntl(readFd, F_GETFL);
      if (fl >= 0) ::fcntl(readFd, F_SETFL, fl | O_NONBLOCK);
      char buf[4096];
      for (ssize_t n; (n = ::read(readFd, buf, sizeof buf)) > 0;)
        writeAll(prev, std::string_view(buf, static_cast<size_t>(n)));
      ::close(readFd);
    });
  });
}

std::string diagRedact(std::string_view text) {
  std::string out(text);
  for (const Redaction& r : redactions())
    RE2::GlobalReplace(&out, *r.re, r.with);
  return out;
}

std::string diagnosticsBlobOf(const std::vector<std::string>& lines) {
  std::string out = "version: " + appVersion() + "\n";
  out += "os: " + buildOSName() + "/" + buildArchName() + "\n";
  if (lines.empty()) {
    out += "stderr: (nothing recorded yet)\n";
    return out;
  }
  out += "stderr (last " + std::to_string(lines.size()) + " lines, paths removed):\n";
  for (const std::string& l : lines) {
    out += "  ";
    out += diagRedact(l);
    out += "\n";
  }
  return out;
}

std::string diagnosticsBlob() {
  startDiagCapture();
  return diagnosticsBlobOf(diagTail(20));
}

}  // namespace zv
