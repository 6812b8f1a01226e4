// The indexed search: each indexed file's content through the store's grep
// content cache (served while the file's stamps are unchanged, let go when
// idle), one file searched with its context lines, and the split of the
// candidate files across a pool of workers whose answer is the one of a
// search in path order cut at the limit (see grep.h).
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/pathguard.h"
#include "index/candidates.h"
#include "index/grep.h"
#include "index/grep_parts.h"
#include "platform/paths.h"
#include "projects/registry.h"

namespace zv::index {

using namespace grep_detail;

namespace {

int64_t mtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// The lines of a content split at every line feed (a final one gives a last,
// empty line), without trailing carriage returns.
std::vector<std::string_view> splitAllLines(std::string_view data) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t e = lineEndAt(data, start);
    out.push_back(trimCR(data.substr(start, e - start)));
    if (e >= data.size()) break;
    start = e + 1;
  }
  return out;
}

}  // namespace

// ---- Indexed search ---------------------------------------------------------------------

namespace {

// The cache's entry for a path (null when none), the look marked on its clock.
std::shared_ptr<const Store::GrepEntry> cachedEntry(Store::GrepCache& gc, std::string_view path) {
  const std::string key(path);
  std::lock_guard<std::mutex> lk(gc.mu);
  gc.lastUse = clockOr(gc.clock).now();
  if (gc.files) {
    auto it = gc.files->find(key);
    if (it != gc.files->end()) return it->second;
  }
  return nullptr;
}

}  // namespace

// The cache's entries by position in the file list they were looked up for
// (null where the cache holds none). Made under one hold of the cache's lock
// and kept in the cache until its map changes, so the searches of an
// unchanged cache share it and their workers read it without the lock. A
// search reads each path once, and only its own workers store entries for
// its paths, so the lookup answers what the map would.
struct Store::GrepLookup {
  std::weak_ptr<const RecordList> list;  // the list it was made for
  std::vector<std::shared_ptr<const GrepEntry>> byRecord;
};

namespace {

using LookupPtr = std::shared_ptr<const Store::GrepLookup>;

// The lookup of `list` in the cache (null when the cache holds nothing);
// `held` says whether it held entries. The look is marked on its clock.
LookupPtr lookupFor(Store::GrepCache& gc, const RecordListPtr& list, bool* held) {
  LookupPtr old;  // let go outside the lock
  std::lock_guard<std::mutex> lk(gc.mu);
  gc.lastUse = clockOr(gc.clock).now();
  *held = gc.files && !gc.files->empty();
  if (!*held || !list) return nullptr;
  if (gc.lookup && gc.lookup->list.lock() == list) return gc.lookup;
  auto made = std::make_shared<Store::GrepLookup>();
  made->list = list;
  made->byRecord.resize(list->size());
  std::string key;
  for (size_t i = 0; i < list->size(); ++i) {
    if (!(*list)[i]) continue;
    key.assign((*list)[i]->Path);
    auto it = gc.files->find(key);
    if (it != gc.files->end()) made->byRecord[i] = it->second;
  }
  old = std::move(gc.lookup);
  gc.lookup = made;
  return made;
}

void markCacheUse(Store::GrepCache& gc) {
  std::lock_guard<std::mutex> lk(gc.mu);
  gc.lastUse = clockOr(gc.clock).now();
}

}  // namespace

