/*
 * Turns the import statements of a calling file into path forms, and uses them to tell how near a
 * definition's file is to the call. callSiteOf lowers the caller's path, runs importPaths over its
 * imports and gathers the results in two lists: tails, which match the end of a path at any depth,
 * and exact, which are whole paths from the root. placeOf then compares both lists with a
 * definition's path less its extension, and with its folder. All of this is matching of text: no
 * file is opened to see whether a target exists. The lists, the folder and the path they are
 * compared with must share one form, lower case with "/" between elements.
 */
#include "index/callsite.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"

namespace zv::index {
namespace {

// The folder of a lower-case path ("" for a file at the root).
std::string_view folderOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// The path without the extension of its last element.
std::string_view stemOf(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot inside a folder name ("a.b/c") or at the start of the last element ("src/.env") begins
  // no extension. Only the last extension goes: "x.d.ts" gives "x.d".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash) ||
      dot == (slash == std::string_view::npos ? 0 : slash + 1))
    return path;
  return path.substr(0, dot);
}

// True when `path` is `tail` or ends with "/" + tail.
bool endsWithElements(std::string_view path, std::string_view tail) {
  if (tail.empty() || path.size() < tail.size()) return false;
  if (path.size() == tail.size()) return path == tail;
  // The "/" before the tail keeps the match on whole elements: "src/base/text" ends with
  // "base/text", "src/mybase/text" does not.
  return path[path.size() - tail.size() - 1] == '/' && hasSuffix(path, tail);
}

// "a/./b/../c" from the caller's folder; "" when it climbs above the root.
bool joinRelative(std::string_view folder, std::string_view rel, std::string& out) {
  // The elements act as a stack: folder "a/b" with "../c" pushes a and b, pops b, pushes c and
  // gives "a/c". Going above the root returns false with `out` untouched. Reaching the root itself
  // succeeds with an empty `out`, so callers test for both.
  std::vector<std::string_view> parts;
  auto push = [&](std::string_view text) {
    while (!text.empty()) {
      size_t slash = text.find('/');
      std::string_view part = text.substr(0, slash);
      if (part == "..") {
        if (parts.empty()) return false;
        parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      if (slash == std::string_view::npos) break;
      text.remove_prefix(slash + 1);
    }
    return true;
  };
  if (!push(folder) || !push(rel)) return false;
  out.clear();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('/');
    out.append(parts[i]);
  }
  return true;
}

// A dotted, "::" or backslash path as elements joined by "/", lower case;
// a trailing "*" element and empty elements are dropped.
std::string slashPath(std::string_view text) {
  std::string out;
  std::string lower = toLower(text);
  std::string_view t = lower;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == ':' && i + 1 < t.size() && t[i + 1] == ':') {
      out.push_back('/');
      ++i;
    } else if (c == '.' || c == '\\' || c == '/') {
      out.push_back('/');
    } else if (!std::isspace(static_cast<unsigned char>(c))) {
      out.push_back(c);
    }
  }
  // No empty elements, no "*" at the end.
  std::string clean;
  size_t i = 0;
  while (i <= out.size()) {
    size_t slash = out.find('/', i);
    if (slash == std::string::npos) slash = out.size();
    std::string_view part(out.data() + i, slash - i);
    if (!part.empty() && part != "*") {
      if (!clean.empty()) clean.push_back('/');
      clean.append(part);
    }
    i = slash + 1;
  }
  return clean;
}

// The parent serves imports whose last element is a name inside a file or folder: "a/b/c" adds
// "a/b" and "a/b/c". A path of one element has no parent to add.
void addTail(ImportPaths& p, std::string path, bool withParent) {
  if (path.empty()) return;
  if (withParent) {
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) p.tails.push_back(path.substr(0, slash));
  }
  p.tails.push_back(std::move(path));
}

std::vector<std::string_view> commaPieces(std::string_view s) {
  std::vector<std::string_view> out;
  splitViewsInto(s, ',', out);
  return out;
}

