// Texts the account service publishes for AI tools: the release notes of the
// help tool (AIInfoEntry list) and the installation guide (raw JSON bytes).
// Each holder keeps its value and a received flag; snapshots copy them, and a
// new publication replaces the value whole. Until something is received the
// help texts and the guide use their fixed texts.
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
void setAIInfo(std::vector<AIInfoEntry> entries);
AIInfoSnapshot aiInfoSnapshot();

struct GuideSnapshot {
  std::string bytes;
  bool received = false;
};
void setAIExtInstallation(std::string rawJSON);
GuideSnapshot aiExtInstallationSnapshot();

// The guide for AI tools, served at /first-installation: the fixed text when
// nothing was received, the "nothing published" text for empty or null, else
// the guide with every "<port>" replaced and indented by two blanks.
std::string firstInstallationGuide();
// The same for a given snapshot and port ("" → "8766").
std::string firstInstallationGuideFor(const GuideSnapshot& g, std::string_view port);

}  // namespace zv
