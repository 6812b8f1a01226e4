/*
 * Turns entries into zip records and deflated data, all through one fixed buffer. put and
 * deflateInto fill the buffer, call flush when it is full, and advance offset_, from which every
 * position stored in the archive is taken. add opens an entry in cur_, writes update its checksum
 * and sizes, finishEntry moves it to done_, and close builds the directory from done_. A serial
 * number ties each entry handle to the entry it was given for, and fail keeps the first error for
 * all later calls.
 */
#include "teamrt/zipstream.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/text.h"

namespace zv::teamrt {

namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kLocator64Sig = 0x07064b50;

// Bit 3: CRC-32 and sizes in the data descriptor; bit 11: UTF-8 name.
constexpr uint16_t kFlags = 0x0008 | 0x0800;
constexpr uint16_t kDeflate = 8;
constexpr uint16_t kVersion20 = 20;
constexpr uint16_t kVersion45 = 45;  // ZIP64
constexpr uint16_t kMadeByUnix = 3 << 8;
// A regular file, rw-r--r--, in the Unix half of the external attributes.
constexpr uint32_t kFileAttrs = 0100644u << 16;

constexpr uint64_t kMax32 = 0xFFFFFFFFu;
constexpr uint64_t kMax16 = 0xFFFFu;
// zlib counts input and output in 32-bit units: larger pieces go in slices.
constexpr size_t kZlibSlice = size_t{1} << 30;

// Appends the low 16 bits, least significant byte first, and silently drops anything above, so
// callers limit larger values beforehand. Through le32, kLocalSig comes out as the bytes 50 4B 03
// 04.
void le16(std::string& b, uint64_t v) {
  b.push_back(static_cast<char>(v & 0xFF));
  b.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void le32(std::string& b, uint64_t v) {
  le16(b, v & 0xFFFF);
  le16(b, (v >> 16) & 0xFFFF);
}
void le64(std::string& b, uint64_t v) {
  le32(b, v & kMax32);
  le32(b, v >> 32);
}
// A value too large for its field becomes all ones, which tells a reader to look in the ZIP64
// data. Each use therefore needs a matching ">= kMax32" test that writes the real value there.
uint32_t clip32(uint64_t v) {
  return v >= kMax32 ? static_cast<uint32_t>(kMax32) : static_cast<uint32_t>(v);
}

}  // namespace

DosDateTime dosDateTime(SysTime t) {
  using namespace std::chrono;
  const int64_t wall = unixSeconds(t) + localOffsetSeconds(t);
  // Rounds down for times before 1970 too: wall = -1 gives day -1 and secs = 86399, where plain
  // division would give day 0 and a negative time of day.
  const sys_days day{days{wall >= 0 ? wall / 86400 : -((-wall + 86399) / 86400)}};
  const int64_t secs = wall - static_cast<int64_t>(day.time_since_epoch().count()) * 86400;
  const year_month_day ymd{day};
  const int y = static_cast<int>(ymd.year());
  // Month and day count from 1, so an all-zero date would not be a valid one. At the other end, 7
  // bits of year reach 1980 + 127 = 2107.
  if (y < 1980) return {0, (1 << 5) | 1};
  if (y > 2107) return {(23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31};
  DosDateTime d;
  const int h = static_cast<int>(secs / 3600), m = static_cast<int>(secs / 60 % 60),
            s = static_cast<int>(secs % 60);
  // Seconds have 5 bits and count in twos: 10:05:06 gives (10 << 11) | (5 << 5) | 3 = 20643.
  d.time = static_cast<uint16_t>((h << 11) | (m << 5) | (s / 2));
  d.date = static_cast<uint16_t>(((y - 1980) << 9) | (static_cast<unsigned>(ymd.month()) << 5) |
                                 static_cast<unsigned>(ymd.day()));
  return d;
}

// ---- Entries ----------------------------------------------------------------

Status ZipStreamEntry::write(std::string_view bytes) {
  return zip_->entryWrite(serial_, bytes);
}
Status ZipStreamEntry::close() {
  return zip_->entryClose(serial_);
}
// Holds a copy of the handle, so the sink may outlive this object, but not the ZipStream it points
// to.
projects::ExportSink ZipStreamEntry::sink() {
  return [e = *this](std::string_view piece) mutable { return e.write(piece).isOk(); };
}

// ---- The archive ------------------------------------------------------------

struct ZipStream::Deflater {
  z_stream s{};
  // Set only once deflateInit2 has succeeded, so the destructor never ends a stream that was not
  // set up.
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&s);
  }
};

ZipStream::ZipStream(projects::ExportSink out, SysTime modified, size_t bufferSize, int level)
    : out_(std::move(out)),
      cap_(std::max(bufferSize, kMinBuffer)),
      level_(level >= -1 && level <= 9 ? level : kDefaultLevel) {
  buf_.resize(cap_);
  const DosDateTime d = dosDateTime(modified);
  dosTime_ = d.time;
  dosDate_ = d.date;
}

