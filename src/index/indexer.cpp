#include "index/indexer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/pathguard.h"
#include "base/settings.h"
#include "index/candidates.h"
#include "index/filematch.h"
#include "index/indexlog.h"
#include "index/progress.h"
#include "index/readahead.h"
#include "index/rootkey.h"
#include "index/seams.h"
#include "parsers/budget.h"
#include "parsers/enrich.h"
#include "parsers/parse.h"
#include "parsers/parseheap.h"
#include "platform/heap.h"
#include "platform/machine.h"
#include "platform/residency.h"
#include "platform/tasks.h"
#include "projects/datadir.h"
#include "projects/sysevents.h"

namespace zv::index {
namespace {

// How long the end of a run waits for a moment without transactions on
// index.db to give back the database library's write pages.
constexpr std::chrono::milliseconds kWriteMemoryWait{500};

struct RootLocks {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<std::mutex>> locks;
};

RootLocks& rootLocks() {
  // Process-wide and never destroyed: one lock per index folder, which every
  // services object of the process shares; used by detached tasks.
  static auto* r = new RootLocks();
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
  int64_t symbols = 0;
};

// What the pool prepares for one candidate that is read: the read error, or
// "unchanged" (same hash as stored), or the record, its encoding, its cache
// form (when the store keeps a cache) and its index log lines (the PARSE line
// and the listing of the file).
struct ReadOutcome {
  std::string readError;
  bool unchanged = false;
  FileRecord record;
  EncodedRecord encoded;
  CachedRecordPtr cached;
  std::vector<PreparedLogLine> logLines;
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
  FileManifest manifest = content->complete ? parsers::parseFileSource(c.Abs, lang, content->data)
                                            : parsers::hashOnlyManifest(c.Abs, lang, {});
  manifest.sourceHash = content->hash;
  FileRecord& rec = out.record;
  rec.Path = c.Rel;
  rec.Language = manifest.language;
  rec.Hash = content->hash;
  // The listing shows the symbols as read, before they move into the record.
  out.logLines = fileListingLines(c.Rel, manifest);
  out.logLines.insert(out.logLines.begin(),
                      prepareLogLine(fmt::format("PARSE  {}  ({} bytes)", c.Rel, c.Size)));
  rec.Symbols.reserve(manifest.symbols.size());
  for (auto& s : manifest.symbols)
    rec.Symbols.push_back(parsers::enrichSymbol(std::move(s)));
  rec.Imports = std::move(manifest.imports);
  rec.ModTime = c.ModTime;
  rec.Size = c.Size;
  out.encoded = encodeForStore(rec);
  return out;
}

// The full run allocates and frees on every core at once (file contents,
// trees, records, encodings): an allocator arena for each of its threads
// keeps them off each other's locks, and the trees come from the parse heap
// of each worker (parsers/parseheap.h), so the arenas hold only what
// outlives a file. Set before the first run starts its threads (the daemon
// has set it at its start already).
void limitHeapArenas() {
  platform::tuneHeap();
}

size_t indexWorkers() {
  size_t n = indexSettings().workers.load();
  return n ? n : platform::usableProcessors();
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
  if (versionIn(current, kRecordFormKey) != versionIn(old, kRecordFormKey))
    changed.insert(kRecordFormKey);
  if (changed.empty()) return {};

  // A new form of the records (what the index keeps of each manifest) asks
  // for every file again.
  const bool everyRecord = changed.count(kRecordFormKey) > 0;
  std::vector<std::string> paths;
  std::map<std::string, int64_t> perLang;
  for (const auto& r : store.recordSummaries()) {
    std::string lang = r.Language;
    if (!everyRecord && !changed.count(lang)) {
      lang = parsers::detectLanguage(r.Path);
      if (!changed.count(lang)) continue;
    }
    paths.push_back(r.Path);
    ++perLang[lang];
  }
  if (everyRecord) {
    idxLogR(root, "RECORDS form {} -> {}: {} files to parse again", versionIn(old, kRecordFormKey),
            versionIn(current, kRecordFormKey), paths.size());
  } else {
    for (const auto& [lang, count] : perLang) {
      idxLogR(root, "READER {} version {} -> {}: {} files to parse again", lang,
              versionIn(old, lang), versionIn(current, lang), count);
    }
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
  out[kRecordFormKey] = kRecordForm;
  return out;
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
  Result<FileContent> c = readFileContent(abs);
  // A private key not named like one never enters the index.
  if (c && !privateKeyTextReason(c->data).empty())
    return Status::error(abs + ": " + kPrivateKeyTextReason);
  return c;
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
  // A file that fits the parse limit is read straight into its content (one
  // block the size of the file, one byte more to see the end); a larger one,
  // or one that grows past the limit while read, streams through a buffer.
  const size_t expect = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  size_t filled = 0;  // bytes of out.data read so far
  std::string buf;
  for (;;) {
    char* to;
    size_t room;
    if (out.complete) {
      if (filled == out.data.size())
        out.data.resize(std::min(std::max(filled + 4096, expect + 1), parsers::kMaxParseBytes + 1));
      to = out.data.data() + filled;
      room = out.data.size() - filled;
    } else {
      if (buf.empty()) buf.resize(1 << 16);
      to = buf.data();
      room = buf.size();
    }
    ssize_t n = ::read(fd, to, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::error(abs + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), to, static_cast<size_t>(n));
    if (out.complete) {
      filled += static_cast<size_t>(n);
      if (filled > parsers::kMaxParseBytes) {
        out.complete = false;
        std::string().swap(out.data);
      }
    }
  }
  if (out.complete) out.data.resize(filled);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  out.hash = hexOf(md, len).substr(0, 16);
  return out;
}

namespace {

// Destroys what it is handed on a thread of its own, in the order given: a
// saved batch holds thousands of symbols and texts, and freeing them on the
// ordered loop would hold it up. finish() (or the destructor) waits until
// everything handed over is gone. drop() and finish() belong to one thread.
class Reaper {
 public:
  Reaper() = default;
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  ~Reaper() { finish(); }

  template <class T>
  void drop(T&& garbage) {
    auto held = std::make_shared<std::decay_t<T>>(std::forward<T>(garbage));
    {
      std::lock_guard<std::mutex> lk(mu_);
      queue_.push_back(std::move(held));
    }
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (...) {
        // No thread to be had: what is queued goes here and now.
        std::lock_guard<std::mutex> lk(mu_);
        queue_.clear();
        return;
      }
    }
    cv_.notify_one();
  }

  void finish() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lk(mu_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
    done_ = false;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return done_ || !queue_.empty(); });
      if (queue_.empty()) return;  // done and nothing left
      std::shared_ptr<void> next = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      next.reset();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<void>> queue_;
  bool done_ = false;
  std::thread thread_;
};

// A batch of the run's records with their encodings and cache forms
// (parallel vectors).
struct Batch {
  std::vector<FileRecord> records;
  std::vector<EncodedRecord> encoded;
  std::vector<CachedRecordPtr> cached;
  size_t symbols = 0;  // of the records
};

// Saves the run's batches on a thread of its own, one at a time: the loop
// hands over a batch and goes on taking files while it is written and
// committed, and collects its outcome before it hands over the next one. So
// the batches are saved in the loop's order, exactly one write is under way
// at a time, and at most two batches are held (the one being saved and the
// one being filled). Without a thread to be had, start() saves the batch
// itself. start(), wait() and the destructor belong to one thread.
class BatchSaver {
 public:
  using Save = std::function<Status(Batch&)>;
  explicit BatchSaver(Save save) : save_(std::move(save)) {}
  BatchSaver(const BatchSaver&) = delete;
  BatchSaver& operator=(const BatchSaver&) = delete;
  ~BatchSaver() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lk(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // Hands a batch over; the one before must have been collected by wait().
  void start(Batch b) {
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (...) {
        // No thread: saved here and now, collected by the next wait().
        done_ = Outcome{save_(b), std::move(b), nullptr};
        return;
      }
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      todo_ = std::move(b);
    }
    cv_.notify_all();
  }

