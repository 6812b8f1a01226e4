// The readers through which the event objects and the timeline export of the
// project layer (projects/memreaders.h) reach the memory stores: journal
// events and memory records found by the stores' own key rules, handed out as
// their stored JSON objects with every key kept, and the checkpoint of a
// journal event as the checkpoint record reads it.
//
// Notes come from the notes store (notestore.h: every value that decodes as a
// note, as its stored object; the last of an id in key order winning), and
// the note kinds from the note record (note.h).
//
// Thread-safety: installMemoryRecordReaders is called once at start; the
// readers are safe from any thread.
#pragma once

namespace zv::memory {

void installMemoryRecordReaders();

}  // namespace zv::memory
