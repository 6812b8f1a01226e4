// The checks of a damaged file: the header pages, read before LMDB maps the
// file, and the codes by which LMDB reports damage it finds itself.
#include "kv/kv.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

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

// The refusal of a file shorter than its header pages say.
Status shortFileErr(const std::string& where, uint64_t size, uint64_t need) {
  return kvErr(where + ": " + std::string(kDamaged) + ": the file is " + std::to_string(size) +
                   " bytes, its header needs " + std::to_string(need),
               StatusCode::corruption);
}

bool tailIsFree(MDB_env* env, const MissingTail& tail) {
  if (tail.pageSize == 0) return false;
  const uint64_t first = tail.fileBytes / tail.pageSize;
  if (first > tail.lastPage) return true;
  std::vector<bool> free(tail.lastPage - first + 1, false);
  MDB_txn* txn = nullptr;
  if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) != 0) return false;
  MDB_cursor* c = nullptr;
  bool ok = mdb_cursor_open(txn, 0, &c) == 0;  // database 0: the free list
  MDB_val k, v;
  for (int rc = ok ? mdb_cursor_get(c, &k, &v, MDB_FIRST) : MDB_NOTFOUND; rc == 0;
       rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
    // A free-list record: a count of page numbers, then the numbers.
    if (v.mv_size < sizeof(size_t)) continue;
    const auto* ids = static_cast<const size_t*>(v.mv_data);
    const size_t n = std::min(ids[0], v.mv_size / sizeof(size_t) - 1);
    for (size_t i = 1; i <= n; ++i)
      if (ids[i] >= first && ids[i] <= tail.lastPage) free[ids[i] - first] = true;
  }
  if (c) mdb_cursor_close(c);
  mdb_txn_abort(txn);
  return ok && std::find(free.begin(), free.end(), false) == free.end();
}

// Refuses, before anything is mapped, a file whose header pages are missing
// or name pages beyond its end. An empty file is a new database, and so is a
// file cut short while its header pages were first written (a kill in the
// middle of the creation): both pages say no transaction was committed, so
// it holds nothing to lose. A writable open grows a file that ends short of
// its header's last page and records the missing tail; the open keeps it
// only when every missing page is free (tailIsFree), since LMDB may end a
// sound file before pages it allocated and freed without writing.
Status checkHeader(int fd, uint64_t size, const std::string& where, bool writable,
                   MissingTail* tail) {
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
  if (use.lastPage < 1 || (size < need && !writable)) return shortFileErr(where, size, need);
  if (size < need) {
    if (::ftruncate(fd, static_cast<off_t>(need)) != 0)
      return kvErr(where + ": grow the file to its header's length: " + std::strerror(errno));
    *tail = MissingTail{size, use.pageSize, use.lastPage};
  }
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
