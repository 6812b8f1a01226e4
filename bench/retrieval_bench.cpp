// Retrieval against an oracle: how often the symbol search answers a
// definition's exact name with that definition first. universal-ctags reads
// each corpus; of the definitions it reports (classes, functions, methods,
// structs, traits, interfaces, enums) those whose name has 4 characters or
// more, occurs once in the corpus (among every tag ctags reports there, and
// in no two files the index holds: a declaration ctags passed over still
// makes a name ambiguous) and lies in no folder the default settings exclude
// are the candidates, and 500 of them are sampled with a fixed seed. The corpus is copied into a
// temporary project and indexed by the full run; each sampled name is then
// asked of the search (searchSymbols, ranked), and the rank of the
// definition (same name, same file, its lines covering ctags' line) gives
// hit@1, hit@5 and the mean reciprocal rank, apart for top-level definitions
// and for members (ctags puts them in a class, struct, interface, trait,
// impl, enum or record).
//
// A definition the readers never record (a function nested in another, an
// interface's method in Go, a file over the parse limit) cannot be found by
// any search: those are counted as not recorded and left out of the rates,
// which measure the search. Each rate is given twice: for the search as it
// stood before members had entries of their own and before code came before
// markup at equal score ("landed": the same scores over the top-level
// entries alone, ranked by score, test flag, depth and path order), and now.
//
// Corpora, each skipped with a line saying why when its sources are absent
// (scripts/setup installs them): the Go standard library (golang-1.19-src),
// the Python standard library (/usr/lib/python3.11), the JDK's java.*
// modules (openjdk-17-source's src.zip), the Rust crates of Debian's
// librust-*-dev packages (/usr/share/cargo/registry), the C sources of the
// tree-sitter grammars (third_party/npm/node_modules) and the TypeScript of
// the dashboard's build tools (ui/node_modules).
//
// Usage: bench_retrieval_bench [--corpus=go,python,...] [--sample=500] [--seed=72]
// Prints a block per corpus and closes with "retrieval|..." rows for
// bench/compare.sh: language, part, sampled, recorded, then hit@1, hit@5 and
// MRR, each landed and now.
#include <stdio.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/settings.h"
#include "common/timing.h"
#include "index/indexer.h"
#include "index/query.h"
#include "index/store.h"

namespace fs = std::filesystem;
using namespace zv;
using namespace zv::index;
using zvbench::ms;
using SteadyClock = std::chrono::steady_clock;

namespace {

struct Corpus {
  std::string name;   // the row's language
  std::string ctags;  // ctags' language name
  std::string title;
  // Copies the corpus into `into`; false (with `why`) when its sources are
  // absent.
  std::function<bool(const fs::path& into, std::string& why)> copy;
};

// One definition ctags reports.
struct Tag {
  std::string name, path, kind, scopeKind;
  int64_t line = 0;
};

enum class Part { TopLevel, Member, Nested };

Part partOf(const Tag& t) {
  static const std::set<std::string> owners = {"class",          "struct", "interface",
                                               "trait",          "enum",   "record",
                                               "implementation", "union",  "annotation"};
  static const std::set<std::string> bodies = {"function", "func",       "method",
                                               "member",   "subroutine", "procedure"};
  if (t.scopeKind.empty()) return Part::TopLevel;
  if (owners.count(t.scopeKind)) return Part::Member;
  if (bodies.count(t.scopeKind)) return Part::Nested;
  return Part::TopLevel;  // a package, namespace, module
}

bool wantedKind(const std::string& k) {
  static const std::set<std::string> kinds = {"class",     "function",   "func",      "method",
                                              "member",    "methodSpec", "struct",    "trait",
                                              "interface", "enum",       "procedure", "record"};
  return kinds.count(k) > 0;
}

// True when a folder of the path is one the default settings exclude.
bool excludedPath(const std::string& path, const std::vector<std::string>& excludes) {
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) return false;  // the last element is the file
    const std::string part = path.substr(start, slash - start);
    for (const auto& e : excludes)
      if (e.find('/') == std::string::npos && e == part) return true;
    start = slash + 1;
  }
}

