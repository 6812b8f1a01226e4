#include "writes/oproute.h"

#include <fmt/core.h>

#include "base/agentname.h"
#include "base/http_iface.h"
#include "base/json.h"
#include "base/recordreader.h"
#include "base/settings.h"
#include "base/text.h"
#include "knowledge/facts.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "web/notfound.h"
#include "writes/agentmsg.h"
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

void apiFileOp(web::Response& w, web::Request& r, const std::string& project,
               const std::string& word) {
  std::optional<AppProject> p = projectByID(project);
  if (!p) {
    writeErr(w, 404, "project not found");
    return;
  }
  FileOpRequest req;
  req.op = opOfWord(word);
  if (req.op.empty()) {
    web::writeNotFound(w, &r, r.path);
    return;
  }
  web::BodyRead b = r.readBody(kFileOpBodyLimit);
  if (b.busy) {
    writeErr(w, 503, web::kBodyBusyText);
    return;
  }
  if (b.tooLarge) {
    writeErr(w, 413, fmt::format("request body too large (max {} bytes)", kFileOpBodyLimit));
    return;
  }
  const std::string_view body = b.failed ? std::string_view() : b.bytes;
  RecordReader rd = RecordReader::fromText(body);
  int64_t confirm = 0;
  std::string confirmRaw;
  rd.text("path", req.path)
      .text("from", req.from)
      .text("to", req.to)
      .text("agent", req.agent)
      .text("run_id", req.runID)
      .boolean("recursive", req.recursive)
      .boolean("overwrite", req.overwrite)
      .integer("confirm_count", confirm)
      .raw("confirm_count", confirmRaw);
  if (b.failed || !rd.isObject() || !rd.error().isOk()) {
    writeErr(w, 400, "invalid JSON body");
    return;
  }
  if (!confirmRaw.empty()) req.confirmCount = confirm;

  AgentRefusal refusal = agentRefusal(req.op, body);
  if (refusal.refuse) {
    web::writeToolResult(w, false, refusal.text, {{"paths", Json::array()}});
    return;
  }

  projects::ProjectHandles& h = projects::services().handles();
  Result<index::StorePtr> store = h.store(project);
  FileOpResult res = fileOpViaPipeline(p->Path, store ? *store : nullptr, req);

  std::string message = res.answer;
  std::string block = agentMsgDeliveryBlock(p->Path, trimSpace(req.agent));
  if (!block.empty()) message = block + "\n" + message;

  std::string touched;
  for (const std::string& t : res.paths) {
    if (!touched.empty()) touched += ", ";
    touched += t;
  }
  knowledge::briefServed(h.sdb(project), req.op, touched, projects::determineSender(r),
                         message.size());
  Json paths = Json::array();
  for (const std::string& t : res.paths)
    paths.push_back(t);
  web::writeToolResult(w, res.ok, message, {{"paths", std::move(paths)}});
}

}  // namespace zv::writes
