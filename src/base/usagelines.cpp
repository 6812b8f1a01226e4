/*
 * Cuts a byte stream into lines while holding only one buffer and the start of an unfinished line.
 * A source fills the buffer, each line feed closes a line, and the callback gets a view that may
 * point into that buffer, so it must copy what it wants to keep. The count of consumed bytes moves
 * only at a line feed, which lets a caller resume at the start of a line.
 */
#include "base/usagelines.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace zv {

ByteSource fdByteSource(int fd) {
  return [fd](char* buf, size_t n) -> Result<size_t> {
    for (;;) {
      ssize_t got = ::read(fd, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      // A signal that interrupts the read is no failure; the read is simply tried again.
      if (errno == EINTR) continue;
      return Status::ioError(std::string("read: ") + strerror(errno));
    }
  };
}

ByteSource textByteSource(std::string_view bytes) {
  // The position lives inside the function object, so a copy of the source continues on its own
  // from where it was copied.
  return [bytes, pos = size_t{0}](char* buf, size_t n) mutable -> Result<size_t> {
    size_t k = std::min(n, bytes.size() - pos);
    std::copy_n(bytes.data() + pos, k, buf);
    pos += k;
    return k;
  };
}

LinesRead eachLineUpTo(const ByteSource& src, size_t maxLine, bool stopAtLong, const LineFn& fn) {
  constexpr size_t kBuf = 64 << 10;
  std::string buf(kBuf, '\0');
  std::string partial;    // the start of a line that began in an earlier chunk
  bool skipping = false;  // inside a line already known to be too long
  int64_t consumed = 0;
  int64_t lineStart = 0;  // stream offset of the current line's first byte
  int64_t offset = 0;     // stream offset of buf[0]
  auto emit = [&](std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
      line.remove_suffix(1);
    fn(line);
  };
  for (;;) {
    Result<size_t> got = src(buf.data(), kBuf);
    if (!got) return LinesRead{consumed, got.status()};
    size_t n = *got;
    if (n == 0) return LinesRead{consumed, Status::ok()};
    std::string_view chunk(buf.data(), n);
    size_t pos = 0;
    while (pos < n) {
      size_t lf = chunk.find('\n', pos);
      if (lf == std::string_view::npos) {
        if (!skipping) {
          // The limit is checked before the line feed is seen, so the stored start of a line never
          // grows past maxLine.
          if (partial.size() + (n - pos) > maxLine) {
            if (stopAtLong) return LinesRead{consumed, Status::ok()};
            skipping = true;
            partial.clear();
          } else {
            partial.append(chunk.substr(pos));
          }
        }
        break;
      }
      std::string_view piece = chunk.substr(pos, lf + 1 - pos);
      // The line feed is not counted against the limit but a carriage return is: with maxLine 3,
      // "abc\n" passes and "abc\r\n" is too long.
      if (!skipping && partial.size() + piece.size() - 1 > maxLine) {
        if (stopAtLong) return LinesRead{consumed, Status::ok()};
        skipping = true;
      }
      if (!skipping) {
        if (partial.empty()) {
          emit(piece);
        } else {
          partial.append(piece);
          emit(partial);
        }
      }
      partial.clear();
      skipping = false;
      pos = lf + 1;
      lineStart = offset + static_cast<int64_t>(pos);
      // Skipped lines count as consumed too, once their line feed arrives.
      consumed = lineStart;
    }
    offset += static_cast<int64_t>(n);
  }
}

LinesRead usageEachLine(const ByteSource& src, const LineFn& fn) {
  return eachLineUpTo(src, kUsageLineMax, false, fn);
}

}  // namespace zv
