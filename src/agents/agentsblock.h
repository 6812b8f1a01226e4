// The project-memory block of AGENTS.md and CLAUDE.md: the fixed instructions
// for every agent host (knowledge::agentsBlockText, the one text memory_get
// with brief_block answers too) between the marker lines
// "<!-- zorvane:start -->" and "<!-- zorvane:end -->" (a line is a marker when
// its trimmed text equals the marker). The daemon keeps existing blocks at its
// own version and writes an AGENTS.md into a moved project's new folder that
// holds neither file. Text outside the markers is never changed, and a file
// is written only when its block differs from the current one.
//
// Files: regular files of at most 4 MiB only (a FIFO never blocks a refresh).
// A linked AGENTS.md or CLAUDE.md is refreshed through its real target when
// that lies inside the folder (each real file once) and never when it points
// outside; a rewrite is atomic and keeps the file's mode, owner and group
// (writeProjectFile, base/files.h).
//
// Thread-safety: any thread; no lock of its own (the moved-roots table takes
// its own while the aliases are read). Every failure is silent: that file is
// left as it was.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"

namespace zv::agents {

inline constexpr std::string_view kAgentsBlockStart = "<!-- zorvane:start -->";
inline constexpr std::string_view kAgentsBlockEnd = "<!-- zorvane:end -->";
inline constexpr size_t kAgentsBlockMaxFile = size_t{4} << 20;

// The stamp of this program (major.minor of its version), fixed at first use.
const std::string& agentsBlockStampNow();
// The block text of this program (15 lines, no final line feed).
const std::string& agentsBlockNow();

// The content with the text between its first start marker and the first end
// marker after it replaced by the block (in the file's line ending); changed
// false when a marker is missing or the block is already there.
struct BlockRefresh {
  std::string content;
  bool changed = false;
};
BlockRefresh agentsBlockRefreshText(std::string_view content, std::string_view block);

// Refreshes AGENTS.md, then CLAUDE.md of the folder; the paths it rewrote.
std::vector<std::string> agentsBlockRefreshRoot(const std::string& folder);

// The old folders of a moved project whose new folder this is (live aliases
// whose old folder lies in no other enabled project), and whether any live
// alias leads here.
struct MovedAliases {
  std::vector<std::string> oldFolders;
  bool movedHere = false;
};
MovedAliases agentsMovedAliases(const std::string& folder, SysTime now);

// Writes AGENTS.md (markers around the block, 0644) into the folder when it
// holds neither AGENTS.md nor CLAUDE.md, and records the "agents_md_created"
// event; the created path, or "".
std::string agentsBlockCreateAfterMove(const std::string& folder);

// The refresh of a list of folders: each root key once, a moved project's
// new folder given its AGENTS.md, its old folders refreshed in the same pass.
void agentsBlockRefreshRoots(const std::vector<std::string>& folders, SysTime now = nowTime());

}  // namespace zv::agents
