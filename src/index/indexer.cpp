#include "index/indexer.h"

#include <fcntl.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/pathguard.h"
#include "base/settings.h"
#include "index/candidates.h"
#include "index/indexlog.h"
#include "index/progress.h"
#include "index/readahead.h"
#include "index/seams.h"
#include "parsers/enrich.h"
#include "parsers/parse.h"
#include "projects/datadir.h"
#include "projects/sysevents.h"

namespace zv::index {
namespace {

std::atomic<size_t> gBatchRecords{kBatchRecords};
std::atomic<int64_t> gBatchIntervalMs{kBatchInterval.count()};

struct RootLocks {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<std::mutex>> locks;
};

RootLocks& rootLocks() {
  static auto* r = new RootLocks();  // never destroyed: used by detached tasks
  return *r;
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string hexOf(const unsigned char* d, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[d[i] >> 4]);
    out.push_back(digits[d[i] & 15]);
  }
  return out;
}

struct Stored {
  std::string hash;
  int64_t mtime = 0;
  int64_t size = 0;
};

// What the pool prepares for one candidate that is read: the read error, or
// "unchanged" (same hash as stored), or the manifest and the record.
struct ReadOutcome {
  std::string readError;
  bool unchanged = false;
  FileManifest manifest;
  FileRecord record;  // IndexedAt is set when the record is taken
  EncodedRecord encoded;
};

ReadOutcome readAndParse(const std::string& root, const IndexCandidate& c, const Stored* prev) {
  ReadOutcome out;
  auto content = readIndexFile(root, c.Rel, c.Abs);
  if (!content) {
    out.readError = content.message();
    return out;
  }
  if (prev && prev->hash == content->hash) {
    out.unchanged = true;
    return out;
  }
  std::string lang = parsers::detectLanguage(c.Abs);
  out.manifest = content->complete ? parsers::parseFileSource(c.Abs, lang, content->data)
                                   : parsers::hashOnlyManifest(c.Abs, lang, {});
  out.manifest.SourceHash = content->hash;
  FileRecord& rec = out.record;
  rec.Path = c.Rel;
  rec.Language = out.manifest.Language;
  rec.Hash = content->hash;
  rec.Symbols.reserve(out.manifest.Symbols.size());
  for (const auto& s : out.manifest.Symbols)
    rec.Symbols.push_back(parsers::enrichSymbol(s));
  rec.ModTime = c.ModTime;
  rec.Size = c.Size;
  out.encoded = encodeForStore(rec);
  return out;
}

std::atomic<size_t> gIndexWorkers{0};  // 0: one per usable processor

// The full run allocates and frees on every core at once (file contents,
// trees, records, encodings). With an allocator arena per thread the heap
// grows to several times what is live and stays that size; a few shared
// arenas keep the peak near the live size at no cost in speed. Set once,
// before the first run starts its threads.
void limitHeapArenas() {
  static std::once_flag once;
  std::call_once(once, [] {
    const int arenas = static_cast<int>(std::max<size_t>(2, usableCpus() / 2));
    mallopt(M_ARENA_MAX, arenas);
  });
}

size_t indexWorkers() {
  size_t n = gIndexWorkers.load();
  return n ? n : usableCpus();
}

// The version a reader-version map gives a language (0 when absent).
int64_t versionIn(const Json& m, const std::string& lang) {
  auto it = m.find(lang);
  return it != m.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Brings the store's records in line with the current reader versions: the
// records of every language whose reader changed lose their stamps and hash.
// Returns the paths of those records; this run parses them whatever their
// stamps say (also when the clearing could not be saved).
std::unordered_set<std::string> applyReaderVersions(const std::string& root, Store& store) {
  Json current = currentReaderVersions();
  Json old = Json::object();
  if (auto raw = store.getMeta(kMetaReaderVersions)) {
    auto parsed = parseJSON(*raw);
    if (parsed && parsed->is_object()) old = std::move(*parsed);
  }
  std::set<std::string> changed;
  for (const auto& lang : parsers::knownLanguages())
    if (versionIn(current, lang) != versionIn(old, lang)) changed.insert(lang);
  for (auto it = old.begin(); it != old.end(); ++it)
    if (versionIn(current, it.key()) != versionIn(old, it.key())) changed.insert(it.key());
  if (changed.empty()) return {};

  std::vector<std::string> paths;
  std::map<std::string, int64_t> perLang;
  for (const auto& r : store.recordSummaries()) {
    std::string lang = r.Language;
    if (!changed.count(lang)) {
      lang = parsers::detectLanguage(r.Path);
      if (!changed.count(lang)) continue;
    }
    paths.push_back(r.Path);
    ++perLang[lang];
  }
  for (const auto& [lang, count] : perLang) {
    idxLogR(root, "READER {} version {} -> {}: {} files to parse again", lang, versionIn(old, lang),
            versionIn(current, lang), count);
  }
  if (Status st = store.clearFileStamps(paths); !st) {
    // The versions stay as they were: the next run tries the clearing again.
    idxLogR(root, "ERROR clear stamps for new readers ({} files): {}", paths.size(), st.message());
  } else if (Status st = store.setMeta(kMetaReaderVersions, current); !st) {
    idxLogR(root, "ERROR SetMeta reader_versions: {}", st.message());
  }
  return std::unordered_set<std::string>(paths.begin(), paths.end());
}

}  // namespace

Json currentReaderVersions() {
  Json out = Json::object();
  for (const auto& lang : parsers::knownLanguages()) {
    if (int v = parsers::readerVersion(lang); v != 0) out[lang] = v;
  }
  return out;
}

void setIndexWorkersForTest(size_t n) {
  gIndexWorkers = n;
}

void setBatchLimitsForTest(size_t records, std::chrono::milliseconds interval) {
  gBatchRecords = records ? records : kBatchRecords;
  gBatchIntervalMs = interval.count() > 0 ? interval.count() : kBatchInterval.count();
}

std::unique_lock<std::mutex> lockIndexRoot(const std::string& root) {
  std::string key = projects::projectRootKey(root);
  std::mutex* m;
  {
    RootLocks& r = rootLocks();
    std::lock_guard<std::mutex> lock(r.mu);
    auto& slot = r.locks[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  return std::unique_lock<std::mutex>(*m);
}

Result<FileContent> readIndexFile(const std::string& root, const std::string& rel,
                                  const std::string& abs) {
  struct stat lst;
  if (::lstat(abs.c_str(), &lst) != 0) return Status::error(abs + ": " + std::strerror(errno));
  if (S_ISLNK(lst.st_mode)) {
    if (std::string why = linkSkipReason(root, rel); !why.empty())
      return Status::error(abs + ": " + why);
  } else if (!S_ISREG(lst.st_mode)) {
    return Status::error(abs + ": not a regular file");
  }
  return readFileContent(abs);
}

Result<FileContent> readFileContent(const std::string& abs) {
  int fd = ::open(abs.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Status::error(abs + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return Status::error(abs + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Status::error(abs + ": not a regular file");

  FileContent out;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return Status::error("hash: cannot start");
  if (st.st_size > 0 && static_cast<size_t>(st.st_size) <= parsers::kMaxParseBytes)
    out.data.reserve(static_cast<size_t>(st.st_size));
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::error(abs + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    if (out.complete) {
      out.data.append(buf.data(), static_cast<size_t>(n));
      if (out.data.size() > parsers::kMaxParseBytes) {
        out.complete = false;
        std::string().swap(out.data);
      }
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  out.hash = hexOf(md, len).substr(0, 16);
  return out;
}

Status enrichAndSave(const std::string& root, const StorePtr& store, Stats* out) {
  auto indexLock = lockIndexRoot(root);
  limitHeapArenas();
  auto t0 = std::chrono::steady_clock::now();
  logLine("bootstrap starting\xE2\x80\xA6");
  uint64_t gen = idxBegin(root, 0, {});
  std::string endPhase = "stopped";
  std::string endMsg = "Stopped";
  Stats stats;
  Status result;

  try {
    // A root that cannot be reached is not the project: nothing is touched
    // (not even the index log, whose opening would create the data folder).
    struct stat rs;
    if (root.empty() || ::stat(root.c_str(), &rs) != 0 || !S_ISDIR(rs.st_mode)) {
      Status err = Status::error("project root not reachable: " + root);
      logf("bootstrap failed: {}", err.message());
      logIfFailed("read index stats", store->getStats(&stats));
      idxEndAs(root, gen, "failed", "Failed: " + err.message());
      if (out) *out = std::move(stats);
      return err;
    }
    idxLogFor(root);
    idxLogR(root, "========== BOOTSTRAP START  root={} ==========", root);

    CandidateList cands = listIndexCandidates(root);
    std::sort(cands.files.begin(), cands.files.end(),
              [](const IndexCandidate& a, const IndexCandidate& b) { return a.Rel < b.Rel; });
    const int64_t n = static_cast<int64_t>(cands.files.size());
    logf("scan completed in {:.2f}s  files: {}", secondsSince(t0), n);
    idxLogR(root, "SCAN done in {:.2f}s \xE2\x80\x94 {} candidate files", secondsSince(t0), n);

    Settings settings = loadConfig(root);
    std::vector<std::string> folders = includeFolders(root, settings.Include, true);
    idxSetTotal(root, gen, n, folders);

    if (!cands.err) {
      // The root or a walk folder could not be reached: the list is not the
      // project's, so nothing is parsed or removed.
      idxLogR(root, "ERROR scan: {}", cands.err.message());
      logf("bootstrap failed: {}", cands.err.message());
      endPhase = "failed";
      endMsg = "Failed: " + cands.err.message();
      logIfFailed("read index stats", store->getStats(&stats));
      result = cands.err;
      idxEndAs(root, gen, endPhase, endMsg);
      if (out) *out = std::move(stats);
      return result;
    }

    if (idxStopRequested(root, gen)) {
      idxLogR(root, "========== BOOTSTRAP STOPPED by the user after the scan ==========");
      endMsg = "Stopped before parsing";
      result = store->getStats(&stats);
      idxEndAs(root, gen, endPhase, endMsg);
      if (out) *out = std::move(stats);
      return result;
    }

    // Records read by an older reader of their language lose their stamps
    // first, so the stamps taken below no longer skip them.
    const std::unordered_set<std::string> reparse = applyReaderVersions(root, *store);

    // Stored stamps, taken once.
    std::unordered_map<std::string, Stored> stored;
    {
      auto list = store->recordSummaries();
      stored.reserve(list.size());
      for (auto& r : list)
        stored.emplace(std::move(r.Path), Stored{std::move(r.Hash), r.ModTime, r.Size});
    }
    std::unordered_set<std::string> seen;
    seen.reserve(cands.files.size());
    std::map<std::string, FileStamp> newStamps;
    std::vector<FileRecord> batch;
    std::vector<EncodedRecord> batchEncoded;  // parallel to batch
    auto lastSave = std::chrono::steady_clock::now();
    int64_t updated = 0, skipped = 0;
    // The first failed write (a full disk, a closed store): the run fails with it.
    Status writeErr;
    auto noteWrite = [&](const Status& st) {
      if (!st && writeErr) writeErr = st;
    };

    auto flush = [&] {
      if (batch.empty()) return;
      Status st = store->replaceFiles(batch, batchEncoded);
      if (!st) {
        idxLogR(root, "ERROR ReplaceFiles ({} files from {}): {}", batch.size(), batch.front().Path,
                st.message());
        noteWrite(st);
      }
      batch.clear();
      batchEncoded.clear();
      lastSave = std::chrono::steady_clock::now();
    };

    // Which candidates must be read: the stamp test needs only the stamps
    // taken above, so the files behind it are read, hashed and parsed ahead
    // by the pool while this loop logs, batches and saves them in order.
    auto previous = [&](const IndexCandidate& c) -> const Stored* {
      auto sit = stored.find(c.Rel);
      const Stored* prev = sit == stored.end() ? nullptr : &sit->second;
      if (prev && reparse.count(c.Rel)) prev = nullptr;  // read by an older reader
      return prev;
    };
    auto stampSkips = [](const Stored* prev, const IndexCandidate& c) {
      return prev && prev->mtime != 0 && prev->mtime == c.ModTime && prev->size == c.Size;
    };
    std::vector<size_t> toRead;
    for (size_t i = 0; i < cands.files.size(); ++i) {
      const IndexCandidate& c = cands.files[i];
      if (!stampSkips(previous(c), c)) toRead.push_back(i);
    }
    const size_t workers = indexWorkers();
    std::optional<OrderedReadAhead<ReadOutcome>> ahead;
    ahead.emplace(toRead.size(), workers > 1 ? workers : 0, kReadAheadWindow, [&](size_t j) {
      const IndexCandidate& c = cands.files[toRead[j]];
      return readAndParse(root, c, previous(c));
    });
    size_t nextRead = 0;

    bool stopped = false;
    for (int64_t i = 0; i < n; ++i) {
      const IndexCandidate& c = cands.files[static_cast<size_t>(i)];
      if (idxCheckpoint(root, gen, flush)) {
        idxLogR(root, "STOP   by the user at {}/{} files", i, n);
        stopped = true;
        break;
      }
      seen.insert(c.Rel);
      idxTickFile(root, gen, i, c.Rel, updated, skipped);
      if ((i + 1) % 10 == 0 || i + 1 == n) {
        idxTick(root, gen, i + 1, fmt::format("Indexing {}/{} files\xE2\x80\xA6", i + 1, n));
        logf("{}/{} files ({}%)  updated:{} skipped:{}", i + 1, n, (i + 1) * 100 / n, updated,
             skipped);
      }
      if (stampSkips(previous(c), c)) {
        ++skipped;
        continue;
      }
      ReadOutcome got = ahead->take(nextRead++);
      if (!got.readError.empty()) {
        idxLogR(root, "ERROR read {}: {}", c.Rel, got.readError);
        continue;
      }
      if (got.unchanged) {
        newStamps[c.Rel] = FileStamp{c.ModTime, c.Size};
        idxLogR(root, "SKIP   unchanged   {}", c.Rel);
        ++skipped;
        continue;
      }
      idxLogR(root, "PARSE  {}  ({} bytes)", c.Rel, c.Size);
      idxLogFileR(root, c.Rel, got.manifest);
      got.record.IndexedAt = nowTime();
      restampEncoded(got.encoded, got.record);
      batch.push_back(std::move(got.record));
      batchEncoded.push_back(std::move(got.encoded));
      ++updated;
      if (batch.size() >= gBatchRecords.load() ||
          std::chrono::steady_clock::now() - lastSave >=
              std::chrono::milliseconds(gBatchIntervalMs.load())) {
        flush();
        if (!writeErr) break;  // nothing more can be stored
      }
    }

    ahead.reset();  // work read ahead of a stop is dropped, never saved
    flush();
    // What the parses and encodings freed goes back to the system.
    if (updated > 0) malloc_trim(0);
    if (Status st = store->setFileStamps(newStamps); !st) {
      idxLogR(root, "ERROR SetFileStamps: {}", st.message());
      noteWrite(st);
    }

    if (stopped) {
      if (Status st = store->setMeta("last_update", formatStoreTime(nowTime())); !st)
        idxLogR(root, "ERROR SetMeta last_update: {}", st.message());
      result = store->getStats(&stats);
      double el = secondsSince(t0);
      idxSetResult(root, gen, stats.FileCount, stats.SymbolCount, el);
      idxLogR(root,
              "========== BOOTSTRAP STOPPED after {:.2f}s \xE2\x80\x94 updated={} skipped={} "
              "==========",
              el, updated, skipped);
      endMsg = fmt::format("Stopped \xE2\x80\x94 {} files indexed so far", stats.FileCount);
      result = Status::ok();
      idxEndAs(root, gen, endPhase, endMsg);
      if (out) *out = std::move(stats);
      return result;
    }

    std::vector<std::string> gone;
    for (const auto& [path, st] : stored) {
      if (seen.count(path)) continue;
      if (underAny(path, cands.unreadable)) continue;  // cannot tell: keep it
      gone.push_back(path);
    }
    std::sort(gone.begin(), gone.end());
    int64_t removed = 0;
    if (!gone.empty()) {
      idxTick(root, gen, n, "");
      idxSetPhase(root, gen, "remove",
                  fmt::format("Removing {} files no longer indexed\xE2\x80\xA6", gone.size()));
      auto [count, st] = writeErr ? store->deleteFiles(gone) : std::pair{int64_t{0}, writeErr};
      removed = count;
      if (!st) {
        idxLogR(root, "ERROR DeleteFiles ({} of {} removed): {}", count, gone.size(), st.message());
        noteWrite(st);
      }
      for (int64_t k = 0; k < count; ++k)
        idxLogR(root, "REMOVE no longer on disk or excluded  {}", gone[static_cast<size_t>(k)]);
    }

    if (Status st = store->setMeta("last_update", formatStoreTime(nowTime())); !st) {
      idxLogR(root, "ERROR SetMeta last_update: {}", st.message());
      noteWrite(st);
    }
    noteWrite(store->setMeta("symbol_schema", kSymbolSchema));

    logIfFailed("read index stats", store->getStats(&stats));
    if (!writeErr) {
      idxLogR(root, "========== BOOTSTRAP FAILED: {} ==========", writeErr.message());
      logf("bootstrap failed: {}", writeErr.message());
      idxSetResult(root, gen, stats.FileCount, stats.SymbolCount, secondsSince(t0));
      idxEndAs(root, gen, "failed", "Failed: " + writeErr.message());
      if (out) *out = std::move(stats);
      return writeErr;
    }
    double e = secondsSince(t0);
    logf("done in {:.2f}s \xE2\x80\x94 updated:{} skipped:{} removed:{}  total:{} files {} symbols",
         e, updated, skipped, removed, stats.FileCount, stats.SymbolCount);
    idxLogR(root,
            "========== BOOTSTRAP DONE in {:.2f}s \xE2\x80\x94 updated={} skipped={} removed={}  "
            "total={} files {} symbols ==========",
            e, updated, skipped, removed, stats.FileCount, stats.SymbolCount);
    endPhase = "done";
    idxSetResult(root, gen, stats.FileCount, stats.SymbolCount, e);
    endMsg = fmt::format("Done \xE2\x80\x94 {} files, {} symbols in {:.1f}s (skipped {} unchanged)",
                         stats.FileCount, stats.SymbolCount, e, skipped);
    projects::systemNoteIndex(root, updated, skipped, removed, stats.FileCount, stats.SymbolCount,
                              e);
    idxEndAs(root, gen, endPhase, endMsg);
    if (out) *out = std::move(stats);
    return Status::ok();
  } catch (const std::exception& ex) {
    idxEndAs(root, gen, "failed", std::string("Failed: ") + ex.what());
    throw;
  } catch (...) {
    idxEndAs(root, gen, "failed", "Failed: unknown failure");
    throw;
  }
}

}  // namespace zv::index
