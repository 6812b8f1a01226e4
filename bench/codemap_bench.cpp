// Code-map matching: MatchCodeMaps over 500 code maps on the index of the Go
// standard library (a copy of /usr/lib/go/src indexed by the full run, as the
// index benchmark does), with the store open in the registry so that every
// call resolves the places of the maps it hits through one proof source.
// The maps are made from the index: each names 3 to 6 top-level symbols of
// one package folder, its label the words of the first symbol and the folder.
// Queries of three shapes are timed one by one: words (two words of a map's
// label), paths (a file of a map) and misses (words no map holds); the median
// and the 99th percentile are printed per shape and overall.
//
// Then the memory views over the same project: the 500 maps stored, 5,000
// notes and 50,000 journal events beside them, the code map list (the maps
// read, their files and places filled, the JSON encoded, as GET codemap
// answers) and the project text map (buildOverview, as GET map answers) are
// timed 20 times each; targets 100 ms and 300 ms.
//
// Usage: bench_codemap_bench [source tree] [--maps=500] [--queries=300]
// ZV_BENCH_DUMP=<file> writes the code map list's answer (to compare builds).
// Every state and data folder lives under a temporary folder removed at exit.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/indexedtree.h"
#include "common/timing.h"
#include "index/indexer.h"
#include "index/install.h"
#include "index/store.h"
#include "knowledge/codemapmatch.h"
#include "knowledge/codemapplaces.h"
#include "knowledge/projectmap.h"
#include "memory/journal.h"
#include "memory/notestore.h"
#include "parsers/identwords.h"
#include "projects/registry.h"

namespace fs = std::filesystem;
using namespace zv;
using SteadyClock = std::chrono::steady_clock;
using zvbench::ms;
using zvbench::percentile;

namespace {

std::string folderOf(const std::string& file) {
  size_t s = file.rfind('/');
  return s == std::string::npos ? std::string() : file.substr(0, s);
}

}  // namespace

