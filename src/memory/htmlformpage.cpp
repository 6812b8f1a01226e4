/*
 * Turns a stored htmlform note into one self-contained page, and saves new answers into such a
 * note. buildHTMLFormDoc parses the note, sanitises the markup, keeps the answers that fit the
 * surviving fields and hands both to htmlFormPage, which joins the strings under a fresh nonce.
 * NoteStore::SetHTMLFormAnswers takes the same parse, sanitise and filter path, but refuses
 * content it cannot parse and writes the note back.
 */
#include "memory/htmlformpage.h"

#include <nlohmann/json.hpp>

#include "base/embed.h"
#include "base/hash.h"
#include "memory/formnote.h"
#include "memory/htmlform.h"
#include "memory/notestore.h"

ZV_DECLARE_EMBEDDED_TREE(htmlformpage);

namespace zv::memory {
namespace {

// The single {} holds the place of the nonce. htmlFormPage searches for exactly that pair, so the
// text must keep one.
constexpr std::string_view kPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; font-src data:; "
    "script-src 'nonce-{}'; connect-src 'none'; form-action 'none'; base-uri 'none'; "
    "frame-src 'none'; child-src 'none'; object-src 'none'; media-src 'none'; "
    "worker-src 'none'";

constexpr std::string_view kBaseStyle =
    "<style>html{color-scheme:light}body{margin:16px;font:14px/1.45 system-ui,-apple-system,"
    "\"Segoe UI\",Roboto,sans-serif;color:#1f2328;background:#fff}*{box-sizing:border-box}"
    "table{border-collapse:collapse}textarea{font:inherit}input,select,textarea{font:inherit}"
    "</style>";

}  // namespace

std::string_view htmlFormPageScript() {
  static const std::string_view script = [] {
    const EmbeddedTree* t = zv_embed_htmlformpage();
    // The tree is searched once, on the first call. Without a page.js entry the empty view is
    // kept, and pages then carry only the answers line.
    for (size_t i = 0; i < t->count; ++i) {
      if (t->files[i].name() == "page.js") return t->files[i].bytes();
    }
    return std::string_view{};
  }();
  return script;
}

std::string htmlFormPageAnswers(const Json& answers) {
  if (!answers.is_object() || answers.empty()) return "{}";
  // The encoder escapes "<", ">", "&", U+2028 and U+2029 in every text.
  return encodeJSON(sortedObject(answers));
}

std::string htmlFormPage(std::string_view cleanHTML, std::string_view answersJSON,
                         std::string_view nonce) {
  std::string_view script = htmlFormPageScript();
  std::string policy(kPolicy);
  // With the nonce abc the two braces give script-src 'nonce-abc'. The script element below gets
  // the same nonce; if the two differed, the browser would refuse to run the script.
  policy.replace(policy.find("{}"), 2, nonce);
  std::string out;
  out.reserve(cleanHTML.size() + answersJSON.size() + script.size() + 1024);
  out += "<!DOCTYPE html><html><head><meta charset=\"utf-8\">";
  out += "<meta http-equiv=\"Content-Security-Policy\" content=\"";
  out += policy;
  out += "\">";
  out += "<meta name=\"referrer\" content=\"no-referrer\">";
  out += kBaseStyle;
  out += "<script nonce=\"";
  out += nonce;
  out += "\">var __ZVX_ANSWERS=";
  out += answersJSON;
  out += ";\n";
  out += script;
  out += "</script></head><body>";
  out += cleanHTML;
  out += "</body></html>";
  return out;
}

}  // namespace zv::memory

namespace zv::memory {

namespace {

std::string notHTMLForm(const Note& n) {
  return "note " + n.ID + " has format '" + n.Format + "', not 'htmlform'";
}

}  // namespace

Result<std::string> buildHTMLFormDoc(const Note& n) {
  if (!isHTMLFormFormat(n.Format)) return Status::invalidArgument(notHTMLForm(n));
  HTMLFormContent parsed = parseHTMLFormContent(n.Content);
  std::string_view html = parsed.ok ? std::string_view(parsed.html) : std::string_view(n.Content);
  SanitizedHTMLForm clean = sanitizeHTMLForm(html);
  Json answers = Json::object();
  // Filtering goes by the fields of the sanitised markup, so an answer whose input was removed
  // does not reach the page.
  if (parsed.ok && parsed.answers) answers = filterHTMLFormAnswers(*parsed.answers, clean.fields);
  return htmlFormPage(clean.html, htmlFormPageAnswers(answers), randomHex(16));
}

Result<Note> NoteStore::SetHTMLFormAnswers(std::string_view id, std::string_view actor,
                                           const Json& answers) {
  auto mutate = [&](const NoteChange& c) { return mutateTracked(id, actor, c); };
  return refusableChange(id, mutate, [&](Note& n) -> std::optional<Status> {
    if (!isHTMLFormFormat(n.Format)) return Status::invalidArgument(notHTMLForm(n));
    HTMLFormContent parsed = parseHTMLFormContent(n.Content);
    if (!parsed.ok) {
      return Status::invalidArgument("note " + n.ID + " content is not valid htmlform JSON");
    }
    SanitizedHTMLForm clean = sanitizeHTMLForm(parsed.html);
    // The markup is saved as parsed, not as sanitised. The clean copy only supplies the field
    // names, and buildHTMLFormDoc sanitises again for each page.
    n.Content = encodeHTMLFormDoc(parsed.html, filterHTMLFormAnswers(answers, clean.fields));
    return std::nullopt;
  });
}

}  // namespace zv::memory