// Defined here because Deflater is a complete type only in this file, and unique_ptr needs that to
// delete it.
ZipStream::~ZipStream() = default;

Status ZipStream::fail(Status s) {
  if (failed_.isOk()) failed_ = std::move(s);
  return failed_;
}

Status ZipStream::flush() {
  if (!failed_.isOk()) return failed_;
  if (used_ == 0) return Status::ok();
  const size_t n = used_;
  // Emptied before the sink is called, so a refused piece is not offered again; sent_ grows only
  // for accepted ones.
  used_ = 0;
  if (!out_(std::string_view(buf_.data(), n)))
    return fail(Status::closed("zip: the receiver stopped taking the archive"));
  sent_ += n;
  return Status::ok();
}

Status ZipStream::put(std::string_view bytes) {
  while (!bytes.empty()) {
    // Flushes only when more bytes need room, so a full buffer may wait for the next call. Every
    // piece except the last is thus exactly cap_ bytes.
    if (used_ == cap_) ZV_RETURN_IF_ERROR(flush());
    const size_t n = std::min(cap_ - used_, bytes.size());
    std::memcpy(buf_.data() + used_, bytes.data(), n);
    used_ += n;
    offset_ += n;
    bytes.remove_prefix(n);
  }
  return Status::ok();
}

// Deflates `in` straight into the output buffer, passing it on as it fills.
Status ZipStream::deflateInto(std::string_view in, bool finish) {
  z_stream& s = z_->s;
  // Runs at least once, so that empty input with finish set still ends the Deflate stream.
  do {
    const size_t n = std::min(in.size(), kZlibSlice);
    // Z_FINISH may go only with the last slice, since it ends the stream.
    const bool last = finish && n == in.size();
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s.avail_in = static_cast<uInt>(n);
    for (;;) {
      if (used_ == cap_) ZV_RETURN_IF_ERROR(flush());
      const size_t room = cap_ - used_;
      s.next_out = reinterpret_cast<Bytef*>(buf_.data() + used_);
      s.avail_out = static_cast<uInt>(room);
      const int rc = deflate(&s, last ? Z_FINISH : Z_NO_FLUSH);
      const size_t made = room - s.avail_out;
      used_ += made;
      offset_ += made;
      cur_.csize += made;
      if (rc == Z_STREAM_END) break;
      // Z_BUF_ERROR only means that no progress was possible. It comes up when the previous call
      // used all input and filled the buffer to the last byte: the loop flushes, calls again with
      // nothing to do, and leaves below.
      if (rc != Z_OK && rc != Z_BUF_ERROR)
        return fail(Status::error("zip: deflate failed (" + std::to_string(rc) + ")"));
      if (!last && s.avail_in == 0 && s.avail_out != 0) break;
    }
    in.remove_prefix(n);
  } while (!in.empty());
  return Status::ok();
}

Result<ZipStreamEntry> ZipStream::add(std::string_view name) {
  if (closed_) return Status::closed("zip: the archive is closed");
  if (!failed_.isOk()) return failed_;
  // Checked before the open entry is closed, so a bad name leaves that entry open and writable.
  if (name.empty() || name.size() > kMax16 || name.find('\0') != std::string_view::npos ||
      !utf8Valid(name))
    return Status::invalidArgument("zip: bad entry name");
  if (open_) ZV_RETURN_IF_ERROR(finishEntry());
  if (!z_) z_ = std::make_unique<Deflater>();
  // One deflater for every entry, reset between them.
  int rc = z_->ready ? deflateReset(&z_->s)
                     : deflateInit2(&z_->s, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK)
    return fail(Status::error("zip: deflate setup failed (" + std::to_string(rc) + ")"));
  z_->ready = true;
  cur_ = Done{};
  cur_.name = std::string(name);
  cur_.crc = static_cast<uint32_t>(crc32_z(0, nullptr, 0));
  // Taken before the header is written: the directory must point at the header, not at the data.
  cur_.offset = offset_;
  std::string h;
  h.reserve(30 + name.size());
  le32(h, kLocalSig);
  le16(h, kVersion20);
  le16(h, kFlags);
  le16(h, kDeflate);
  le16(h, dosTime_);
  le16(h, dosDate_);
  le32(h, 0);  // CRC-32 and both sizes follow in the data descriptor
  le32(h, 0);
  le32(h, 0);
  le16(h, name.size());
  le16(h, 0);
  h.append(name);
  ZV_RETURN_IF_ERROR(put(h));
  open_ = true;
  // The new serial makes every earlier handle stale.
  return ZipStreamEntry(this, ++serial_);
}

Status ZipStream::addBytes(std::string_view name, std::string_view content) {
  auto e = add(name);
  if (!e) return e.status();
  ZV_RETURN_IF_ERROR(e->write(content));
  return e->close();
}

