// The help corpus the help assistant answers from, and the scoring that picks
// the sections of one question.
//
// The corpus is one JSON document carried inside the program (built from
// docs/help/ by tools/helpcorpus/gen.py): {"chunks": [...], "tr": {key:
// {lang: text}}}. A section (HelpChunk) has an id "<src>-<sec>-<n>", a source
// ("docs" for a chapter of the documentation, "app" for a dashboard area), a
// title and paragraphs; each text (HelpPart) carries the English text and,
// when it has translations, its key ("site.…" for documentation texts,
// "app.…" for the dashboard's own language-pack keys).
//
// Scoring is a bag of stems with fixed weights: words are the runs of letters
// and decimal digits of the lower-cased text, a stem is a word's first five
// code points, words of fewer than three code points never count, and the
// stop words never count as terms. helpSelect keeps the whole corpus when it
// fits the budget, else the best sections that fit, skipping those that do
// not; helpTopSections names the best few with a score above 0.
//
// Thread-safety: helpCorpusLoad decodes once (a once-only initialiser) and
// hands out a shared read-only corpus; the other functions are pure.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zv::orch {

struct HelpPart {
  std::string K;  // language-pack key, "" when the text has no translation
  std::string T;  // English text
};

struct HelpChunk {
  std::string ID;
  std::string Src;  // "docs" or "app"
  std::string Sec;
  HelpPart Title;
  std::string URL;    // "/docs#<chapter>" for documentation sections
  std::string Route;  // the dashboard page id, for dashboard areas that have one
  std::vector<HelpPart> Parts;
};

struct HelpCorpus {
  std::vector<HelpChunk> Chunks;
  std::map<std::string, std::map<std::string, std::string>> Tr;

  // One text in language `lang` (its translation when there is one, else English).
  const std::string& localize(const HelpPart& p, std::string_view lang) const;
  // The non-empty localised parts joined with one line feed.
  std::string chunkText(std::string_view lang, const std::vector<HelpPart>& parts) const;
};

struct HelpPick {
  HelpChunk Chunk;
  std::string Title;  // in the question's language
  std::string Text;   // in the question's language
  double Score = 0;
};

struct HelpSelection {
  std::vector<HelpPick> picks;
  size_t corpusBytes = 0;  // the corpus size in the question's language
};

using HelpCorpusPtr = std::shared_ptr<const HelpCorpus>;

// Decodes a corpus document (the embedded one, or a test's).
Result<HelpCorpus> helpCorpusDecode(std::string_view json);
// The embedded corpus, decoded on first use; later calls return the same
// corpus or the same error.
Result<HelpCorpusPtr> helpCorpusLoad();

// The distinct stems of the text's terms, in order of first appearance.
std::vector<std::string> helpTerms(std::string_view text);
// Stem → number of words (of three code points or more, stop words included).
std::map<std::string, int> helpWordStems(std::string_view text);
bool helpStopWord(std::string_view lowerWord);

double helpScore(const std::vector<std::string>& qTerms, const std::vector<std::string>& pTerms,
                 std::string_view title, std::string_view text, std::string_view enTitle,
                 std::string_view enText);

HelpSelection helpSelect(const HelpCorpus& c, std::string_view lang, std::string_view question,
                         std::string_view page, size_t budget);

std::vector<HelpPick> helpTopSections(const std::vector<HelpPick>& picks, size_t n);

}  // namespace zv::orch
