#include "projects/indexservices.h"

namespace zv::projects {

namespace {
IndexServices& table() {
  static IndexServices* t = new IndexServices();  // never destroyed: read by detached tasks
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