namespace {

// One file's content as a search reads it: the cache's entry (or a fresh
// one), or bytes read into the worker's own buffer and not kept.
struct GrepText {
  std::shared_ptr<const Store::GrepEntry> entry;
  std::string data, lower;  // a content not kept that had to be made valid (or lower case)
  std::string_view dataView, lowerView;
  bool ascii = false;  // dataView is ASCII (so no lower-case copy is made)
};

int64_t entryWeight(const Store::GrepEntry& e) {
  return static_cast<int64_t>(e.data.size() + e.lower.size());
}

// Keeps the entry when the budget has room for it. A full cache keeps the
// entries it holds (a tree larger than the budget would otherwise drop
// them all on every search and never be served from memory); the search
// lets a full cache go when it served it nothing (see grepIndexed). True
// when the cache was full.
bool keepEntry(Store::GrepCache& gc, std::string_view pathText,
               std::shared_ptr<const Store::GrepEntry> e) {
  const std::string path(pathText);
  std::shared_ptr<const Store::GrepEntry> old;  // let go outside the lock
  LookupPtr oldLookup;
  const int64_t weight = entryWeight(*e);
  std::lock_guard<std::mutex> lk(gc.mu);
  if (!gc.files) gc.files.emplace();
  auto it = gc.files->find(path);
  if (it != gc.files->end()) {
    gc.bytes -= entryWeight(*it->second);
    old = std::move(it->second);
    gc.files->erase(it);
    oldLookup = std::move(gc.lookup);
  }
  if (gc.bytes + weight > kGrepCacheBudget) return true;
  gc.files->emplace(path, std::move(e));
  gc.bytes += weight;
  oldLookup = std::move(gc.lookup);
  return false;
}

// Lets the path's entry go when it is still that one (its file changed).
void dropEntry(Store::GrepCache& gc, std::string_view pathText,
               const std::shared_ptr<const Store::GrepEntry>& stale) {
  const std::string path(pathText);
  std::shared_ptr<const Store::GrepEntry> old;  // let go outside the lock
  LookupPtr oldLookup;
  std::lock_guard<std::mutex> lk(gc.mu);
  if (!gc.files) return;
  auto it = gc.files->find(path);
  if (it == gc.files->end() || it->second != stale) return;
  gc.bytes -= entryWeight(*it->second);
  old = std::move(it->second);
  gc.files->erase(it);
  oldLookup = std::move(gc.lookup);
}

// True when the cache may have room for a content of that size (read
// without the lock's order: keepEntry decides).
bool cacheMayKeep(Store::GrepCache& gc, int64_t size) {
  std::lock_guard<std::mutex> lk(gc.mu);
  return gc.bytes + size <= kGrepCacheBudget;
}

// The content of one indexed file; false when it is not to be searched.
// With `scratch`, a content the cache has no room for is read into it and
// not kept (its lower-case copy made only when `lowerWanted`); `use` (when
// given) counts what the cache served and turned away.
bool grepText(Store& st, const std::string& root, const CachedRecord& rec, ReadableFiles* files,
              const std::shared_ptr<const Store::GrepEntry>* known, std::string* scratch,
              bool lowerWanted, GrepCacheUse* use, FolderCursor* cursor, GrepText& out,
              std::string_view asciiLiteral = {}) {
  if (rec.Size > kGrepMaxFileBytes) return false;
  auto& gc = st.grepCache();
  std::shared_ptr<const Store::GrepEntry> have =
      known != nullptr ? *known : cachedEntry(gc, rec.Path);
  if (shouldSkip(rec.Path)) return false;
  std::optional<ReadableFileStat> at;
  if (files != nullptr) {
    // A file the cache holds is most likely served from it: its status is
    // enough. Any other is opened at once, its status read from the
    // descriptor that is then read (one walk of its path).
    at = have ? files->stat(rec.Path, cursor) : files->open(rec.Path, cursor);
  } else if (std::optional<std::string> abs = readablePath(root, rec.Path)) {
    struct stat sb;
    if (::stat(abs->c_str(), &sb) == 0)
      at = ReadableFileStat{std::move(*abs), S_ISREG(sb.st_mode), static_cast<int64_t>(sb.st_size),
                            mtimeNs(sb)};
  }
  if (!at || !at->regular || at->size > kGrepMaxFileBytes) return false;
  const int64_t mod = at->modNs;
  const int64_t size = at->size;
  const std::string* abs = &at->path;
  // Served from memory only while the file's stamps are the stored ones.
  if (have && have->mod == mod && have->size == size) {
    if (use) ++use->served;
    out.dataView = have->data;
    out.lowerView = have->lower;
    out.ascii = have->lower.empty();  // a kept non-ASCII content keeps its lower case
    out.entry = std::move(have);
    return true;
  }
  // A file that changed is opened now (the same road's answer), and the
  // content read is that descriptor's: a file replaced by a link after its
  // status was taken is not followed.
  if (files != nullptr && !at->file.open()) {
    at = files->open(rec.Path, cursor);
    if (!at || !at->regular || at->size > kGrepMaxFileBytes) return false;
  }
  auto readInto = [&](std::string& buf) -> Result<size_t> {
    if (at->file.open()) return readOpenedFileInto(at->file, at->path, kGrepMaxFileBytes, buf);
    return readRegularFileInto(*abs, kGrepMaxFileBytes, buf);
  };

  // A size the full cache turned away in this search is not offered again,
  // nor a larger one (its room only shrinks while a search fills it).
  const bool turnedAway = use != nullptr && use->refused >= 0 && at->size >= use->refused;
  if (scratch != nullptr && (turnedAway || !cacheMayKeep(gc, at->size))) {
    if (use && (use->refused < 0 || at->size < use->refused)) use->refused = at->size;
    // A full cache gives the room of a content that changed back.
    if (have) dropEntry(gc, rec.Path, have);
    Result<size_t> n = readInto(*scratch);
    if (!n) return false;
    std::string_view raw(scratch->data(), n.value());
    if (grepIsBinary(raw)) return false;
    if (use) use->full = true;
    if (isAscii(raw)) {
      out.dataView = raw;
      out.ascii = true;
      return true;
    }
    // A content not kept that cannot hold the literal is passed over before
    // its valid form and lower case are made (see foldsLikeAscii).
    if (!asciiLiteral.empty() && foldsLikeAscii(raw) &&
        findFolded(raw, asciiLiteral, 0) == std::string_view::npos)
      return false;
    out.data = grepSanitize(raw);
    out.dataView = out.data;
    if (lowerWanted) {
      out.lower = grepLower(out.data);
      out.lowerView = out.lower;
    }
    return true;
  }

  std::string rawBytes;
  Result<size_t> got = readInto(rawBytes);
  if (!got) return false;
  rawBytes.resize(got.value());
  std::optional<std::string> raw(std::move(rawBytes));
  if (grepIsBinary(*raw)) return false;
  auto e = std::make_shared<Store::GrepEntry>();
  e->mod = at->modNs;
  e->size = at->size;
  const size_t rawSize = raw->size();
  // ASCII is valid UTF-8 and its own lower case (folded while searching);
  // anything else keeps invalid bytes as U+FFFD, so it stays non-ASCII.
  if (isAscii(*raw)) {
    e->data = std::move(*raw);
  } else {
    e->data = grepSanitize(std::move(*raw));
    e->lower = grepLower(e->data);
  }
  out.dataView = e->data;
  out.lowerView = e->lower;
  out.ascii = e->lower.empty();
  out.entry = e;
  if (static_cast<int64_t>(rawSize) <= kGrepCacheFileMax && keepEntry(gc, rec.Path, std::move(e)) &&
      use) {
    use->full = true;
    if (use->refused < 0 || static_cast<int64_t>(rawSize) < use->refused)
      use->refused = static_cast<int64_t>(rawSize);
  }
  return true;
}

}  // namespace

