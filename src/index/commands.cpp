/*
 * Runs the two index commands as a fixed sequence: prepare opens the store, the command does its
 * work and prints, and finish closes the store. Errors go to standard output like results, and the
 * return value is 0 or 1. A failed prepare ends the command at once, without finish.
 */
#include "index/commands.h"

#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>

#include "base/brand.h"
#include "base/config.h"
#include "base/json.h"
#include "base/log.h"
#include "base/settings.h"
#include "index/indexer.h"
#include "index/install.h"
#include "index/store.h"
#include "projects/registry.h"

namespace zv::index {
namespace {

void out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  // Flushed at once, so that the bootstrap line shows before the long indexing run starts.
  std::fflush(stdout);
}

std::string prefixed(std::string_view text) {
  return std::string(brand::kLogPrefix) + " " + std::string(text) + "\n";
}

// The preparation shared by the index commands: configuration, the root
// folder and its store.
struct Prepared {
  std::string root;
  StorePtr store;
};

bool prepare(Prepared* p) {
  installIndexServices();
  // A project list that fails to load is logged and does not stop the command; only a store that
  // cannot be opened does.
  logIfFailed("projects", loadProjectList());
  loadLocalConfig();
  p->root = registeredRootFolder();
  auto st = projects::registryGet(p->root);
  if (!st) {
    out(prefixed("store error: " + st.message()));
    return false;
  }
  p->store = *st;
  return true;
}

void finish(Prepared& p) {
  // Drops the command's own handle before the registry closes the stores of this root.
  p.store.reset();
  projects::closeRegisteredStores(p.root);
}

}  // namespace

std::string bootstrapSummary(int64_t files, int64_t symbols,
                             const std::map<std::string, int64_t>& languages) {
  std::string langs = "map[";
  bool first = true;
  // The map iterates in key order, so rust:1 and go:2 always print as map[go:2 rust:1].
  for (const auto& [k, v] : languages) {
    if (!first) langs.push_back(' ');
    first = false;
    langs += k + ":" + std::to_string(v);
  }
  langs += "]";
  return "files: " + std::to_string(files) + " | symbols: " + std::to_string(symbols) +
         " | languages: " + langs;
}

int cmdStatus(std::string_view, const std::vector<std::string>&) {
  Prepared p;
  if (!prepare(&p)) return 1;
  Result<Stats> stats = p.store->getStats();
  int code = 0;
  if (!stats) {
    out(prefixed("error: " + stats.message()));
    code = 1;
  } else {
    // Printed without the log prefix, so the result stays plain JSON.
    out(encodeJSONIndent(statsToJson(*stats), 2) + "\n");
  }
  finish(p);
  return code;
}

int cmdBootstrap(std::string_view, const std::vector<std::string>&) {
  Prepared p;
  if (!prepare(&p)) return 1;
  out(prefixed("bootstrap in " + p.root));
  Stats stats;
  Status st;
  try {
    st = enrichAndSave(p.root, p.store, &stats);
  } catch (const std::exception& e) {
    // Exceptions become an error status, so that finish still runs and the exit code is 1.
    st = Status::error(e.what());
  } catch (...) {
    st = Status::error("unknown failure");
  }
  int code = 0;
  if (!st) {
    out(prefixed("error: " + st.message()));
    code = 1;
  } else {
    out(prefixed(bootstrapSummary(stats.FileCount, stats.SymbolCount, stats.Languages)));
  }
  finish(p);
  return code;
}

}  // namespace zv::index
