#include "projects/indexservices.h"

namespace zv::projects {

namespace {
IndexServices& table() {
  // Process-wide and never destroyed: the index area's functions, the same in
  // every run, which detached tasks call after a run's object is gone.
  static IndexServices* t = new IndexServices();
  return *t;
}
}  // namespace

void setIndexServices(IndexServices services) {
  table() = std::move(services);
}

const IndexServices& indexServices() {
  return table();
}

}  // namespace zv::projects
