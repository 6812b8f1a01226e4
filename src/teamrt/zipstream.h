// Streaming zip archive: a zip file written front to back into a byte sink
// (a download's answer), for the exports that hand over a whole project or
// team as one archive. It never seeks and never holds the archive: entry
// content goes through raw Deflate into one output buffer (at least 4,096
// bytes) that is passed on whenever it fills; only the central directory's
// few fields per entry stay in memory until close.
//
// Layout: each entry is a local header with the data-descriptor flag (bit 3,
// so CRC-32 and sizes follow the data) and the UTF-8 name flag (bit 11), its
// Deflate data, and a data descriptor with its signature. close writes the
// central directory and the end record. ZIP64 is used only where needed: an
// entry whose sizes or header offset reach 0xFFFFFFFF gets a ZIP64 extra field
// in the central directory (and, for sizes, an 8-byte data descriptor); an
// archive with 65,535 entries or more, or whose directory lies or reaches past
// 0xFFFFFFFF, gets the ZIP64 end record and its locator. A local header never
// carries a ZIP64 field, since its sizes are unknown when it is written;
// readers take the sizes from the central directory. Every entry carries one
// modification time, the writer's (as a local DOS time; before 1980 gives
// 1980-01-01 00:00).
//
// Failure rule: the first failed write to the sink (the client hung up) or
// zlib error becomes the writer's status; every later call returns it and
// writes nothing more. The caller must then end the answer as failed (the
// stream's sink.abort()), so that a cut archive never passes for a whole one,
// and must not record the export as done. Destroying the writer without close
// writes nothing further: the archive stays cut.
//
// Thread-safety: a writer and its entries belong to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/timefmt.h"
#include "projects/eventexport.h"

namespace zv::teamrt {

class ZipStream;

// The entry being written: its content in pieces, then close. Opening the next
// entry or closing the archive closes it too; a call on an entry that is no
// longer the open one fails with invalidArgument.
class ZipStreamEntry {
 public:
  Status write(std::string_view bytes);
  Status close();
  // The entry as the output of a download writer (false once anything failed;
  // the error is the archive's status()).
  projects::ExportSink sink();

 private:
  friend class ZipStream;
  ZipStreamEntry(ZipStream* zip, uint64_t serial) : zip_(zip), serial_(serial) {}
  ZipStream* zip_;
  uint64_t serial_;
};

class ZipStream {
 public:
  static constexpr size_t kMinBuffer = 4096;
  static constexpr size_t kDefaultBuffer = 64 * 1024;

  // zlib's levels: -1 its default (6), 1 the fastest, 9 the smallest.
  static constexpr int kDefaultLevel = -1;
  static constexpr int kFastLevel = 1;

  // Every entry gets `modified` as its time; the buffer is at least kMinBuffer;
  // every entry is deflated at `level` (out of -1..9: the default level).
  ZipStream(projects::ExportSink out, SysTime modified, size_t bufferSize = kDefaultBuffer,
            int level = kDefaultLevel);
  ~ZipStream();
  ZipStream(const ZipStream&) = delete;
  ZipStream& operator=(const ZipStream&) = delete;

  // Starts the next entry (Deflate at the writer's level), closing the open one
  // first. The name is a relative path with "/" separators, valid UTF-8,
  // non-empty, at most 65,535 bytes, no NUL; others give invalidArgument
  // without failing the archive.
  Result<ZipStreamEntry> add(std::string_view name);
  // One whole entry.
  Status addBytes(std::string_view name, std::string_view content);
  // Closes the open entry, writes the central directory and end record, and
  // passes the buffer on. Once closed, add and close fail with closed.
  Status close();

  // Ok until the first failure, then that failure.
  const Status& status() const { return failed_; }
  // Bytes handed to the sink so far.
  uint64_t bytesWritten() const { return sent_; }
  size_t entries() const { return done_.size() + (open_ ? 1 : 0); }

 private:
  friend class ZipStreamEntry;
  struct Done {
    std::string name;
    uint32_t crc = 0;
    uint64_t csize = 0, usize = 0, offset = 0;
  };
  struct Deflater;

  Status entryWrite(uint64_t serial, std::string_view bytes);
  Status entryClose(uint64_t serial);
  Status finishEntry();
  Status put(std::string_view bytes);
  Status flush();
  Status fail(Status s);
  Status deflateInto(std::string_view in, bool finish);

  projects::ExportSink out_;
  uint16_t dosTime_ = 0, dosDate_ = 0;
  std::string buf_;  // cap_ bytes; the first used_ wait for the sink
  size_t cap_;
  const int level_;
  size_t used_ = 0;
  uint64_t offset_ = 0;  // bytes of the archive produced (sent and buffered)
  uint64_t sent_ = 0;
  Status failed_;
  bool closed_ = false;
  std::unique_ptr<Deflater> z_;
  // The open entry.
  bool open_ = false;
  uint64_t serial_ = 0;
  Done cur_;
  std::vector<Done> done_;
};

// A local time as the DOS time and date of zip headers.
struct DosDateTime {
  uint16_t time = 0, date = 0;
};
DosDateTime dosDateTime(SysTime t);

}  // namespace zv::teamrt
