// A coalescing runner: run(name, job) starts the job as a named task of the
// run unless one is going, in which case it marks that one more run is
// wanted. However many kicks arrive during a run, exactly one more run
// follows it, and one loop never runs its job twice at once.
//
// The envelope engine's two instances live in the run's state: the owner
// kick ("team-owner-kick": a team list refresh, then ownerEnvelopeTickWait
// (true)) and the member kick ("team-member-kick": a team list refresh, whose
// last step is the feed of the envelope information, then
// memberEnvelopeTick). The realtime inbox fires them (rtKickOwnerEngine for
// "key_rotate_requested", rtKickMemberEnvelope for "envelope"); the rotation
// back-off schedules the owner kick through the timer hook.
//
// Thread-safety: run may be called from any thread; the task is a loop of
// the installed services object (projects::Services::startLoop, which starts
// it through goSafe), so the object's end waits for it. A KickLoop must
// outlive the runs it starts.
#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace zv::team {

class KickLoop {
 public:
  void run(const std::string& taskName, std::function<void()> job);
  // Tasks this loop started, for diagnostics and tests.
  int tasksStarted();
  // Whether a run is going.
  bool running();

 private:
  std::mutex mu_;
  bool running_ = false;  // guarded by mu_
  bool again_ = false;    // guarded by mu_
  int started_ = 0;       // guarded by mu_
};

// The engine's two loops (the run's state).
KickLoop& ownerKick();
KickLoop& memberKick();

void rtKickOwnerEngine();
void rtKickMemberEnvelope();

}  // namespace zv::team
