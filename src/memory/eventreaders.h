// The readers through which the event objects and the timeline export of the
// project layer (projects/memreaders.h) reach the memory stores: journal
// events and memory records found by the stores' own key rules, handed out as
// their stored JSON objects with every key kept, and the checkpoint of a
// journal event as the checkpoint record reads it.
//
// Notes are read from the bucket "notes" as stored JSON objects (every value
// that decodes as an object, the last of an id in key order winning) and the
// note kinds are listed here until the note store takes them over.
//
// Thread-safety: installMemoryRecordReaders is called once at start; the
// readers are safe from any thread.
#pragma once

namespace zv::memory {

void installMemoryRecordReaders();

}  // namespace zv::memory
