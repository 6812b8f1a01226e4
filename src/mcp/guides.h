// Tool guides and the reference help of code_help.
//
// The guides: one long text per catalogue tool (formats, examples, rules),
// fixed at start. The reference: the AI-facing release notes the account
// service publishes (AIInfoEntry), newest last in the list, written newest
// first; passages marked "[SUPERSEDED" are cut. Without any publication the
// reference is a fixed no-connection text.
//
// The published notes are the machine state's (base/published.h); no feed
// exists in this build, so nothing is received unless a test publishes.
//
// Thread-safety: the guides are immutable; the published notes are replaced
// as a whole (base/published.h), so every reader sees one consistent list.
// All functions are safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/published.h"

namespace zv::mcp {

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
