// Decoding of stored agent reports (the values of "zorvane_reports").
// decodeAgentReport answers exactly what decodeAgentReportTree answers for
// the same text: the same record, or none where the text is not a report.
// It reads a text through a reused simdjson on-demand parser when the text
// keeps to the plain form agentReportToJson writes (the known member names,
// each value of its own type, no escaped surrogates, nothing after the
// object), and hands every other text to the tree decoder (the general JSON
// parser and agentReportFromJson).
//
// Thread-safety: safe from any thread; each thread keeps its own parser.
#pragma once

#include <optional>
#include <string_view>

#include "reports/agentreports.h"

namespace zv::reports {

std::optional<AgentReport> decodeAgentReport(std::string_view value);
std::optional<AgentReport> decodeAgentReportTree(std::string_view value);

}  // namespace zv::reports