int main(int argc, char** argv) {
  std::string src = "/usr/lib/go/src";
  size_t nMaps = 500, nQueries = 300;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--maps=", 0) == 0)
      nMaps = std::stoul(a.substr(7));
    else if (a.rfind("--queries=", 0) == 0)
      nQueries = std::stoul(a.substr(10));
    else if (a.rfind("--", 0) != 0)
      src = a;
  }
  const fs::path tmp = zvbench::isolateState("zvcmbench");
  if (tmp.empty()) return 1;
  index::installIndexServices();

  int rc = 0;
  {
    auto tree = zvbench::indexedCopyOf(src, tmp);
    if (!tree) return 1;
    const std::string root = tree->root;
    index::StorePtr store = tree->store;

    // Top-level code symbols grouped by folder.
    std::map<std::string, std::vector<Symbol>> byFolder;
    index::FlatEntriesPtr flat = store->flatEntries();
    for (const index::SymEntry* e : flat->entries) {
      if (e->test) continue;
      Symbol sym = e->sym->toSymbol();
      sym.file = e->rec->Path;
      if (sym.name.size() < 4) continue;
      if (sym.kind != "function" && sym.kind != "method" && sym.kind != "type" &&
          sym.kind != "struct" && sym.kind != "interface")
        continue;
      byFolder[folderOf(sym.file)].push_back(std::move(sym));
    }
    std::vector<std::string> folders;
    for (const auto& [f, v] : byFolder)
      if (v.size() >= 6) folders.push_back(f);
    if (folders.empty()) {
      std::printf("no folder with enough symbols\n");
      return 1;
    }
    std::mt19937 rng(42);
    std::vector<knowledge::CodeMapEntry> maps;
    std::vector<std::string> labels, files;
    for (size_t i = 0; i < nMaps; ++i) {
      const std::string& folder = folders[rng() % folders.size()];
      const auto& syms = byFolder[folder];
      knowledge::CodeMapEntry m;
      m.ID = "cm_" + std::to_string(i + 1);
      m.Status = "done";
      size_t n = 3 + rng() % 4;
      size_t at = rng() % syms.size();
      for (size_t k = 0; k < n; ++k) {
        const Symbol& sym = syms[(at + k) % syms.size()];
        m.Symbols.push_back(sym.qualified.empty() ? sym.name : sym.qualified);
        if (k == 0) files.push_back(sym.file);
      }
      std::vector<std::string> words = parsers::tokenizeIdent(syms[at].name);
      std::string label = words.empty() ? syms[at].name : words[0];
      label += " " + (folder.empty() ? std::string("root") : fs::path(folder).filename().string());
      m.Label = label;
      m.Key = knowledge::labelToKey(label);
      m.Keywords = knowledge::labelToKeywords(label);
      labels.push_back(label);
      maps.push_back(std::move(m));
    }

    std::map<std::string, std::vector<double>> byShape;
    size_t matched = 0;
    for (size_t i = 0; i < nQueries; ++i) {
      std::string shape, q;
      switch (i % 3) {
        case 0:
          shape = "words";
          q = labels[rng() % labels.size()];
          break;
        case 1:
          shape = "path";
          q = files[rng() % files.size()];
          break;
        default:
          shape = "miss";
          q = "zzqx" + std::to_string(i) + " wobbleflux";
          break;
      }
      auto t1 = SteadyClock::now();
      std::vector<knowledge::CodeMapEntry> got = knowledge::MatchCodeMaps(maps, q, root);
      byShape[shape].push_back(ms(SteadyClock::now() - t1));
      matched += got.size();
    }
    std::vector<double> all;
    std::printf("MatchCodeMaps over %zu code maps, %zu queries (%zu matches in all)\n", maps.size(),
                nQueries, matched);
    std::printf("  %-8s %6s %10s %10s %10s\n", "shape", "n", "median ms", "p99 ms", "max ms");
    for (const auto& [shape, v] : byShape) {
      all.insert(all.end(), v.begin(), v.end());
      std::printf("  %-8s %6zu %10.3f %10.3f %10.3f\n", shape.c_str(), v.size(), percentile(v, 0.5),
                  percentile(v, 0.99), percentile(v, 1.0));
    }
    std::printf("  %-8s %6zu %10.3f %10.3f %10.3f\n", "ALL", all.size(), percentile(all, 0.5),
                percentile(all, 0.99), percentile(all, 1.0));

    // The memory views over a project with a full memory.
    projects::SessionsDBPtr sdb = projects::sdbRegistryGet(root).value();
    knowledge::CodeMapStore cmap = *knowledge::CodeMapStore::of(sdb);
    const OffsetTime now = offsetNow();
    for (knowledge::CodeMapEntry m : maps) {
      m.CreatedAt = now;
      m.UpdatedAt = now;
      if (!cmap.PutAs("", m).isOk()) return 1;
    }
    memory::NoteStore notes = memory::NoteStore::of(sdb);
    const char* kinds[] = {"note", "todo", "fact", "decision"};
    for (int i = 0; i < 5000; ++i) {
      memory::Note n;
      n.ID = "n_" + std::to_string(1000000 + i);
      n.Kind = kinds[i % 4];
      n.Format = "md";
      n.Title = "note number " + std::to_string(i);
      n.CreatedAt = localOffsetTime(now.time - std::chrono::minutes(i * 7));
      n.UpdatedAt = n.CreatedAt;
      if (!notes.putRaw(n).isOk()) return 1;
    }
    memory::JournalStore journal(sdb);
    const char* types[] = {"decision", "checkpoint", "fact", "todo"};
    for (int i = 0; i < 50000; ++i) {
      memory::JournalEvent e;
      e.TS = localOffsetTime(now.time - std::chrono::seconds(50000 - i));
      e.ID = "ev_" + std::to_string(e.TS.time.time_since_epoch().count());
      e.Topic = "Area" + std::to_string(i % 300) + ".Part" + std::to_string(i % 7);
      e.Type = types[i % 4];
      e.Payload = R"({"status":"working on step )" + std::to_string(i) + R"(","next":"more"})";
      if (!journal.PutRaw(e).isOk()) return 1;
    }
    std::vector<double> listMs, mapMs;
    size_t bytes = 0;
    for (int i = 0; i < 20; ++i) {
      auto t1 = SteadyClock::now();
      std::vector<knowledge::CodeMapEntry> got =
          knowledge::codemapsWhere(store, root, knowledge::CodeMapStore(cmap).List());
      Json out = Json::array();
      for (const knowledge::CodeMapEntry& m : got)
        out.push_back(knowledge::codeMapToJson(m));
      const std::string listText = encodeJSON(out);
      bytes = listText.size();
      listMs.push_back(ms(SteadyClock::now() - t1));
      // ZV_BENCH_DUMP=<file> writes the list's answer for a comparison.
      if (const char* dump = std::getenv("ZV_BENCH_DUMP"); dump && i == 0)
        std::ofstream(dump) << listText;
      t1 = SteadyClock::now();
      std::string text =
          knowledge::buildOverview(store, sdb, root, std::chrono::system_clock::now());
      mapMs.push_back(ms(SteadyClock::now() - t1));
      if (text.empty()) rc = 1;
    }
    std::printf("memory views: 500 code maps, 5000 notes, 50000 journal events\n");
    std::printf("GET codemap list  median %.1f ms  max %.1f ms  (target 100 ms, %zu bytes)\n",
                percentile(listMs, 0.5), percentile(listMs, 1.0), bytes);
    std::printf("GET map text      median %.1f ms  max %.1f ms  (target 300 ms)\n",
                percentile(mapMs, 0.5), percentile(mapMs, 1.0));
    sdb.reset();
    projects::closeRegisteredStores(root);
  }
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return rc;
}
