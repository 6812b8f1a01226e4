// The one place where the areas are joined at start: services that lower areas
// reach through replaceable function values are installed here, and every
// area's REST handlers are registered into the web router's slots.
//
// Thread-safety: call once, from the starting thread, before the HTTP server
// starts (the index commands call it too; a second call is harmless and
// answers what the first did).
#pragma once

#include "base/result.h"

namespace zv::projects {
class ProjectHandles;
}

namespace zv::entry {

// Joins the areas. Every registration is attempted; the answer is the first
// refused one ("wire <step>: <refusal>"), and a refusal fails the start: a
// mistyped route slot would otherwise leave its route silently unserved.
Status wireServices();

namespace wiring_detail {
// Collects the registrations of the wiring: each one is checked with need();
// the first refusal is kept (later ones are still made, and logged).
class Registrations {
 public:
  void need(const char* step, Status st);
  const Status& result() const { return first_; }

 private:
  Status first_;
};
}  // namespace wiring_detail

// The request handler's project accessors: those of the installed services
// object (projects::services().handles(); the daemon installs its own).
projects::ProjectHandles& daemonHandles();

}  // namespace zv::entry