Status ZipStream::entryWrite(uint64_t serial, std::string_view bytes) {
  if (!failed_.isOk()) return failed_;
  if (!open_ || serial != serial_) return Status::invalidArgument("zip: entry already closed");
  if (bytes.empty()) return Status::ok();
  // The checksum covers the content before compression. crc32_z takes a size_t length, so no
  // slicing is needed here.
  cur_.crc = static_cast<uint32_t>(
      crc32_z(cur_.crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
  cur_.usize += bytes.size();
  return deflateInto(bytes, false);
}

Status ZipStream::entryClose(uint64_t serial) {
  if (!failed_.isOk()) return failed_;
  if (!open_ || serial != serial_) return Status::invalidArgument("zip: entry already closed");
  return finishEntry();
}

Status ZipStream::finishEntry() {
  ZV_RETURN_IF_ERROR(deflateInto({}, true));
  std::string d;
  le32(d, kDescriptorSig);
  le32(d, cur_.crc);
  // One large size widens both fields: 4200 MiB of zeros deflates to little, yet its compressed
  // size takes 8 bytes too.
  if (cur_.csize >= kMax32 || cur_.usize >= kMax32) {
    le64(d, cur_.csize);
    le64(d, cur_.usize);
  } else {
    le32(d, cur_.csize);
    le32(d, cur_.usize);
  }
  ZV_RETURN_IF_ERROR(put(d));
  open_ = false;
  done_.push_back(std::move(cur_));
  cur_ = Done{};
  return Status::ok();
}

Status ZipStream::close() {
  if (closed_) return Status::closed("zip: the archive is closed");
  if (!failed_.isOk()) return failed_;
  if (open_) ZV_RETURN_IF_ERROR(finishEntry());
  const uint64_t cdStart = offset_;
  std::string r;
  for (const Done& e : done_) {
    std::string extra;
    // The order is fixed by the format, and only values whose 32-bit field holds all ones may
    // appear. A large uncompressed size alone gives 8 bytes here and a field of 4 + 8 = 12 with
    // its id and length.
    if (e.usize >= kMax32) le64(extra, e.usize);
    if (e.csize >= kMax32) le64(extra, e.csize);
    if (e.offset >= kMax32) le64(extra, e.offset);
    const uint16_t version = extra.empty() ? kVersion20 : kVersion45;
    r.clear();
    le32(r, kCentralSig);
    le16(r, kMadeByUnix | version);
    le16(r, version);
    le16(r, kFlags);
    le16(r, kDeflate);
    le16(r, dosTime_);
    le16(r, dosDate_);
    le32(r, e.crc);
    le32(r, clip32(e.csize));
    le32(r, clip32(e.usize));
    le16(r, e.name.size());
    le16(r, extra.empty() ? 0 : 4 + extra.size());
    le16(r, 0);  // comment
    le16(r, 0);  // disk
    le16(r, 0);  // internal attributes
    le32(r, kFileAttrs);
    le32(r, clip32(e.offset));
    r.append(e.name);
    if (!extra.empty()) {
      le16(r, 0x0001);
      le16(r, extra.size());
      r.append(extra);
    }
    ZV_RETURN_IF_ERROR(put(r));
  }
  const uint64_t cdSize = offset_ - cdStart;
  const uint64_t count = done_.size();
  r.clear();
  // 65,535 is itself the marker, so exactly that many entries already need the ZIP64 records. With
  // 70,000 entries the true count stands there and the end record says 65,535.
  if (count >= kMax16 || cdStart >= kMax32 || cdSize >= kMax32) {
    const uint64_t end64 = offset_;
    le32(r, kEnd64Sig);
    // 2 + 2 + 4 + 4 bytes, then four fields of 8.
    le64(r, 44);  // the record's size after this field
    le16(r, kMadeByUnix | kVersion45);
    le16(r, kVersion45);
    le32(r, 0);  // this disk
    le32(r, 0);  // the directory's disk
    le64(r, count);
    le64(r, count);
    le64(r, cdSize);
    le64(r, cdStart);
    le32(r, kLocator64Sig);
    le32(r, 0);
    le64(r, end64);
    le32(r, 1);  // disks
  }
  le32(r, kEndSig);
  le16(r, 0);
  le16(r, 0);
  le16(r, std::min(count, kMax16));
  le16(r, std::min(count, kMax16));
  le32(r, clip32(cdSize));
  le32(r, clip32(cdStart));
  le16(r, 0);  // comment
  ZV_RETURN_IF_ERROR(put(r));
  ZV_RETURN_IF_ERROR(flush());
  // Set only after the last flush succeeded, so a close that failed keeps returning its error and
  // not "closed".
  closed_ = true;
  z_.reset();
  return Status::ok();
}

}  // namespace zv::teamrt
