// Line-range reads of project files and the two text answers the code
// context tool gives before it resolves a symbol.
//
// - readLineRange: one window of at most 400 lines of a project file (the
//   path guarded by containedPath and readDeniedReason), with the one-line
//   header of its result (ReadRange::header). Lines: CR LF read as LF, one
//   final LF dropped, split at LF; a lone CR stays in its line. A NUL byte
//   among the first 8000 bytes makes the file binary.
// - contextRangeSpec / contextRangeText / contextFileOutline: a range
//   "file:from-to", or a whole indexed file by its path. Each answer is
//   recorded in the project's savings log.
//
// Thread-safety: no state is kept between calls; safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "projects/dbs.h"

namespace zv::index {

struct Store;

// A decimal integer with an optional sign, the whole text; nullopt otherwise
// (also on overflow).
std::optional<int64_t> atoi64(std::string_view s);
// The token estimate of a text of n bytes: (n + 3) / 4.
int64_t tokensOfBytes(size_t n);

// Lines returned at most by one read.
inline constexpr int64_t kReadWindow = 400;
// Bytes looked at for a NUL byte.
inline constexpr size_t kBinaryProbe = 8000;

struct ReadRange {
  std::string File;  // as asked for, trimmed
  int64_t From = 0;
  int64_t To = 0;
  int64_t Lines = 0;
  int64_t TotalLines = 0;
  int64_t Tokens = 0;  // (bytes of Text + 3) / 4
  bool Truncated = false;
  int64_t Next = 0;  // 0: no lines after To
  std::string Text;

  // "<file> lines F-T of N (~K tokens)[ · next: from=X][ · cut at 400 lines a call]".
  std::string header() const;
};
// {"file","from","to","lines","total_lines","tokens","truncated","next" (left
// out when 0),"text"}.
Json readRangeToJson(const ReadRange& r);

// The lines of a text by the rules above.
std::vector<std::string_view> splitReadLines(std::string_view content);

// Reads lines from..to (to <= 0: no last line given) of the project file.
// On failure *refused (when given) tells a protected-path refusal.
Result<ReadRange> readLineRange(const std::string& root, std::string_view file, int64_t from,
                                int64_t to, bool numbered, bool* refused = nullptr);

// A range "file:from-" or "file:from-to" in the file argument, else in the name
// argument (both trimmed); from must be above 0.
struct RangeSpec {
  std::string file;
  int64_t from = 0;
  int64_t to = 0;
  bool found = false;
};
RangeSpec contextRangeSpec(std::string_view name, std::string_view file);

struct ContextAnswer {
  std::string text;
  bool handled = false;
};
ContextAnswer contextRangeText(const std::string& root, std::string_view name,
                               std::string_view file, std::string_view sender,
                               const projects::SessionsDBPtr& savings);
ContextAnswer contextFileOutline(index::Store* store, const std::string& root,
                                 std::string_view name, std::string_view sender,
                                 const projects::SessionsDBPtr& savings);

// The number of lines of a text; a last line without a line feed counts.
int64_t countLines(std::string_view text);

}  // namespace zv::index
