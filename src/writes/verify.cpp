/*
 * Turns bursts of writes into single runs of a project's check and reports the outcome.
 * scheduleVerify arms a timer per project; when it expires, fire rereads the settings, checks the
 * approval, runs the command and passes the result to report, which compares it with the previous
 * one. A generation number makes outdated timers harmless, and the running and pending flags keep
 * runs of one project from overlapping. States are guarded by one mutex and the replaceable
 * services by another; neither is held while the command runs or a message is posted.
 */
#include "writes/verify.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/command.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/text.h"
#include "platform/process.h"
#include "projects/services.h"
#include "writes/agentmsg.h"
#include "writes/testing/verify.h"
#include "writes/verifyapproval.h"

namespace zv::writes {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kDefaultTimeout = 2min;
constexpr std::chrono::nanoseconds kDefaultDebounce = 8s;
constexpr size_t kOutputKeep = 1500;
constexpr size_t kMessageTail = 300;

// One project's state. A timer acts only if it carries the current gen; pending is set only while
// running is true, and fire clears it when the run ends.
struct RunState {
  std::unique_ptr<projects::TimerHandle> timer;
  uint64_t gen = 0;
  bool running = false;
  bool pending = false;
  bool failing = false;
  std::string toldPending;  // hash of the unapproved command already reported
};

struct Gate {
  std::mutex mu;  // the states and every field of every state
  std::map<std::string, RunState> states;
  std::mutex svcMu;
  VerifyServices svc;

  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  // The run is over: its pending timers stop.
  ~Gate() {
    for (auto& [k, st] : states)
      if (st.timer) st.timer->stop();
  }
};

// The gate of one run, in its services object. A timer holds it weakly (one
// that fires after its run ended does nothing) and a run in progress keeps it.
struct VerifyState {
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

std::shared_ptr<Gate> gate() {
  return projects::services().state<VerifyState>().gate;
}

// Copies the services under svcMu so that callers use them unlocked. An empty after stays empty
// here; armLocked supplies its default.
VerifyServices verifyServices(Gate& g) {
  VerifyServices s;
  {
    std::lock_guard lk(g.svcMu);
    s = g.svc;
  }
  if (!s.post)
    s.post = [](const std::string& root, const std::string& from, const std::string& text) {
      agentMsgPostOpt(root, from, "", text, std::chrono::seconds(0), "", nullptr, true);
    };
  return s;
}

// Makes "/p" and "/p/" share one state; a root of only separators becomes the empty key.
std::string verifyRootKey(std::string_view root) {
  while (!root.empty() && (root.back() == '/' || root.back() == '\\'))
    root.remove_suffix(1);
  return std::string(root);
}

// The last n bytes of s, starting on a character boundary.
std::string_view tailBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t at = s.size() - n;
  // Bytes of the form 10xxxxxx continue a character, so the cut moves forward past them and the
  // result may be shorter than n. For the bytes 61 C3 A9 and n = 1 it is empty.
  while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80)
    ++at;
  return s.substr(at);
}

void fire(const std::shared_ptr<Gate>& gp, const std::string& root, const std::string& key,
          uint64_t gen);
void report(Gate& g, const std::string& root, const std::string& command, const VerifyRun& run);

// Reports once per command text that the command waits for the person's
// approval: one log line and one agent message.
void tellPending(Gate& g, const std::string& root, const std::string& key,
                 const std::string& command) {
  const std::string hash = verifyCommandHash(command);
  {
    std::lock_guard lk(g.mu);
    RunState& st = g.states[key];
    // Only the latest hash is kept, so command A, then B, then A again gives three reports. The
    // hash is stored before the post, so concurrent callers with the same command report it once.
    if (st.toldPending == hash) return;
    st.toldPending = hash;
  }
  logLine("verify waiting for approval in " + root + ": " + command);
  verifyServices(g).post(root, "zorvane",
                         "\xE2\x8F\xB8 verify command awaits the person's approval: `" + command +
                             "` \xE2\x80\x94 it does not run until the person approves it on the "
                             "dashboard (Review page)");
}

// Mutex held. Arms the state's timer for the delay with its current gen.
void armLocked(const std::shared_ptr<Gate>& gp, const std::string& root, const std::string& key,
               RunState& st, std::chrono::nanoseconds delay) {
  const uint64_t gen = st.gen;
  // Stopping may come too late for a timer that is already firing; the gen captured in its action
  // covers that case.
  if (st.timer) st.timer->stop();
  st.timer.reset();
  // Rounds up, so a wait is never cut short: 1500 microseconds become 2 ms.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay);
  if (ms.count() < 0) ms = 0ms;
  auto action = [weak = std::weak_ptr<Gate>(gp), root, key, gen] {
    if (std::shared_ptr<Gate> g = weak.lock()) fire(g, root, key, gen);
  };
  VerifyServices svc = verifyServices(*gp);
  // Called with the state mutex held, and fire takes the same mutex, so a replacement timer must
  // not run the action inside this call.
  st.timer = svc.after ? svc.after(ms, std::move(action))
                       : projects::realAfter("verify", ms, std::move(action));
}

