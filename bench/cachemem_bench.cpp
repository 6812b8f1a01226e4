// Symbol cache memory benchmark: indexes a tree (a copy of a source tree, or
// a generated tree of N small Go files in nested folders), then opens the
// store afresh in the same process and loads its cache and makes its call
// table as the daemon does, and prints the time of both, the resident memory
// the loaded cache adds (before and after malloc_trim), the bytes per
// symbol, where the heap goes (bench/common/cachemem.h) and what is left
// after the store is closed.
//
// Usage: bench_cachemem_bench [source tree | --files=N]
//   (default /usr/share/go-1.19/src; --files=N generates N files instead)
// Everything is written under a temporary folder removed at exit.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/log.h"
#include "common/cachemem.h"
#include "common/timing.h"
#include "index/indexer.h"
#include "index/install.h"
#include "index/intern.h"
#include "index/store.h"

namespace fs = std::filesystem;

namespace {

long rssKiB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return 0;
}

double mib(long kib) {
  return kib / 1024.0;
}

// n Go files of five symbols each (a type, a constructor, two methods, a
// helper), 100 per folder, folders two levels deep.
bool generateTree(const std::string& root, size_t n) {
  std::error_code ec;
  for (size_t i = 0; i < n; ++i) {
    const size_t dir = i / 100;
    const std::string folder =
        root + "/m" + std::to_string(dir / 100) + "/pkg" + std::to_string(dir % 100);
    if (i % 100 == 0) fs::create_directories(folder, ec);
    const std::string id = std::to_string(i);
    const std::string path = folder + "/item" + id + (i % 10 == 9 ? "_test.go" : ".go");
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    std::fprintf(f,
                 "package pkg%zu\n\n"
                 "import \"strings\"\n\n"
                 "// Widget%s holds the state of item %s.\n"
                 "type Widget%s struct {\n\tname string\n\tsize int\n}\n\n"
                 "// NewWidget%s makes a Widget%s with the given name.\n"
                 "func NewWidget%s(name string) *Widget%s {\n"
                 "\treturn &Widget%s{name: strings.TrimSpace(name), size: len(name)}\n}\n\n"
                 "// Size reports the size of the widget.\n"
                 "func (w *Widget%s) Size() int {\n\treturn computeSize%s(w.name) + w.size\n}\n\n"
                 "// Name reports the name, lower-cased.\n"
                 "func (w *Widget%s) Name() string {\n\treturn strings.ToLower(w.name)\n}\n\n"
                 "func computeSize%s(s string) int {\n\treturn len(strings.Fields(s))\n}\n",
                 dir % 100, id.c_str(), id.c_str(), id.c_str(), id.c_str(), id.c_str(), id.c_str(),
                 id.c_str(), id.c_str(), id.c_str(), id.c_str(), id.c_str(), id.c_str());
    std::fclose(f);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string src = "/usr/share/go-1.19/src";
  size_t files = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    files = zvbench::sizeArg(a, "files", files);
    if (a.rfind("--", 0) != 0) src = a;
  }
  std::string tmp = zvbench::isolateState("zv-cachemem-bench").string();
  if (tmp.empty()) return 1;
  std::string root = tmp + "/tree";
  std::error_code ec;
  auto t0 = zvbench::SteadyClock::now();
  if (files) {
    if (!generateTree(root, files)) {
      std::fprintf(stderr, "bench_cachemem: cannot write the tree under %s\n", root.c_str());
      return 1;
    }
    std::printf("generated %zu files in %.1fs\n", files,
                zvbench::ms(zvbench::SteadyClock::now() - t0) / 1000);
  } else {
    fs::copy(fs::canonical(src, ec), root, fs::copy_options::recursive, ec);
    if (ec) {
      std::fprintf(stderr, "bench_cachemem: copy of %s failed: %s\n", src.c_str(),
                   ec.message().c_str());
      return 1;
    }
    std::printf("copied %s\n", src.c_str());
  }
  zv::setLogSink([](std::string_view) {});
  zv::index::installIndexServices();
  {
    auto opened = zv::index::openStore(root);
    if (!opened) {
      std::fprintf(stderr, "bench_cachemem: open: %s\n", opened.message().c_str());
      return 1;
    }
    zv::index::Stats st;
    auto t1 = zvbench::SteadyClock::now();
    zv::Status s = zv::index::enrichAndSave(root, *opened, &st);
    if (!s) std::fprintf(stderr, "run: %s\n", s.message().c_str());
    std::printf("indexed %lld files, %lld symbols in %.1fs\n", (long long)st.FileCount,
                (long long)st.SymbolCount, zvbench::ms(zvbench::SteadyClock::now() - t1) / 1000);
    (void)(*opened)->close();
  }
  malloc_trim(0);
  const long base = rssKiB("VmRSS"), baseAnon = rssKiB("RssAnon");
  const size_t poolBase = zv::index::internPoolBytesLive();

  auto reopened = zv::index::openStore(root);
  if (!reopened) {
    std::fprintf(stderr, "bench_cachemem: reopen: %s\n", reopened.message().c_str());
    return 1;
  }
  zv::index::StorePtr store = *reopened;
  auto t2 = zvbench::SteadyClock::now();
  zv::Status ls = store->fcLoad();
  auto flat = store->flatEntries();
  const double loadMs = zvbench::ms(zvbench::SteadyClock::now() - t2);
  if (!ls) std::fprintf(stderr, "load: %s\n", ls.message().c_str());
  // The call table of the caller and callee tree, as the daemon makes it
  // after a run or its start: counted in the resting figures below.
  auto t3 = zvbench::SteadyClock::now();
  const size_t callBytes = flat->calls().bytes();
  const double callMs = zvbench::ms(zvbench::SteadyClock::now() - t3);
  const long loaded = rssKiB("VmRSS"), loadedAnon = rssKiB("RssAnon");
  malloc_trim(0);
  const long trimmed = rssKiB("VmRSS"), trimmedAnon = rssKiB("RssAnon");
  zvbench::CacheMem block;
  zvbench::CacheMem m = zvbench::countCache(*store, &block);
  const size_t pool = zv::index::internPoolBytesLive() - poolBase;
  m.add("interned texts (pool)", pool);
  const double perSym = m.symbols ? (trimmed - base) * 1024.0 / double(m.symbols) : 0;
  std::printf("\ncache load from index.db: %.2fs, %zu search entries\n", loadMs / 1000,
              flat->entries.size());
  std::printf("  call table made in %.0f ms, %.1f MiB\n", callMs, callBytes / 1048576.0);
  std::printf("  RSS at rest +%.1f MiB (anon +%.1f), after malloc_trim +%.1f MiB (anon +%.1f)\n",
              mib(loaded - base), mib(loadedAnon - baseAnon), mib(trimmed - base),
              mib(trimmedAnon - baseAnon));
  std::printf("  %.0f bytes of RSS per symbol (%zu symbols with members); process RSS %.1f MiB\n",
              perSym, m.symbols, mib(trimmed));
  m.print("\nheap by part (counted)");
  block.print("\nthe record blocks' texts and lists, and the name index, by field (counted)");

  flat.reset();
  (void)store->close();
  store.reset();
  reopened = zv::index::StorePtr();
  malloc_trim(0);
  std::printf("\nafter the store is closed and let go: RSS +%.1f MiB, interned bytes held %zu\n",
              mib(rssKiB("VmRSS") - base), zv::index::internPoolBytesLive() - poolBase);
  fs::remove_all(tmp, ec);
  return 0;
}
