// The Razor reader: one Razor component or page to a FileManifest with
// language "razor": one "component" symbol named after the file, the
// directive lines (@page, @using, @inject, …, in the first column) as
// imports, element ids and event-handler bindings of the markup found line by
// line, and the symbols of every "@code { … }" block, read by the C# reader
// and moved to the Razor file's line numbers. The markup is never parsed into
// a tree. The block is handed over wrapped in a class named after the
// component plus "CodeBlock"; that wrapper's members become top-level symbols
// (also when the C# reader falls back to its line reading), while a class
// declared inside a block keeps its own members.
//
// Thread-safety: pure functions over patterns compiled once and only read;
// safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "parsers/budget.h"
#include "parsers/csharp.h"
#include "parsers/manifest.h"

namespace zv::parsers {

// Raised whenever what this reader itself gives for the same bytes changes.
inline constexpr int kRazorOwnVersion = 1;
// The version recorded for "razor" files: a raise of the C# reader's version
// changes it too, so Razor files are read again with the new C# reader.
inline constexpr int kRazorReaderVersion = 1000 * kRazorOwnVersion + kCSharpReaderVersion;

// Never fails.
FileManifest parseRazor(std::string_view path, std::string_view content);
// Same with explicit parse limits for the code blocks' C# parses (tests).
FileManifest parseRazor(std::string_view path, std::string_view content, const ParseLimits& limits);
// parseRazor in the shape of the parse entry's dispatch table (for "razor").
FileManifest readRazor(std::string_view path, std::string_view language, std::string_view content);

// The component name of a path: its last element (after the last "/" or
// "\") without the extension ("Pages/Counter.razor" gives "Counter").
std::string razorComponentName(std::string_view path);

}  // namespace zv::parsers
