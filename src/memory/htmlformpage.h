// The standalone page of an htmlform note, as the dashboard shows it in a
// sandboxed frame (scripts allowed, no origin of its own): the sanitised
// markup under a strict content policy, and a small script of ours (embedded
// at build time from htmlformpage/page.js) that restores the saved answers
// into the controls and hands the current values to the parent window.
//
// Page layout, written without separators: the doctype and <html><head>, a
// utf-8 charset, the content policy (nothing but inline styles, data images
// and fonts, and the one script carrying the page's nonce), no referrer, the
// base style, the script (`var __ZVX_ANSWERS=<answers>;` and a new line, then
// the page script), and the markup as the body.
//
// The answers are written as compact JSON with "<", ">", "&", U+2028 and
// U+2029 escaped, so no answer can close the script element. The nonce is
// randomHex(16), new for every page.
//
// Message protocol with the parent (objects {zvx: "hf", v: 1, t: ...}):
// the page posts "ready" (h), "size" (h), "dirty" and "save" to any origin,
// and answers the parent's "collect" (req) with "values" (req, answers) to the
// parent's origin. `__ZVX_ANSWERS` and the `zvx` tag are shared with the
// dashboard: keep them as they are.
//
// Thread-safety: pure functions apart from the random source; safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "memory/note.h"

namespace zv::memory {

// The page script as embedded.
std::string_view htmlFormPageScript();
// The answers as the page's script holds them ({} when empty).
std::string htmlFormPageAnswers(const Json& answers);
// The page around markup already made safe, with the given answers JSON and
// nonce. buildHTMLFormDoc is the caller; tests use it to frame markup that
// was never sanitised.
std::string htmlFormPage(std::string_view cleanHTML, std::string_view answersJSON,
                         std::string_view nonce);
// The page of an htmlform note; refused for any other format. Content that is
// not htmlform JSON is taken whole as the markup, with no answers.
Result<std::string> buildHTMLFormDoc(const Note& n);

}  // namespace zv::memory
