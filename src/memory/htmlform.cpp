/*
 * Rebuilds a form page from whitelisted markup, collects the names of its controls, and stores the
 * page and the saved answers as one JSON text. A full write runs through normalizeHTMLFormContent:
 * the content is parsed, its page goes through sanitizeHTMLForm, which applies the attribute and
 * CSS filters, and the field names found there decide which answers survive before the result is
 * encoded. htmlFormSetField sanitises the stored page just to learn the names, then writes that
 * page back unchanged with one answer altered. The name tables and compiled patterns are shared,
 * built on first use and then only read.
 */
#include "memory/htmlform.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/text.h"

namespace zv::memory {

namespace {

using NameSet = std::unordered_set<std::string_view>;

// Tags that are written back. The lookup is exact, so it relies on the tokenizer giving lower-case
// names. A tag found neither here nor in droppedTags, such as form, vanishes while its content is
// still processed.
const NameSet& keptTags() {
  static const NameSet s = {
      "div",      "span",     "p",        "br",     "hr",         "h1",         "h2",
      "h3",       "h4",       "h5",       "h6",     "b",          "strong",     "i",
      "em",       "u",        "s",        "small",  "sub",        "sup",        "mark",
      "code",     "pre",      "kbd",      "abbr",   "blockquote", "q",          "time",
      "del",      "ins",      "ul",       "ol",     "li",         "dl",         "dt",
      "dd",       "table",    "thead",    "tbody",  "tfoot",      "tr",         "th",
      "td",       "caption",  "colgroup", "col",    "section",    "article",    "header",
      "footer",   "main",     "nav",      "aside",  "figure",     "figcaption", "details",
      "summary",  "label",    "fieldset", "legend", "input",      "select",     "option",
      "optgroup", "textarea", "button",   "output", "progress",   "meter",      "img",
      "a",        "style"};
  return s;
}

// Elements that take their content with them. sanitizeHTMLForm looks here before keptTags, so a
// name put in both sets would be dropped.
const NameSet& droppedTags() {
  static const NameSet s = {"script",    "iframe", "frame",  "frameset", "object",   "embed",
                            "applet",    "link",   "meta",   "base",     "title",    "noscript",
                            "template",  "svg",    "math",   "audio",    "video",    "source",
                            "track",     "canvas", "portal", "noembed",  "noframes", "xmp",
                            "plaintext", "param",  "dialog", "slot"};
  return s;
}

// Being listed is necessary but not enough: sanitizeHTMLFormAttrs puts further conditions on href,
// src, name, type and style. Event attributes such as onclick go simply because they are absent
// here.
const NameSet& keptAttrs() {
  static const NameSet s = {
      "class",      "id",           "title",     "lang",     "dir",      "style",       "align",
      "valign",     "width",        "height",    "colspan",  "rowspan",  "scope",       "headers",
      "span",       "start",        "reversed",  "open",     "datetime", "cite",        "alt",
      "href",       "src",          "name",      "type",     "value",    "placeholder", "checked",
      "selected",   "disabled",     "readonly",  "required", "multiple", "min",         "max",
      "step",       "maxlength",    "minlength", "size",     "rows",     "cols",        "for",
      "label",      "wrap",         "pattern",   "list",     "low",      "high",        "optimum",
      "spellcheck", "autocomplete", "inputmode", "tabindex"};
  return s;
}

// An input whose type is missing from this set is refused as a whole, so submit, file and password
// controls disappear rather than fall back to a text box.
const NameSet& inputTypes() {
  static const NameSet s = {"",         "text",  "number", "date",  "time",   "datetime-local",
                            "month",    "week",  "email",  "tel",   "url",    "search",
                            "checkbox", "radio", "range",  "color", "hidden", "button"};
  return s;
}

// Elements without an end tag. Some dropped elements are listed too, because beginDrop must not
// wait for an end tag that a meta or link will not have.
const NameSet& voidElements() {
  static const NameSet s = {"area",  "base", "br",   "col",   "embed",  "hr",    "img",
                            "input", "link", "meta", "param", "source", "track", "wbr"};
  return s;
}

bool isFieldTag(std::string_view t) {
  return t == "input" || t == "select" || t == "textarea";
}

// The regular expressions of the CSS filter, compiled once.
struct CSSPatterns {
  // Takes the shortest match, and (?s) lets it run over line breaks. A comment that is not closed
  // does not match and stays in the text.
  RE2 comment{R"((?s)/\*.*?\*/)"};
  // Runs to the next semicolon, or to the end of the text when there is none.
  RE2 import{R"((?i)@import[^;]*;?)"};
  // Group 2 is the address without its quotes. The dot does not match a line feed, so an address
  // broken over lines is not found here; the refused pattern catches it by its bare "url(".
  RE2 url{R"re((?i)url\s*\(\s*(['"]?)(.*?)(['"]?)\s*\))re"};
  RE2 refused{
      R"((?i)url\s*\(|image-set\s*\(|\bsrc\s*\(|expression\s*\(|javascript:|vbscript:|behavior\s*:|-moz-binding|@import|@namespace)"};
  RE2 base64{R"([A-Za-z0-9+/=\s]*)"};
};

const CSSPatterns& css() {
  static const CSSPatterns p;
  return p;
}

// Every match of re replaced by what repl gives for its groups (group 0 the
// whole match), leftmost first, without overlaps.
template <size_t N, typename F>
std::string replaceEach(std::string_view s, const RE2& re, F repl) {
  std::string out;
  std::array<re2::StringPiece, N> g;
  size_t pos = 0;
  size_t copied = 0;
  while (pos <= s.size() && re.Match(re2::StringPiece(s.data(), s.size()), pos, s.size(),
                                     RE2::UNANCHORED, g.data(), static_cast<int>(N))) {
    // The groups point into s, so the difference of the two pointers is the offset of the match.
    size_t start = static_cast<size_t>(g[0].data() - s.data());
    size_t end = start + g[0].size();
    out.append(s.substr(copied, start - copied));
    repl(out, g);
    copied = end;
    // After an empty match the search moves on by one byte, or it would find the same place
    // forever; copied stays behind, so that byte is still written out.
    pos = end > start ? end : end + 1;
  }
  // The patterns passed in here consume at least one character, so copied is 0 only when nothing
  // matched.
  if (copied == 0) return std::string(s);
  out.append(s.substr(copied));
  return out;
}

std::string removeAll(std::string_view s, const RE2& re) {
  return replaceEach<1>(s, re, [](std::string&, const auto&) {});
}

std::string_view sv(re2::StringPiece p) {
  return std::string_view(p.data(), p.size());
}

// CSS escapes decoded: a backslash with one to six hex digits and one
// optional white-space character is that code point (an invalid one U+FFFD);
// a backslash with any other character but a line feed is that character.
std::string decodeCSSEscapes(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // A backslash that ends the text has nothing to escape and is copied as it is.
    if (s[i] != '\\' || i + 1 >= s.size() || s[i + 1] == '\n') {
      out.push_back(s[i++]);
      continue;
    }
    size_t j = i + 1;
    uint32_t code = 0;
    // With six digits at most, code cannot exceed 0xFFFFFF and does not overflow. In "u\72l(x)"
    // the l ends the number: 0x72 is "r", and the result is "url(x)".
    while (j < s.size() && j - (i + 1) < 6 && hexVal(s[j]) >= 0) {
      code = code * 16 + static_cast<uint32_t>(hexVal(s[j]));
      ++j;
    }
    if (j > i + 1) {
      // The white-space character belongs to the escape: "e\000078 pression" gives "expression"
      // without a gap.
      if (j < s.size() &&
          (s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\f' || s[j] == '\r'))
        ++j;
      bool valid = code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
      appendRune(out, valid ? static_cast<char32_t>(code) : kRuneError);
      i = j;
      continue;
    }
    // Any other character: the whole UTF-8 sequence it starts.
    size_t len = decodeRune(s, j).size;
    out.append(s.substr(j, len));
    i = j + len;
  }
  return out;
}

void appendTagEnd(std::string& out, std::string_view name) {
  out.append("</");
  out.append(name);
  out.push_back('>');
}

}  // namespace

bool isHTMLFormFormat(std::string_view format) {
  return equalFold(trimSpace(format), "htmlform");
}

void appendHTMLFormEscaped(std::string& out, std::string_view s) {
  size_t from = 0;
  // from marks the start of the text not yet copied. Ordinary characters leave through the
  // continue of the default case, so each run between special characters is copied in one piece.
  for (size_t i = 0; i < s.size(); ++i) {
    const char* rep = nullptr;
    switch (s[i]) {
      case '&':
        rep = "&amp;";
        break;
      case '\'':
        rep = "&#39;";
        break;
      case '<':
        rep = "&lt;";
        break;
      case '>':
        rep = "&gt;";
        break;
      case '"':
        rep = "&#34;";
        break;
      // An HTML parser turns a bare carriage return into a line feed, so it is written as a
      // reference to survive.
      case '\r':
        rep = "&#13;";
        break;
      default:
        continue;
    }
    out.append(s.substr(from, i - from));
    out.append(rep);
    from = i + 1;
  }
  out.append(s.substr(from));
}

// Everything before the first comma has to equal one of the listed heads, so an extra parameter or
// a missing ";base64" fails. What follows is checked by its characters only, not decoded, and may
// be empty.
bool htmlFormDataImage(std::string_view url) {
  std::string_view v = trimSpace(url);
  size_t comma = v.find(',');
  if (comma == std::string_view::npos) return false;
  std::string head = toLower(v.substr(0, comma));
  static constexpr std::string_view kHeads[] = {"data:image/gif;base64", "data:image/jpg;base64",
                                                "data:image/png;base64", "data:image/jpeg;base64",
                                                "data:image/webp;base64"};
  if (std::find(std::begin(kHeads), std::end(kHeads), head) == std::end(kHeads)) return false;
  std::string_view body = v.substr(comma + 1);
  return RE2::FullMatch(re2::StringPiece(body.data(), body.size()), css().base64);
}

// Works on two texts: candidate is what the caller gets, check is a copy that is decoded and
// searched. Accepted CSS therefore keeps its own escapes. A hit in check discards the whole text,
// not just the declaration concerned.
std::string sanitizeHTMLFormCSS(std::string_view in, bool inStyleElement) {
  const CSSPatterns& p = css();
  // Each pass runs only when the text holds what its pattern needs.
  auto has = [](std::string_view t, std::string_view what) {
    return t.find(what) != std::string_view::npos;
  };
  // Comments go first, so that a word split by one is whole again before the later patterns look
  // at it.
  std::string s = has(in, "/*") ? removeAll(in, p.comment) : std::string(in);
  if (has(s, "@")) s = removeAll(s, p.import);
  auto keepImages = [](std::string& out, const auto& g) {
    if (htmlFormDataImage(sv(g[2]))) {
      out.append(sv(g[0]));
    } else {
      out.append("none");
    }
  };
  std::string candidate = has(s, "(") ? replaceEach<4>(s, p.url, keepImages) : std::move(s);
  // The text of a style element is written without HTML escaping, so "<" is removed to keep it
  // from forming an end tag. This has to come before check is made, since removal can join words:
  // "java<script:" becomes "javascript:" and is then refused.
  if (inStyleElement)
    candidate.erase(std::remove(candidate.begin(), candidate.end(), '<'), candidate.end());
  std::string check = candidate;
  if (has(check, "(")) {
    // In the copy, accepted images give way to "none" so that their "url(" does not cause a
    // refusal. Any other "url(" is left for the refused pattern to find.
    check = replaceEach<4>(check, p.url, [](std::string& out, const auto& g) {
      out.append(htmlFormDataImage(sv(g[2])) ? std::string_view("none") : sv(g[0]));
    });
  }
  check = decodeCSSEscapes(check);
  // Decoding can reveal a comment: \2f is a slash, so in "exp\2f**\2fression(1)" the word
  // expression appears only after this second removal.
  if (has(check, "/*")) check = removeAll(check, p.comment);
  if (RE2::PartialMatch(check, p.refused)) return std::string();
  return candidate;
}

// None refuses the element, while an empty list means a tag without attributes, so the caller must
// tell the two apart. An attribute that fails its condition is left out alone, and the others keep
// their order.
std::optional<std::vector<HtmlAttr>> sanitizeHTMLFormAttrs(std::string_view tag,
                                                           const std::vector<HtmlAttr>& attrs) {
  std::vector<HtmlAttr> out;
  out.reserve(attrs.size());
  bool hasType = false;
  for (const HtmlAttr& a : attrs) {
    std::string key = asciiLower(trimSpace(a.name));
    if (!keptAttrs().count(key)) continue;
    std::string value = a.value;
    if (key == "href") {
      // Trimming is just for the test; the value " #top" is kept with its space.
      if (tag != "a" || !hasPrefix(trimSpace(value), "#")) continue;
    } else if (key == "src") {
      if (tag != "img" || !htmlFormDataImage(value)) continue;
    } else if (key == "name") {
      if (!isFieldTag(tag) && tag != "button") continue;
    } else if (key == "type") {
      value = toLower(trimSpace(value));
      if (tag == "input" && !inputTypes().count(value)) return std::nullopt;
      // Whatever type a button asks for, it becomes "button"; hasType then prevents a second type
      // attribute below.
      if (tag == "button") value = "button";
      hasType = true;
    } else if (key == "style") {
      value = sanitizeHTMLFormCSS(value, false);
      if (trimSpace(value).empty()) continue;
    }
    out.push_back(HtmlAttr{std::move(key), std::move(value)});
  }
  // In HTML a button without a type is a submit button, so the type is spelled out.
  if (tag == "button" && !hasType) out.push_back(HtmlAttr{"type", "button"});
  return out;
}

// One pass over the tokens with two special modes: depth above 0 skips everything inside a dropped
// element, and styleMode sends text to the CSS filter. End tags are not matched against open
// elements, so a stray one of a kept, non-void tag is written too.
SanitizedHTMLForm sanitizeHTMLForm(std::string_view html) {
  SanitizedHTMLForm res;
  res.html.reserve(html.size());
  std::string& out = res.html;
  std::unordered_set<std::string> seen;
  std::string dropping;  // the element being dropped, with its nesting count
  int depth = 0;
  bool styleMode = false;
  HtmlTokenizer tz(html);
  HtmlToken t;
  auto beginDrop = [&](const HtmlToken& tok) {
    // There is no content to skip here. For a refused input this means that just the tag
    // disappears and the text after it stays.
    if (tok.selfClosing || voidElements().count(tok.name)) return;
    dropping = tok.name;
    depth = 1;
  };
  while (tz.next(t)) {
    if (depth > 0) {
      // Only tags of the same name change the count. With one svg nested in another, depth goes 1,
      // 2, 1, 0, and output resumes after the outer end tag. Without that end tag the rest of the
      // page is dropped.
      if (t.kind == HtmlTokenKind::StartTag && !t.selfClosing && t.name == dropping) {
        ++depth;
      } else if (t.kind == HtmlTokenKind::EndTag && t.name == dropping) {
        --depth;
      }
      continue;
    }
    switch (t.kind) {
      case HtmlTokenKind::StartTag: {
        if (droppedTags().count(t.name)) {
          beginDrop(t);
          break;
        }
        if (!keptTags().count(t.name)) break;
        auto attrs = sanitizeHTMLFormAttrs(t.name, t.attrs);
        if (!attrs) {
          beginDrop(t);
          break;
        }
        if (isFieldTag(t.name)) {
          const HtmlAttr* name = nullptr;
          bool button = false;
          for (const HtmlAttr& a : *attrs) {
            if (a.name == "name") name = &a;
            if (a.name == "type" && a.value == "button") button = true;
          }
          // The insert comes last in the condition, so an input button does not use up its name: a
          // later text input of the same name still becomes a field.
          if (name && !name->value.empty() && !(t.name == "input" && button) &&
              seen.insert(name->value).second) {
            res.fields.push_back(name->value);
          }
        }
        out.push_back('<');
        out.append(t.name);
        for (const HtmlAttr& a : *attrs) {
          out.push_back(' ');
          out.append(a.name);
          out.append("=\"");
          appendHTMLFormEscaped(out, a.value);
          out.push_back('"');
        }
        out.push_back('>');
        const bool isVoid = voidElements().count(t.name) > 0;
        // HTML ignores the slash on a non-void element and would leave it open, so an end tag is
        // added.
        if (t.selfClosing && !isVoid) appendTagEnd(out, t.name);
        if (t.name == "style" && !t.selfClosing) styleMode = true;
        break;
      }
      case HtmlTokenKind::EndTag:
        if (keptTags().count(t.name) && !voidElements().count(t.name)) appendTagEnd(out, t.name);
        if (t.name == "style") styleMode = false;
        break;
      case HtmlTokenKind::Text:
        if (styleMode) {
          out.append(sanitizeHTMLFormCSS(t.text, true));
        } else {
          // The tokenizer has already decoded the references in the text, so escaping here does
          // not double them.
          appendHTMLFormEscaped(out, t.text);
        }
        break;
      case HtmlTokenKind::Comment:
      case HtmlTokenKind::Doctype:
        break;
    }
  }
  return res;
}

// The results are filled in after the checks have passed, so an early return hands back ok false,
// an empty html and no answers.
HTMLFormContent parseHTMLFormContent(std::string_view content) {
  HTMLFormContent res;
  if (!hasPrefix(trimSpace(content), "{")) return res;
  auto parsed = parseJSON(content);
  if (!parsed || !parsed->is_object() || !findKey(*parsed, "html")) return res;
  const Json* html = findKeyCI(*parsed, "html");
  const Json* answers = findKeyCI(*parsed, "answers");
  if (html && !html->is_string() && !html->is_null()) return res;
  if (answers && !answers->is_object() && !answers->is_null()) return res;
  res.ok = true;
  if (html && html->is_string()) res.html = html->get<std::string>();
  if (answers && answers->is_object()) res.answers = *answers;
  return res;
}

std::optional<Json> htmlFormAnswersOf(std::string_view content) {
  return parseHTMLFormContent(content).answers;
}

// html is set before answers because the written order follows insertion. Sorting the answers
// makes the same set give the same text, whatever order it arrived in.
std::string encodeHTMLFormDoc(std::string_view html, const Json& answers) {
  Json doc = Json::object();
  doc["html"] = std::string(html);
  doc["answers"] = answers.is_object() ? sortedObject(answers) : Json::object();
  JSONEncodeOptions opt;
  opt.escapeHTML = false;
  return encodeJSON(doc, opt);
}

std::optional<Json> cleanHTMLFormValue(const Json& v) {
  if (v.is_boolean() || v.is_number()) return v;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.size() <= kHTMLFormMaxAnswer) return v;
    return Json(s.substr(0, kHTMLFormMaxAnswer));
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& item : v) {
      // Items that are not texts are skipped: ["x", 1, "y"] gives ["x", "y"]. A list without texts
      // becomes an empty list, not a refusal.
      if (!item.is_string()) continue;
      const std::string& s = item.get_ref<const std::string&>();
      out.push_back(s.size() <= kHTMLFormMaxAnswer ? s : s.substr(0, kHTMLFormMaxAnswer));
    }
    return out;
  }
  return std::nullopt;
}

