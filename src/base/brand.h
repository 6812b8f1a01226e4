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
inline constexpr std::string_view kDataDir = ".zorvane";      // brandDataDir: per-project data folder
inline constexpr std::string_view kLogPrefix = "[zorvane]";   // logPrefix: "[" + slug + "]"

}  // namespace zv::brand
