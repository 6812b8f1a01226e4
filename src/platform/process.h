// Child processes: the POSIX stand-in for CreateProcess with a job object and
// a hidden window.
//
// A child runs in a process group of its own (its pid is the group id) and,
// by default, receives SIGKILL when the program dies (PR_SET_PDEATHSIG, armed
// on a process-wide spawner thread so that the end of the starting thread
// does not kill it). Cancel, timeout and destruction kill the whole group, so
// grandchildren go too. When the child itself exits, the rest of its group is
// killed as well (like closing a job object), unless keepGroupOnExit is set.
// Children never outlive their Process as zombies: wait() reaps, and the
// destructor kills and reaps. After the child's exit its pipes are drained
// for at most one second more (a descendant that left the group may hold
// them). No descriptor of ours leaks into a child: only 0, 1 and 2 stay open,
// and the child starts with default signal dispositions and an empty mask.
// The program must not set SIGCHLD to SIG_IGN (exit codes would be lost).
//
// Two forms of a command:
//   argv form   ProcessSpec::argv = {"git", "status"}: argv[0] is searched on
//               PATH (the child's PATH when overridden) unless it holds a "/".
//   shell form  shellSpec("<command>") = {"/bin/sh", "-c", "<command>"}: the
//               command text is handed over as ONE argument, unchanged (the
//               stand-in for `cmd /d /s /c "<command>"`).
//
// Thread-safety: a Process object is used by one thread at a time, except
// kill(), terminate() and pid(), which may be called from any thread while
// another thread is inside wait(). CancelToken is fully thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zv::platform {

// A cancel signal shared between the code that starts work and the code that
// may stop it. cancel() wakes any wait() polling this token; the child's group
// is then killed and the result has `cancelled` set.
class CancelToken {
 public:
  CancelToken();
  ~CancelToken();
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;
  void cancel();
  bool cancelled() const;
  // A descriptor that becomes readable once cancelled (for poll loops).
  int fd() const;

 private:
  int fd_ = -1;
};

// Where a standard stream of the child goes.
enum class StreamMode {
  Null,     // /dev/null
  Capture,  // collected into ProcessResult (bounded by maxCapture), and passed
            // to the onStdout/onStderr callback when one is set
  Inherit,  // the program's own descriptor (the terminal, for interactive use)
  Pipe,     // stdin only: the caller writes with writeStdin() / closeStdin()
};

// An account a child runs as: its user and group ids and its supplementary
// groups.
struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0]: program name or path
  std::string workDir;            // "" = the program's current folder

  // Environment: the program's own (when inheritEnv) with `unsetEnv` removed,
  // then every `env` entry set ("KEY", "value"), later entries winning.
  bool inheritEnv = true;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> unsetEnv;

  // Standard input: Null, Inherit, Pipe, or these bytes (then closed) when
  // stdinBytes is set (StreamMode is then ignored).
  StreamMode stdinMode = StreamMode::Null;
  std::optional<std::string> stdinBytes;

  StreamMode stdoutMode = StreamMode::Capture;
  StreamMode stderrMode = StreamMode::Capture;
  // Standard error goes into the same pipe as standard output (interleaved as
  // written, like a combined output). stderrMode is then ignored.
  bool mergeStderr = false;
  // Bytes kept per captured stream; the rest is read and dropped
  // (ProcessResult::outTruncated / errTruncated).
  size_t maxCapture = 16u << 20;

  // Called on the waiting thread with each chunk read (Capture mode only);
  // must not throw.
  std::function<void(std::string_view)> onStdout;
  std::function<void(std::string_view)> onStderr;

  // 0 = no limit. On expiry the group is killed and `timedOut` is set.
  std::chrono::milliseconds timeout{0};
  // Optional cancel signal; not owned, must outlive the wait.
  CancelToken* cancel = nullptr;

  bool dieWithParent = true;     // PR_SET_PDEATHSIG(SIGKILL)
  bool keepGroupOnExit = false;  // leave grandchildren running after the child exits
  // A process group of its own (the default). Turn off for an interactive
  // child that reads the terminal (sudo asking for a password): a child in
  // another group would be a background job and be stopped by SIGTTIN. Kills
  // then reach the child only, not its descendants.
  bool ownGroup = true;
  // Per-process data-segment limit (RLIMIT_DATA) in bytes; 0 = none. An
  // approximation of a job object's memory bound.
  uint64_t memoryLimitBytes = 0;
  // Run as this account (a root program starting work for a person): the
  // child sets its groups and ids before anything else, then arms the death
  // signal (an id change clears it) and checks its parent is still there.
  std::optional<RunAs> runAs;
};