Json filterHTMLFormAnswers(const Json& answers, const std::vector<std::string>& fields) {
  Json out = Json::object();
  if (!answers.is_object()) return out;
  // The views point into fields, which outlives this local set.
  std::unordered_set<std::string_view> names(fields.begin(), fields.end());
  for (auto it = answers.begin(); it != answers.end(); ++it) {
    if (!names.count(it.key())) continue;
    if (auto v = cleanHTMLFormValue(it.value())) out[it.key()] = std::move(*v);
  }
  return out;
}

NormalizedHTMLForm normalizeHTMLFormContent(std::string_view content,
                                            const std::optional<Json>& fallbackAnswers) {
  HTMLFormContent parsed = parseHTMLFormContent(content);
  SanitizedHTMLForm clean = sanitizeHTMLForm(parsed.ok ? std::string_view(parsed.html) : content);
  // Answers given as {} are present and win over the fallback, which clears the saved ones; absent
  // or null answers let the fallback in. Either source is filtered next, so a saved answer whose
  // field has left the page is lost.
  const std::optional<Json>& answers =
      parsed.ok && parsed.answers ? parsed.answers : fallbackAnswers;
  Json kept = filterHTMLFormAnswers(answers ? *answers : Json::object(), clean.fields);
  NormalizedHTMLForm res;
  res.content = encodeHTMLFormDoc(clean.html, kept);
  res.fields = std::move(clean.fields);
  return res;
}

