// A benchmark's own copy of a source tree: copied under a temporary folder,
// registered as a project and indexed once, with the indexing figure
// printed, so the timed part works on a real index of real sources.
//
// Thread-safety: call from the benchmark's main thread during set-up.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "index/indexer.h"
#include "index/store.h"
#include "projects/registry.h"
#include "timing.h"

namespace zvbench {

struct IndexedTree {
  std::string root;  // the copy, registered as a project
  zv::index::StorePtr store;
  zv::projects::SessionsDBPtr sdb;  // the project's sessions database
};

// Copies src to tmp/"tree", opens its store and sessions database and indexes
// it; prints why and answers nothing when the sources, the store or the
// database cannot be had.
inline std::optional<IndexedTree> indexedCopyOf(const std::string& src,
                                                const std::filesystem::path& tmp) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path from = fs::canonical(src, ec);
  if (ec) {
    std::printf("no sources at %s: %s\n", src.c_str(), ec.message().c_str());
    return std::nullopt;
  }
  IndexedTree t;
  t.root = (tmp / "tree").string();
  fs::copy(from, t.root, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  auto st = zv::projects::registryGet(t.root);
  if (!st) {
    std::printf("open: %s\n", st.status().message().c_str());
    return std::nullopt;
  }
  t.store = *st;
  auto sdb = zv::projects::sdbRegistryGet(t.root);
  if (!sdb) {
    std::printf("open: %s\n", sdb.status().message().c_str());
    return std::nullopt;
  }
  t.sdb = *sdb;
  auto t0 = SteadyClock::now();
  zv::index::Stats stats;
  zv::Status s = zv::index::enrichAndSave(t.root, t.store, &stats);
  std::printf("indexed %s in %.1f s: %lld files, %lld symbols%s\n", from.c_str(),
              ms(SteadyClock::now() - t0) / 1000, static_cast<long long>(stats.FileCount),
              static_cast<long long>(stats.SymbolCount), s ? "" : (" - " + s.message()).c_str());
  return t;
}

}  // namespace zvbench
