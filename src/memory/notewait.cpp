/*
 * Polls the note store until the note is submitted or gone, the deadline passes or the caller
 * leaves, with the timing read once per wait from a slot in the services object, so a later set
 * affects only later waits.
 */
#include "memory/notewait.h"

#include <thread>

#include "base/seam.h"
#include "memory/notestore.h"
#include "memory/testing/notewait.h"
#include "projects/services.h"

namespace zv::memory {
namespace {

struct NotesTimingSeamSlot {
  Seam<NotesWaitTiming> value;
};
Seam<NotesWaitTiming>& notesTimingSeam() {
  return projects::services().state<NotesTimingSeamSlot>().value;
}

}  // namespace

void setNotesWaitTiming(NotesWaitTiming t) {
  notesTimingSeam().set(t);
}

NotesWaitTiming notesWaitTiming() {
  return notesTimingSeam().get();
}

NoteWaitResult waitNoteSubmitted(const projects::SessionsDBPtr& sdb, std::string_view id,
                                 const NoteWaitSleep& sleep) {
  const NotesWaitTiming timing = notesWaitTiming();
  const auto deadline = std::chrono::steady_clock::now() + timing.deadline;
  for (;;) {
    std::optional<Note> n = NoteStore::of(sdb).Get(id);
    if (!n) return {NoteWaitEnd::NotFound, {}};
    if (n->Submitted) return {NoteWaitEnd::Submitted, std::move(*n)};
    // The clock is tested after the read, so a submission made during the last sleep still counts
    // and a zero deadline still gets one read.
    if (std::chrono::steady_clock::now() >= deadline) return {NoteWaitEnd::Pending, {}};
    if (sleep) {
      if (sleep(timing.interval)) return {NoteWaitEnd::Left, {}};
    } else {
      std::this_thread::sleep_for(timing.interval);
    }
  }
}

}  // namespace zv::memory
