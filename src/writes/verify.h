// The verify gate: a project's own check (a build, a test run, a linter),
// named by "verify_command" in its .zorvane/settings.json, run in the project
// folder once agents' writes have paused, and the agents told by an agent
// message when it fails after recent writes and when it is green again. It
// never blocks or undoes a write; it reports.
//
// Writers call scheduleVerify after each change. Each call restarts the
// project's debounce ("verify_debounce", default 8 s; "0s" runs at once); a
// run starts when the debounce passes without changes. A change during a run
// gives exactly one more run after it. The command runs through the shell
// (base/command.h) with standard output and error merged, under
// "verify_timeout" (default 2 minutes); a run past its time is killed with
// its whole process group. Every failed run posts
//   "⚠ verification failed after recent writes: `<command>` <outcome> — <tail>"
// and the first passing run after a failure posts
//   "✅ verification green again after `<command>`"
// from "zorvane" to all agents of the project.
//
// The command arrives with the project's files (a cloned repository brings
// its settings), so it runs only once the person approved that exact text for
// the project (writes/verifyapproval.h). Until then nothing is armed or run:
// the gate reports once per command text, with a log line and the message
//   "⏸ verify command awaits the person's approval: `<command>` — …"
// from "zorvane" to all agents, and the write goes on as with no command. A
// timer that fires after the command changed checks the approval again. An
// approved command runs as the daemon's user, as git hooks are.
//
// The per-project states and the services below belong to the run's services
// object (projects/services.h): a test that installs its own starts with none,
// and the end of a run stops its pending timers (one that still fires does
// nothing).
//
// Thread-safety: every function is safe from any thread. One mutex guards the
// per-project states (never removed while the run lasts) and is never held
// while the command runs or a message is posted. Timers run their action on a task of their own; at
// most one run per project is in progress at a time.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "projects/dbs.h"

namespace zv::writes {

struct VerifySettings {
  std::string command;  // trimmed
  std::chrono::nanoseconds timeout{0};
  std::chrono::nanoseconds debounce{0};
  bool configured = false;
};

// Read anew on every call. A blank root, a missing or unparsable settings
// file or a blank command gives not configured. Timeout: absent, unparsable,
// zero or negative gives 2 minutes; debounce: absent, unparsable or negative
// gives 8 seconds.
VerifySettings verifySettingsFor(const std::string& root);

// Arms (or re-arms) the project's debounce; returns at once. Nothing without
// a configured command.
void scheduleVerify(const std::string& root);

struct VerifyRun {
  bool passed = false;
  // "exited 0", "exited <status>" (-1 when unknown), "timed out after <d>
  // (process killed)" or "failed to run: <error>".
  std::string outcome;
  // Merged output, decoded (valid UTF-8 kept, else code page 850), trimmed;
  // beyond 1500 bytes "…" and its last 1500 bytes.
  std::string output;
};

// Runs the command in the project folder under the timeout.
VerifyRun runVerifyCommand(const std::string& root, const std::string& command,
                           std::chrono::nanoseconds timeout);

// Logs the result and posts the agent message the change of state asks for.
void verifyReport(const std::string& root, const std::string& command, const VerifyRun& run);

// What the gate of this run uses around it; empty members keep their least
// forms.
struct VerifyServices {
  // The one-shot timer. Least form: projects::realAfter("verify", ...).
  projects::AfterFunc after;
  // Posts an agent message from `from` to all agents of the project, with the
  // default lifetime and its timeline event. Least form: the agent message
  // store (writes/agentmsg.h).
  std::function<void(const std::string& root, const std::string& from, const std::string& text)>
      post;
};

}  // namespace zv::writes
