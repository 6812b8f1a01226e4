// The runner of one agent program of a conversation (`OrchProc`) and the
// run's table of live programs.
//
// A program runs in the project folder in a process group of its own, as the
// person whose home the daemon works in (when the daemon runs as root), with
// HOME, USERPROFILE and ZORVANE_ORCH set. Its standard output is split into
// lines here and each JSON line goes to its provider's stream reader
// (providers.cpp); its standard error is collected (first 2000 bytes) for the
// failure text of a turn that ends without an answer. A line of standard
// output over 32 MiB stops the lines reaching the reader, and one of standard
// error over 1 MiB is dropped, but both pipes are read to their end, so the
// program never blocks on a full pipe. Claude Code stays alive across turns
// and reads prompts and permission answers as JSON lines; the others answer
// one prompt and exit.
//
// Limits, on the run's clock (projects::Services::clock): the time limit of
// one request (`turnT`), the idle limit of a Claude Code process between
// turns, and a memory monitor that once a second adds up the resident memory
// of the program's process group and ends it above the limit. Ending a
// program kills its whole group.
//
// Thread-safety: every member may be called from any thread. `mu` guards the
// process's fields and is never held while the record or the stream is
// written, nor while the live table's lock is taken, nor while the program's
// input is written: writes are serialised by a lock of their own (`wmu`), and
// `mu` is held only to take the input, so a program that stops reading its
// input holds up neither its output reader nor killFor.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "orch/store.h"
#include "platform/process.h"
#include "projects/dbs.h"

namespace zv::orch {

struct OrchLimits {
  int MemMB = 4096;
  std::chrono::milliseconds TurnMax{std::chrono::minutes(60)};
  std::chrono::milliseconds Idle{std::chrono::minutes(15)};
};

// A pending permission request of Claude Code.
struct OrchPermReq {
  std::string Req;
  std::string Tool;
  std::string Input;  // raw JSON as received
  std::string Desc;
};
Json orchPermReqToJson(const OrchPermReq& r);

// The limits of the project's settings ("agents_mem_mb" 256..65536, else
// 4096; "agents_turn_max_min" and "agents_idle_min" 1..1440 minutes, else 60
// and 15).
OrchLimits orchLimitsFor(const std::string& root);

// Texts the runner writes.
inline constexpr const char* kTimeLimitReached = "time limit of one request reached";
inline constexpr const char* kClosedWithoutAnswer = "the agent closed without an answer";
inline constexpr const char* kAgentClosed = "the agent is closed";

class OrchProc : public std::enable_shared_from_this<OrchProc> {
 public:
  // What the conversation operations fill before start.
  std::string id, root, prov, perm;
  projects::SessionsDBPtr sdb;
  OrchLimits lim;

  OrchProc() = default;
  ~OrchProc();
  OrchProc(const OrchProc&) = delete;
  OrchProc& operator=(const OrchProc&) = delete;

  // Opens turn n before start (a new process for a prompt).
  void openTurn(int n);

  Status start(const std::string& program, const std::vector<std::string>& args);
  bool alive();
  Status write(const Json& value);
  // Plain bytes to the input, then closes it (one-turn programs).
  Status writePromptAndClose(const std::string& prompt);
  Status sendClaude(const std::string& prompt, int turn);
  Status answerPerm(bool allow, const std::string& why, const OrchPermReq& req);
  void closeTurn(bool ok, const std::string& text, double cost);
  void killFor(const std::string& reason);
  void setSession(const std::string& session, const std::string& model);
  void branchStart(const std::string& id, const std::string& parent, const std::string& type,
                   const std::string& desc);
  bool branchEnd(const std::string& id, bool ok, const std::string& result);

  // Takes the pending request out (and counts those left); none when absent.
  std::optional<OrchPermReq> takePerm(const std::string& req, size_t* left);
  std::vector<OrchPermReq> pending();
  // Waits (real time) for the exit handling to finish; true when it did.
  bool waitExited(std::chrono::milliseconds bound);
  int pid();

  // The stream readers (one output line each) and the Gemini text flush.
  void onClaude(std::string_view line);
  void onGemini(std::string_view line);
  void onCodex(std::string_view line);
  std::string flushText();

 private:
  void append(std::vector<OrchEvent>& events);
  void append1(OrchEvent e);
  void onOutLine(std::string_view line);
  void onOutChunk(std::string_view chunk);
  void onErrChunk(std::string_view chunk);
  void run();  // the output reader: waits and runs the exit handling
  void armTurnTimerLocked();
  void armIdleTimerLocked();
  void armMemoryTimer();
  void stopTimersLocked();

  std::mutex mu;
  std::unique_ptr<platform::Process> cmd;
  bool hasInput = false;
  bool started = false;
  std::map<std::string, OrchPermReq> perms;
  int turn = 0;
  bool turnOpen = false;
  bool stopped = false;
  bool exited = false;
  std::condition_variable exitedCv;
  std::unique_ptr<projects::TimerHandle> idleT, turnT, memT;
  std::set<std::string> branches;
  std::string text, pend;

  std::mutex wmu;  // one write to the input at a time

  // Reader state (the waiting thread only).
  std::string outBuf, errBuf;
  bool outOverflow = false, errSkipping = false;
  std::mutex errMu;
  std::string errText;
};

using OrchProcPtr = std::shared_ptr<OrchProc>;

OrchProcPtr orchLiveGet(const std::string& id);
std::vector<OrchPermReq> orchPending(const std::string& id);
void orchTurnEnd(const projects::SessionsDBPtr& sdb, const std::string& root, const std::string& id,
                 int turn, bool ok, const std::string& text, double cost);
// Ends every live program without a notice (the daemon's stop); does not wait.
void orchStopAll();

// Waits until no program's output reader runs (exit handling included);
// false when the bound passed first. For tests and diagnostics.
bool orchWaitReaders(std::chrono::milliseconds bound);

// Masks an error text with each credential pattern in turn, whole matches.
std::string orchMaskError(std::string_view text);

// The account an agent program runs as: when the daemon runs as root, the
// owner of the person's home (unless that is root too); none otherwise.
std::optional<platform::RunAs> orchPersonAccount(const std::string& home);

}  // namespace zv::orch
