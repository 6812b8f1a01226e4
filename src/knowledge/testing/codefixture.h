// Test helpers of the knowledge area: a small project of Go, Python and
// JavaScript files in a temporary state environment, indexed by the real
// indexer, with its store open in the registry (no watcher runs, so files
// changed or deleted afterwards keep their index records until the next run).
//
// Thread-safety: test-only; construct and destroy on the test's main thread.
#pragma once

#include <string>

#include "index/store.h"
#include "index/testing/env.h"

namespace zv::knowledge::testing {

using index::testing::writeFile;

class CodeFixture {
 public:
  // Writes the fixture files (none when `files` is false) and indexes them.
  explicit CodeFixture(bool files = true);
  const std::string& root() const { return env_.root(); }
  const index::StorePtr& store() const { return st_; }
  const zv::testing::TempDir& tmp() const { return env_.tmp(); }
  // Writes a project file (path relative to the root).
  void write(const std::string& rel, const std::string& text) const;
  // Runs the full index run again.
  void reindex() const;

 private:
  index::testing::IndexEnv env_;
  index::StorePtr st_;
};

// Runs a git command in a folder (quiet, fixed identity); true on success.
bool git(const std::string& dir, const std::string& args);

}  // namespace zv::knowledge::testing
