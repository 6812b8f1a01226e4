// Fills the project layer's index seam (projects/indexservices.h) with this
// area's functions: openStore, closeStore, enrichAndSave, the watcher, the
// statistics, the index log and the run registry; and routes the script
// readers' index-log lines (parsers/javascript.h) to the projects' index logs.
//
// Thread-safety: call once at start (daemon, index commands, tests) before any
// task uses the seam; calling it again installs the same table.
#pragma once

namespace zv::index {

void installIndexServices();

}  // namespace zv::index