std::shared_ptr<const Store::GrepEntry> grepData(
    Store& st, const std::string& root, const CachedRecord& rec, ReadableFiles* files,
    const std::shared_ptr<const Store::GrepEntry>* known) {
  GrepText t;
  if (!grepText(st, root, rec, files, known, nullptr, true, nullptr, nullptr, t)) return nullptr;
  return std::move(t.entry);
}

bool grepCacheCutIfIdle(Store& st, Clock::Duration idle) {
  auto& gc = st.grepCache();
  std::optional<std::unordered_map<std::string, std::shared_ptr<const Store::GrepEntry>>> gone;
  LookupPtr goneLookup;
  {
    std::lock_guard<std::mutex> lk(gc.mu);
    if (!gc.files || clockOr(gc.clock).now() - gc.lastUse < idle) return false;
    gone = std::move(gc.files);
    gc.files.reset();
    goneLookup = std::move(gc.lookup);
    gc.bytes = 0;
  }
  return true;  // the texts are freed here, outside the lock
}

bool grepCacheCutIdleStores(Clock::Duration idle) {
  bool cut = false;
  for (const std::string& root : projects::storeRegistryRoots())
    if (StorePtr st = projects::storeOpenFor(root)) cut = grepCacheCutIfIdle(*st, idle) || cut;
  return cut;
}

