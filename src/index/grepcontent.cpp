// The content of a searched file: the binary test, UTF-8 sanitizing, the
// lower case used for matching, and the non-blocking read of a regular file
// (see grep.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/pathguard.h"
#include "base/text.h"
#include "index/grep.h"
#include "platform/fdio.h"

namespace zv::index {

// ---- Content -------------------------------------------------------------------------

bool grepIsBinary(std::string_view content) {
  size_t n = std::min(content.size(), kGrepBinaryProbe);
  return std::memchr(content.data(), '\0', n) != nullptr;
}

std::string grepSanitize(std::string_view content) {
  return utf8Valid(content) ? std::string(content) : sanitizeUTF8(content);
}

std::string grepSanitize(std::string&& content) {
  if (utf8Valid(content)) return std::move(content);
  return sanitizeUTF8(content);
}

std::string grepLower(std::string_view s) {
  std::string out;
  out.resize(s.size());
  size_t o = 0;
  for (size_t i = 0; i < s.size();) {
    if (i + 8 <= s.size() && o + 8 <= out.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        // Eight ASCII bytes: add 0x20 to each byte in 'A'..'Z'.
        uint64_t ge = w + 0x3f3f3f3f3f3f3f3fULL;  // high bit set from 'A' (0x41) on
        uint64_t gt = w + 0x2525252525252525ULL;  // high bit set above 'Z' (0x5a)
        uint64_t upper = (ge & ~gt) & 0x8080808080808080ULL;
        w |= upper >> 2;
        std::memcpy(out.data() + o, &w, 8);
        i += 8;
        o += 8;
        continue;
      }
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (o >= out.size()) out.resize(o + 1 + (s.size() - i));
      out[o++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    DecodedRune d = decodeRune(s, i);
    char32_t r = d.rune == kRuneError && d.size == 1 ? kRuneError : runeToLower(d.rune);
    char enc[4];
    size_t n;
    if (r < 0x80) {
      enc[0] = static_cast<char>(r);
      n = 1;
    } else if (r < 0x800) {
      enc[0] = static_cast<char>(0xC0 | (r >> 6));
      enc[1] = static_cast<char>(0x80 | (r & 0x3F));
      n = 2;
    } else if (r < 0x10000) {
      enc[0] = static_cast<char>(0xE0 | (r >> 12));
      enc[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      enc[2] = static_cast<char>(0x80 | (r & 0x3F));
      n = 3;
    } else {
      enc[0] = static_cast<char>(0xF0 | (r >> 18));
      enc[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
      enc[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      enc[3] = static_cast<char>(0x80 | (r & 0x3F));
      n = 4;
    }
    if (o + n > out.size()) out.resize(o + n + (s.size() - i));
    std::memcpy(out.data() + o, enc, n);
    o += n;
    i += d.size;
  }
  out.resize(o);
  return out;
}

Result<size_t> readRegularFileInto(const std::string& path, int64_t maxBytes, std::string& buf) {
  platform::OpenedForRead o = platform::openForRead(path, true);
  if (o.error != platform::OpenReadError::None)
    return Status::error("read " + path + ": " + std::strerror(errno));
  return readOpenedFileInto(o.file, path, maxBytes, buf);
}

Result<size_t> readOpenedFileInto(const platform::ReadDescriptor& file, const std::string& path,
                                  int64_t maxBytes, std::string& buf) {
  if (!file.open()) return Status::error("read " + path + ": not open");
  if (!file.regular()) return Status::error("read " + path + ": not a regular file");
  if (file.size() > maxBytes) return Status::error("read " + path + ": too large");
  const int fd = file.fd();
  const size_t size = static_cast<size_t>(file.size());
  // The buffer only grows: bytes it held before are read over, not cleared.
  // One byte more than the status says is asked at once: a read that
  // answers exactly the file's size has read the file its status describes,
  // without a second read to see its end.
  size_t want = std::min<size_t>(size + 1, static_cast<size_t>(maxBytes) + 1);
  if (buf.size() < want) buf.resize(want);
  size_t got = 0;
  for (bool first = true;; first = false) {
    if (got == want) {
      if (static_cast<int64_t>(got) > maxBytes)
        return Status::error("read " + path + ": too large");
      // The file grew since fstat: hold at most one byte past the limit.
      want = std::min<size_t>(got + 4096, static_cast<size_t>(maxBytes) + 1);
      if (buf.size() < want) buf.resize(want);
    }
    ssize_t r = ::read(fd, buf.data() + got, want - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Status::error("read " + path + ": " + std::strerror(errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
    if (first && got == size) break;
  }
  if (static_cast<int64_t>(got) > maxBytes) return Status::error("read " + path + ": too large");
  // A private key not named like one is never searched.
  if (!privateKeyTextReason(std::string_view(buf.data(), got)).empty())
    return Status::error("read " + path + ": " + kPrivateKeyTextReason);
  return got;
}

Result<std::string> readRegularFile(const std::string& path, int64_t maxBytes) {
  std::string out;
  Result<size_t> n = readRegularFileInto(path, maxBytes, out);
  if (!n) return n.status();
  out.resize(n.value());
  return out;
}

}  // namespace zv::index
