/*
 * Turns a source file, or bytes the caller already holds, into a FileManifest. The path's
 * extension picks the language name, parseSourceLang applies the size cap and asks readerFor which
 * function to run, and a language without one ends in a manifest that holds just the hash.
 * parseFile reads the file first; one above the cap is hashed in pieces and skips parseSourceLang.
 * Both entries catch what a reader throws, log it and answer with an unknown manifest. The shared
 * mutable state is the table of test overrides, guarded by a mutex and fronted by an atomic
 * counter.
 */
#include "parsers/parse.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include "base/hash.h"
#include "base/log.h"
#include "base/text.h"
#include "parsers/cfamily.h"
#include "parsers/component.h"
#include "parsers/config.h"
#include "parsers/csharp.h"
#include "parsers/css.h"
#include "parsers/golang.h"
#include "parsers/html.h"
#include "parsers/java.h"
#include "parsers/javascript.h"
#include "parsers/langs.h"
#include "parsers/markdown.h"
#include "parsers/pascal.h"
#include "parsers/php.h"
#include "parsers/python.h"
#include "parsers/razor.h"
#include "parsers/rust.h"
#include "parsers/sql.h"

namespace zv::parsers {

ReaderFn tableReaderFor(std::string_view language);  // readers.cpp

namespace {

// ── Reader overrides (tests) ──

// Process-wide below the services object: a test's reader overrides, empty in
// every run of the daemon.
std::atomic<int> gOverrideCount{0};
std::mutex gOverrideMu;

std::map<std::string, ReaderFn, std::less<>>& overrides() {
  // Process-wide: the test overrides above, read by every parse of the process.
  static auto* m = new std::map<std::string, ReaderFn, std::less<>>();
  return *m;
}

// ── File reading ──

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// SHA-256 over data handed in pieces; hex() gives the hashString form.
class StreamHash {
 public:
  StreamHash() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
      throw std::runtime_error("sha256: cannot start digest");
    }
  }
  // The digest context is owned here, which is why copying is deleted: two owners would free it
  // twice.
  ~StreamHash() { EVP_MD_CTX_free(ctx_); }
  StreamHash(const StreamHash&) = delete;
  StreamHash& operator=(const StreamHash&) = delete;
  void add(std::string_view b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
  // Ends the digest, so it is called once, after the last add(). The 32 bytes of SHA-256 become 64
  // hex digits and the first 16 are kept.
  std::string hashStringForm() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    return hexEncode(std::string_view(reinterpret_cast<char*>(md), len)).substr(0, 16);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Reads up to `limit` bytes; stops early at end of file. False on a read error.
bool readUpTo(int fd, std::string& out, size_t limit) {
  char buf[64 * 1024];
  // The limit counts what is already in `out`, not only the bytes read by this call, so a caller
  // that wants a full new piece must pass an empty string. After a false return `out` may hold
  // part of the data.
  while (out.size() < limit) {
    size_t want = std::min(sizeof(buf), limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      // A signal can interrupt the read before any byte has arrived; that is no error, so the same
      // read is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// What reading a source file gave.
struct SourceRead {
  enum class Kind { Unreadable, Content, TooLarge } kind = Kind::Unreadable;
  std::string content;  // Kind::Content
  std::string hash;     // Kind::TooLarge: hashString of the whole file
};

SourceRead readSource(const std::string& path) {
  SourceRead r;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return r;
  // Non-blocking open: a FIFO put in place after the stat must not block us.
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (f.fd < 0) return r;
  struct stat fst {};
  // The path may name something else by the time it is opened, so the type is checked again on the
  // descriptor, which can no longer change its file.
  if (::fstat(f.fd, &fst) != 0 || !S_ISREG(fst.st_mode)) return r;

  std::string head;
  const size_t size = static_cast<size_t>(fst.st_size);
  // The size only chooses the first attempt; the number of bytes read decides. If the stat says
  // 100 bytes but 2097153 can be read, the file still ends up as TooLarge.
  if (size <= kMaxParseBytes) {
    // Read one byte past the cap to see whether the file grew beyond it.
    if (!readUpTo(f.fd, head, kMaxParseBytes + 1)) return r;
    if (head.size() <= kMaxParseBytes) {
      r.kind = SourceRead::Kind::Content;
      r.content = std::move(head);
      return r;
    }
  }
  // Too large to parse: hash the whole file in pieces.
  StreamHash h;
  // When the file outgrew its stat size, `head` holds the first 2097153 bytes and the descriptor
  // stands behind them, so they must enter the digest before the loop goes on. When the stat size
  // was already above the cap, `head` is empty and this adds nothing.
  h.add(head);
  head.clear();
  head.shrink_to_fit();
  for (;;) {
    std::string chunk;
    if (!readUpTo(f.fd, chunk, 1 << 20)) return SourceRead{};
    // readUpTo returns short pieces only at end of file, so an empty piece means that everything
    // has been hashed.
    if (chunk.empty()) break;
    h.add(chunk);
  }
  r.kind = SourceRead::Kind::TooLarge;
  r.hash = h.hashStringForm();
  return r;
}

std::string describeFault(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown fault";
  }
}

void reportFault(std::string_view path, const std::string& what) {
  logLine("parser recovered from panic on " + std::string(path) + ": " + what);
}

// Lower-case extension (with its dot) to language name.
const std::map<std::string, std::string, std::less<>>& extensionTable() {
  // The transparent comparator lets languageOf look up a string_view without building a string.
  // Keys must be lower case, because the extension is lowered before the lookup.
  static const std::map<std::string, std::string, std::less<>> kTable = {
      {".c", "c"},
      {".h", "c"},
      {".cc", "cpp"},
      {".cpp", "cpp"},
      {".cxx", "cpp"},
      {".hh", "cpp"},
      {".hpp", "cpp"},
      {".hxx", "cpp"},
      {".cs", "csharp"},
      {".css", "css"},
      {".go", "go"},
      {".htm", "html"},
      {".html", "html"},
      {".java", "java"},
      {".js", "javascript"},
      {".mjs", "javascript"},
      {".cjs", "javascript"},
      {".json", "json"},
      {".md", "markdown"},
      {".markdown", "markdown"},
      {".pas", "pascal"},
      {".pp", "pascal"},
      {".dpr", "pascal"},
      {".php", "php"},
      {".py", "python"},
      {".razor", "razor"},
      {".rs", "rust"},
      {".sql", "sql"},
      {".svelte", "svelte"},
      {".ts", "typescript"},
      {".tsx", "typescript"},
      {".txt", "text"},
      {".vue", "vue"},
      {".yaml", "yaml"},
      {".yml", "yaml"},
  };
  return kTable;
}

FileManifest unknownManifest(std::string_view path) {
  FileManifest m;
  m.file = std::string(path);
  m.language = "unknown";
  return m;
}

}  // namespace

ScopedReaderOverride::ScopedReaderOverride(std::string language, ReaderFn fn)
    : language_(std::move(language)) {
  std::lock_guard<std::mutex> lk(gOverrideMu);
  overrides()[language_] = fn;
  gOverrideCount++;
}

ScopedReaderOverride::~ScopedReaderOverride() {
  std::lock_guard<std::mutex> lk(gOverrideMu);
  // The entry is erased, not put back to an earlier one, so two overrides of the same language
  // must not overlap in lifetime.
  overrides().erase(language_);
  gOverrideCount--;
}

ReaderFn readerFor(std::string_view language) {
  // With no override in place the counter spares each lookup the mutex. When there is one, only
  // the function pointer is fetched under the lock; the reader itself runs after it is released.
  if (gOverrideCount.load() > 0) {
    std::lock_guard<std::mutex> lk(gOverrideMu);
    auto it = overrides().find(language);
    if (it != overrides().end()) return it->second;
  }
  return tableReaderFor(language);
}

int readerVersion(std::string_view language) {
  struct Entry {
    std::string_view language;
    int version;
  };
  static constexpr Entry kVersions[] = {
      {"c", kCFamilyReaderVersion},
      {"cpp", kCFamilyReaderVersion},
      {"go", kGoReaderVersion},
      {"javascript", kJavaScriptReaderVersion},
      {"python", kPythonReaderVersion},
      {"rust", kRustReaderVersion},
      {"typescript", kJavaScriptReaderVersion},
      {"csharp", kCSharpReaderVersion},
      {"razor", kRazorReaderVersion},
      {"java", kJavaReaderVersion},
      {"php", kPHPReaderVersion},
      {"pascal", kPascalReaderVersion},
      {"sql", kSqlReaderVersion},
      {"html", kHtmlReaderVersion},
      {"css", kCssReaderVersion},
      {"vue", kVueSvelteReaderVersion},
      {"svelte", kVueSvelteReaderVersion},
      {"json", kJsonReaderVersion},
      {"yaml", kYamlReaderVersion},
      {"markdown", kMarkdownReaderVersion},
  };
  for (const auto& e : kVersions) {
    if (e.language == language) return e.version;
  }
  return 0;
}

const std::vector<std::string>& knownLanguages() {
  static const std::vector<std::string> langs = [] {
    // Several extensions share a language, so the set drops the duplicates and also gives the
    // ascending order that the header promises.
    std::set<std::string> names;
    for (const auto& [ext, lang] : extensionTable())
      names.insert(lang);
    return std::vector<std::string>(names.begin(), names.end());
  }();
  return langs;
}

std::string_view languageOf(std::string_view path) {
  std::string_view base = lastPathElement(path);
  // Only the last path element is searched, so a dot in a folder name does not count, and the last
  // dot wins: "x.tar.go" gives ".go". A name such as ".md" is all extension.
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  const AsciiLowered<32> ext(base.substr(dot));
  auto it = extensionTable().find(ext.view);
  return it == extensionTable().end() ? std::string_view() : std::string_view(it->second);
}

std::string detectLanguage(std::string_view path) {
  return std::string(languageOf(path));
}

FileManifest hashOnlyManifest(std::string_view path, std::string_view language,
                              std::string_view content) {
  FileManifest m;
  m.file = std::string(path);
  m.language = std::string(language);
  m.sourceHash = hashString(content);
  return m;
}

FileManifest parseSourceLang(std::string_view path, std::string_view language,
                             std::string_view content) {
  // The cap is tested before the reader is looked up, so it holds for overrides too. Exactly
  // 2097152 bytes still go to a reader.
  if (content.size() > kMaxParseBytes) return hashOnlyManifest(path, language, content);
  if (ReaderFn read = readerFor(language)) return read(path, language, content);
  return hashOnlyManifest(path, language, content);
}

FileManifest parseFileSource(std::string_view path, std::string_view language,
                             std::string_view content) {
  if (language.empty()) return unknownManifest(path);
  try {
    // Inside the try block, so that an exception while the grammars are set up is answered like a
    // reader's fault.
    initLangs();
    FileManifest m = parseSourceLang(path, language, content);
    if (m.sourceHash.empty()) m.sourceHash = hashString(content);
    return m;
  } catch (...) {
    reportFault(path, describeFault(std::current_exception()));
    FileManifest m = unknownManifest(path);
    // The caller's bytes are still at hand, so the hash is kept even though the reader failed.
    m.sourceHash = hashString(content);
    return m;
  }
}

FileManifest parseFile(std::string_view path) {
  const std::string lang = detectLanguage(path);
  if (lang.empty()) return unknownManifest(path);
  try {
    SourceRead src = readSource(std::string(path));
    FileManifest m;
    switch (src.kind) {
      case SourceRead::Kind::Unreadable:
        // The language stays and the hash stays empty, which tells a file that could not be read
        // from one whose language is unknown.
        m.file = std::string(path);
        m.language = lang;
        return m;
      case SourceRead::Kind::TooLarge:
        m.file = std::string(path);
        m.language = lang;
        m.sourceHash = std::move(src.hash);
        return m;
      case SourceRead::Kind::Content:
        break;
    }
    return parseSourceLang(path, lang, src.content);
  } catch (...) {
    reportFault(path, describeFault(std::current_exception()));
    return unknownManifest(path);
  }
}

}  // namespace zv::parsers
