// The refusal texts of the tool-call pipeline as a caller reads them: the
// pipeline answers a refused call as an ordinary text result (never with
// isError), so a caller that must tell a refusal from a success (the outbox's
// replay) asks here. The heads are the pipeline's own texts: the missing
// codename (kAgentRequiredText), a misused identity field
// ("<tool>: you passed '…", agentWrongFieldText), a root that names no
// project ("root \"…\" …", resolveRoot) and a store that could not write
// ("error: … — nothing was changed"). A new refusal text of the pipeline gets
// its head here, once.
//
// Thread-safety: pure functions; any thread.
#pragma once

#include <string_view>
#include <vector>

namespace zv::mcp {

// The fixed heads (the tool's own head "<tool>: you passed '" is added by
// mcpRefusalText).
const std::vector<std::string_view>& mcpRefusalHeads();

// True when the text of a tool's answer begins with a refusal head.
bool mcpRefusalText(std::string_view tool, std::string_view text);

}  // namespace zv::mcp