std::vector<GrepResult> grepOneCached(Store& st, const std::string& root, const CachedRecord& rec,
                                      const GrepMatcher& m, int64_t limit, int context,
                                      GrepControl* control, bool* complete, ReadableFiles* files,
                                      const std::shared_ptr<const Store::GrepEntry>* known,
                                      std::string* scratch, GrepCacheUse* cacheUse,
                                      FolderCursor* cursor) {
  std::vector<GrepResult> out;
  if (complete) *complete = true;
  GrepText content;
  // An expression reads the content only: a content not kept needs no
  // lower-case copy for it.
  const bool literal = !m.regex || !m.re;
  if (!grepText(st, root, rec, files, known, scratch, literal, cacheUse, cursor, content,
                literal && isAscii(m.lower) ? std::string_view(m.lower) : std::string_view()))
    return out;
  std::string_view data = content.dataView;
  std::string_view lower = content.lowerView;
  const bool folded = lower.empty();  // ASCII: no lower-case copy is kept
  // Whole-file test (the content searches below start with it).
  if (!m.regex || !m.re) {
    if (folded ? findFolded(data, m.lower, 0) == std::string_view::npos
               : !containsLowerPattern(lower, m.lower))
      return out;
  } else if (m.prefilter && content.ascii && !prefilterPasses(data, *m.prefilter)) {
    return out;
  }
  const std::string file = platform::toSlash(rec.Path);
  const bool whole =
      scanContent(data, lower, folded, m, false, control,
                  [&](int64_t no, std::string_view text, std::vector<std::string>& caps) {
                    GrepResult r;
                    r.File = file;
                    r.Line = no;
                    r.Text = std::string(text);
                    r.Captures = std::move(caps);
                    out.push_back(std::move(r));
                    return static_cast<int64_t>(out.size()) < limit;
                  });
  if (!whole && complete) *complete = false;
  context = std::clamp(context, 0, kGrepMaxContext);
  if (context > 0 && !out.empty()) {
    auto lines = splitAllLines(data);
    const int64_t n = static_cast<int64_t>(lines.size());
    for (auto& r : out) {
      for (int64_t k = std::max<int64_t>(1, r.Line - context); k < r.Line; ++k)
        if (k <= n) r.Before.emplace_back(lines[static_cast<size_t>(k - 1)]);
      for (int64_t k = r.Line + 1; k <= r.Line + context && k <= n; ++k)
        r.After.emplace_back(lines[static_cast<size_t>(k - 1)]);
    }
  }
  return out;
}

