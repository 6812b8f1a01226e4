// Local sign-in: how a browser on this machine gets a dashboard session when
// no platform link signs persons in.
//
// One link at a time, "http://localhost:<port>/signin?token=<token>", with a
// random 256-bit token that is good for one use and for 10 minutes. At start
// the link is printed once on the console stream ("sign in: <link>"; not when
// running as a service) and written, when a file path is given (the state
// folder is secured), to that file with mode 0600. Whenever the token is used
// or expires a fresh one replaces it in the file.
//
// GET /signin?token=<the current token> sets the dashboard session and
// answers a small page that moves to "/"; anything else at /signin, and /login
// while the platform link is not active, answers a plain page that says where
// the link is, never a session.
//
// Thread-safety: all functions are safe from any thread; the token state is
// guarded by one mutex, and a background thread (joined by stopLocalSignIn)
// replaces expired tokens.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "web/request.h"

namespace zv::web {

struct SignInOptions {
  std::string port;
  // Where the current link is kept ("" : console only).
  std::string filePath;
  // Print the first link on the console stream.
  bool printConsole = true;
  std::chrono::milliseconds life = std::chrono::minutes(10);
  // The clock the link's life is measured on (null: the system clock).
  ClockPtr clock;
};

// Issues the first token (replacing any running sign-in).
void startLocalSignIn(const SignInOptions& opts);
// Stops the renewal and removes the link file.
void stopLocalSignIn();

// True once for the current, unexpired token; a fresh token then replaces it.
bool consumeSignInToken(std::string_view token);
// The current link ("" when sign-in is not running); for tests and the daemon.
std::string currentSignInLink();

// Any method at "/signin".
void serveSignIn(Response& w, const Request& r);
// The page that says where the sign-in link is (also "/login" while the
// platform link is not active).
void serveSignInHelp(Response& w, const Request& r, int status);

}  // namespace zv::web
