// HTML-form notes: the test for the format whose content is a sanitised
// page document.
//
// Until the page document and its sanitiser land, creating such a note or
// changing its content is refused with kHTMLFormUnavailable, so unsanitised
// markup is never stored by a local write (the least form of the content
// normaliser).
//
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <string_view>

namespace zv::memory {

inline constexpr std::string_view kHTMLFormUnavailable =
    "format=htmlform is not available yet — nothing was saved";

// True when the format, trimmed, is "htmlform" ignoring case.
bool isHTMLFormFormat(std::string_view format);

}  // namespace zv::memory