bool run(const std::string& cmd) {
  return std::system(cmd.c_str()) == 0;
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Copies the files under `from` whose names end with one of `exts` (all
// files when empty), keeping their paths below `from`.
bool copyTree(const fs::path& from, const fs::path& into, const std::vector<std::string>& exts) {
  std::error_code ec;
  if (!fs::is_directory(from, ec)) return false;
  for (auto it = fs::recursive_directory_iterator(
           from, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string name = it->path().filename().string();
    if (!exts.empty() && std::none_of(exts.begin(), exts.end(), [&](const std::string& e) {
          return name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0;
        }))
      continue;
    const fs::path to = into / fs::relative(it->path(), from, ec);
    fs::create_directories(to.parent_path(), ec);
    fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, ec);
  }
  return true;
}

std::vector<Corpus> corpora() {
  const std::string src = ZV_SOURCE_DIR;
  std::vector<Corpus> out;
  out.push_back({"go", "Go", "Go standard library (golang-1.19-src)",
                 [](const fs::path& into, std::string& why) {
                   const fs::path from = "/usr/share/go-1.19/src";
                   if (!fs::is_directory(from)) return why = from.string() + " missing", false;
                   return copyTree(from, into, {});
                 }});
  out.push_back({"python", "Python", "Python standard library (/usr/lib/python3.11)",
                 [](const fs::path& into, std::string& why) {
                   const fs::path from = "/usr/lib/python3.11";
                   if (!fs::is_directory(from)) return why = from.string() + " missing", false;
                   return copyTree(from, into, {});
                 }});
  out.push_back(
      {"java", "Java", "JDK java.* modules (openjdk-17-source)",
       [](const fs::path& into, std::string& why) {
         const std::string zip = "/usr/lib/jvm/openjdk-17/lib/src.zip";
         if (!fs::exists(zip)) return why = zip + " missing", false;
         std::error_code ec;
         fs::create_directories(into, ec);
         if (!run("unzip -q -o " + shellQuote(zip) + " 'java.*' -d " + shellQuote(into.string())))
           return why = "unzip failed", false;
         return true;
       }});
  out.push_back({"rust", "Rust",
                 "Rust crates of Debian's librust-*-dev (/usr/share/cargo/registry)",
                 [](const fs::path& into, std::string& why) {
                   const fs::path from = "/usr/share/cargo/registry";
                   std::error_code ec;
                   if (!fs::is_directory(from) || fs::is_empty(from, ec))
                     return why = from.string() + " empty (install librust-regex-dev)", false;
                   return copyTree(from, into, {".rs", ".toml", ".md"});
                 }});
  out.push_back({"c", "C", "C sources of the tree-sitter grammars (third_party/npm)",
                 [src](const fs::path& into, std::string& why) {
                   const fs::path from = fs::path(src) / "third_party/npm/node_modules";
                   if (!fs::is_directory(from)) return why = from.string() + " missing", false;
                   return copyTree(from, into, {".c", ".h"});
                 }});
  out.push_back({"typescript", "TypeScript",
                 "TypeScript of the dashboard's build tools (ui/node_modules)",
                 [src](const fs::path& into, std::string& why) {
                   const fs::path from = fs::path(src) / "ui/node_modules";
                   if (!fs::is_directory(from)) return why = from.string() + " missing", false;
                   return copyTree(from, into, {".ts"});
                 }});
  return out;
}

// The tags ctags reports for one language under root (paths relative to it).
std::vector<Tag> readTags(const fs::path& root, const std::string& language, const fs::path& out) {
  std::vector<Tag> tags;
  const std::string cmd = "cd " + shellQuote(root.string()) +
                          " && ctags -R --languages=" + language +
                          " --output-format=json --fields=+nKZ --extras=-F -f " +
                          shellQuote(out.string()) + " . 2>/dev/null";
  if (!run(cmd)) return tags;
  std::ifstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || j.value("_type", "") != "tag") continue;
    Tag t;
    t.name = j.value("name", "");
    t.path = j.value("path", "");
    if (t.path.rfind("./", 0) == 0) t.path.erase(0, 2);
    t.kind = j.value("kind", "");
    t.scopeKind = j.value("scopeKind", "");
    t.line = j.value("line", int64_t{0});
    tags.push_back(std::move(t));
  }
  return tags;
}

// Whether an entry is the tag's definition: the same name and file, its
// lines covering the tag's line (a symbol without an end line: its first
// few lines).
bool isTag(const SymEntry& e, const Tag& t) {
  if (e.sym->name.view() != t.name || e.rec->Path != t.path) return false;
  const int64_t from = e.sym->line;
  const int64_t to = e.sym->endLine() >= from ? e.sym->endLine() : from + 3;
  return from <= t.line && t.line <= to;
}

struct Rates {
  size_t sampled = 0, recorded = 0;
  double hit1[2] = {0, 0}, hit5[2] = {0, 0}, mrr[2] = {0, 0};  // [landed, now]

