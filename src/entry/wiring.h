// The one place where the areas are joined at start: services that lower areas
// reach through replaceable function values are installed here, and every
// area's REST handlers are registered into the web router's slots.
//
// Thread-safety: call once, from the starting thread, before the HTTP server
// starts (the index commands call it too; a second call is harmless).
#pragma once

namespace zv::projects {
class ProjectHandles;
}

namespace zv::entry {

void wireServices();

// The request handler's project accessors (one per daemon).
projects::ProjectHandles& daemonHandles();

}  // namespace zv::entry
