// Masking of traced text. Whatever is kept or shown of an agent's tool calls
// (a shell command, a search pattern, a URL, an MCP argument, a notification)
// passes through these two first: traceRedact replaces credentials by
// "[redacted]" (private keys in PEM form, JSON web tokens, the common API key,
// access token and key id forms, team key texts, an authorisation scheme and
// its credential, the password of a URL, and key=value assignments of secret
// names), and traceCut collapses white space and shortens a text to n
// characters followed by "…".
//
// Thread-safety: pure functions; the patterns are compiled once, on first use,
// and shared read-only by every thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zv::agents {

// The text with every credential it recognises masked; an empty text or one
// without credentials comes back unchanged.
std::string traceRedact(std::string_view text);

// The same patterns in the same order, each whole match replaced by
// "[redacted]" (no scheme, keyword or name kept): for error texts.
std::string traceRedactWhole(std::string_view text);

// White space runs (any Unicode white space) collapsed to single blanks, the
// ends trimmed; when longer than n characters (code points), the first n and
// "…".
std::string traceCut(std::string_view text, size_t n);

}  // namespace zv::agents
