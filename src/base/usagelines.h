// The line reader of the usage collectors and the transcript readers: a byte
// stream read through a 64 KiB buffer and handed on one complete line at a
// time.
//
// A line ends at a line feed; the trailing carriage returns and line feeds are
// removed before the line is handed on. A line longer than its limit is
// skipped whole (usageEachLine: 8 MiB) or ends the reading (eachLineUpTo with
// stopAtLong). The bytes consumed count complete lines only, so a last line
// without its line feed is left for the next read (a file that is still being
// written). The end of the stream is no error.
//
// Thread-safety: the functions keep no state; a ByteSource belongs to one
// caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/result.h"

namespace zv {

// Reads up to n bytes into buf: the number read, 0 at the end of the stream.
using ByteSource = std::function<Result<size_t>(char* buf, size_t n)>;
// A source over an open descriptor (not owned), reading from its position.
ByteSource fdByteSource(int fd);
// A source over bytes that outlive it.
ByteSource textByteSource(std::string_view bytes);

inline constexpr size_t kUsageLineMax = size_t{8} << 20;

using LineFn = std::function<void(std::string_view line)>;

// The bytes of complete lines consumed, and the read error that ended the
// reading (ok at the end of the stream); both are set after an error.
struct LinesRead {
  int64_t consumed = 0;
  Status status;
};

// Calls fn with every complete line; lines over 8 MiB are skipped.
LinesRead usageEachLine(const ByteSource& src, const LineFn& fn);

// The same with another limit; with stopAtLong a line over the limit ends the
// reading silently (the bytes consumed stop before it).
LinesRead eachLineUpTo(const ByteSource& src, size_t maxLine, bool stopAtLong, const LineFn& fn);

}  // namespace zv
