/*
 * Folds repeated kicks into few runs of a job: the fields under mu_ decide whether a call starts a
 * task or only leaves a mark for the one going. Two loops kept in the services state apply this to
 * the owner's and the member's envelope pass, and both passes refresh the team list first.
 */
#include "team/kickloop.h"

#include <utility>

#include "projects/services.h"
#include "team/envelopeinfo.h"

namespace zv::team {

void KickLoop::run(const std::string& taskName, std::function<void()> job) {
  {
    std::lock_guard lk(mu_);
    if (running_) {
      // The job passed in is dropped here; the task that is going repeats its own.
      again_ = true;
      return;
    }
    running_ = true;
    ++started_;
  }
  projects::services().startLoop(taskName, [this, job = std::move(job)](std::stop_token) {
    for (;;) {
      job();
      // Testing again_ and clearing running_ under one lock loses no kick: a call before it leaves
      // its mark, a call after it starts a new task.
      std::lock_guard lk(mu_);
      if (!again_) {
        running_ = false;
        return;
      }
      again_ = false;
    }
  });
}

int KickLoop::tasksStarted() {
  std::lock_guard lk(mu_);
  return started_;
}

bool KickLoop::running() {
  std::lock_guard lk(mu_);
  return running_;
}

namespace {

struct Kicks {
  KickLoop owner;
  KickLoop member;
};
Kicks& kicks() {
  return projects::services().state<Kicks>();
}

}  // namespace

KickLoop& ownerKick() {
  return kicks().owner;
}

KickLoop& memberKick() {
  return kicks().member;
}

void rtKickOwnerEngine() {
  ownerKick().run("team-owner-kick", [] {
    const EnvelopeOps ops = envelopeOps();
    ignoreError(ops.refreshTeams(), "the kick goes on with the team list it has");
    if (ops.ownerEnvelopeTickWait) ops.ownerEnvelopeTickWait(true);
  });
}

void rtKickMemberEnvelope() {
  memberKick().run("team-member-kick", [] {
    const EnvelopeOps ops = envelopeOps();
    // The default refresh ends with the feed of the envelope information, so
    // the member pass sees what the service published last.
    ignoreError(ops.refreshTeams(), "the kick goes on with the team list it has");
    if (ops.memberEnvelopeTick) ops.memberEnvelopeTick();
  });
}

}  // namespace zv::team
