// What the top-level router answers itself from other areas' data, reached
// through replaceable functions until their owners land and install the real
// ones:
//
// - indexingProjectsDetail: the projects being indexed now (briefs with "id",
//   "current", "total", "phase", "paused"), their IDs and whether any indexing
//   run is active. Least form: nothing is being indexed.
// - firstInstallationGuide: the AI self-installation guide. Least form: the
//   fixed sentence for "no guide received from the service yet".
// - zorvaneHelpText, hiddenByCoreProfile, toolGuideText: the help reference,
//   the note on the tools the core profile hides, and one tool's guide. Least
//   forms: the no-connection reference, the hidden-tools note's heading with
//   no tool under it (the tool definitions are the areas', listed by the MCP
//   install), and no guides.
//
// What is installed belongs to the run's services object
// (projects/services.h): a test that installs its own starts from the least
// forms.
//
// Thread-safety: setters and readers are safe from any thread; the readers
// call the installed function outside the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::web {

// One project being indexed.
struct IndexingBrief {
  std::string id;
  int64_t current = 0;
  int64_t total = 0;
  std::string phase;
  bool paused = false;
};
struct IndexingDetail {
  std::vector<IndexingBrief> projects;  // registered projects, in project-list order
  std::vector<std::string> ids;         // their IDs, same order
  bool running = false;                 // any indexing run active
};
void setIndexingProjectsDetail(std::function<IndexingDetail()> fn);
IndexingDetail indexingProjectsDetail();

void setFirstInstallationGuide(std::function<std::string()> fn);
std::string firstInstallationGuide();

struct HelpTexts {
  std::function<std::string()> zorvaneHelpText;
  std::function<std::string()> hiddenByCoreProfile;
  // The guide of one tool ("# <name>\n\n<guide>"), nullopt when none.
  std::function<std::optional<std::string>(std::string_view tool)> toolGuideText;
};
// Empty members keep the least forms.
void setHelpTexts(HelpTexts texts);
std::string zorvaneHelpText();
std::string hiddenByCoreProfile();
std::optional<std::string> toolGuideText(std::string_view tool);

}  // namespace zv::web
