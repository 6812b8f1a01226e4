// Session-name numbers used by archived sessions: a fresh start moves a
// project's old sessions into archive folders ("sessions.jsonl", one
// {"k","v"|"b64"} row per line), and new sessions must be numbered after the
// names used there.
//
// agentArchivedNameMax reads the archives (freshList) with no lock of the
// registry held and keeps the numbers per root key until the list of the
// root's archives changes; its caller asks it before taking the registry lock.
//
// Thread-safety: any thread; the cache has its own lock, taken briefly for the
// lookup and the store, never across a file read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zv::agents {

// N when the name is the label, one blank and a decimal integer N >= 0 (a
// leading "+" accepted); else 0.
int64_t agentNameNumber(std::string_view name, std::string_view label);
// The highest N among the root's archived top-level sessions named the label,
// a blank and N; 0 when none.
int64_t agentArchivedNameMax(const std::string& root, std::string_view label);

}  // namespace zv::agents