std::vector<GrepResult> grepIndexed(Store& st, const std::string& root, const GrepMatcher& m,
                                    const GrepFilter& f, int64_t limit, int context, int workers,
                                    GrepControl* control) {
  if (limit <= 0) limit = kGrepDefaultLimit;
  context = std::clamp(context, 0, kGrepMaxContext);
  // The records stay alive with the list, held to the end of the search.
  const auto list = st.cachedFiles();
  std::vector<const CachedRecord*> cands;
  std::vector<size_t> candAt;  // each candidate's place in the list
  if (list) {
    // Without a filter no record is read here (each one read is a cache
    // miss on this thread while the workers wait).
    const bool all = f.acceptsAll();
    cands.reserve(list->size());
    candAt.reserve(list->size());
    for (size_t i = 0; i < list->size(); ++i) {
      const auto& rec = (*list)[i];
      if (rec && (all || f.accept(rec->Path))) {
        cands.push_back(rec.get());
        candAt.push_back(i);
      }
    }
  }
  if (workers <= 0) workers = static_cast<int>(std::thread::hardware_concurrency());
  workers = std::clamp(workers, 1, kGrepMaxWorkers);

  // One pool of workers over all candidates. The files searched form a
  // prefix of the candidate list that grows as workers finish; once that
  // prefix holds `limit` hits no further file is taken, so the answer is the
  // one of a search in path order cut at the limit.
  struct Slot {
    std::vector<GrepResult> hits;
    bool done = false;  // searched to its end (or to the limit)
  };
  std::vector<Slot> slots(cands.size());
  std::atomic<bool> enough{false};
  std::mutex prefixMu;
  size_t prefixEnd = 0;    // slots [0, prefixEnd) are done
  int64_t prefixHits = 0;  // their hits
  // The workers take runs of kRun files that follow one another (the files
  // of a folder mostly do): a worker holds the folder of the file it asked
  // about last open, and opens the files in it by name.
  constexpr size_t kRun = 16;
  std::atomic<size_t> nextRun{0};
  bool heldEntries = false;
  const LookupPtr cached = lookupFor(st.grepCache(), list, &heldEntries);
  static const std::shared_ptr<const Store::GrepEntry> kNone;
  // The folders' real places, resolved by the workers as their runs reach
  // them (each once, under the table's lock).
  ReadableFiles files(root);
  // What the workers did with the cache, summed as they end.
  std::mutex useMu;
  GrepCacheUse used;
  auto work = [&] {
    std::string scratch;  // this worker's reads the cache has no room for
    GrepCacheUse use;
    FolderCursor cursor;
    struct Sum {
      std::mutex& mu;
      GrepCacheUse& to;
      GrepCacheUse& from;
      ~Sum() {
        std::lock_guard lk(mu);
        to.full = to.full || from.full;
        to.served += from.served;
      }
    } sum{useMu, used, use};
    for (;;) {
      const size_t from = nextRun.fetch_add(kRun);
      if (from >= cands.size()) return;
      const size_t to = std::min(from + kRun, cands.size());
      size_t searched = from;  // the run's files [from, searched) are searched whole
      bool stop = false;
      for (size_t i = from; i < to; ++i) {
        if (enough.load(std::memory_order_relaxed) || (control && control->stop())) {
          stop = true;
          break;
        }
        Slot& slot = slots[i];
        bool complete = true;
        try {
          slot.hits = grepOneCached(st, root, *cands[i], m, limit, context, control, &complete,
                                    &files, cached ? &cached->byRecord[candAt[i]] : &kNone,
                                    &scratch, &use, &cursor);
        } catch (const std::exception&) {
          slot.hits.clear();  // the file is left out
          complete = true;
        }
        if (!complete) {  // stopped inside the file
          stop = true;
          break;
        }
        searched = i + 1;
      }
      // The run's files are marked searched under one hold of the lock.
      {
        std::lock_guard lk(prefixMu);
        for (size_t i = from; i < searched; ++i)
          slots[i].done = true;
        while (prefixEnd < slots.size() && slots[prefixEnd].done) {
          prefixHits += static_cast<int64_t>(slots[prefixEnd].hits.size());
          ++prefixEnd;
        }
        if (prefixHits >= limit) enough.store(true, std::memory_order_relaxed);
      }
      if (stop) return;
    }
  };
  const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(workers), cands.size()));
  std::vector<std::thread> threads;
  for (int k = 1; k < n; ++k) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer workers: the calling thread does the rest
    }
  }
  work();
  for (auto& t : threads)
    t.join();
  markCacheUse(st.grepCache());
  // A full cache that held entries when this search began and served it
  // nothing holds contents no search reads now (files gone, or a tree that
  // changed): let it go, the next search fills it again. One this search
  // filled itself is kept: the next search is served from it.
  if (used.full && used.served == 0 && heldEntries) grepCacheCutIfIdle(st, Clock::Duration::zero());
  // A stopped search answers the files before the first one left unsearched.
  std::vector<GrepResult> out;
  for (size_t i = 0; i < prefixEnd && static_cast<int64_t>(out.size()) < limit; ++i)
    for (auto& r : slots[i].hits)
      out.push_back(std::move(r));
  if (static_cast<int64_t>(out.size()) > limit) out.resize(static_cast<size_t>(limit));
  return out;
}

}  // namespace zv::index
