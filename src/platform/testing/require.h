// What a test needs from the machine and what it does without it. A test that
// lacks a tool, a service or a facility (curl, node, a second loopback
// address, IPv6, root) says so with ZV_SKIP_MISSING("what") << "why", and is
// skipped; with ZV_TEST_REQUIRE=all in the environment (set by .ci/run) the
// same line is a failure, so that a machine missing what the suite needs
// fails instead of passing with less tested. Tests that need an ordinary
// account start with ZV_RUN_UNPRIVILEGED(): as root the test runs again in a
// child process of the same binary as the account "nobody" (setpriv), and its
// outcome is this test's.
//
// Thread-safety: test-only; call from the test's own thread.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace zv::platform::testing {

// True when the environment asks for every facility (ZV_TEST_REQUIRE=all).
inline bool everyFacilityRequired() {
  const char* v = std::getenv("ZV_TEST_REQUIRE");
  return v != nullptr && std::string_view(v) == "all";
}

inline ::testing::TestPartResult::Type missingOutcome() {
  return everyFacilityRequired() ? ::testing::TestPartResult::kFatalFailure
                                 : ::testing::TestPartResult::kSkip;
}

// The first words of the message: the facility, and what the switch does.
inline std::string missingText(std::string_view facility) {
  std::string t = "needs ";
  t += facility;
  t += everyFacilityRequired() ? " (required by ZV_TEST_REQUIRE=all): "
                               : " (skipped; ZV_TEST_REQUIRE=all makes this a failure): ";
  return t;
}

// The account "nobody" of Debian.
constexpr unsigned kUnprivilegedId = 65534;

// As root: runs the current test in a child process as kUnprivilegedId and
// records its outcome here; returns true (the caller then returns). Not root:
// returns false and the test goes on in this process.
inline bool rerunUnprivileged(const char* file, int line) {
  if (::geteuid() != 0) return false;
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string setpriv = findExecutable("setpriv");
  if (setpriv.empty()) {
    GTEST_MESSAGE_AT_(file, line, missingText("setpriv").c_str(), missingOutcome())
        << "running as an ordinary account from root";
    return true;
  }
  std::error_code ec;
  // The binary's own path: /proc/self/exe would name setpriv in the child.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  ProcessSpec s;
  s.argv = {setpriv,
            "--reuid=" + std::to_string(kUnprivilegedId),
            "--regid=" + std::to_string(kUnprivilegedId),
            "--clear-groups",
            self,
            std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name(),
            "--gtest_also_run_disabled_tests"};
  // The child writes no report of its own into the parent's folders.
  s.unsetEnv = {"GTEST_OUTPUT"};
  s.env = {{"HOME", std::filesystem::temp_directory_path(ec).string()}};
  s.mergeStderr = true;
  s.timeout = std::chrono::minutes(5);
  auto r = runProcess(s);
  if (!r.isOk()) {
    GTEST_MESSAGE_AT_(file, line, "could not run the test as an ordinary account",
                      ::testing::TestPartResult::kFatalFailure)
        << r.message();
    return true;
  }
  const bool passed = r->exitCode == 0 &&
                      r->out.find("[  PASSED  ] 1 test.") != std::string::npos &&
                      r->out.find("[  SKIPPED ]") == std::string::npos;
  if (!passed) {
    GTEST_MESSAGE_AT_(file, line, "the test run as an ordinary account did not pass",
                      ::testing::TestPartResult::kFatalFailure)
        << "exit " << r->exitCode << "\n"
        << r->out;
  }
  return true;
}

}  // namespace zv::platform::testing

// Skips the test (a failure under ZV_TEST_REQUIRE=all) for want of `facility`;
// the reason may follow with <<. Use where GTEST_SKIP() would stand.
#define ZV_SKIP_MISSING(facility)                                                  \
  return GTEST_MESSAGE_AT_(__FILE__, __LINE__,                                     \
                           ::zv::platform::testing::missingText(facility).c_str(), \
                           ::zv::platform::testing::missingOutcome())

// First line of a test that needs an ordinary account (see above).
#define ZV_RUN_UNPRIVILEGED() \
  if (::zv::platform::testing::rerunUnprivileged(__FILE__, __LINE__)) return
