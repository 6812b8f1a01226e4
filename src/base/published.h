// Texts the account service publishes for AI tools: the release notes of the
// help tool (AIInfoEntry list) and the installation guide (raw JSON bytes).
// Each holder keeps its value and a received flag in the machine state
// (base/machinestate.h); snapshots copy them, and a new publication replaces
// the value whole. Until something is received the help texts and the guide
// use their fixed texts. No feed exists in this build: only tests publish
// (base/testing/published.h).
//
// Thread-safety: all functions are safe from any thread (one reader-writer
// lock per holder).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zv {

struct AIInfoEntry {
  std::string Version;                       // "version"
  std::string Date;                          // "date"
  std::string Summary;                       // "summary"
  std::vector<std::string> NewCapabilities;  // "new_capabilities"
  std::string DocsMD;                        // "docs_md"
};

struct AIInfoSnapshot {
  std::vector<AIInfoEntry> entries;
  bool received = false;
};
AIInfoSnapshot aiInfoSnapshot();

struct GuideSnapshot {
  std::string bytes;
  bool received = false;
};
GuideSnapshot aiExtInstallationSnapshot();

// The guide for AI tools, served at /first-installation: the fixed text when
// nothing was received, the "nothing published" text for empty or null, else
// the guide with every "<port>" replaced and indented by two blanks. A build
// without an account-service address never receives a guide: it answers the
// no-service object instead (noServiceGuide).
std::string firstInstallationGuide();
// The same for a given snapshot and port ("" → "8766"), for a build with a
// service address (`service`) or without one.
std::string firstInstallationGuideFor(const GuideSnapshot& g, std::string_view port,
                                      bool service = true);

// What a build without an account service answers in place of the guide: a
// JSON object (indented by two blanks) with "account_service": "none", a
// "message" for people, "works" (what still works: everything local) and the
// "mcp" address on the port. The dashboard words it in the person's language
// from "account_service".
std::string noServiceGuide(std::string_view port);
// The one-line form for plain-text answers (the reference help).
inline constexpr std::string_view kNoServiceText =
    "This build has no account service configured, so nothing is published for it (no "
    "installation guide, no release notes). Everything local works without it: the dashboard, "
    "projects and their index, code search and reads, project memory, edits through the write "
    "pipeline, and the MCP server with its tools.";

}  // namespace zv
