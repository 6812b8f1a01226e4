/*
 * Takes one code_edit call down a straight line: decode the raw arguments, apply the agent rule,
 * hand the request to the write road, record one savings entry and return the road's answer. A
 * failure in either of the first two steps ends the call before anything is written or recorded.
 * The road is a function kept in the run's services object; while it is empty, editViaPipeline
 * does the work.
 */
#include "mcp/codeedit.h"

#include <mutex>

#include "base/agentname.h"
#include "base/text.h"
#include "knowledge/facts.h"
#include "mcp/testing/codeedit.h"
#include "projects/services.h"
#include "writes/editrequest.h"
#include "writes/pipeline.h"

namespace zv::mcp {

namespace {

// The road of one run, in its services object.
struct CodeEditSeam {
  std::mutex mu;
  CodeEditRoad road;  // guarded by mu; empty: editViaPipeline
};

CodeEditRoad road() {
  CodeEditSeam& s = projects::services().state<CodeEditSeam>();
  std::lock_guard lk(s.mu);
  return s.road;
}

}  // namespace

void setCodeEditRoad(CodeEditRoad r) {
  CodeEditSeam& s = projects::services().state<CodeEditSeam>();
  std::lock_guard lk(s.mu);
  s.road = std::move(r);
}

std::string codeEditBadJSONText(std::string_view decoderError) {
  return "code_edit: the arguments were not valid JSON (" + std::string(decoderError) +
         ") \xE2\x80\x94 nothing was written. This almost always means the call was CUT OFF "
         "while being written, because the content did not fit your output limit. Do NOT "
         "resend the same call: send a smaller one. Prefer ANCHORED edits {old,new} over a "
         "whole-file 'content' (they cost a fraction of the tokens), and split a large file "
         "across several calls.";
}

std::string codeEditText(const ToolCall& call) {
  Result<writes::EditRequest> req = writes::parseEditRequest(call.args, false);
  if (!req) return codeEditBadJSONText(req.message());
  // Judged only after a good decode, so a truncated call gets the cut-off advice and not a
  // complaint about its agent.
  if (AgentRefusal ar = agentRefusal("code_edit", call.args); ar.refuse) return ar.text;
  // Works on a copy, so the mutex is not held while the road writes.
  CodeEditRoad seam = road();
  writes::EditOutcome out = seam ? seam(call.root, call.store, "", *req)
                                 : writes::editViaPipeline(call.root, call.store, "", *req);
  std::string sender(trimSpace(req->Agent));
  if (sender.empty()) sender = "MCP";
  knowledge::briefServed(call.sdb, "code_edit", out.path.empty() ? req->File : out.path, sender, 0);
  // A member of a local is not moved implicitly on return; without std::move the answer would be
  // copied.
  return std::move(out.answer);
}

McpResp codeEditCall(const ToolCall& call) {
  return textResp(call.id, codeEditText(call));
}

}  // namespace zv::mcp
