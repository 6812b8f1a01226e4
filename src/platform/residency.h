// Resident pages of memory-mapped files: a process that has read a mapped
// file through (a database loaded into memory) can give the mapped pages back
// so they stop counting in its resident set; so can the program its own code
// and constant tables after a long run of work that touched much of them (the
// parsers' tables after a full index run). The file's pages stay in the
// system's page cache; a later read of the mapping faults them back in
// without reading the disk when they are still cached. Contents never change:
// only the process's page tables are touched (MADV_DONTNEED on shared file
// mappings keeps every written page in the page cache).
//
// Thread-safety: safe from any thread, also while other threads read the
// mappings (they fault the pages back in).
#pragma once

#include <cstddef>
#include <string>

namespace zv::platform {

// Gives back the resident pages of every mapping of the file at `path` (the
// same file by device and inode) in this process; the bytes of the mappings
// advised, 0 when the file is not mapped or the mappings cannot be read.
size_t dropMappedFilePages(const std::string& path);

// Gives back the resident pages of the program's own file mappings that are
// not writable and hold no private copy of a page (its code and constant
// data, not the tables the loader relocated and then made read-only): each
// page is the file's, read again from the page cache when next used. The
// bytes of the mappings advised; 0 when the mappings cannot be read.
size_t dropProgramPages();

}  // namespace zv::platform
