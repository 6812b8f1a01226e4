// The build inputs of the test-only program (target zorvane_testbuild): the
// same program as the shipped one, linked with this definition of
// buildInputs() in place of base/buildinputs.cpp.
//
// - serverPublicKey: the test key compiled in (ZV_TEST_SERVER_PUBLIC_KEY, set
//   by src/CMakeLists.txt; its private half is a fixture of the tests).
// - serviceBaseURL: the environment variable ZVTEST_SERVICE_URL (the local
//   stub of the account service on a free loopback port); unset or empty
//   means no service, as in the shipped program.
//
// - announcedUpdatesFile: the environment variable ZVTEST_ANNOUNCED_UPDATES
//   (a JSON array of announced updates, read once at start).
//
// - teamFixtureFile: the environment variable ZVTEST_TEAM_FIXTURE (a JSON
//   file with a team, its members, folder mappings, the author identity and
//   optionally an account, handed to the team state at start as one team
//   list; teamrt/fixture.h).
//
// - signedInEmail: the environment variable ZVTEST_SIGNED_IN (the person
//   signed in before the daemon serves, so that personal tasks have an
//   e-mail address as their assignee).
//
// - helpAskDeadlineMs: the environment variable ZVTEST_HELP_DEADLINE_MS (a
//   shorter deadline for the help assistant's program).
//
// - accountUsagePolicyFile: the environment variable
//   ZVTEST_ACCOUNT_USAGE_POLICY (a JSON usage policy set as the account's at
//   start).
//
// A further test-only input is one more member of BuildInputs read here.
#include <cstdlib>

#include "base/buildinputs.h"

#ifndef ZV_TEST_SERVER_PUBLIC_KEY
#error "the test program needs ZV_TEST_SERVER_PUBLIC_KEY"
#endif

namespace zv {

const BuildInputs& buildInputs() {
  static const BuildInputs v = [] {
    BuildInputs b;
    b.serverPublicKey = ZV_TEST_SERVER_PUBLIC_KEY;
    if (const char* url = std::getenv("ZVTEST_SERVICE_URL")) b.serviceBaseURL = url;
    if (const char* f = std::getenv("ZVTEST_ANNOUNCED_UPDATES")) b.announcedUpdatesFile = f;
    if (const char* f = std::getenv("ZVTEST_TEAM_FIXTURE")) b.teamFixtureFile = f;
    if (const char* e = std::getenv("ZVTEST_SIGNED_IN")) b.signedInEmail = e;
    if (const char* d = std::getenv("ZVTEST_HELP_DEADLINE_MS")) b.helpAskDeadlineMs = std::atoll(d);
    if (const char* f = std::getenv("ZVTEST_ACCOUNT_USAGE_POLICY")) b.accountUsagePolicyFile = f;
    return b;
  }();
  return v;
}

}  // namespace zv