  void add(size_t landedRank, size_t nowRank) {
    const size_t ranks[2] = {landedRank, nowRank};
    for (int k = 0; k < 2; ++k) {
      if (ranks[k] == 0) continue;  // not found
      hit1[k] += ranks[k] == 1;
      hit5[k] += ranks[k] <= 5;
      mrr[k] += 1.0 / static_cast<double>(ranks[k]);
    }
  }
  std::string pct(double v) const {
    if (recorded == 0) return "-";
    char b[32];
    std::snprintf(b, sizeof b, "%.1f%%", 100.0 * v / static_cast<double>(recorded));
    return b;
  }
  std::string frac(double v) const {
    if (recorded == 0) return "-";
    char b[32];
    std::snprintf(b, sizeof b, "%.3f", v / static_cast<double>(recorded));
    return b;
  }
};

// The rank (1-based; 0 when absent) of the tag's definition in the search
// now and in the landed order.
std::pair<size_t, size_t> ranksOf(Store& store, const Tag& t) {
  // Now: the search's own order.
  SymbolHits h = searchSymbolHits(store, t.name, true);
  // Landed: the top-level entries alone, by score, test flag, depth and
  // path order.
  std::vector<uint32_t> landed;
  for (uint32_t i = 0; i < h.size(); ++i)
    if (!h.entries[i]->member()) landed.push_back(i);
  std::sort(landed.begin(), landed.end(), [&](uint32_t a, uint32_t b) {
    if (h.scores[a] != h.scores[b]) return h.scores[a] > h.scores[b];
    const SymEntry& ea = *h.entries[a];
    const SymEntry& eb = *h.entries[b];
    if (ea.test != eb.test) return !ea.test;
    if (ea.sym->depth() != eb.sym->depth()) return ea.sym->depth() < eb.sym->depth();
    return h.position[a] < h.position[b];
  });
  size_t landedRank = 0, nowRank = 0;
  for (size_t r = 0; r < landed.size() && !landedRank; ++r)
    if (isTag(*h.entries[landed[r]], t)) landedRank = r + 1;
  for (size_t r = 0; r < h.size() && !nowRank; ++r)
    if (isTag(*h.entries[r], t)) nowRank = r + 1;
  return {landedRank, nowRank};
}

struct Row {
  std::string language, part;
  Rates rates;
};

