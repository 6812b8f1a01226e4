// Test support: a scripted fake of the Perforce client. FakeP4 installs the
// bash fixture fakep4.sh as <tmp>/bin/p4 and puts <tmp>/bin first on PATH for
// its lifetime, so p4Locate finds it. Each call of the fake is logged with its
// arguments, working folder, P4CONFIG, PWD, P4PORT, P4CLIENT, P4USER and
// standard input (calls()); answers come from a table the test writes
// (answer(): standard output, error output and exit code for one exact
// argument list; a call without an answer prints nothing and succeeds).
//
// Thread-safety: test-only; use from the test's main thread (PATH is
// process-wide).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/state_env.h"

namespace zv::vcs::testing {

struct FakeP4Call {
  std::vector<std::string> args;
  std::string cwd;  // the physical working folder
  std::optional<std::string> p4config, pwd, p4port, p4client, p4user;  // nullopt: unset
  std::string stdinText;
  // The arguments joined by blanks (for messages and simple comparisons).
  std::string line() const;
};

class FakeP4 {
 public:
  FakeP4();
  ~FakeP4();
  FakeP4(const FakeP4&) = delete;
  FakeP4& operator=(const FakeP4&) = delete;

  // The answer to a call with exactly these arguments; a later answer for
  // the same arguments replaces the earlier one.
  void answer(const std::vector<std::string>& args, const std::string& out,
              const std::string& err = "", int rc = 0);
  // The calls so far, oldest first.
  std::vector<FakeP4Call> calls() const;
  // Forgets the calls so far.
  void clearCalls();
  // Takes the fake off PATH (p4 is then not found) until the next show().
  void hide();
  void show();

  const std::string& dir() const { return tmp_.path(); }

 private:
  zv::testing::TempDir tmp_;
  std::string oldPath_;
  bool hadPath_ = false;
  std::map<std::string, int> keys_;
};

}  // namespace zv::vcs::testing
