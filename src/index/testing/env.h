// Test helpers of the index area: an environment whose state folder, home and
// XDG folders are temporary, with a project folder, the index seam installed
// and a services object of its own (projects/services.h, installed while it
// lives, so registries, data-folder state, the run registry and the index
// settings start empty or at their defaults); file helpers; a capture of the log
// lines; the lines of a project's index log; and the keys of a bucket as mdb_dump prints them.
//
// Thread-safety: test-only; construct and destroy on the test's main thread.
// LogCapture may receive lines from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/testing/state_env.h"
#include "index/settings.h"
#include "projects/services.h"

namespace zv::index::testing {

class IndexEnv {
 public:
  IndexEnv();
  ~IndexEnv();
  const zv::testing::TempDir& tmp() const { return env_.tmp(); }
  // The project folder (created), "<tmp>/proj".
  const std::string& root() const { return root_; }
  // A new folder under the temporary folder.
  std::string makeDir(const std::string& name) const;
  // The environment's services (waits, clock); change them before the code
  // under test runs.
  projects::Services& services() { return services_; }
  // The environment's index settings (workers, batch limits, watch timings,
  // store faults), on its own services; change them before the code under
  // test runs.
  IndexSettings& settings() { return indexSettings(services_); }

 private:
  projects::Services services_;
  projects::Services::Install installed_{services_};
  zv::testing::StateEnv env_;
  std::string root_;
};

// Writes a file, creating its folders.
void writeFile(const std::string& path, const std::string& text);
std::string readFile(const std::string& path);
void makeDirs(const std::string& path);

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& part) const;
  int count(const std::string& part) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  LogSink prev_;
};

// The messages of the root's index log (frame stripped), in order.
std::vector<std::string> indexLogMessages(const std::string& root);

// The keys of one bucket as `mdb_dump -n -p -s <bucket>` prints them.
std::vector<std::string> mdbKeys(const std::string& dbFile, const std::string& bucket);

// The keys and values of one bucket, one "key => value" text each, as
// `mdb_dump -n -p -s <bucket>` prints them.
std::vector<std::string> mdbEntries(const std::string& dbFile, const std::string& bucket);

// Polls cond every 10 ms until it holds or the timeout passes.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

}  // namespace zv::index::testing
