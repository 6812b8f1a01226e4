// Build-time product names. Every product name in a file name, log prefix or
// text is taken from here, never spelled out elsewhere.
//
// Thread-safety: constants.
#pragma once

#include <string_view>

namespace zv::brand {

inline constexpr std::string_view kName = "Zorvane";          // brandName: display name
inline constexpr std::string_view kSlug = "zorvane";          // brandSlug: state files, log prefix
inline constexpr std::string_view kDomain = "zorvane.dev";    // brandDomain
inline constexpr std::string_view kURL = "https://zorvane.dev";  // brandURL
inline constexpr std::string_view kEmail = "hello@zorvane.dev";  // brandEmail
inline constexpr std::string_view kBinary = "zorvane";        // brandBinary: program file base name
// The full program (daemon and every word) beside the front program kBinary,
// which answers the client words itself and hands every other word to it.
inline constexpr std::string_view kFullBinary = "zorvane-daemon";
inline constexpr std::string_view kDataDir = ".zorvane";      // brandDataDir: per-project data folder
inline constexpr std::string_view kLogPrefix = "[zorvane]";   // logPrefix: "[" + slug + "]"

}  // namespace zv::brand