// The names after "import" in "from X import a, b as c" (or "X: a, b").
std::vector<std::string_view> importedNames(std::string_view list) {
  // The list is split at commas first, so a parenthesis around it is left on the outer pieces and
  // taken off there. "(a, b as c)" gives a and b: the original name is kept, since an alias says
  // nothing about the path. The results are views into `list`.
  std::vector<std::string_view> out;
  for (std::string_view item : commaPieces(list)) {
    item = trimSpace(item);
    while (!item.empty() && (item.front() == '(' || item.front() == ' '))
      item.remove_prefix(1);
    while (!item.empty() && (item.back() == ')' || item.back() == ' '))
      item.remove_suffix(1);
    size_t as = item.find(" as ");
    if (as != std::string_view::npos) item = item.substr(0, as);
    item = trimSpace(item);
    if (!item.empty() && item != "*") out.push_back(item);
  }
  return out;
}

// True when the text ends with the extension of a source or header file.
bool namesSourceFile(std::string_view text) {
  static constexpr std::string_view kExt[] = {".h",   ".hh",  ".hpp", ".hxx", ".c",   ".cc",
                                              ".cpp", ".cxx", ".inc", ".js",  ".mjs", ".cjs",
                                              ".jsx", ".ts",  ".tsx", ".py",  ".go",  ".rs",
                                              ".php", ".pas", ".pp",  ".css", ".vue", ".svelte"};
  for (std::string_view e : kExt)
    if (hasSuffix(text, e) && text.size() > e.size()) return true;
  return false;
}

// A target path as written (lower case, "/" separators): from the caller's
// folder when it starts with "./" or "../", else a tail; with and without
// the extension of its last element.
void addFilePath(ImportPaths& p, const std::string& target, std::string_view folder) {
  // A target from the root of the file system gives no form at all.
  if (target.empty() || target[0] == '/') return;
  // Both forms are needed because the last dot may not begin an extension: for "./user.service"
  // the file user.service.ts has the stem "user.service", which only the full form equals, while
  // "./text.h" is found by its stem "text".
  const std::string stem(stemOf(target));
  if (hasPrefix(target, "./") || hasPrefix(target, "../")) {
    std::string joined;
    if (joinRelative(folder, target, joined) && !joined.empty()) p.exact.push_back(joined);
    if (stem != target && joinRelative(folder, stem, joined) && !joined.empty())
      p.exact.push_back(joined);
    return;
  }
  p.tails.push_back(target);
  if (stem != target) p.tails.push_back(stem);
}

}  // namespace

