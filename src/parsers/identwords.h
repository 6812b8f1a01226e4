// Identifier words and test-code paths: how symbols are split into search
// words and how test code is recognised, for every search entry of the index.
//
// Thread-safety: pure functions over read-only tables; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zv::parsers {

// Splits an identifier into lower-case words: at the separators blank, "#",
// "-", ".", "/", ":" and "_" (dropped), before an upper-case letter that
// follows a lower-case letter or a digit, and before the last upper-case
// letter of a run when a lower-case letter follows it (parseXMLFile gives
// parse, xml, file). Letter case and digits follow Unicode.
std::vector<std::string> tokenizeIdent(std::string_view text);

// True when the path is test code: a folder named spec, test, tests, testdata
// or __tests__, or a file name such as a_test.go, a_test.py, test_a.py,
// a_spec.rb, a.test.js or a.spec.ts. "\" counts as "/"; case is ignored.
bool isTestSourcePath(std::string_view path);

}  // namespace zv::parsers
