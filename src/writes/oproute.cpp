/*
 * Runs a file delete, move or copy requested over HTTP. The route word picks the operation, the
 * body is decoded into a request, and the shared agent-write steps surround the pipeline call:
 * begin, refuse, run, finish.
 */
#include "writes/oproute.h"

#include "base/http_iface.h"
#include "base/recordreader.h"
#include "web/notfound.h"
#include "writes/editroute.h"
#include "writes/fileops.h"

namespace zv::writes {

namespace {

std::string opOfWord(std::string_view word) {
  if (word == "file-delete") return "file_delete";
  if (word == "file-move") return "file_move";
  if (word == "file-copy") return "file_copy";
  return std::string();
}

}  // namespace

bool decodeFileOpRequest(std::string_view body, FileOpRequest& req) {
  RecordReader rd = RecordReader::fromText(body);
  int64_t confirm = 0;
  std::string confirmRaw;
  // The same member is read twice: as a number for its value, and raw to learn whether it was
  // sent.
  rd.text("path", req.path)
      .text("from", req.from)
      .text("to", req.to)
      .text("agent", req.agent)
      .text("run_id", req.runID)
      .boolean("recursive", req.recursive)
      .boolean("overwrite", req.overwrite)
      .integer("confirm_count", confirm)
      .raw("confirm_count", confirmRaw);
  if (!rd.isObject() || !rd.error().isOk()) return false;
  // An absent count leaves the field untouched, while a sent 0 is stored as 0.
  if (!confirmRaw.empty()) req.confirmCount = confirm;
  return true;
}

void apiFileOp(web::Response& w, web::Request& r, const std::string& project,
               const std::string& word) {
  FileOpRequest req;
  req.op = opOfWord(word);
  // Unknown words end here, before the agent write is begun.
  if (req.op.empty()) {
    web::writeNotFound(w, &r, r.path);
    return;
  }
  std::optional<AgentWriteCall> c = beginAgentWrite(w, r, project);
  if (!c) return;
  if (!decodeFileOpRequest(c->raw, req)) {
    writeErr(w, 400, "invalid JSON body");
    return;
  }
  // Comes after decoding, so a malformed body is answered with 400 first.
  if (refuseAgentWrite(w, *c, req.op)) return;
  FileOpResult res = fileOpViaPipeline(c->root, c->store, req);
  std::string touched;
  Json paths = Json::array();
  for (const std::string& t : res.paths) {
    if (!touched.empty()) touched += ", ";
    touched += t;
    paths.push_back(t);
  }
  // The touched paths go along twice: as one text such as "a.go, b.go" and as a JSON array. The
  // team pointer refers into res, which lives until this call has returned.
  finishAgentWrite(w, *c, req.op, req.agent, res.ok, std::move(res.answer), touched,
                   {{"paths", std::move(paths)}}, res.team ? &*res.team : nullptr);
}

}  // namespace zv::writes
