#include "writes/filesrest.h"

#include "base/http_iface.h"

namespace zv::writes {

void apiFiles(web::Response& w, web::Request&, const std::string&) {
  writeErr(w, 501, "not implemented yet: files");
}
void apiFileTree(web::Response& w, web::Request&, const std::string&) {
  writeErr(w, 501, "not implemented yet: filetree");
}
void apiFileRaw(web::Response& w, web::Request&, const std::string&) {
  writeErr(w, 501, "not implemented yet: file-raw");
}
void apiFileSave(web::Response& w, web::Request&, const std::string&) {
  writeErr(w, 501, "not implemented yet: file-save");
}

}  // namespace zv::writes