  struct Outcome {
    Status status;
    Batch batch;
    std::exception_ptr error;  // the save threw (rethrown by wait())
  };
  // Waits for the batch handed over last and returns its outcome (the batch
  // handed back for freeing); nothing when none is outstanding.
  std::optional<Outcome> wait() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return !todo_ && !busy_; });
    std::optional<Outcome> out = std::move(done_);
    done_.reset();
    lk.unlock();
    if (out && out->error) std::rethrow_exception(out->error);
    return out;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return quit_ || todo_; });
      if (!todo_) return;  // quit with nothing to save
      Batch b = std::move(*todo_);
      todo_.reset();
      busy_ = true;
      lk.unlock();
      Outcome out;
      try {
        out.status = save_(b);
      } catch (...) {
        out.error = std::current_exception();
      }
      out.batch = std::move(b);
      lk.lock();
      done_ = std::move(out);
      busy_ = false;
      cv_.notify_all();
    }
  }

  Save save_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Batch> todo_;
  std::optional<Outcome> done_;
  bool busy_ = false;
  bool quit_ = false;
  std::thread thread_;
};

// One full run, in the steps it takes: the root check, the scan, the stamps
// and the files to read, the ordered loop, then either the stopped ending or
// the removals and the done (or failed) ending. Every step reports to the run
// registry, the index log and standard error in the order of the sequential
// loop; the pool reads, hashes, parses, encodes and prepares the index log
// lines of the files ahead of that loop.
class FullRun {
 public:
  FullRun(const std::string& root, const StorePtr& store)
      : root_(root), store_(store), settings_(indexSettings()) {}

