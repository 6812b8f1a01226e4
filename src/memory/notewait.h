// Waiting for a form note's submission: the person fills the form in the
// dashboard and presses Submit; an agent (over MCP or REST) waits for that.
// The wait re-reads the note at a fixed interval until it is submitted, the
// deadline passes, the note is gone or the caller leaves. No lock is held
// while it sleeps, so writers are never held up by a waiter.
//
// The deadline (50 s) and the interval (500 ms) are a seam of the run's
// services object, so a test can shorten them.
//
// Thread-safety: safe from any thread; each wait reads the store on its own.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "memory/note.h"
#include "projects/dbs.h"

namespace zv::memory {

// The wait's deadline and poll interval (50 s and 500 ms unless set).
struct NotesWaitTiming {
  std::chrono::milliseconds deadline{50000};
  std::chrono::milliseconds interval{500};
};
NotesWaitTiming notesWaitTiming();

enum class NoteWaitEnd {
  NotFound,   // no note has the id
  Submitted,  // the note, submitted
  Pending,    // the deadline passed first
  Left,       // the caller went away
};
struct NoteWaitResult {
  NoteWaitEnd end = NoteWaitEnd::NotFound;
  Note note;  // set for Submitted
};

// Sleeps for the interval; true when the caller has gone (the wait ends at
// once). Empty: a plain sleep.
using NoteWaitSleep = std::function<bool(std::chrono::milliseconds)>;

// Checks at once, then once per interval until the deadline.
NoteWaitResult waitNoteSubmitted(const projects::SessionsDBPtr& sdb, std::string_view id,
                                 const NoteWaitSleep& sleep);

}  // namespace zv::memory