void fire(const std::shared_ptr<Gate>& gp, const std::string& root, const std::string& key,
          uint64_t gen) {
  // Settings are read again because they may have changed while the timer waited; a command
  // removed meanwhile ends at the check below.
  VerifySettings vs = verifySettingsFor(root);
  Gate& g = *gp;
  if (vs.configured && !verifyCommandApproved(root, vs.command)) {
    tellPending(g, root, key, vs.command);
    return;
  }
  {
    std::lock_guard lk(g.mu);
    auto it = g.states.find(key);
    // With an 8 s debounce and writes at 0 s and 5 s, a first timer that still fires carries gen
    // 1, finds gen 2 and returns; the run starts at about 13 s.
    if (it == g.states.end() || it->second.gen != gen || it->second.running || !vs.configured)
      return;
    it->second.running = true;
  }
  VerifyRun run = runVerifyCommand(root, vs.command, vs.timeout);
  // Reported before running is cleared, so a later run of this project cannot overtake this
  // result.
  report(g, root, vs.command, run);
  std::lock_guard lk(g.mu);
  RunState& st = g.states[key];
  st.running = false;
  // Goes through the debounce again instead of running at once, using the delay read before this
  // run.
  if (st.pending) {
    st.pending = false;
    ++st.gen;
    armLocked(gp, root, key, st, vs.debounce);
  }
}

void report(Gate& g, const std::string& root, const std::string& command, const VerifyRun& run) {
  bool wasFailing;
  {
    std::lock_guard lk(g.mu);
    RunState& st = g.states[verifyRootKey(root)];
    wasFailing = st.failing;
    // Read and replaced under one lock, so each result is compared with the one before it. The
    // flag starts false, which keeps a first passing run silent.
    st.failing = !run.passed;
  }
  VerifyServices svc = verifyServices(g);
  if (run.passed) {
    logLine("verify ok in " + root + ": " + command + " " + run.outcome);
    if (wasFailing)
      svc.post(root, "zorvane", "\xE2\x9C\x85 verification green again after `" + command + "`");
    return;
  }
  logLine("verify FAILED in " + root + ": " + command + " " + run.outcome + "\n" + run.output);
  std::string_view out = trimSpace(run.output);
  std::string tail = out.size() > kMessageTail
                         ? "\xE2\x80\xA6" + std::string(tailBytes(out, kMessageTail))
                         : std::string(out);
  svc.post(root, "zorvane",
           "\xE2\x9A\xA0 verification failed after recent writes: `" + command + "` " +
               run.outcome + " \xE2\x80\x94 " + tail);
}

}  // namespace

VerifySettings verifySettingsFor(const std::string& root) {
  VerifySettings out;
  if (trimSpace(root).empty()) return out;
  std::optional<Settings> s = readSettingsFile(root, /*dropBOM=*/false);
  if (!s) return out;
  out.command = std::string(trimSpace(s->VerifyCommand));
  if (out.command.empty()) return out;
  out.configured = true;
  auto t = parseDuration(trimSpace(s->VerifyTimeout));
  out.timeout = (t && t->count() > 0) ? *t : kDefaultTimeout;
  auto d = parseDuration(trimSpace(s->VerifyDebounce));
  out.debounce = (d && d->count() >= 0) ? *d : kDefaultDebounce;
  return out;
}

void scheduleVerify(const std::string& root) {
  VerifySettings vs = verifySettingsFor(root);
  if (!vs.configured) return;
  const std::string key = verifyRootKey(root);
  std::shared_ptr<Gate> gp = gate();
  if (!verifyCommandApproved(root, vs.command)) {
    tellPending(*gp, root, key, vs.command);
    return;
  }
  std::lock_guard lk(gp->mu);
  RunState& st = gp->states[key];
  if (st.running) {
    // A flag, not a count: three writes during a run still lead to one follow-up run.
    st.pending = true;
    return;
  }
  ++st.gen;
  armLocked(gp, root, key, st, vs.debounce);
}

VerifyRun runVerifyCommand(const std::string& root, const std::string& command,
                           std::chrono::nanoseconds timeout) {
  VerifyRun out;
  platform::ProcessSpec spec = runCommandCmd(nullptr, root, command);
  spec.mergeStderr = true;
  spec.maxCapture = 4u << 20;
  auto limit = std::chrono::ceil<std::chrono::milliseconds>(timeout);
  // A limit of zero or less becomes 1 ms, so the command always gets a positive timeout.
  spec.timeout = limit.count() > 0 ? limit : 1ms;
  Result<platform::ProcessResult> r = platform::runProcess(spec);
  if (!r.isOk()) {
    out.outcome = "failed to run: " + r.message();
    return out;
  }
  // Decoded before the cut, since tailBytes finds character boundaries by UTF-8 byte patterns.
  std::string text = decodeConsoleOutput(r->out);
  std::string_view t = trimSpace(text);
  out.output = t.size() > kOutputKeep ? "\xE2\x80\xA6" + std::string(tailBytes(t, kOutputKeep))
                                      : std::string(t);
  // Tested before the exit status, so a killed command is reported as a timeout and not as "exited
  // -1".
  if (r->timedOut) {
    out.outcome = "timed out after " + formatDuration(timeout) + " (process killed)";
  } else if (r->exitCode == 0 && r->signal == 0) {
    out.passed = true;
    out.outcome = "exited 0";
  } else {
    out.outcome = "exited " + std::to_string(r->signal != 0 ? -1 : r->exitCode);
  }
  return out;
}

// Updates only the failing flag and sends the messages; timers and the running and pending flags
// stay as they are.
void verifyReport(const std::string& root, const std::string& command, const VerifyRun& run) {
  report(*gate(), root, command, run);
}

// Replaces the whole set, so a member left empty returns to its default even if an earlier call
// had set it.
void setVerifyServices(VerifyServices s) {
  std::shared_ptr<Gate> g = gate();
  std::lock_guard lk(g->svcMu);
  g->svc = std::move(s);
}

}  // namespace zv::writes