  Status run(Stats* out);

 private:
  // Ends the run record and hands the statistics over.
  Status end(const std::string& phase, const std::string& msg, Status result);
  // False (and the run failed) when the root is not a reachable folder.
  bool rootReachable();
  // Lists, sorts and announces the candidates.
  void scan();
  // The stored stamps and the candidates whose stamps do not skip them.
  void takeStamps();
  // The ordered loop over every candidate; true when stopped by the user.
  bool consume();
  // Hands the batch filled so far to the saver (after collecting the one
  // before it); dropped when a save has failed already.
  void flush();
  // Waits for the batch being saved: its failure is logged and noted.
  void settle();
  void noteWrite(const Status& st) {
    if (!st && writeErr_) writeErr_ = st;
  }
  const Stored* previous(const IndexCandidate& c) const;
  static bool stampSkips(const Stored* prev, const IndexCandidate& c) {
    return prev && prev->mtime != 0 && prev->mtime == c.ModTime && prev->size == c.Size;
  }
  // The records parsed so far are saved, the unchanged files restamped.
  void saveRest();
  Status endStopped(Stats* out);
  // Removes the records of files that are no longer candidates.
  int64_t removeGone();
  Status endDone(int64_t removed, Stats* out);

 public:
  // The records the run parsed and saved.
  int64_t updated() const { return updated_; }

 private:
  const std::string& root_;
  const StorePtr& store_;
  const std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
  uint64_t gen_ = 0;
  CandidateList cands_;
  int64_t n_ = 0;
  std::unordered_set<std::string> reparse_;
  std::unordered_map<std::string, Stored> stored_;
  std::vector<size_t> toRead_;  // indexes into cands_.files
  std::unordered_set<std::string> seen_;
  std::map<std::string, FileStamp> newStamps_;
  Batch batch_;
  std::chrono::steady_clock::time_point lastSave_;
  IndexSettings& settings_;  // the run's services' (batch limits, workers)
  int64_t updated_ = 0, skipped_ = 0;
  // What the index holds so far of the files handled (the progress counts).
  int64_t countedFiles_ = 0, countedSymbols_ = 0;
  void count(int64_t symbols) {
    ++countedFiles_;
    countedSymbols_ += symbols;
  }
  // The first failed write (a full disk, a closed store): the run fails with it.
  Status writeErr_;
  Reaper reaper_;  // frees saved batches beside the loop
  // Declared after the reaper: gone (its last save ended) before it.
  BatchSaver saver_{
      [this](Batch& b) { return store_->replaceFiles(b.records, b.encoded, b.cached); }};
};

Status FullRun::end(const std::string& phase, const std::string& msg, Status result) {
  idxEndAs(root_, gen_, phase, msg);
  return result;
}

bool FullRun::rootReachable() {
  struct stat rs;
  return !root_.empty() && ::stat(root_.c_str(), &rs) == 0 && S_ISDIR(rs.st_mode);
}

