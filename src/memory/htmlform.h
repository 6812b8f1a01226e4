// HTML-form notes: a note of format "htmlform" is a designed static page whose
// inputs are plain HTML controls with a name; a person fills it in the
// dashboard. Its content (htmlFormDoc) is a JSON object {"html": the page,
// already sanitised, "answers": saved answer per field name, {} when none},
// written with "html" first, the answers' keys sorted, "<", ">" and "&" as
// they are and no closing new line.
//
// Every page written into a note passes sanitizeHTMLForm: the markup is read
// with the HTML tokenizer (base/htmltok.h) and rebuilt from whitelisted tags
// and attributes with escaped text. Dropped elements (script, iframe, svg, …)
// go with everything inside them; other unknown tags vanish but their content
// stays (so a form wrapper disappears while its controls remain); href only
// as an in-page "#" link on a, src only as an image data URL on img, style
// through the CSS filter (url(), expression(), @import and friends refuse
// the whole CSS text); submit controls are removed or turned into buttons.
//
// Field names are the names of the kept input, select and textarea elements
// (not of button inputs), in order of first appearance, each once. Answers
// are kept only under field names, with values that are booleans, numbers,
// texts (cut to 65536 bytes) or lists of texts.
//
// Thread-safety: pure functions over their arguments; the regular expressions
// are compiled once and shared read-only. Safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/htmltok.h"
#include "base/json.h"
#include "memory/note.h"

namespace zv::memory {

// The refusal of a page that names no control (nothing is saved).
inline constexpr std::string_view kHTMLFormNeedsControl =
    "format=htmlform needs at least one named control (<input name=…>, <select name=…>, "
    "<textarea name=…>) — the names are the answers keys. Scripts, on* attributes, iframes, "
    "external links and url() are removed: Zorvane adds Save itself";

// The longest answer text kept, in bytes.
inline constexpr size_t kHTMLFormMaxAnswer = 65536;

// True when the format, trimmed, is "htmlform" ignoring case.
bool isHTMLFormFormat(std::string_view format);

struct HTMLFormContent {
  bool ok = false;              // the content is htmlform JSON
  std::string html;             // empty when not ok
  std::optional<Json> answers;  // an object; none when absent, null or not ok
};
// ok only when the trimmed content begins with "{", is a JSON object with the
// key "html", whose html is a text or null and answers an object or null.
HTMLFormContent parseHTMLFormContent(std::string_view content);
// The answers of htmlform content; none when it is not htmlform JSON or has none.
std::optional<Json> htmlFormAnswersOf(std::string_view content);
// The content text: {"html": …, "answers": {sorted}}, no HTML escaping, no
// final new line. Answers that are not an object are written as {}.
std::string encodeHTMLFormDoc(std::string_view html, const Json& answers);

struct NormalizedHTMLForm {
  std::string content;              // the htmlform document to store
  std::vector<std::string> fields;  // its field names; empty: no named control
};
// What every write of htmlform content stores: the html of htmlform JSON, or
// the whole content taken as the page, sanitised; its own answers when it
// carries them, else the fallback answers (those of the note's previous
// content), filtered to the field names.
NormalizedHTMLForm normalizeHTMLFormContent(std::string_view content,
                                            const std::optional<Json>& fallbackAnswers);

struct SanitizedHTMLForm {
  std::string html;
  std::vector<std::string> fields;
};
SanitizedHTMLForm sanitizeHTMLForm(std::string_view html);
// The kept attributes of a kept tag, or none when the element is refused (an
// input of a type outside the accepted ones).
std::optional<std::vector<HtmlAttr>> sanitizeHTMLFormAttrs(std::string_view tag,
                                                           const std::vector<HtmlAttr>& attrs);
// The CSS of a style attribute (inStyleElement false) or a style element;
// empty when refused.
std::string sanitizeHTMLFormCSS(std::string_view css, bool inStyleElement);
// True for an image data URL in base64 (gif, jpg, png, jpeg, webp).
bool htmlFormDataImage(std::string_view url);
// The HTML escape of text and attribute values: & ' < > " and CR.
void appendHTMLFormEscaped(std::string& out, std::string_view s);

// The value as kept (texts cut, lists reduced to their texts), or none when
// refused (null, objects).
std::optional<Json> cleanHTMLFormValue(const Json& v);
// A new object with the accepted answers under field names, cleaned.
Json filterHTMLFormAnswers(const Json& answers, const std::vector<std::string>& fields);
// Sets (or with null removes) the answer of one field in the note's content;
// the error text, empty on success (then the content is changed in place).
std::string htmlFormSetField(Note& note, std::string_view field, const Json& value);

}  // namespace zv::memory
