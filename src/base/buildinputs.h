// What the program takes from its build and nothing at run time can change:
// the account service's base address and the Ed25519 key its replies must
// verify with. The shipped program gets the values compiled into
// base/buildinputs.cpp (the CMake cache values ZV_SERVICE_BASE_URL and
// ZV_SERVER_PUBLIC_KEY, both empty by default); it reads no environment
// variable, file or setting for either.
//
// The test-only program (target zorvane_testbuild, src/testbuild/) is the same
// program linked with its own definition of buildInputs(): a test key compiled
// in and the address taken from an environment variable that only that
// program reads. Its object file is linked before the base library, so the
// library's definition (alone in its object file for that reason) is never
// pulled in. A later test-only input is one more member here, filled by the
// test program's definition and left empty by the shipped one.
//
// Thread-safety: buildInputs() builds its value once and is safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace zv {

struct BuildInputs {
  std::string serviceBaseURL;   // "https://…" (trailing "/" removed), "" → no service
  std::string serverPublicKey;  // 64 hex digits, "" → no reply verifies
  // A JSON file with the announced update list, read once at start; "" (the
  // shipped program) → no notices.
  std::string announcedUpdatesFile;
  // A JSON file describing one team (its members, the folders mapped to its
  // projects, this machine's author identity, optionally an account), handed
  // to the team state at start as one team list (teamrt/fixture.h); "" (the
  // shipped program) → no team is known.
  std::string teamFixtureFile;
  // The e-mail of a person the program signs in at start, as a sign-in
  // would (saveActiveUser); "" (the shipped program) → nobody is signed in
  // by the program itself.
  std::string signedInEmail;
  // The help assistant's deadline for one question in milliseconds; 0 (the
  // shipped program) → its own 150 s.
  int64_t helpAskDeadlineMs = 0;
  // A JSON file with a usage policy that the program sets as the account's
  // at start, as the account service's feed would; "" (the shipped program)
  // → no account policy is fed.
  std::string accountUsagePolicyFile;
};

const BuildInputs& buildInputs();

}  // namespace zv
