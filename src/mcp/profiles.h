// The two tool profiles and the tool listing: "core" (the default: the tools
// an agent needs all the time) and "full" (the whole catalogue; "all" is
// another spelling). The profile changes only what tools/list shows; every
// catalogue tool can be called in either.
//
// The JSON text of a tool list goes through toolListReplacer, which turns
// typographic characters (dashes, arrows, ellipsis, middle dot, curly quotes)
// into ASCII; curly double quotes become an escaped straight quote so the text
// stays valid JSON.
//
// Thread-safety: pure functions over the immutable catalogue; any thread.
#pragma once

#include <string>
#include <string_view>

namespace zv::mcp {

// "core", "full" ("all" gives "full"), trimmed and case-insensitive; anything
// else gives `fallback`.
std::string normalizeMCPProfile(std::string_view value, std::string_view fallback);

// The replacer's ten pairs applied left to right, each character once.
std::string toolListReplacer(std::string_view jsonText);

// The JSON array text of tools/list for a profile ("[]" when encoding fails).
std::string toolsListJSONFor(std::string_view profile);
std::string toolsListJSON();

// The lines naming the catalogue tools the core profile does not list.
std::string hiddenByCoreProfile();

}  // namespace zv::mcp
