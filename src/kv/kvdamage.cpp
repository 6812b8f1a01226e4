// The checks of a damaged file: the header pages, read before LMDB maps the
// file, and the codes by which LMDB reports damage it finds itself.
#include "kv/kv.h"

#include <unistd.h>

#include <cstring>

#include "kv/kv_parts.h"

namespace zv::kv {

namespace {

// The two meta pages at the start of an LMDB file. Page header 16 bytes; the
// meta record after it holds the magic (offset 16), the page size (the free
// list's md_pad, offset 40), the last page used (offset 136) and the
// transaction id (offset 144). LMDB maps the whole file and trusts those
// pages: a file cut short of its last page would fault on the first read.
constexpr uint32_t kMetaMagic = 0xBEEFC0DE;
constexpr size_t kMetaMagicAt = 16, kMetaPageSizeAt = 40, kMetaLastPageAt = 136, kMetaTxnAt = 144,
                 kMetaEnd = 152;

struct MetaPage {
  bool valid = false;
  uint32_t pageSize = 0;
  uint64_t lastPage = 0;
  uint64_t txn = 0;
};

MetaPage readMeta(int fd, off_t at) {
  unsigned char b[kMetaEnd];
  MetaPage m;
  if (::pread(fd, b, sizeof b, at) != static_cast<ssize_t>(sizeof b)) return m;
  uint32_t magic;
  std::memcpy(&magic, b + kMetaMagicAt, 4);
  std::memcpy(&m.pageSize, b + kMetaPageSizeAt, 4);
  std::memcpy(&m.lastPage, b + kMetaLastPageAt, 8);
  std::memcpy(&m.txn, b + kMetaTxnAt, 8);
  m.valid = magic == kMetaMagic && m.pageSize >= 512 && m.pageSize <= 65536 &&
            (m.pageSize & (m.pageSize - 1)) == 0;
  return m;
}

}  // namespace

// Refuses, before anything is mapped, a file whose header pages are missing
// or name pages beyond its end. An empty file is a new database, and so is a
// file cut short while its header pages were first written (a kill in the
// middle of the creation): both pages say no transaction was committed, so
// it holds nothing to lose.
Status checkHeader(int fd, uint64_t size, const std::string& where, bool writable) {
  if (size == 0) return Status::ok();
  MetaPage a = readMeta(fd, 0);
  if (!a.valid)
    return kvErr(where + ": " + std::string(kDamaged) + ": no database header",
                 StatusCode::corruption);
  MetaPage b = readMeta(fd, static_cast<off_t>(a.pageSize));
  const MetaPage& use = b.valid && b.pageSize == a.pageSize && b.txn > a.txn ? b : a;
  const uint64_t need = (use.lastPage + 1) * use.pageSize;
  const bool neverCommitted = use.txn == 0 && use.lastPage == 1 && (!b.valid || b.txn == 0);
  if (writable && neverCommitted && size < need) {
    if (::ftruncate(fd, 0) != 0)
      return kvErr(where + ": empty a file whose creation was cut short: " + std::strerror(errno));
    return Status::ok();
  }
  if (use.lastPage < 1 || size < need)
    return kvErr(where + ": " + std::string(kDamaged) + ": the file is " + std::to_string(size) +
                     " bytes, its header needs " + std::to_string(need),
                 StatusCode::corruption);
  return Status::ok();
}

// LMDB's own findings of a damaged file.
bool damageCode(int rc) {
  return rc == MDB_INVALID || rc == MDB_CORRUPTED || rc == MDB_PAGE_NOTFOUND;
}
// The error of a failed open step; a damaged file gets the code corruption.
Status openStepErr(const Status& s, int rc) {
  return damageCode(rc) ? s.withCode(StatusCode::corruption) : s;
}

bool isDamaged(const Status& s) {
  return s.isCorruption();
}

}  // namespace zv::kv
