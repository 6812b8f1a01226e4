// Puts the sealed local user of the state folder (the environment's, as the
// program finds it) into one state for bench/cli_bench.sh:
//   bench_cli_usr signin    someone signed in (zorvane.usr written)
//   bench_cli_usr signout   the file stays, nobody active
// The state folder must be secured already (a daemon started there once).
#include <cstdio>
#include <string>

#include "base/localuser.h"
#include "base/statedir.h"

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what != "signin" && what != "signout") {
    std::fprintf(stderr, "usage: bench_cli_usr signin|signout\n");
    return 2;
  }
  zv::saveActiveUser("dev@example.com", "Dev", "", "owner", 7);
  if (what == "signout") zv::clearActiveUser();
  std::printf("%s\n", zv::stateFile(zv::localUserFileName()).c_str());
  return 0;
}
