// The one place where the areas are joined at start: a short list of
// installs, one per area, each writing the whole of the tables it owns (the
// seams lower areas reach through replaceable function values, and the REST
// handlers in the web router's slots). No install reads another's table, so
// their order does not matter.
//
// Everything is written into one services object (projects/services.h): the
// daemon wires its own, a test may wire one of its own, and a second object
// in one process gets its own complete wiring. What stays process-wide (the
// base layer's seams, below the services object) is listed in
// docs/architecture.md.
//
// Thread-safety: wire an object from its starting thread, before the HTTP
// server or any task that reads it starts (the index commands call it too;
// a second call on the same object is harmless and answers what the first
// did).
#pragma once

#include <vector>

#include "base/result.h"

namespace zv::projects {
class ProjectHandles;
class Services;
}  // namespace zv::projects

namespace zv::entry {

// Joins the areas. Every registration is attempted; the answer is the first
// refused one ("wire <step>: <refusal>"), and a refusal fails the start: a
// mistyped route slot would otherwise leave its route silently unserved.
Status wireServices(projects::Services& svc);
// The same for the installed services object (projects::services()).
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

// One area's install.
struct AreaInstall {
  const char* name;
  void (*install)(Registrations& regs);
};
// The wiring's list, one entry per area.
const std::vector<AreaInstall>& areaInstalls();
// Wires svc with these installs in this order (no memory of an earlier
// wiring: a test's own object).
Status wireInOrder(projects::Services& svc, const std::vector<AreaInstall>& order);
}  // namespace wiring_detail

// The request handler's project accessors: those of the installed services
// object (projects::services().handles(); the daemon installs its own).
projects::ProjectHandles& daemonHandles();

}  // namespace zv::entry