void FullRun::scan() {
  cands_ = listIndexCandidates(root_);
  // The walk lists each folder's names in byte order, which is the order of
  // the relative paths unless a name holds a character below '/' (blank, '!',
  // '-', '.', ...): sorted only then (each relative path is listed once).
  auto byRel = [](const IndexCandidate& a, const IndexCandidate& b) { return a.Rel < b.Rel; };
  if (!std::is_sorted(cands_.files.begin(), cands_.files.end(), byRel))
    std::sort(cands_.files.begin(), cands_.files.end(), byRel);
  n_ = static_cast<int64_t>(cands_.files.size());
  logf("scan completed in {:.2f}s  files: {}", secondsSince(t0_), n_);
  idxLogR(root_, "SCAN done in {:.2f}s \xE2\x80\x94 {} candidate files", secondsSince(t0_), n_);
  Settings settings = loadConfig(root_);
  std::vector<std::string> folders = includeFolders(root_, settings.Include, true);
  idxSetTotal(root_, gen_, n_, folders);
}

const Stored* FullRun::previous(const IndexCandidate& c) const {
  auto sit = stored_.find(c.Rel);
  const Stored* prev = sit == stored_.end() ? nullptr : &sit->second;
  if (prev && reparse_.count(c.Rel)) prev = nullptr;  // read by an older reader
  return prev;
}

void FullRun::takeStamps() {
  // Records read by an older reader of their language lose their stamps
  // first, so the stamps taken below no longer skip them.
  reparse_ = applyReaderVersions(root_, *store_);
  auto list = store_->recordSummaries();
  stored_.reserve(list.size());
  for (auto& r : list)
    stored_.emplace(std::move(r.Path), Stored{std::move(r.Hash), r.ModTime, r.Size, r.SymbolCount});
  // The stamp test needs only the stamps taken above, so the files behind it
  // are read, hashed and parsed ahead by the pool while the loop logs,
  // batches and saves them in order.
  for (size_t i = 0; i < cands_.files.size(); ++i) {
    const IndexCandidate& c = cands_.files[i];
    if (!stampSkips(previous(c), c)) toRead_.push_back(i);
  }
  seen_.reserve(cands_.files.size());
}

void FullRun::settle() {
  std::optional<BatchSaver::Outcome> done = saver_.wait();
  if (!done) return;
  if (!done->status) {
    idxLogR(root_, "ERROR ReplaceFiles ({} files from {}): {}", done->batch.records.size(),
            done->batch.records.front().Path, done->status.message());
    noteWrite(done->status);
  }
  reaper_.drop(std::move(done->batch));
}

void FullRun::flush() {
  settle();
  if (batch_.records.empty()) return;
  // Cleared for the next batch, which takes about as much again.
  Batch next;
  next.records.reserve(batch_.records.capacity());
  next.encoded.reserve(batch_.encoded.capacity());
  next.cached.reserve(batch_.cached.capacity());
  std::swap(next, batch_);
  if (!writeErr_) {
    reaper_.drop(std::move(next));  // nothing more can be stored
    return;
  }
  saver_.start(std::move(next));
  lastSave_ = std::chrono::steady_clock::now();
}

