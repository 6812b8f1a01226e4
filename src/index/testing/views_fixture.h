// Test fixtures of the code views: a temporary project (state folder, home and
// XDG folders temporary too) whose files are written by the test and indexed
// by the full run, or whose records are saved through the store directly; and
// small builders for symbols and records.
//
// The "shop" project is the fixture of the golden texts: a few Go files (a
// user store with methods, a validation cycle, tests) chosen so that no two
// answer entries tie on score, test flag and name.
//
// Thread-safety: test-only; construct and destroy on the test's main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "index/record.h"
#include "index/store.h"
#include "index/testing/env.h"

namespace zv::index::testing {

class ViewsProject {
 public:
  ViewsProject();
  ~ViewsProject();
  const std::string& root() const { return env_.root(); }
  const IndexEnv& env() const { return env_; }
  // Writes a file under the root (folders created).
  void write(const std::string& rel, const std::string& text) const;
  // The store of the root (opened on first use).
  Store& store();
  StorePtr storePtr();
  // Runs the full index over the written files; fails the test on an error.
  void index();
  // Saves records through the store.
  void save(std::vector<FileRecord> recs);

 private:
  IndexEnv env_;
  StorePtr store_;
};

// A symbol with the fields most tests set.
Symbol sym(std::string name, std::string kind, int64_t line, int64_t endLine = 0);
FileRecord record(std::string path, std::vector<Symbol> symbols, std::string language = "go");

// Writes the "shop" project under root.
void writeShopProject(const ViewsProject& p);

}  // namespace zv::index::testing