void runCorpus(const Corpus& c, const fs::path& tmp, size_t sample, uint32_t seed,
               std::vector<Row>& rows) {
  std::printf("\n== %s: %s\n", c.name.c_str(), c.title.c_str());
  std::fflush(stdout);
  const fs::path root = tmp / c.name;
  std::string why;
  auto t0 = SteadyClock::now();
  if (!c.copy(root, why)) {
    std::printf("skipped: %s\n", why.c_str());
    return;
  }
  std::printf("copied in %.1f s\n", ms(SteadyClock::now() - t0) / 1000);

  // The oracle.
  t0 = SteadyClock::now();
  std::vector<Tag> tags = readTags(root, c.ctags, tmp / (c.name + ".tags.json"));
  if (tags.empty()) {
    std::printf("skipped: ctags reported nothing\n");
    return;
  }
  std::map<std::string, size_t> count;
  for (const Tag& t : tags)
    ++count[t.name];
  const std::vector<std::string> excludes = defaultExcludes();
  std::vector<const Tag*> eligible;
  for (const Tag& t : tags)
    if (wantedKind(t.kind) && t.name.size() >= 4 && count[t.name] == 1 &&
        !excludedPath(t.path, excludes))
      eligible.push_back(&t);
  std::printf("ctags in %.1f s: %zu tags, %zu definitions eligible (unique, 4+ characters)\n",
              ms(SteadyClock::now() - t0) / 1000, tags.size(), eligible.size());

  // The index.
  auto st = openStore(root.string());
  if (!st) {
    std::printf("skipped: open: %s\n", st.message().c_str());
    return;
  }
  Stats stats;
  t0 = SteadyClock::now();
  Status s = enrichAndSave(root.string(), *st, &stats);
  std::printf("indexed in %.1f s: %lld files, %lld symbols, %zu search entries%s\n",
              ms(SteadyClock::now() - t0) / 1000, static_cast<long long>(stats.FileCount),
              static_cast<long long>(stats.SymbolCount), (*st)->flatEntries()->entries.size(),
              s ? "" : (" - " + s.message()).c_str());
  FlatEntriesPtr flat = (*st)->flatEntries();
  // A name that ctags reports once but that the index holds (exactly) in
  // two files is not unique in the corpus either (ctags skipped the other
  // one): no name query can tell the two apart.
  size_t twice = 0;
  std::erase_if(eligible, [&](const Tag* t) {
    std::set<std::string_view> files;
    for (uint32_t pos : flat->positionsNamed(t->name, true))
      files.insert(flat->entries[pos]->rec->Path);
    const bool dup = files.size() > 1;
    twice += dup;
    return dup;
  });
  if (twice) std::printf("left out: %zu names the index holds in two files or more\n", twice);
  std::mt19937 rng(seed);
  std::shuffle(eligible.begin(), eligible.end(), rng);
  if (eligible.size() > sample) eligible.resize(sample);

  Rates parts[3];
  std::vector<std::string> missed, unrecorded;
  for (const Tag* t : eligible) {
    Rates& r = parts[static_cast<int>(partOf(*t))];
    ++r.sampled;
    bool recorded = false;
    for (uint32_t pos : flat->positionsNamed(t->name, true))
      recorded = recorded || isTag(*flat->entries[pos], *t);
    if (!recorded) {
      if (unrecorded.size() < 6)
        unrecorded.push_back(t->kind + " " + t->name + " (" + t->path + ":" +
                             std::to_string(t->line) + ")");
      continue;
    }
    ++r.recorded;
    auto [landed, now] = ranksOf(**st, *t);
    r.add(landed, now);
    if (now != 1 && missed.size() < 8) {
      std::string first;
      SymbolHits h = searchSymbolHits(**st, t->name, true);
      if (h.size())
        first = ", first " + std::string(h.entries[0]->sym->name.view()) + " " +
                std::string(h.entries[0]->rec->Path) + ":" +
                std::to_string(h.entries[0]->sym->line);
      missed.push_back(t->name + " (" + t->path + ":" + std::to_string(t->line) + ", rank " +
                       std::to_string(now) + first + ")");
    }
  }
  const char* names[3] = {"top-level", "members", "in bodies"};
  std::printf("  %-10s %7s %8s  %-17s %-17s %-15s\n", "part", "sampled", "recorded",
              "hit@1 landed/now", "hit@5 landed/now", "MRR landed/now");
  for (int k = 0; k < 3; ++k) {
    const Rates& r = parts[k];
    if (r.sampled == 0) continue;
    std::printf("  %-10s %7zu %8zu  %7s %-9s %7s %-9s %6s %-8s\n", names[k], r.sampled, r.recorded,
                r.pct(r.hit1[0]).c_str(), r.pct(r.hit1[1]).c_str(), r.pct(r.hit5[0]).c_str(),
                r.pct(r.hit5[1]).c_str(), r.frac(r.mrr[0]).c_str(), r.frac(r.mrr[1]).c_str());
    if (k < 2) rows.push_back({c.name, names[k], r});
  }
  if (parts[2].sampled)
    std::printf(
        "  (in bodies: definitions inside functions, which the readers do not record "
        "except where they say so)\n");
  if (!unrecorded.empty()) {
    std::printf("  not recorded, e.g.:");
    for (const auto& m : unrecorded)
      std::printf(" %s;", m.c_str());
    std::printf("\n");
  }
  if (!missed.empty()) {
    std::printf("  not first now:");
    for (const auto& m : missed)
      std::printf(" %s;", m.c_str());
    std::printf("\n");
  }
  (void)(*st)->close();
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace

int main(int argc, char** argv) {
  size_t sample = 500;
  uint32_t seed = 72;
  std::set<std::string> only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    sample = zvbench::sizeArg(a, "sample", sample);
    seed = static_cast<uint32_t>(zvbench::sizeArg(a, "seed", seed));
    if (a.rfind("--corpus=", 0) == 0) {
      std::stringstream ss(a.substr(9));
      for (std::string n; std::getline(ss, n, ',');)
        only.insert(n);
    }
  }
  if (!run("ctags --version >/dev/null 2>&1")) {
    std::printf("retrieval: ctags missing (install universal-ctags)\n");
    return 1;
  }
  const fs::path tmp = zvbench::isolateState("zvretrieval");
  if (tmp.empty()) return 1;
  std::vector<Row> rows;
  for (const Corpus& c : corpora())
    if (only.empty() || only.count(c.name)) runCorpus(c, tmp, sample, seed, rows);
  std::printf("\n");
  for (const Row& r : rows)
    std::printf("retrieval|%s|%s|%zu|%zu|%s|%s|%s|%s|%s|%s\n", r.language.c_str(), r.part.c_str(),
                r.rates.sampled, r.rates.recorded, r.rates.pct(r.rates.hit1[0]).c_str(),
                r.rates.pct(r.rates.hit1[1]).c_str(), r.rates.pct(r.rates.hit5[0]).c_str(),
                r.rates.pct(r.rates.hit5[1]).c_str(), r.rates.frac(r.rates.mrr[0]).c_str(),
                r.rates.frac(r.rates.mrr[1]).c_str());
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