bool FullRun::consume() {
  lastSave_ = std::chrono::steady_clock::now();
  const size_t workers = indexWorkers();
  // Without workers the files are parsed on this thread, which lives on
  // after the run: the heap chunks it kept go back once the read-ahead (the
  // workers, which take theirs with them) is gone.
  struct ChunksBack {
    ~ChunksBack() { parsers::releaseParseHeapChunks(); }
  } chunksBack;
  std::vector<size_t> early, reach;
  for (size_t j = 0; j < toRead_.size(); ++j) {
    const int64_t size = cands_.files[toRead_[j]].Size;
    if (size < kEarlyReadBytes) continue;
    early.push_back(j);
    reach.push_back(kEarlyReadHorizon * static_cast<size_t>(std::min<int64_t>(
                                            kEarlyReadReachMost, size / kEarlyReadBytes)));
  }
  OrderedReadAhead<ReadOutcome> ahead(
      toRead_.size(), workers > 1 ? workers : 0, kReadAheadWindow,
      [&](size_t j) {
        // The pool's workers wait for nothing else: each parses on itself,
        // its trees on a heap of its own. What a file gives is copied out of
        // its tree, so the whole heap goes back at once when the file is done.
        parsers::ParseOnThisThread here;
        parsers::ParseHeapScope heap(parsers::ScopeEnd::Discard);
        const IndexCandidate& c = cands_.files[toRead_[j]];
        // Stamped with the time before the read: a change after it is newer
        // than the record.
        const SysTime readAt = nowTime();
        ReadOutcome got = readAndParse(root_, c, previous(c));
        if (got.readError.empty() && !got.unchanged) {
          got.record.IndexedAt = readAt;
          restampEncoded(got.encoded, got.record);
          // The cache form too is made here, beside the other files' parses,
          // rather than one batch after the other where the batches are saved.
          got.cached = store_->cacheFormOf(got.record);
        }
        return got;
      },
      std::move(early), kEarlyReadHorizon, reach);
  size_t nextRead = 0;
  // A paused run has saved everything it took.
  auto onPause = [this] {
    flush();
    settle();
  };
  for (int64_t i = 0; i < n_; ++i) {
    const IndexCandidate& c = cands_.files[static_cast<size_t>(i)];
    if (idxCheckpoint(root_, gen_, onPause)) {
      idxLogR(root_, "STOP   by the user at {}/{} files", i, n_);
      return true;  // work read ahead of the stop is dropped with the pool
    }
    seen_.insert(c.Rel);
    idxTickFile(root_, gen_, i, c.Rel, updated_, skipped_);
    idxCounted(root_, gen_, countedFiles_, countedSymbols_);
    if ((i + 1) % 10 == 0 || i + 1 == n_) {
      idxTick(root_, gen_, i + 1, fmt::format("Indexing {}/{} files\xE2\x80\xA6", i + 1, n_));
      logf("{}/{} files ({}%)  updated:{} skipped:{}", i + 1, n_, (i + 1) * 100 / n_, updated_,
           skipped_);
    }
    if (const Stored* prev = previous(c); stampSkips(prev, c)) {
      ++skipped_;
      count(prev ? prev->symbols : 0);
      continue;
    }
    ReadOutcome got = ahead.take(nextRead++);
    if (!got.readError.empty()) {
      idxLogR(root_, "ERROR read {}: {}", c.Rel, got.readError);
      continue;
    }
    if (got.unchanged) {
      newStamps_[c.Rel] = FileStamp{c.ModTime, c.Size};
      idxLogR(root_, "SKIP   unchanged   {}", c.Rel);
      ++skipped_;
      const Stored* prev = previous(c);
      count(prev ? prev->symbols : 0);
      continue;
    }
    idxLogPreparedR(root_, std::move(got.logLines));  // the PARSE line and the file's listing
    count(static_cast<int64_t>(got.record.Symbols.size()));
    batch_.symbols += got.record.Symbols.size();
    batch_.records.push_back(std::move(got.record));
    batch_.encoded.push_back(std::move(got.encoded));
    batch_.cached.push_back(std::move(got.cached));
    ++updated_;
    if (batch_.records.size() >= settings_.batchRecords.load() ||
        batch_.symbols >= settings_.batchSymbols.load() ||
        std::chrono::steady_clock::now() - lastSave_ >= settings_.batchInterval.load()) {
      flush();
      if (!writeErr_) break;  // nothing more can be stored
    }
  }
  return false;
}

void FullRun::saveRest() {
  flush();
  settle();
  if (Status st = store_->setFileStamps(newStamps_); !st) {
    idxLogR(root_, "ERROR SetFileStamps: {}", st.message());
    noteWrite(st);
  }
}

