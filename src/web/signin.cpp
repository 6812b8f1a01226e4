/*
 * Runs single-use sign-in links for the local dashboard. One token lives in a process-wide state
 * under a mutex; a background thread replaces it when it expires, and a successful sign-in
 * replaces it at once. Each replacement also rewrites the link file when a path is set. The page
 * handler trades a matching token for a web session and otherwise shows where to find the link.
 * Stopping joins the thread before it removes the file.
 */
#include "web/signin.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/brand.h"
#include "base/brandops.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/log.h"
#include "web/guards.h"

namespace zv::web {

namespace {

// The mutex guards the token, its expiry, the options and both flags. running tells callers
// whether sign-in is on, while stop tells the renewer to leave its loop; the token can be empty
// while running is true, when no random token could be made.
struct SignInState {
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  bool stop = false;
  SignInOptions opts;
  std::string token;
  Clock::Time expiry;
  std::thread renewer;
};

SignInState& state() {
  // Process-wide and never destroyed: it owns the renewer thread of the
  // process's one dashboard, which stopLocalSignIn joins.
  static SignInState* s = new SignInState();
  return *s;
}

std::string linkFor(const std::string& port, const std::string& token) {
  return "http://localhost:" + port + "/signin?token=" + token;
}

// Issues a fresh token and writes the link file; caller holds s.mu. Returns
// false when the random source failed (no token is valid then).
bool renewLocked(SignInState& s) {
  auto token = newSessionToken();
  if (!token) {
    // An empty token is refused by consumeSignInToken and sends renewLoop into its five-second
    // retry.
    s.token.clear();
    logLine("sign-in: " + token.message());
    return false;
  }
  s.token = *token;
  s.expiry = clockOr(s.opts.clock.get()).now() + s.opts.life;
  if (!s.opts.filePath.empty()) {
    // A failed write is only logged: the new token is valid all the same and can be had from
    // currentSignInLink.
    Status st = writeFileAtomic(s.opts.filePath, linkFor(s.opts.port, s.token) + "\n", 0600);
    if (!st) logLine("sign-in: " + st.message());
  }
  return true;
}

// Holds the mutex except while waiting on the condition variable, so token and expiry are always
// read as a pair. Each pass handles one case: no token, an expired token, or a wait for the
// expiry.
void renewLoop(SignInState* s) {
  std::unique_lock lk(s->mu);
  const Clock& clock = clockOr(s->opts.clock.get());
  while (!s->stop) {
    if (s->token.empty()) {
      // The random source failed: try again in a while.
      s->cv.wait_for(lk, std::chrono::seconds(5), [&] { return s->stop; });
      if (!s->stop) renewLocked(*s);
      continue;
    }
    if (clock.now() >= s->expiry) {
      renewLocked(*s);
      continue;
    }
    // Woken early by a stop or a token taken (which renews the expiry).
    clock.idleUntil(s->expiry);
    // No predicate is needed: after any wake, even a spurious one, the loop reads stop, token and
    // expiry again.
    s->cv.wait_for(lk, clock.realWait(s->expiry));
  }
}

}  // namespace

void startLocalSignIn(const SignInOptions& opts) {
  // The old renewer must be joined before the options change, since it holds a reference to their
  // clock, and before a new thread is assigned below: assigning over a joinable std::thread
  // terminates the process.
  stopLocalSignIn();
  SignInState& s = state();
  std::string link;
  {
    std::lock_guard lk(s.mu);
    s.opts = opts;
    s.stop = false;
    s.running = true;
    if (renewLocked(s)) link = linkFor(s.opts.port, s.token);
  }
  if (opts.printConsole && !link.empty()) consolePrint("sign in: " + link + "\n");
  // Started even when the first token failed, because the loop is what retries it.
  s.renewer = std::thread(renewLoop, &s);
}

void stopLocalSignIn() {
  SignInState& s = state();
  std::thread t;
  {
    std::lock_guard lk(s.mu);
    if (!s.running) return;
    s.stop = true;
    s.running = false;
    s.token.clear();
    // The thread is moved out and joined after the lock is released; renewLoop needs the mutex to
    // wake and see stop, so joining under it would deadlock.
    t = std::move(s.renewer);
  }
  s.cv.notify_all();
  if (t.joinable()) t.join();
  // Removed only after the join, otherwise a renewal in progress could write the file again.
  std::lock_guard lk(s.mu);
  if (!s.opts.filePath.empty()) ::unlink(s.opts.filePath.c_str());
}

bool consumeSignInToken(std::string_view token) {
  SignInState& s = state();
  std::lock_guard lk(s.mu);
  if (!s.running || s.token.empty() || token.empty()) return false;
  // The expiry instant itself is too late: with a life of 10 minutes, a token issued at 12:00:00
  // is refused from 12:10:00 on.
  if (clockOr(s.opts.clock.get()).now() >= s.expiry) return false;
  if (!constantTimeEqual(token, s.token)) return false;
  // Replaced under the same lock as the comparison, so two requests with the same token cannot
  // both succeed. If renewal fails the token is empty, and this caller is still let in.
  renewLocked(s);
  s.cv.notify_all();
  return true;
}

std::string currentSignInLink() {
  SignInState& s = state();
  std::lock_guard lk(s.mu);
  if (!s.running || s.token.empty()) return {};
  return linkFor(s.opts.port, s.token);
}

void serveSignInHelp(Response& w, const Request& r, int status) {
  std::string file;
  {
    SignInState& s = state();
    std::lock_guard lk(s.mu);
    // The options keep their path after a stop, so running decides whether the file is mentioned.
    if (s.running) file = s.opts.filePath;
  }
  std::string name(brand::kName);
  std::string where;
  if (!file.empty()) {
    where = "<p>Open the link kept in the file <code>" + htmlEscape(file) +
            "</code> on this machine. Each link works once and for 10 minutes; the file always "
            "holds the current one.</p>";
  } else {
    where = "<p>Open the link that <code>" + std::string(brand::kBinary) +
            " start</code> printed on its console (\"sign in: …\"). It works once and for 10 "
            "minutes; start the daemon again for a new one.</p>";
  }
  std::string page = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + name +
                     " sign-in</title></head><body>\n<h1>" + name +
                     " dashboard sign-in</h1>\n<p>This browser has no dashboard session.</p>\n" +
                     where + "\n</body></html>\n";
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.setHeader("Cache-Control", "no-store");
  w.setStatus(status);
  if (r.method != "HEAD") w.write(page);
}

void serveSignIn(Response& w, const Request& r) {
  // The token travels in the address: keep it out of caches and referrers.
  w.setHeader("Cache-Control", "no-store");
  w.setHeader("Referrer-Policy", "no-referrer");
  std::string token = r.queryValue("token");
  // The method is tested first, so a HEAD request for the link does not use up the token.
  if (r.method == "GET" && consumeSignInToken(token)) {
    if (!setWebSession(w)) return;
    w.setHeader("Content-Type", "text/html; charset=utf-8");
    w.setStatus(200);
    w.write(
        "<!doctype html>\n<html><head><meta charset=\"utf-8\">"
        "<meta http-equiv=\"refresh\" content=\"0;url=/\"><title>" +
        std::string(brand::kName) +
        "</title></head><body><a href=\"/\">Open the dashboard</a></body></html>\n");
    return;
  }
  // Without a token this is a plain visit and gets 200; a token that was not accepted, or came
  // with another method than GET, gets 403.
  serveSignInHelp(w, r, token.empty() ? 200 : 403);
}

}  // namespace zv::web
