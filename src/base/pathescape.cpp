// escapePathSegment of base/text.h, apart from the rest of the text helpers so
// that a program using those needs no libcurl.
#include <curl/curl.h>

#include "base/text.h"

namespace zv {

std::string escapePathSegment(std::string_view s) {
  if (s.empty()) return {};
  char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  if (e == nullptr) return {};
  std::string out(e);
  curl_free(e);
  return out;
}

}  // namespace zv
