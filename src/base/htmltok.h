// An HTML tokenizer that follows the tokenization rules of the HTML standard:
// it turns markup into start tags, end tags, text, comments and document-type
// declarations, the way a browser's tokenizer sees them, without building a
// tree (stray end tags stay, nothing is re-nested or implied).
//
// What it gives:
// - tag names and attribute keys lower-cased (ASCII); of two attributes with
//   one key the first is kept, the later one dropped;
// - text and attribute values with character references decoded (named,
//   decimal and hex; numeric ones follow the standard's rules for zero,
//   surrogates, values above U+10FFFF and the 0x80-0x9F table; in attribute
//   values a legacy name without ";" followed by "=" or a letter or digit
//   stays as written);
// - adjacent character data always as one text token;
// - after a start tag that is not self-closing, the tokenizer switches state
//   by itself: title and textarea to RCDATA; style, script, xmp, iframe,
//   noembed, noframes and noscript to RAWTEXT; plaintext to PLAINTEXT, so the
//   content of those elements comes as one text token up to its end tag;
// - comments (CDATA sections and other bogus comments too) as comment tokens;
//   a document-type declaration as one doctype token with no details.
//
// Input is read as UTF-8: invalid bytes become U+FFFD, CR LF and lone CR
// become LF. Parse errors are recovered as the standard says; a tag, comment
// or declaration cut off by the end of the input is dropped (an unclosed
// comment is given as it stands). Two departures, for callers that rebuild
// markup from the tokens: a NUL becomes U+FFFD everywhere (the standard keeps
// it in the data state), and script content is read as RAWTEXT, without the
// script-data escape states.
//
// Thread-safety: a tokenizer is a single-threaded cursor over the caller's
// input, which must outlive it; distinct tokenizers are independent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zv {

struct HtmlAttr {
  std::string name;   // lower-cased
  std::string value;  // references decoded
};

enum class HtmlTokenKind { StartTag, EndTag, Text, Comment, Doctype };

struct HtmlToken {
  HtmlTokenKind kind = HtmlTokenKind::Text;
  std::string name;             // tags: the lower-cased name
  std::vector<HtmlAttr> attrs;  // start tags only, first of each key
  bool selfClosing = false;     // start tags: written "<x/>"
  std::string text;             // text: the characters; comment: its data
};

class HtmlTokenizer {
 public:
  explicit HtmlTokenizer(std::string_view input);
  HtmlTokenizer(const HtmlTokenizer&) = delete;
  HtmlTokenizer& operator=(const HtmlTokenizer&) = delete;

  // Fills tok with the next token; false at the end of the input.
  bool next(HtmlToken& tok);

 private:
  enum class State;
  bool run();
  void newTag(HtmlTokenKind kind);
  void newComment();
  void emitTag();
  void startAttr();
  void endAttrName();
  std::string& attrValue();
  void charRef(size_t& i, std::string& out, bool inAttr);
  bool rawEndTag(size_t& i);

  std::string owned_;  // the input after preprocessing, when it changed
  std::string_view in_;
  size_t pos_ = 0;
  State state_{};
  std::string text_;                      // character data gathered since the last token
  HtmlToken cur_;                         // the tag, comment or doctype being read or ready
  bool ready_ = false;                    // cur_ is finished and waits behind a text token
  bool dropAttr_ = false;                 // the attribute being read repeats an earlier key
  std::string scratch_;                   // the value of a dropped attribute
  std::string lastStart_;                 // name of the last start tag, for raw-text ends
  std::unordered_set<std::string> keys_;  // keys of a tag with many attributes
};

// The text a named reference stands for ("amp;" gives "&"); empty when the
// name (without "&", with its ";" when it has one) is not in the table.
std::string_view htmlNamedRef(std::string_view name);

}  // namespace zv
