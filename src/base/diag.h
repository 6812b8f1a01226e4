// The diagnostics ring and the capture of the daemon's own standard error.
//
// The daemon points standard error at the null device; so that recent log
// lines are not lost, startDiagCapture makes a pipe the process's descriptor
// 2 (children that inherit it are captured too) and installs a log sink that
// fans every log line out to the previous stream and into the ring. A reading
// task copies each line of the pipe to the previous stream and into the ring;
// a line over 1 MiB ends line reading, and from then on the pipe is copied to
// the previous stream unchanged, never into the ring.
//
// The ring (diagRing) keeps the newest 200 lines, each cut to its first 300
// bytes plus "…" (a cut may split a character; the JSON writer mends it).
// diagnosticsBlob turns the newest 20 into the text a person attaches to
// feedback, with addresses, e-mail addresses, paths and long tokens removed
// (diagRedact).
//
// Thread-safety: every function is safe from any thread. The ring is guarded
// by one lock held only to append or copy (no input or output under it).
// startDiagCapture starts the capture once per process; later calls do
// nothing. The reading task ends with its task group's stop: it then gives
// descriptor 2 and the log back to the previous stream.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zv {

inline constexpr size_t kDiagRingLines = 200;
inline constexpr size_t kDiagLineBytes = 300;
inline constexpr size_t kDiagMaxPipeLine = 1u << 20;

// A bounded list of log lines, oldest first.
class DiagRing {
 public:
  // Drops trailing "\r" and "\n"; nothing for an empty line; cuts to 300
  // bytes + "…"; keeps the newest 200.
  void push(std::string_view text);
  // Splits at every "\n" and pushes each piece.
  void pushLines(std::string_view bytes);
  // The newest n lines (fewer when the ring holds fewer), oldest first.
  std::vector<std::string> tail(size_t n) const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

// The process-wide ring.
DiagRing& diagRing();
void diagPush(std::string_view text);
std::vector<std::string> diagTail(size_t n);

// The sink of log lines into the ring: Write pushes every line of the bytes
// and reports them all written.
struct lineSink {
  size_t Write(std::string_view bytes);
};

void startDiagCapture();

// Copies what arrives on readFd to prevFd, line by line into ring, until the
// pipe closes or the stop token fires (the capture's reading task; tests run
// it on pipes of their own). After a line over maxLine bytes the rest is
// copied to prevFd unchanged and no longer reaches the ring.
void diagCopyLines(int readFd, int prevFd, DiagRing& ring, std::stop_token stop,
                   size_t maxLine = kDiagMaxPipeLine);

// The five replacements: "<url>", "<email>", "<path>" (drive-letter and
// slash paths), "<token>".
std::string diagRedact(std::string_view text);

// "version: …\nos: linux/amd64\n" and the newest 20 lines of the ring,
// redacted; starts the capture when it does not run yet.
std::string diagnosticsBlob();
// The same over given lines (tests).
std::string diagnosticsBlobOf(const std::vector<std::string>& lines);

}  // namespace zv
