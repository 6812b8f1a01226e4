// Tool guides and the reference help of code_help.
//
// The guides: one long text per catalogue tool (formats, examples, rules),
// fixed at start. The reference: the AI-facing release notes the account
// service publishes (AIInfoEntry), newest last in the list, written newest
// first; passages marked "[SUPERSEDED" are cut. Without any publication the
// reference is a fixed no-connection text.
//
// The published notes arrive through setAIInfo (the account service's feed);
// no feed exists in this build, so the flag stays false unless a caller sets it.
//
// Thread-safety: the guides are immutable; the published notes are guarded by
// one read-write lock and replaced as a whole, so every reader sees one
// consistent list. All functions are safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::mcp {

// One published release note for AI agents.
struct AIInfoEntry {
  std::string version;
  std::string date;  // may be empty
  std::string summary;
  std::vector<std::string> new_capabilities;
  std::string docs_md;
};

struct AIInfoSnapshot {
  std::vector<AIInfoEntry> entries;
  bool received = false;  // a publication was received (also an empty one)
};
AIInfoSnapshot aiInfoSnapshot();
// Replaces the list and sets the received flag. The list belongs to the run's
// services object (projects/services.h): a test that installs its own starts
// with nothing received.
void setAIInfo(std::vector<AIInfoEntry> entries);

// "# <name>\n\n<guide>" for a tool (name trimmed) with a non-blank guide.
std::optional<std::string> toolGuideText(std::string_view name);

// The reference text built from the latest published notes.
std::string zorvaneHelpText();
// The same for given notes, in a build with an account-service address
// (`service`) or without one: there nothing is ever received, and the answer
// says so and what works without it (kNoServiceText of base/published.h).
std::string zorvaneHelpTextFor(const AIInfoSnapshot& s, bool service);
// The fixed answer when nothing was received yet from a configured service.
extern const char* const kNoHelpConnectionText;

// The part of a text before its first "[SUPERSEDED" marker (trimmed) and true;
// the text unchanged and false when it has no marker.
std::pair<std::string, bool> currentPartOf(std::string_view text);

namespace detail {
// The twelve guides of the base and task tools, and the seven planner guides.
std::map<std::string, std::string, std::less<>> baseGuideTexts();
std::map<std::string, std::string, std::less<>> plannerGuideTexts();
}  // namespace detail

}  // namespace zv::mcp