// What the parses and encodings freed goes back to the system once the run
// has ended and its own lists (the candidates, the files seen, the new stamps)
// are gone, and so do the index's mapped pages and the program's own code and
// tables the run touched, beside what comes after it:
// the trim walks every arena under its lock (a good part of a second after a
// large tree), and an allocation on an arena it holds waits for it, so it
// must not run beside the run's own end (the statistics, the last reports).
void trimHeapAfter(const std::string& root, const StorePtr& store) {
  // The blocks the run's thread freed last are sorted into their bins here,
  // rather than by the next request that allocates on its arena.
  platform::sortFreedBlocks();
  // The database library's pages of the run's write transactions go first,
  // on this thread (the store is the run's, and a command ends right after
  // it), so that the trim finds them free.
  if (Result<bool> r = store->releaseWriteMemory(kWriteMemoryWait); !r)
    idxLogR(root, "ERROR release the index database's write pages: {}", r.status().message());
  // The pages of index.db the run's writes brought into the map go too (the
  // system keeps them cached), rather than after the idle time.
  auto release = [db = store->dbPath()] {
    platform::releaseFreeHeap();
    platform::dropMappedFilePages(db);
    // And the parsers' tables and code the run went through, which the
    // program's file holds (read again from the page cache when next used).
    platform::dropProgramPages();
  };
  Status started =
      platform::currentTasks().start("heap-trim", [release](std::stop_token) { release(); });
  if (!started) release();
}

Status FullRun::endStopped(Stats* out) {
  if (Status st = store_->setMeta("last_update", formatStoreTime(nowTime())); !st)
    idxLogR(root_, "ERROR SetMeta last_update: {}", st.message());
  Stats stats;
  logIfFailed("read index stats", store_->getStats(&stats));
  double el = secondsSince(t0_);
  idxSetResult(root_, gen_, stats.FileCount, stats.SymbolCount, el);
  idxLogR(root_,
          "========== BOOTSTRAP STOPPED after {:.2f}s \xE2\x80\x94 updated={} skipped={} "
          "==========",
          el, updated_, skipped_);
  std::string msg = fmt::format("Stopped \xE2\x80\x94 {} files indexed so far", stats.FileCount);
  if (out) *out = std::move(stats);
  return end("stopped", msg, Status::ok());
}

int64_t FullRun::removeGone() {
  std::vector<std::string> gone;
  for (const auto& [path, st] : stored_) {
    if (seen_.count(path)) continue;
    if (underAny(path, cands_.unreadable)) continue;  // cannot tell: keep it
    gone.push_back(path);
  }
  std::sort(gone.begin(), gone.end());
  if (gone.empty()) return 0;
  idxTick(root_, gen_, n_, "");
  idxSetPhase(root_, gen_, "remove",
              fmt::format("Removing {} files no longer indexed\xE2\x80\xA6", gone.size()));
  auto [count, st] = writeErr_ ? store_->deleteFiles(gone) : std::pair{int64_t{0}, writeErr_};
  if (!st) {
    idxLogR(root_, "ERROR DeleteFiles ({} of {} removed): {}", count, gone.size(), st.message());
    noteWrite(st);
  }
  for (int64_t k = 0; k < count; ++k)
    idxLogR(root_, "REMOVE no longer on disk or excluded  {}", gone[static_cast<size_t>(k)]);
  return count;
}