// Each error returns before note.Content is assigned, so a failed call leaves the note as it was.
// The field name is checked first, so an unknown one is reported even when the value is null.
std::string htmlFormSetField(Note& note, std::string_view field, const Json& value) {
  HTMLFormContent parsed = parseHTMLFormContent(note.Content);
  if (!parsed.ok) return "note " + note.ID + " content is not valid htmlform JSON";
  std::vector<std::string> fields = sanitizeHTMLForm(parsed.html).fields;
  if (std::find(fields.begin(), fields.end(), field) == fields.end()) {
    std::string names;
    for (const std::string& f : fields) {
      if (!names.empty()) names.append(", ");
      names.append(f);
    }
    return "unknown field '" + std::string(field) + "' — this page has inputs named: " + names;
  }
  Json answers = parsed.answers ? *parsed.answers : Json::object();
  std::string key(field);
  if (value.is_null()) {
    // Erasing a field that has no answer changes nothing and still counts as success.
    answers.erase(key);
  } else {
    auto v = cleanHTMLFormValue(value);
    if (!v) return "value for '" + key + "' must be a string, number, boolean or list of strings";
    answers[key] = std::move(*v);
  }
  note.Content = encodeHTMLFormDoc(parsed.html, answers);
  return std::string();
}

}  // namespace zv::memory
