// The section headers and empty-section lines of the task brief in the six
// languages of the program (en, it, de, fr, es, pt). A language code is
// matched exactly as given: no case folding, no region stripping, so "IT" or
// "pt-BR" read English. English stands in for an unknown language and for a
// key a language lacks; an empty code is English.
//
// Thread-safety: the table is built once on first use and only read after;
// safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace zv::briefs {

// Language code -> key -> text.
using BriefTextTable =
    std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;
const BriefTextTable& briefTexts();

// The text of a key in a language, English when the language or the key is
// missing there; "" for a key English lacks.
std::string briefText(std::string_view lang, std::string_view key);

}  // namespace zv::briefs