// The forms are tried in order: a quoted target, then "from X import" or "X: a, b", then a plain
// statement; the first that fits decides. `folder` must already be lower case, as it is joined in
// unchanged. An empty result means that the import leads to no known path.
ImportPaths importPaths(std::string_view importText, std::string_view folder) {
  ImportPaths p;
  std::string_view t = trimSpace(importText);
  if (t.empty()) return p;

  // A quoted target: a path as written.
  size_t q = t.find_first_of("\"'<`");
  if (q != std::string_view::npos) {
    const char close = t[q] == '<' ? '>' : t[q];
    size_t end = t.find(close, q + 1);
    // A quote that is never closed, or has nothing inside, falls through to the forms below.
    if (end != std::string_view::npos && end > q + 1) {
      std::string target = toLower(t.substr(q + 1, end - q - 1));
      for (char& c : target)
        if (c == '\\') c = '/';
      addFilePath(p, target, folder);
      return p;
    }
  }

  // Python: "from X import a, b" (the line reader writes "X: a, b").
  std::string_view module, names;
  bool fromForm = false;
  if (hasPrefix(t, "from ")) {
    std::string_view rest = t.substr(5);
    size_t imp = rest.find(" import ");
    if (imp != std::string_view::npos) {
      module = trimSpace(rest.substr(0, imp));
      names = rest.substr(imp + 8);
      fromForm = true;
    }
  } else if (size_t colon = t.find(": "); colon != std::string_view::npos &&
                                          t.find(' ') == colon + 1 && !hasPrefix(t, "import")) {
    // The first space of the text stands right after the colon here, so the module part has no
    // space in it.
    module = trimSpace(t.substr(0, colon));
    names = t.substr(colon + 2);
    fromForm = true;
  }
  if (fromForm) {
    size_t dots = 0;
    while (dots < module.size() && module[dots] == '.')
      ++dots;
    const std::string base = slashPath(module.substr(dots));
    // One dot is the caller's own folder and each further dot goes one up. From folder "a/b",
    // "..pkg.mod" becomes "../pkg/mod" and so "a/pkg/mod"; a lone "." gives "a/b" itself.
    if (dots > 0) {
      std::string rel;
      for (size_t k = 1; k < dots; ++k)
        rel += "../";
      rel += base;
      std::string joined;
      if (!joinRelative(folder, rel, joined)) return p;
      if (!joined.empty()) p.exact.push_back(joined);
      // An imported name may be a submodule with its own file or just a name inside the module, so
      // the module and the module plus the name are both kept.
      for (std::string_view n : importedNames(names)) {
        std::string sub = joined.empty() ? slashPath(n) : joined + "/" + slashPath(n);
        p.exact.push_back(sub);
      }
      return p;
    }
    // The module is written out in full before "import", so its parent is not added: "from a.b
    // import c" gives the tails "a/b" and "a/b/c".
    addTail(p, base, false);
    for (std::string_view n : importedNames(names))
      if (!base.empty()) p.tails.push_back(base + "/" + slashPath(n));
    return p;
  }

  // A statement: strip its keywords, keep the path.
  for (std::string_view kw : {"@using ", "import ", "use ", "using ", "uses ", "static ",
                              "global::", "pub ", "extern crate "}) {
    // The keywords come off in the order of the list, so "import static a.b.C" loses "import " and
    // then "static ".
    while (hasPrefix(t, kw))
      t = trimSpace(t.substr(kw.size()));
  }
  while (!t.empty() && (t.back() == ';' || t.back() == ','))
    t.remove_suffix(1);
  // An alias: "using X = A.B" takes the target, "import a.b as c" the path.
  if (size_t eq = t.find('='); eq != std::string_view::npos) t = trimSpace(t.substr(eq + 1));
  if (size_t as = t.find(" as "); as != std::string_view::npos) t = t.substr(0, as);
  // Several at once ("import a, b"; Rust's "a::b::{c, d}" keeps "a::b").
  if (size_t brace = t.find('{'); brace != std::string_view::npos) t = t.substr(0, brace);
  bool relative = false;
  size_t up = 0;
  // Prefixes may be stacked: "super::super::x" leaves "x" with `up` at 2. "crate::" is dropped
  // without setting `relative`, so its path is matched as a tail.
  for (;;) {
    if (hasPrefix(t, "crate::")) {
      t.remove_prefix(7);
    } else if (hasPrefix(t, "self::")) {
      t.remove_prefix(6);
      relative = true;
    } else if (hasPrefix(t, "super::")) {
      t.remove_prefix(7);
      relative = true;
      ++up;
    } else {
      break;
    }
  }
  // The brace group is cut off before this split; otherwise its inner commas would make separate
  // paths of the names in it.
  for (std::string_view item : commaPieces(t)) {
    item = trimSpace(item);
    // A path written with "/" or naming a file ("encoding/csv", "stdio.h")
    // is taken as written; a dotted or "::" one is a module path.
    if (!relative && (item.find('/') != std::string_view::npos || namesSourceFile(item))) {
      std::string target = toLower(item);
      for (char& c : target)
        if (c == '\\') c = '/';
      addFilePath(p, target, folder);
      continue;
    }
    const std::string path = slashPath(item);
    if (path.empty()) continue;
    if (relative) {
      // From folder "src/x", "super::a::b" gives "src/a/b" and, with the last element taken as a
      // name inside the module, "src/a". A path of one element leaves an empty second form, which
      // stands for the folder reached.
      std::string rel;
      for (size_t k = 0; k < up; ++k)
        rel += "../";
      std::string joined;
      for (const std::string& form :
           {path, path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'))})
        if (joinRelative(folder, rel + form, joined) && !joined.empty()) p.exact.push_back(joined);
    } else {
      // "java.util.List" gives "java/util/list" and "java/util"; the second also matches the other
      // files of that folder.
      addTail(p, path, true);
    }
  }
  return p;
}

// Languages whose code can call each other's share one name here, so a call from "vue" into
// "typescript" counts as the same language. A language not listed is its own family.
std::string_view languageFamily(std::string_view language) {
  if (language == "cpp") return "c";
  if (language == "typescript" || language == "vue" || language == "svelte") return "javascript";
  if (language == "razor") return "csharp";
  return language;
}

CallSite callSiteOf(std::string_view file, std::string_view language,
                    const std::vector<std::string_view>& imports) {
  CallSite s;
  s.file = file;
  s.language = language;
  const std::string lower = toLower(file);
  // Set before the loop, as relative imports are resolved from it. `file` keeps its case, since
  // placeOf compares it with the definition's path as written.
  s.folder = std::string(folderOf(lower));
  for (std::string_view imp : imports) {
    ImportPaths p = importPaths(imp, s.folder);
    for (auto& t : p.tails)
      s.tails.push_back(std::move(t));
    for (auto& e : p.exact)
      s.exact.push_back(std::move(e));
  }
  auto uniq = [](std::vector<std::string>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  };
  // Imports often lead to the same form; placeOf walks these lists for a definition, so repeats
  // would only cost time.
  uniq(s.tails);
  uniq(s.exact);
  return s;
}

CallSite callSiteOf(const CachedRecord& rec) {
  std::vector<std::string_view> imports(rec.Imports.begin(), rec.Imports.end());
  return callSiteOf(rec.Path, rec.Language.view(), imports);
}

CallSite callSiteOf(const FileRecord& rec) {
  std::vector<std::string_view> imports(rec.Imports.begin(), rec.Imports.end());
  return callSiteOf(rec.Path, rec.Language, imports);
}

// The tests run in order and the first that holds decides: a definition in markup is Markup even
// in the caller's own file, and an imported file beside the caller is Imported, not SameFolder.
CallPlace CallSite::placeOf(std::string_view defFile, std::string_view defLanguage) const {
  if (isMarkupLanguage(defLanguage)) return CallPlace::Markup;
  if (defFile == file) return CallPlace::SameFile;
  // Each thread reuses its own buffer between calls. `lower` and the views cut from it point into
  // that buffer, so nothing below may lower another text into it while they are in use.
  thread_local std::string lowerBuf;
  const std::string_view lower = toLowerInto(defFile, lowerBuf);
  const std::string_view folderOfDef = folderOf(lower);
  if (!tails.empty() || !exact.empty()) {
    const std::string_view stem = stemOf(lower);
    // The stem finds an imported file, the folder an imported package: "encoding/csv" matches any
    // file directly in a folder whose path ends so.
    for (const std::string& t : tails)
      if (endsWithElements(stem, t) || endsWithElements(folderOfDef, t)) return CallPlace::Imported;
    for (const std::string& e : exact)
      if (stem == e || folderOfDef == e) return CallPlace::Imported;
  }
  // Two files at the root both have the folder "" and match here, whatever their languages.
  if (folderOfDef == folder) return CallPlace::SameFolder;
  if (languageFamily(defLanguage) == languageFamily(language)) return CallPlace::SameLanguage;
  return CallPlace::OtherCode;
}

}  // namespace zv::index
