// The HTML-form sanitiser over large pages, as a timed command:
//   bench_htmlform_bench [MiB ...]   (default 1 8)
// For each size, a page of that many bytes made of a dense mix of tags,
// attributes, style attributes and style elements, character references,
// comments, dropped elements and form controls. Prints the best of three runs
// of the tokenizer alone and of sanitizeHTMLForm, in MB/s (10^6 bytes).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/htmltok.h"
#include "memory/htmlform.h"

using namespace zv;
using SteadyClock = std::chrono::steady_clock;

namespace {

std::string page(size_t bytes) {
  static const char* const parts[] = {
      "<div class=\"row\" id=\"r1\" style=\"color:#333;margin:0 4px;padding:2px\">",
      "</div>",
      "<table width=\"100%\"><tr><th scope=\"col\">Name</th><td colspan=2>Value &amp; "
      "more</td></tr></table>",
      "<p>Some text with &lt;angle&gt; brackets, &eacute;l&egrave;ve &#8212; and &#x1F600;.</p>",
      "<label for=\"f\">Field</label><input name=\"f\" type=\"text\" placeholder=\"type here\" "
      "required>",
      "<select name=\"s\"><option value=\"1\" selected>One</option><option value=\"2\">Two</option>"
      "</select>",
      "<textarea name=\"t\" rows=\"4\"><b>not a tag</b></textarea>",
      "<style>.row{color:red;background:url(x.png)} td{border:1px solid #ccc}</style>",
      "<span style=\"background:url(data:image/png;base64,iVBORw0KGgo=)\">img</span>",
      "<a href=\"#top\" onclick=\"go()\">top</a><a href=\"page.html\">away</a>",
      "<script>var a = 1 < 2; document.write('</p>');</script>",
      "<!-- a comment with <tags> inside -->",
      "<button type=\"submit\">Send</button><input type=\"checkbox\" name=\"c\" checked>",
      "<svg><circle r=\"4\"/></svg><br/><hr>",
      "<ul><li>one</li><li>two</li><li><em>three</em></li></ul>\n",
  };
  std::mt19937 rng(7);
  std::string s;
  s.reserve(bytes + 256);
  while (s.size() < bytes)
    s += parts[rng() % (sizeof parts / sizeof parts[0])];
  s.resize(bytes);
  return s;
}

template <typename F>
double bestSeconds(F f) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto t = SteadyClock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(SteadyClock::now() - t).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i)
    sizes.push_back(static_cast<size_t>(std::atol(argv[i])));
  if (sizes.empty()) sizes = {1, 8};
  for (size_t mib : sizes) {
    const std::string html = page(mib << 20);
    size_t tokens = 0;
    double tok = bestSeconds([&] {
      tokens = 0;
      HtmlTokenizer tz(html);
      HtmlToken t;
      while (tz.next(t))
        ++tokens;
    });
    size_t outBytes = 0, fields = 0;
    double san = bestSeconds([&] {
      auto r = memory::sanitizeHTMLForm(html);
      outBytes = r.html.size();
      fields = r.fields.size();
    });
    const double mb = static_cast<double>(html.size()) / 1e6;
    std::printf("tokenize %zu MiB: %.1f ms, %.0f MB/s (%zu tokens)\n", mib, tok * 1e3, mb / tok,
                tokens);
    std::printf("sanitize %zu MiB: %.1f ms, %.0f MB/s (%zu bytes out, %zu fields)\n", mib,
                san * 1e3, mb / san, outBytes, fields);
    std::fflush(stdout);
  }
  return 0;
}
