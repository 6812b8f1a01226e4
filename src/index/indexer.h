// The full index run: brings a project's symbol store in line with the
// project's files. It lists the candidates, skips files unchanged since they
// were indexed (by modification time and size, then by content hash), parses
// and enriches the others, saves their records in batches (200 records or
// every 2 s), records new stamps for files whose content is unchanged, and
// removes the records of files that are no longer candidates. It reports to
// the run registry, the index log and standard error, obeys pause and stop
// between files, and hands its outcome to the project timeline.
//
// Safety: a root or walk folder that cannot be reached ends the run as failed
// before anything is parsed or removed; records under folders or entries that
// could not be read are not removed. Candidates are read only when they are
// regular files (opened non-blocking, checked again after opening) and, for
// links, only when they lead to a file inside the root.
//
// Thread-safety: enrichAndSave runs on the caller's thread (its workers read
// and parse ahead of it, and each batch is saved on a thread of its own while
// the run goes on with the next one, one save at a time); two runs of one
// project never overlap (the per-project index lock, lockIndexRoot), runs of
// different projects may run in parallel. An exception escaping a run (only
// resource exhaustion or a fault) ends its record as "failed" and is passed on
// to the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

#include "base/result.h"
#include "index/record.h"
#include "index/settings.h"
#include "index/store.h"

namespace zv::index {

// The per-project index lock (by root key), held for a whole full run.
std::unique_lock<std::mutex> lockIndexRoot(const std::string& root);

// The full run over the root's store; *out gets the store's statistics after
// the run. The error: the statistics' error when the run stopped right after
// the scan, the scan's error when the root could not be reached, else ok.
Status enrichAndSave(const std::string& root, const StorePtr& store, Stats* out = nullptr);

// Reader versions. Meta "reader_versions" holds the version of each
// language's reader (parsers::readerVersion; languages without a reader are
// left out) as a JSON object. A full run compares it with the current
// versions before it reads the stored stamps: for every language whose
// version changed (0 -> n when a reader arrived), the records of that language
// (by their language, or by their path's extension when they say otherwise)
// lose their mtime, size and hash (Store::clearFileStamps), so that neither
// skip test holds and each is parsed again by this run or, when it stops, by
// a later one. The new versions are stored once the clearing is committed.
inline constexpr const char* kMetaReaderVersions = "reader_versions";
// The form of the stored records, kept in the same object under its own key:
// raised whenever the index starts keeping more of each manifest (2: the
// imports), so that every file is parsed again once.
inline constexpr const char* kRecordFormKey = "records";
inline constexpr int kRecordForm = 2;
// The current versions, {"c":1,"cpp":1,...}, languages in ascending order,
// then the records' form.
Json currentReaderVersions();

// The batch limits (kBatchRecords, kBatchSymbols, kBatchInterval) and the number of workers
// of a run are the run's index settings (index/settings.h).

// Files read, hashed and parsed ahead of the run's loop, across its workers.
// A thousand: the loop stops taking while a batch is committed and while
// it waits for a large file, and the workers go on filling the window
// meanwhile (with 64 they ran out of room and stood idle, and with 256 still
// for a good part of the Go tree's run). Each held result is one file's
// record, encoding and log lines (tens of KiB for a Go file); the peak of
// the full run stayed the same (the parse heaps of the largest files set it).
inline constexpr size_t kReadAheadWindow = 1024;
// Files of at least kEarlyReadBytes are read and parsed as soon as they lie
// within kEarlyReadHorizon files of the loop (OrderedReadAhead's early jobs):
// one of them takes a worker as long as hundreds of small ones, and parsed
// at its turn it held the loop while the other workers, the window filled,
// stood idle (the largest files of a tree often lie side by side). At most
// twice as many as there are workers are held at once. A larger file starts
// farther ahead, in proportion to its size, up to kEarlyReadReachMost times
// the horizon: the largest ones take a worker for a good part of a second,
// and started at the horizon they were still running when the others had
// ended.
inline constexpr int64_t kEarlyReadBytes = 64 << 10;
inline constexpr size_t kEarlyReadHorizon = 2048;
inline constexpr int64_t kEarlyReadReachMost = 4;
// A file's content as the full run reads it. Files above the parse limit are
// hashed while streaming and not kept (`complete` false, `data` empty).
struct FileContent {
  std::string data;
  std::string hash;  // hashString of the whole content
  bool complete = true;
};

// Reads a candidate the way the full run does: a regular file (a link only
// when it leads to a regular file inside the root), opened without blocking
// and checked again once open.
Result<FileContent> readIndexFile(const std::string& root, const std::string& rel,
                                  const std::string& abs);
// Reads a regular file (links followed: the caller vouches that the path lies
// inside the project), opened without blocking.
Result<FileContent> readFileContent(const std::string& abs);

}  // namespace zv::index
