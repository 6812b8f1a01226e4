// The on-disk walk of a folder tree and the project grep, which searches
// the indexed files when the project's store holds records and walks the
// settings' include folders otherwise (see grep.h).
#include "index/grep.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/pathguard.h"
#include "base/settings.h"
#include "index/candidates.h"
#include "index/grep_parts.h"
#include "index/seams.h"
#include "platform/paths.h"
#include "projects/registry.h"

namespace zv::index {

using namespace grep_detail;

// ---- Walk ----------------------------------------------------------------------------------

void grepWalk(const GrepWalkRoot& w, const GrepMatcher& m, const GrepFilter& f, int64_t limit,
              std::vector<GrepResult>& out, GrepControl* control) {
  if (limit <= 0) limit = kGrepDefaultLimit;
  // The limit counts hits that out already holds from earlier folders: with limit 200 and 200 hits
  // present, no file is read.
  bool done = static_cast<int64_t>(out.size()) >= limit;
  const ExcludeSet excludes(w.excludes);
  auto full = [&] { return static_cast<int64_t>(out.size()) >= limit; };
  // Only a folder that passes the checks returns true. Once done is set, each further entry is
  // turned away before any other work.
  walkTree(w.dir, w.rel, [&](const WalkEntry& e) -> bool {
    if (done) return false;
    if (control && control->stop()) {
      done = true;
      return false;
    }
    const std::string name = platform::baseName(e.rel);
    if (!name.empty() && name[0] == '.') return false;
    if (e.isDir) {
      if (excludes.matches(e.rel)) return false;
      if (w.denied && w.denied(e.rel)) return false;
      return true;
    }
    if (!e.isRegular && !e.isLink) return false;  // FIFOs, sockets, devices
    if (shouldSkip(e.rel) || excludes.matches(e.rel)) return false;
    if (w.denied && w.denied(e.rel)) return false;
    int64_t size = e.size;
    if (e.isLink) {
      // A file link is followed only when it lands inside the base at a
      // place that may be read.
      if (!linkedPlaceDeniedReason(w.base, e.rel).empty()) return false;
      // stat follows the link, so type and size are the target's; a link to a folder or FIFO ends
      // here.
      struct stat sb;
      if (::stat(e.abs.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return false;
      size = static_cast<int64_t>(sb.st_size);
    }
    if (size > kGrepMaxFileBytes || !f.accept(e.rel)) return false;
    // The read applies the size limit again, since the file may have grown after its size was
    // taken.
    auto raw = readRegularFile(e.abs, kGrepMaxFileBytes);
    if (!raw || grepIsBinary(*raw)) return false;
    std::string data = grepSanitize(std::move(*raw));
    std::string lower;
    bool folded = false;
    // Literal text is first looked for in the whole content, before any line is cut. An ASCII
    // content is searched with folding and lower stays empty; any other content needs the
    // lower-case copy, which scanContent then uses too.
    if (!m.regex || !m.re) {
      folded = isAscii(data);
      if (folded) {
        if (findFolded(data, m.lower, 0) == std::string_view::npos) return false;
      } else {
        lower = grepLower(data);
        if (!containsLowerPattern(lower, m.lower)) return false;
      }
    } else if (m.prefilter && isAscii(data) && !prefilterPasses(data, *m.prefilter)) {
      // Every match holds the required words, so an ASCII content without them cannot match. Other
      // contents go straight to the expression.
      return false;
    }
    // Marks where this file's hits begin, so a scan cut short takes back just those: with 12 hits
    // before and 3 from this file, out returns to 12 and stays a prefix of the full answer.
    const size_t before = out.size();
    const bool whole =
        scanContent(data, lower, folded, m, true, control,
                    [&](int64_t no, std::string_view text, std::vector<std::string>& caps) {
                      GrepResult r;
                      r.File = e.rel;
                      r.Line = no;
                      r.Text = std::string(text);
                      r.Captures = std::move(caps);
                      out.push_back(std::move(r));
                      // With limit 200, the 200th hit returns false, which can happen in the
                      // middle of a file.
                      return !full();
                    });
    if (!whole) {
      out.resize(before);  // a file is answered whole or not at all
      done = true;
    }
    if (full()) done = true;
    return false;
  });
}

// ---- Project grep --------------------------------------------------------------------------

Result<std::vector<GrepResult>> grepFilesOpts(const std::string& root, std::string_view pattern,
                                              const GrepOptions& o) {
  // Settled here as well as in grepWalk, because the loop below compares against it: a raw 0 would
  // end the search after the first folder walked.
  const int64_t limit = o.limit <= 0 ? kGrepDefaultLimit : o.limit;
  auto m = grepCompile(pattern, o.mode);
  if (!m) return m.status();
  GrepFilter f{o.glob, o.paths, o.excludes, o.kind};
  // Holds the control for the whole call while ctl is only borrowed. All include folders share it,
  // and so share one time budget.
  std::shared_ptr<GrepControl> own = o.control ? o.control : std::make_shared<GrepControl>();
  GrepControl* ctl = own.get();

  // A store that cannot be opened is not an error here: like an empty one, it leads to the walk on
  // disk.
  if (auto st = projects::registryGet(root); st && *st) {
    auto list = (*st)->cachedFiles();
    if (list && !list->empty())
      return grepIndexed(**st, root, *m, f, limit, o.context, o.workers, ctl);
  }

  Settings s = loadConfig(root);
  std::vector<std::string> include = s.Include;
  if (include.empty()) include.push_back("*");
  std::vector<GrepResult> out;
  for (const auto& inc : include) {
    GrepWalkRoot w;
    w.base = root;
    w.excludes = s.Exclude;
    w.denied = [&root](const std::string& rel) { return indexingDeniedIn(root, rel); };
    if (inc == "*") {
      w.dir = root;
    } else {
      // An include that containedPath refuses is passed over, and the remaining ones are still
      // searched.
      auto dir = containedPath(root, inc);
      if (!dir) continue;
      w.dir = *dir;
      // Hits are named relative to the root, not to the include folder: a.go found under the
      // include "web" is answered as "web/a.go".
      w.rel = platform::cleanPath(platform::toSlash(inc));
    }
    struct stat sb;
    if (::stat(w.dir.c_str(), &sb) != 0) continue;
    grepWalk(w, *m, f, limit, out, ctl);
    // stopped() only reads flags that the polling inside the walk has set.
    if (static_cast<int64_t>(out.size()) >= limit || ctl->stopped()) break;
  }
  return out;
}

Result<std::vector<GrepResult>> grepFilesIn(const std::string& root, std::string_view pattern,
                                            std::string_view glob, std::string_view path,
                                            int64_t limit, int context) {
  GrepOptions o;
  o.glob = std::string(glob);
  // The one path may hold several specs: "src,docs" becomes two, and an empty path becomes none,
  // which lets all paths pass.
  o.paths = grepSpecList({std::string(path)});
  o.limit = limit;
  o.context = context;
  return grepFilesOpts(root, pattern, o);
}

}  // namespace zv::index
