/*
 * Keeps the service table in the run's services object, where setter and getter meet through the
 * seam's type alone. It also answers the planner tools: the handler runs the operation it was
 * given, or falls back to a fixed refusal when the operation or its word is missing. Both ways end
 * in the same conversion from result to response.
 */
#include "mcp/services.h"

#include "base/brand.h"
#include "base/seam.h"
#include "mcp/catalogue.h"
#include "projects/services.h"

namespace zv::mcp {

namespace {

const std::string kNothingWritten = " \xE2\x80\x94 nothing was written.";

}  // namespace

void setMcpServices(McpServices s) {
  projects::services().state<Seam<McpServices>>().set(std::move(s));
}

McpServices mcpServices() {
  return projects::services().state<Seam<McpServices>>().get();
}

std::string least::legacyCodeMemory() {
  const std::string name(brand::kName);
  const std::string bin(brand::kBinary);
  return "\xE2\x9A\xA0 code_memory is the tool of an OUTDATED " + name +
         " plugin that is still installed in this AI tool. Remove it:\n"
         "1. uninstall the old " +
         name +
         " plugin (or delete the MCP entry that offers code_memory) from this AI tool's "
         "configuration;\n"
         "2. connect the AI tool again from the dashboard, or run `" +
         bin +
         " first-installation` and follow it;\n"
         "3. restart the AI tool.\n"
         "Until then, call memory_get to resume the project memory.";
}

namespace {

// The "error: " prefix is one of the heads in mcpRefusalHeads, so mcpRefusalText recognises these
// failures; dropping it would make them read as successes.
McpResp plannerAnswer(const Json& id, const Result<std::string>& r) {
  if (!r) return refusalResp(id, kPlannerFailedCode, "error: " + r.message());
  return textResp(id, *r);
}

}  // namespace

std::optional<McpResp> plannerTool(const Json& id, std::string_view tool, const std::string&,
                                   const SessionsDBPtr&, const std::string&) {
  if (!isPlannerTool(tool)) return std::nullopt;
  return plannerAnswer(
      id, Status::error(std::string(tool) + ": the planner is not available yet in this build" +
                        kNothingWritten));
}

ToolHandler plannerToolHandler(PlannerAgentOp op, std::string word) {
  // Moves both values into the handler, which outlives this call.
  return [op = std::move(op), word = std::move(word)](const ToolCall& c) -> McpResp {
    // Calling an empty std::function throws, so a missing operation has to be caught before it is
    // used.
    if (word.empty() || !op) {
      std::optional<McpResp> least = plannerTool(c.id, c.tool, c.args, c.sdb, c.root);
      // plannerTool gives nullopt for a name that is not a planner tool, and that becomes "unknown
      // tool".
      return least ? std::move(*least) : errorResp(c.id, kBadCall, "unknown tool: " + c.tool);
    }
    return plannerAnswer(c.id, op(word, c.args, c.sdb, c.root, nowTime()));
  };
}

}  // namespace zv::mcp