Status FullRun::endDone(int64_t removed, Stats* out) {
  if (Status st = store_->setMeta("last_update", formatStoreTime(nowTime())); !st) {
    idxLogR(root_, "ERROR SetMeta last_update: {}", st.message());
    noteWrite(st);
  }
  noteWrite(store_->setMeta("symbol_schema", kSymbolSchema));

  // While the cache is loaded the run's writes made its search snapshot
  // stale: the snapshot is made now, before the run reports its end, so that
  // the first query after the run finds it ready instead of making it; so
  // are its call table (for the caller and callee tree) and the lower-cased
  // file names a query matches against. The snapshot is made on a thread of
  // its own beside the statistics and the file names.
  const bool prepare = writeErr_ && store_->cacheLoaded();
  std::exception_ptr snapshotError;
  auto makeSnapshot = [&] {
    try {
      (void)store_->flatEntries()->calls();
    } catch (...) {
      snapshotError = std::current_exception();
    }
  };
  std::thread snapshot;
  struct Joined {
    std::thread& t;
    ~Joined() {
      if (t.joinable()) t.join();
    }
  } joined{snapshot};
  if (prepare) {
    try {
      snapshot = std::thread(makeSnapshot);
    } catch (...) {
      makeSnapshot();  // no thread to be had
    }
  }
  Stats stats;
  logIfFailed("read index stats", store_->getStats(&stats));
  if (prepare) prepareQueryFileMatches(store_->cachedFiles());
  if (snapshot.joinable()) snapshot.join();
  if (snapshotError) std::rethrow_exception(snapshotError);
  if (!writeErr_) {
    idxLogR(root_, "========== BOOTSTRAP FAILED: {} ==========", writeErr_.message());
    logf("bootstrap failed: {}", writeErr_.message());
    idxSetResult(root_, gen_, stats.FileCount, stats.SymbolCount, secondsSince(t0_));
    if (out) *out = std::move(stats);
    return end("failed", "Failed: " + writeErr_.message(), writeErr_);
  }
  double e = secondsSince(t0_);
  logf("done in {:.2f}s \xE2\x80\x94 updated:{} skipped:{} removed:{}  total:{} files {} symbols",
       e, updated_, skipped_, removed, stats.FileCount, stats.SymbolCount);
  idxLogR(root_,
          "========== BOOTSTRAP DONE in {:.2f}s \xE2\x80\x94 updated={} skipped={} removed={}  "
          "total={} files {} symbols ==========",
          e, updated_, skipped_, removed, stats.FileCount, stats.SymbolCount);
  idxSetResult(root_, gen_, stats.FileCount, stats.SymbolCount, e);
  std::string msg =
      fmt::format("Done \xE2\x80\x94 {} files, {} symbols in {:.1f}s (skipped {} unchanged)",
                  stats.FileCount, stats.SymbolCount, e, skipped_);
  // Sources kept out by the default excludes are named, once, in the summary.
  if (std::string left = droppedFoldersLine(cands_.dropped); !left.empty()) {
    idxLogR(root_, "NOTE   {}", left);
    idxSetLeftOut(root_, gen_, left);
    msg += "\n" + left;
  }
  projects::systemNoteIndex(root_, updated_, skipped_, removed, stats.FileCount, stats.SymbolCount,
                            e);
  if (out) *out = std::move(stats);
  return end("done", msg, Status::ok());
}

Status FullRun::run(Stats* out) {
  logLine("bootstrap starting\xE2\x80\xA6");
  gen_ = idxBegin(root_, 0, {});
  try {
    // A root that cannot be reached is not the project: nothing is touched
    // (not even the index log, whose opening would create the data folder).
    if (!rootReachable()) {
      Status err = Status::error("project root not reachable: " + root_);
      logf("bootstrap failed: {}", err.message());
      Stats stats;
      logIfFailed("read index stats", store_->getStats(&stats));
      if (out) *out = std::move(stats);
      return end("failed", "Failed: " + err.message(), err);
    }
    idxLogFor(root_);
    idxLogR(root_, "========== BOOTSTRAP START  root={} ==========", root_);
    scan();
    if (!cands_.err) {
      // The root or a walk folder could not be reached: the list is not the
      // project's, so nothing is parsed or removed.
      idxLogR(root_, "ERROR scan: {}", cands_.err.message());
      logf("bootstrap failed: {}", cands_.err.message());
      Stats stats;
      logIfFailed("read index stats", store_->getStats(&stats));
      if (out) *out = std::move(stats);
      return end("failed", "Failed: " + cands_.err.message(), cands_.err);
    }
    if (idxStopRequested(root_, gen_)) {
      idxLogR(root_, "========== BOOTSTRAP STOPPED by the user after the scan ==========");
      Stats stats;
      Status result = store_->getStats(&stats);
      if (out) *out = std::move(stats);
      return end("stopped", "Stopped before parsing", result);
    }
    takeStamps();
    const bool stopped = consume();
    saveRest();
    Status result = stopped ? endStopped(out) : endDone(removeGone(), out);
    reaper_.finish();
    return result;
  } catch (const std::exception& ex) {
    idxEndAs(root_, gen_, "failed", std::string("Failed: ") + ex.what());
    throw;
  } catch (...) {
    idxEndAs(root_, gen_, "failed", "Failed: unknown failure");
    throw;
  }
}

}  // namespace

Status enrichAndSave(const std::string& root, const StorePtr& store, Stats* out) {
  auto indexLock = lockIndexRoot(root);
  limitHeapArenas();
  // The run's own reports look its root's key up on every line.
  RootKeyPin pin(root);
  int64_t updated = 0;
  Status result;
  {
    FullRun run(root, store);
    result = run.run(out);
    updated = run.updated();
  }
  if (updated > 0) trimHeapAfter(root, store);
  return result;
}

}  // namespace zv::index
