/*
 * Splits an HTML text into tags, comments, doctypes and runs of character data with a state
 * machine in the manner of the HTML standard. The constructor normalizes the input, so the states
 * need no case for CR, NUL or broken UTF-8. Each call of next() may resume run() where it stopped;
 * run() gathers character data in text_ and builds one other token in cur_, and next() hands out
 * the text before that token. A start tag also selects the state that reads its content, which
 * keeps the text of a script or title from being read as tags.
 */
#include "base/htmltok.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace zv {

namespace {

// One row of the reference table. A name is stored without its "&" but with its ";", so a name
// that also works without ";" needs a second row.
struct HtmlNamedRef {
  std::string_view name;
  std::string_view text;
};

#include "htmlentities.inc"

// charRef() looks no further than this, which bounds the lookups for a long word after "&". A
// longer name in the table would not be found.
constexpr size_t kMaxRefName = 32;  // the longest name, its ";" included

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isAlnum(char c) {
  return isAlpha(c) || isDigit(c);
}
// CR is left out because preprocess() has turned it into LF before a state runs.
bool isSpace(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == ' ';
}
// Only ASCII letters change, so the bytes of a multi-byte UTF-8 character pass through intact.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Windows-1252 meanings of the numeric references 0x80-0x9F (0 where the code
// point stays as it is).
constexpr char32_t kC1[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                              0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                              0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                              0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The input stream the tokenizer reads: invalid UTF-8 and NUL as U+FFFD,
// CR LF and CR as LF. Empty when the input needs no change.
bool needsPreprocess(std::string_view s) {
  // CR and NUL are valid UTF-8, so the validity check below would not report them.
  for (char c : s) {
    if (c == '\r' || c == '\0') return true;
  }
  return !utf8Valid(s);
}

std::string preprocess(std::string_view raw) {
  // Once the text is valid UTF-8, the loop can work byte by byte: CR and NUL cannot occur inside a
  // multi-byte character.
  std::string s = utf8Valid(raw) ? std::string(raw) : sanitizeUTF8(raw);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r') {
      out.push_back('\n');
      // CR LF gives one line feed, a lone CR another: "a\r\n\rb" becomes "a\n\nb".
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (c == '\0') {
      appendRune(out, kRuneError);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Binary search, so the table must stay sorted by the byte order of its names, upper case before
// lower case. The match is exact and case counts. An empty result means that there is no such
// name.
std::string_view htmlNamedRef(std::string_view name) {
  const HtmlNamedRef* b = std::begin(kHtmlNamedRefs);
  const HtmlNamedRef* e = std::end(kHtmlNamedRefs);
  const HtmlNamedRef* it = std::lower_bound(
      b, e, name, [](const HtmlNamedRef& r, std::string_view n) { return r.name < n; });
  if (it != e && it->name == name) return it->text;
  return {};
}

// What the next character is read as. The value outlives a call of run(), because a start tag sets
// the state for its content. A state that has no use for a character often sets the next state
// without moving past it, and that state then reads the same character again.
enum class HtmlTokenizer::State {
  Data,
  RCDATA,
  RAWTEXT,
  PLAINTEXT,
  TagOpen,
  EndTagOpen,
  TagName,
  BeforeAttrName,
  AttrName,
  AfterAttrName,
  BeforeAttrValue,
  AttrValueDQ,
  AttrValueSQ,
  AttrValueUnquoted,
  AfterAttrValueQuoted,
  SelfClosingStartTag,
  BogusComment,
  MarkupDeclarationOpen,
  CommentStart,
  CommentStartDash,
  Comment,
  CommentLessThan,
  CommentLessThanBang,
  CommentLessThanBangDash,
  CommentLessThanBangDashDash,
  CommentEndDash,
  CommentEnd,
  CommentEndBang,
  Doctype,
};

// When the input needs no change, in_ is a view of the caller's buffer, which must then outlive
// the tokenizer. Otherwise in_ views the corrected copy in owned_.
HtmlTokenizer::HtmlTokenizer(std::string_view input) : state_(State::Data) {
  if (needsPreprocess(input)) {
    owned_ = preprocess(input);
    in_ = owned_;
  } else {
    in_ = input;
  }
}

// ready_ says that cur_ holds a finished token waiting behind its text. For "a<b>c" the first call
// runs to the end of the tag, returns "a" and sets ready_; the second returns the tag without
// running; the third meets the end of the input and returns "c"; the fourth answers false.
bool HtmlTokenizer::next(HtmlToken& tok) {
  bool got = ready_;
  if (!got) got = run();
  if (!text_.empty()) {
    tok.kind = HtmlTokenKind::Text;
    tok.name.clear();
    tok.attrs.clear();
    tok.selfClosing = false;
    tok.text.swap(text_);
    // After the swap text_ holds the caller's old string; left in place, it would lead the next
    // run of text.
    text_.clear();
    ready_ = got;
    return true;
  }
  ready_ = false;
  if (!got) return false;
  // cur_ receives the caller's old token here, which is why newTag() and newComment() must reset
  // its fields.
  std::swap(tok, cur_);
  return true;
}

void HtmlTokenizer::newTag(HtmlTokenKind kind) {
  cur_.kind = kind;
  cur_.name.clear();
  cur_.attrs.clear();
  cur_.selfClosing = false;
  cur_.text.clear();
  dropAttr_ = false;
  keys_.clear();
}

void HtmlTokenizer::newComment() {
  cur_.kind = HtmlTokenKind::Comment;
  cur_.name.clear();
  cur_.attrs.clear();
  cur_.selfClosing = false;
  cur_.text.clear();
}

// A repeated attribute stays at the back of the list while its value is read. It is removed here
// when another attribute follows, or in emitTag() when the tag ends.
void HtmlTokenizer::startAttr() {
  if (dropAttr_) {
    cur_.attrs.pop_back();
    dropAttr_ = false;
  }
  cur_.attrs.emplace_back();
}

// The attribute name is complete: a key seen before drops this attribute.
void HtmlTokenizer::endAttrName() {
  const std::string& key = cur_.attrs.back().name;
  size_t n = cur_.attrs.size() - 1;
  // With fewer than 16 earlier attributes a plain scan is enough. From the 17th on the set keys_
  // is used, so that a tag with very many attributes does not take quadratic time.
  constexpr size_t kLinear = 16;
  if (n < kLinear) {
    for (size_t k = 0; k < n; ++k) {
      if (cur_.attrs[k].name == key) {
        dropAttr_ = true;
        return;
      }
    }
    return;
  }
  // First use of the set in this tag: it takes in the earlier names, which are already distinct.
  // newTag() empties it, so no name carries over to another tag.
  if (keys_.empty()) {
    for (size_t k = 0; k < n; ++k)
      keys_.insert(cur_.attrs[k].name);
  }
  if (!keys_.insert(key).second) dropAttr_ = true;
}

// Gives the string that a value is appended to. The value of a repeated attribute goes to scratch_
// and is lost, so the first one wins: "x=1 x=2" keeps 1. The reference holds until the attribute
// list changes.
std::string& HtmlTokenizer::attrValue() {
  if (dropAttr_) {
    scratch_.clear();
    return scratch_;
  }
  return cur_.attrs.back().value;
}

void HtmlTokenizer::emitTag() {
  if (dropAttr_) {
    cur_.attrs.pop_back();
    dropAttr_ = false;
  }
  state_ = State::Data;
  // The attributes of an end tag are parsed, so that a ">" inside quotes does not end it, but they
  // are not handed out.
  if (cur_.kind == HtmlTokenKind::EndTag) {
    cur_.attrs.clear();
    cur_.selfClosing = false;
    return;
  }
  // rawEndTag() compares with this name, so it must be set before a raw state begins.
  lastStart_ = cur_.name;
  if (cur_.selfClosing) return;
  const std::string& n = cur_.name;
  if (n == "title" || n == "textarea") {
    state_ = State::RCDATA;
  } else if (n == "style" || n == "script" || n == "xmp" || n == "iframe" || n == "noembed" ||
             n == "noframes" || n == "noscript") {
    state_ = State::RAWTEXT;
  } else if (n == "plaintext") {
    state_ = State::PLAINTEXT;
  }
}

// i is at "&": appends what the reference stands for (or the characters as
// written) to out and moves i past what it consumed.
void HtmlTokenizer::charRef(size_t& i, std::string& out, bool inAttr) {
  const size_t n = in_.size();
  size_t j = i + 1;
  if (j < n && isAlnum(in_[j])) {
    size_t run = 0;
    while (j + run < n && run < kMaxRefName && isAlnum(in_[j + run]))
      ++run;
    // The whole word with its ";" is tried first, as the longest possible match.
    if (run < kMaxRefName && j + run < n && in_[j + run] == ';') {
      std::string_view t = htmlNamedRef(in_.substr(j, run + 1));
      if (!t.empty()) {
        out.append(t);
        i = j + run + 1;
        return;
      }
    }
    // Then ever shorter beginnings without ";". With "not" in the table, "&notit;" in text gives
    // the character for "not" followed by "it;".
    for (size_t m = run; m > 0; --m) {
      std::string_view t = htmlNamedRef(in_.substr(j, m));
      if (t.empty()) continue;
      // Inside an attribute, a name without ";" stays as written before "=" or an alphanumeric, so
      // the address "?a=1&copy=2" keeps its second parameter.
      if (inAttr && j + m < n && (in_[j + m] == '=' || isAlnum(in_[j + m]))) {
        out.append(in_.substr(i, 1 + m));
      } else {
        out.append(t);
      }
      i = j + m;
      return;
    }
    // No name matches: only the "&" is consumed, and the caller reads the letters as ordinary
    // characters.
    out.push_back('&');
    i = j;
    return;
  }
  if (j < n && in_[j] == '#') {
    size_t k = j + 1;
    bool hex = k < n && (in_[k] == 'x' || in_[k] == 'X');
    if (hex) ++k;
    size_t start = k;
    uint32_t code = 0;
    for (; k < n; ++k) {
      int d;
      if (hex) {
        d = hexVal(in_[k]);
      } else {
        d = isDigit(in_[k]) ? in_[k] - '0' : -1;
      }
      if (d < 0) break;
      // code is at most 0x110000 here, so 16 times that plus a digit still fits in 32 bits.
      code = code * (hex ? 16 : 10) + static_cast<uint32_t>(d);
      if (code > 0x10FFFF) code = 0x110000;  // stays out of range however long
    }
    // Without digits the characters stay as written: "&#x;" gives "&#x", and the ";" follows as
    // text.
    if (k == start) {
      out.append(in_.substr(i, k - i));
      i = k;
      return;
    }
    if (k < n && in_[k] == ';') ++k;
    i = k;
    char32_t r = code;
    // Zero, surrogates and values beyond Unicode have no character and become U+FFFD. "&#128;" is
    // 0x80, which takes kC1[0] and becomes U+20AC.
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      r = kRuneError;
    } else if (code >= 0x80 && code <= 0x9F && kC1[code - 0x80] != 0) {
      r = kC1[code - 0x80];
    }
    appendRune(out, r);
    return;
  }
  out.push_back('&');
  i = j;
}

// i is at "<" in RCDATA or RAWTEXT. When "</" and the name of the last start
// tag follow, ended by white space, "/" or ">", begins that end tag (i moves
// past the name and the state is set) and answers true.
bool HtmlTokenizer::rawEndTag(size_t& i) {
  const size_t n = in_.size();
  if (i + 1 >= n || in_[i + 1] != '/') return false;
  size_t k = i + 2;
  size_t len = lastStart_.size();
  // A character must follow the name, so "</title" at the very end of the input stays text.
  if (len == 0 || k + len >= n) return false;
  for (size_t m = 0; m < len; ++m) {
    char c = in_[k + m];
    // Only the input is lowered, because TagName has already stored lastStart_ in lower case.
    if (!isAlpha(c) || lower(c) != lastStart_[m]) return false;
  }
  char c = in_[k + len];
  if (!isSpace(c) && c != '/' && c != '>') return false;
  newTag(HtmlTokenKind::EndTag);
  cur_.name = lastStart_;
  i = k + len;
  // The character after the name is not consumed; the attribute states read it and find the end of
  // the tag.
  state_ = State::BeforeAttrName;
  return true;
}

// Runs the state machine until a tag, comment or doctype is finished (true,
// in cur_) or the input ends (false). Character data goes to text_.
bool HtmlTokenizer::run() {
  const std::string_view in = in_;
  const size_t n = in.size();
  size_t i = pos_;
  // Each return goes through here, as i is a local copy and the next call resumes from pos_.
  auto done = [&](bool tokenReady) {
    pos_ = i;
    if (!tokenReady) state_ = State::Data;  // the end: later calls give nothing
    return tokenReady;
  };
  for (;;) {
    switch (state_) {
      case State::Data: {
        size_t j = i;
        while (j < n && in[j] != '<' && in[j] != '&')
          ++j;
        text_.append(in.substr(i, j - i));
        i = j;
        if (i >= n) return done(false);
        if (in[i] == '&') {
          charRef(i, text_, false);
        } else {
          ++i;
          state_ = State::TagOpen;
        }
        break;
      }
      case State::RCDATA:
      case State::RAWTEXT: {
        const bool rc = state_ == State::RCDATA;
        size_t j = i;
        while (j < n && in[j] != '<' && !(rc && in[j] == '&'))
          ++j;
        text_.append(in.substr(i, j - i));
        i = j;
        if (i >= n) return done(false);
        // In RAWTEXT the scan above passes over "&", so only RCDATA decodes references.
        if (in[i] == '&') {
          charRef(i, text_, false);
        } else if (!rawEndTag(i)) {
          // Not the awaited end tag, so "<" is text. Without the step past it, the scan would stop
          // at the same place forever.
          text_.push_back('<');
          ++i;
        }
        break;
      }
      case State::PLAINTEXT:
        text_.append(in.substr(i));
        i = n;
        return done(false);
      case State::TagOpen: {
        if (i >= n) {
          text_.push_back('<');
          return done(false);
        }
        char c = in[i];
        if (c == '!') {
          ++i;
          state_ = State::MarkupDeclarationOpen;
        } else if (c == '/') {
          ++i;
          state_ = State::EndTagOpen;
        } else if (isAlpha(c)) {
          newTag(HtmlTokenKind::StartTag);
          state_ = State::TagName;
        } else if (c == '?') {
          // The "?" is not consumed and becomes part of the comment: "<?xml?>" gives "?xml?".
          newComment();
          state_ = State::BogusComment;
        } else {
          // "a < b" stays text. The character after "<" is read again in Data, so "<<b>" gives the
          // text "<" and then a tag.
          text_.push_back('<');
          state_ = State::Data;
        }
        break;
      }
      case State::EndTagOpen: {
        if (i >= n) {
          text_.append("</");
          return done(false);
        }
        char c = in[i];
        if (isAlpha(c)) {
          newTag(HtmlTokenKind::EndTag);
          state_ = State::TagName;
        } else if (c == '>') {
          // "</>" gives no token at all.
          ++i;
          state_ = State::Data;
        } else {
          newComment();
          state_ = State::BogusComment;
        }
        break;
      }
      case State::TagName: {
        for (;;) {
          // A tag cut off by the end of the input is dropped; only the text before it is still
          // delivered.
          if (i >= n) return done(false);
          char c = in[i];
          if (isSpace(c)) {
            ++i;
            state_ = State::BeforeAttrName;
            break;
          }
          if (c == '/') {
            ++i;
            state_ = State::SelfClosingStartTag;
            break;
          }
          if (c == '>') {
            ++i;
            emitTag();
            return done(true);
          }
          cur_.name.push_back(lower(c));
          ++i;
        }
        break;
      }
      case State::BeforeAttrName: {
        while (i < n && isSpace(in[i]))
          ++i;
        if (i >= n || in[i] == '/' || in[i] == '>') {
          state_ = State::AfterAttrName;
        } else if (in[i] == '=') {
          startAttr();
          // A "=" in this place belongs to the name: "<a =x>" has an attribute "=x". It is added
          // here because AttrName would take it for the end of an empty name.
          cur_.attrs.back().name.push_back('=');
          ++i;
          state_ = State::AttrName;
        } else {
          startAttr();
          state_ = State::AttrName;
        }
        break;
      }
      case State::AttrName: {
        std::string& name = cur_.attrs.back().name;
        for (;;) {
          if (i >= n || isSpace(in[i]) || in[i] == '/' || in[i] == '>') {
            endAttrName();
            state_ = State::AfterAttrName;
            break;
          }
          if (in[i] == '=') {
            endAttrName();
            ++i;
            state_ = State::BeforeAttrValue;
            break;
          }
          name.push_back(lower(in[i]));
          ++i;
        }
        break;
      }
      case State::AfterAttrName: {
        while (i < n && isSpace(in[i]))
          ++i;
        if (i >= n) return done(false);
        char c = in[i];
        if (c == '/') {
          ++i;
          state_ = State::SelfClosingStartTag;
        } else if (c == '=') {
          // White space before "=" is allowed, so "x = 1" sets the value of x.
          ++i;
          state_ = State::BeforeAttrValue;
        } else if (c == '>') {
          ++i;
          emitTag();
          return done(true);
        } else {
          startAttr();
          state_ = State::AttrName;
        }
        break;
      }
      case State::BeforeAttrValue: {
        while (i < n && isSpace(in[i]))
          ++i;
        if (i < n && in[i] == '"') {
          ++i;
          state_ = State::AttrValueDQ;
        } else if (i < n && in[i] == '\'') {
          ++i;
          state_ = State::AttrValueSQ;
        } else if (i < n && in[i] == '>') {
          ++i;
          emitTag();
          return done(true);
        } else {
          state_ = State::AttrValueUnquoted;
        }
        break;
      }
      case State::AttrValueDQ:
      case State::AttrValueSQ: {
        const char q = state_ == State::AttrValueDQ ? '"' : '\'';
        std::string& v = attrValue();
        for (;;) {
          size_t j = i;
          while (j < n && in[j] != q && in[j] != '&')
            ++j;
          v.append(in.substr(i, j - i));
          i = j;
          if (i >= n) return done(false);
          if (in[i] == '&') {
            charRef(i, v, true);
            continue;
          }
          ++i;
          state_ = State::AfterAttrValueQuoted;
          break;
        }
        break;
      }
      // "/" and quotes are ordinary characters here: "<a href=/x/>" has the value "/x/" and is not
      // self-closing.
      case State::AttrValueUnquoted: {
        std::string& v = attrValue();
        for (;;) {
          if (i >= n) return done(false);
          char c = in[i];
          if (isSpace(c)) {
            ++i;
            state_ = State::BeforeAttrName;
            break;
          }
          if (c == '&') {
            charRef(i, v, true);
            continue;
          }
          if (c == '>') {
            ++i;
            emitTag();
            return done(true);
          }
          v.push_back(c);
          ++i;
        }
        break;
      }
      case State::AfterAttrValueQuoted: {
        if (i >= n) return done(false);
        char c = in[i];
        if (isSpace(c)) {
          ++i;
          state_ = State::BeforeAttrName;
        } else if (c == '/') {
          ++i;
          state_ = State::SelfClosingStartTag;
        } else if (c == '>') {
          ++i;
          emitTag();
          return done(true);
        } else {
          // Missing white space is tolerated: a="1"b="2" gives two attributes.
          state_ = State::BeforeAttrName;
        }
        break;
      }
      case State::SelfClosingStartTag: {
        if (i >= n) return done(false);
        if (in[i] == '>') {
          ++i;
          cur_.selfClosing = true;
          emitTag();
          return done(true);
        }
        // A "/" without ">" right after it is skipped: "<a/b>" has an attribute b.
        state_ = State::BeforeAttrName;
        break;
      }
      case State::BogusComment: {
        size_t j = i;
        while (j < n && in[j] != '>')
          ++j;
        cur_.text.append(in.substr(i, j - i));
        // The end of the input also finishes the comment, and i must not go beyond n, since later
        // states take substr(i).
        i = j < n ? j + 1 : n;
        state_ = State::Data;
        return done(true);
      }
      case State::MarkupDeclarationOpen: {
        std::string_view rest = in.substr(i);
        if (rest.size() >= 2 && rest[0] == '-' && rest[1] == '-') {
          i += 2;
          newComment();
          state_ = State::CommentStart;
        } else if (rest.size() >= 7 && equalFold(rest.substr(0, 7), "doctype")) {
          i += 7;
          state_ = State::Doctype;
        } else if (rest.size() >= 7 && rest.substr(0, 7) == "[CDATA[") {
          i += 7;
          newComment();
          // The marker has been passed already, so it is put back: "<![CDATA[x]]>" gives a comment
          // "[CDATA[x]]".
          cur_.text = "[CDATA[";
          state_ = State::BogusComment;
        } else {
          newComment();
          state_ = State::BogusComment;
        }
        break;
      }
      case State::CommentStart: {
        if (i < n && in[i] == '-') {
          ++i;
          state_ = State::CommentStartDash;
        } else if (i < n && in[i] == '>') {
          // "<!-->" is a complete, empty comment, and so is "<!--->" in the next state.
          ++i;
          state_ = State::Data;
          return done(true);
        } else {
          state_ = State::Comment;
        }
        break;
      }
      case State::CommentStartDash: {
        if (i >= n) {
          state_ = State::Data;
          return done(true);
        }
        if (in[i] == '-') {
          ++i;
          state_ = State::CommentEnd;
        } else if (in[i] == '>') {
          ++i;
          state_ = State::Data;
          return done(true);
        } else {
          cur_.text.push_back('-');
          state_ = State::Comment;
        }
        break;
      }
      case State::Comment: {
        size_t j = i;
        while (j < n && in[j] != '<' && in[j] != '-')
          ++j;
        cur_.text.append(in.substr(i, j - i));
        i = j;
        if (i >= n) {
          // Unlike a tag, an unfinished comment is delivered at the end of the input. Data makes
          // the following call answer false.
          state_ = State::Data;
          return done(true);
        }
        if (in[i] == '<') {
          cur_.text.push_back('<');
          ++i;
          state_ = State::CommentLessThan;
        } else {
          ++i;
          state_ = State::CommentEndDash;
        }
        break;
      }
      // "<" and "!" go into the text at once, but the dashes after them are held back, as they may
      // close the comment: "<!--a<!-->" gives the text "a<!".
      case State::CommentLessThan: {
        if (i < n && in[i] == '!') {
          cur_.text.push_back('!');
          ++i;
          state_ = State::CommentLessThanBang;
        } else if (i < n && in[i] == '<') {
          cur_.text.push_back('<');
          ++i;
        } else {
          state_ = State::Comment;
        }
        break;
      }
      // The dash is consumed but not yet stored; if no second one follows, CommentEndDash adds it
      // to the text.
      case State::CommentLessThanBang:
        if (i < n && in[i] == '-') {
          ++i;
          state_ = State::CommentLessThanBangDash;
        } else {
          state_ = State::Comment;
        }
        break;
      case State::CommentLessThanBangDash:
        if (i < n && in[i] == '-') {
          ++i;
          state_ = State::CommentLessThanBangDashDash;
        } else {
          state_ = State::CommentEndDash;
        }
        break;
      case State::CommentLessThanBangDashDash:
        // Either way the comment end state reads what follows.
        state_ = State::CommentEnd;
        break;
      case State::CommentEndDash: {
        if (i >= n) {
          state_ = State::Data;
          return done(true);
        }
        if (in[i] == '-') {
          ++i;
          state_ = State::CommentEnd;
        } else {
          cur_.text.push_back('-');
          state_ = State::Comment;
        }
        break;
      }
      // Two dashes have been read and are not yet in the text. A third moves one of them there, so
      // "<!--a--->" gives "a-"; another character restores both, so "a--b" survives. At the end of
      // the input they are dropped.
      case State::CommentEnd: {
        if (i >= n) {
          state_ = State::Data;
          return done(true);
        }
        char c = in[i];
        if (c == '>') {
          ++i;
          state_ = State::Data;
          return done(true);
        }
        if (c == '!') {
          ++i;
          state_ = State::CommentEndBang;
        } else if (c == '-') {
          cur_.text.push_back('-');
          ++i;
        } else {
          cur_.text.append("--");
          state_ = State::Comment;
        }
        break;
      }
      // "--!" is pending in the same way: a ">" closes the comment without it, while other
      // characters put it back into the text.
      case State::CommentEndBang: {
        if (i >= n) {
          state_ = State::Data;
          return done(true);
        }
        if (in[i] == '-') {
          cur_.text.append("--!");
          ++i;
          // This dash may be the first of a closing "-->", so it is held back too.
          state_ = State::CommentEndDash;
        } else if (in[i] == '>') {
          ++i;
          state_ = State::Data;
          return done(true);
        } else {
          cur_.text.append("--!");
          state_ = State::Comment;
        }
        break;
      }
      case State::Doctype: {
        // Every state of a declaration ends it at the first ">" (or the end
        // of the input); its name and identifiers are not kept.
        size_t j = i;
        while (j < n && in[j] != '>')
          ++j;
        i = j < n ? j + 1 : n;
        newComment();
        // newComment() clears the fields left from an earlier token; the kind must be set after
        // it.
        cur_.kind = HtmlTokenKind::Doctype;
        state_ = State::Data;
        return done(true);
      }
    }
  }
}

}  // namespace zv