// {"/bin/sh", "-c", command}.
ProcessSpec shellSpec(std::string command);
// The shell itself ("/bin/sh").
const char* shellPath();

struct ProcessResult {
  int exitCode = -1;  // exit status (0-255); -1 when ended by a signal
  int signal = 0;     // the signal that ended it, 0 when it exited
  bool timedOut = false;
  bool cancelled = false;
  std::string out;  // captured standard output (with stderr when merged)
  std::string err;  // captured standard error
  bool outTruncated = false;
  bool errTruncated = false;
  std::chrono::milliseconds elapsed{0};
  bool ok() const { return exitCode == 0 && !timedOut && !cancelled; }
};

class Process {
 public:
  // Starts the child. Errors: "start <argv0>: <reason>" (not found, not
  // executable, bad working folder, ...); nothing is left running on error.
  static Result<std::unique_ptr<Process>> start(const ProcessSpec& spec);

  ~Process();  // kills the group when still running and reaps the child
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }

  // Waits for the child to end, serving stdin bytes, captures and callbacks,
  // the timeout and the cancel token. Called once; a second call returns the
  // same result.
  Result<ProcessResult> wait();

  // True until the child has been reaped by wait().
  bool running() const;

  // Stdin in Pipe mode: writes all bytes (blocking); error once the child has
  // closed its end. closeStdin() sends end-of-file. Both may be used from a
  // thread other than the waiting one.
  zv::Status writeStdin(std::string_view bytes);
  void closeStdin();

  // SIGKILL / SIGTERM to the whole group (no-op once reaped). Any thread.
  void kill();
  void terminate();

  struct Impl;

 private:
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  int pid_ = -1;
};

// Starts, waits and returns the result. Errors only when the child could not
// be started; a non-zero exit is a result, not an error.
Result<ProcessResult> runProcess(const ProcessSpec& spec);

// Starts a program that outlives us: new session, no death signal, stdio on
// /dev/null unless Inherit is asked, not reaped by us (double fork). Returns
// its pid. Timeout, capture and cancel fields are ignored.
Result<int> spawnDetached(const ProcessSpec& spec);

// Finds a program on PATH (or on `pathList` when not empty); a name holding a
// "/" is returned as it is when executable. "" when not found.
std::string findExecutable(std::string_view name, std::string_view pathList = {});

// A candidate program file: a regular file once links are followed, with an
// execute bit.
bool isExecutableFile(const std::string& path);

// The account owning a file or folder: its ids, and the supplementary groups
// of that user when the account is known (else none).
Result<RunAs> ownerAccountOf(const std::string& path);

// True when this process runs with the superuser's effective id.
bool runningAsRoot();
// "SIGKILL", "SIGTERM" ... for a signal number ("signal N" when unknown).
std::string signalName(int sig);

// Resident memory, in bytes, of the processes of one process group (the sum
// of their resident sizes in /proc); 0 when none is found. The group monitor
// of a child started with its own group reads its pid as the group id. A
// process that left the group (setsid, setpgid) is not counted.
uint64_t groupResidentBytes(int pgid);

// True when a process with this id exists and is not a zombie
// (kill(pid, 0) succeeds or fails with EPERM, and /proc shows it not dead).
bool processAlive(int pid);

// The executable of a running process (/proc/<pid>/exe), "" when unknown.
std::string processExecutable(int pid);

}  // namespace zv::platform
