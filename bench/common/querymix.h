// The query mix of the query benchmarks: queries of ten shapes (an exact
// name, a word, two words, "a & b", "a !b", a three-letter prefix, a
// qualified name, "name()", three words, a common word) built from the
// index's own names and words.
//
// Thread-safety: plain functions over a store's shared search entries.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "index/store.h"

namespace zvbench {

struct Query {
  std::string shape;
  std::string text;
};

// Queries of several shapes built from the index's own names and words.
inline std::vector<Query> makeQueries(zv::index::Store& store, size_t n, std::mt19937& rng) {
  auto flat = store.flatEntries();
  std::vector<std::string> names, words, quals;
  for (const zv::index::SymEntry* e : flat->entries) {
    names.push_back(std::string(e->sym->name.str()));
    for (size_t i = 0; i < e->tokens().size(); ++i)
      if (e->token(i).size() >= 3) words.emplace_back(e->token(i));
    if (!e->sym->qualified.empty()) quals.push_back(e->sym->qualified.str());
  }
  if (quals.empty()) quals = names;
  auto pick = [&](const std::vector<std::string>& v) {
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
  };
  std::vector<Query> out;
  const char* shapes[] = {"exact name", "word",   "two words (or)", "a & b",      "a !b", "prefix",
                          "qualified",  "name()", "three words",    "common word"};
  const char* common[] = {"get", "read", "new", "string", "error", "write", "parse", "test"};
  for (size_t i = 0; out.size() < n; ++i) {
    std::string shape = shapes[i % (sizeof shapes / sizeof *shapes)];
    std::string q;
    if (shape == "exact name") q = pick(names);
    if (shape == "word") q = pick(words);
    if (shape == "two words (or)") q = pick(words) + " " + pick(words);
    if (shape == "a & b") q = pick(words) + " & " + pick(words);
    if (shape == "a !b") q = pick(words) + " !" + pick(words);
    if (shape == "prefix") q = pick(words).substr(0, 3);
    if (shape == "qualified") q = pick(quals);
    if (shape == "name()") q = pick(names) + "()";
    if (shape == "three words") q = pick(words) + " " + pick(words) + " " + pick(words);
    if (shape == "common word") q = common[i % (sizeof common / sizeof *common)];
    out.push_back({shape, q});
  }
  return out;
}

}  // namespace zvbench
