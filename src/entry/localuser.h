// The person signed in to the account service on this machine, as far as the
// command line and the daemon know it.
//
// The sign-in itself happens through the account service, which this build
// does not talk to yet: no sealed user file is ever written, so loadLocalUser
// finds nobody and every identity value stays empty.
//
// Thread-safety: safe from any thread.
#pragma once

#include <string>

namespace zv::entry {

// Reads the sealed user record at start (nothing is known in this build).
void loadLocalUser();

struct LoginIdentity {
  std::string email;
  std::string role;
};
// The signed-in person's e-mail and role; empty when nobody is signed in.
LoginIdentity loginIdentity();

}  // namespace zv::entry
