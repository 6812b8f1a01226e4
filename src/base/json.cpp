/*
 * Turns Json values into text and text back into Json values, and handles objects and arrays as
 * lists of raw member texts. Encoding goes from encodeJSON into the recursive encode, which
 * appends to one output string; the indented form is that compact text re-spaced by indentCompact.
 * Parsing repairs UTF-8, counts nesting, then calls nlohmann's parser. The raw readers have the
 * whole text accepted before RawScanner walks it, because the scanner does no syntax checks of its
 * own. Raw JSON travels in a Json as a binary value with its own subtype and is checked when
 * encoded.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/text.h"

namespace zv {
namespace {

// Binary subtype marking a raw JSON text (other binary values are written as
// base64 texts).
constexpr std::uint64_t kRawSubtype = 0x5241;  // "RA"

const char kHex[] = "0123456789abcdef";

// True when none of the 8 bytes at p needs more than a copy: no control
// byte, quote, backslash or byte of a multi-byte form (nor <, >, & for html).
bool plainBlock(const char* p, bool html) {
  // kOnes * c repeats c in all eight bytes, and kHigh picks the top bit of each byte, where the
  // tests below leave their answer.
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  uint64_t w;
  // memcpy allows p at any alignment. Byte order does not matter, since the tests ask whether some
  // byte matches and not which one.
  std::memcpy(&w, p, sizeof w);
  auto hasByte = [&](unsigned char c) {
    // XOR turns a byte equal to c into zero, and subtracting one from a zero byte sets its top
    // bit. ~x drops bytes whose top bit was set before. A borrow can mark a neighbour wrongly, but
    // only beside a real match, so the yes or no stays exact.
    const uint64_t x = w ^ (kOnes * c);
    return ((x - kOnes) & ~x & kHigh) != 0;
  };
  // The first half finds bytes below 0x20 by the same borrow trick, the second finds bytes from
  // 0x80 up. DEL (0x7f) passes both and is copied as it is.
  if (((w - kOnes * 0x20) & ~w & kHigh) != 0 || (w & kHigh) != 0) return false;
  if (hasByte('"') || hasByte('\\')) return false;
  return !html || !(hasByte('<') || hasByte('>') || hasByte('&'));
}

// Unescaped bytes are not copied one by one: start marks the first byte not yet written, and
// flush(i) appends the run from start to i. Each branch that writes an escape must flush first and
// then move start past the replaced bytes, or they would appear twice.
void writeString(std::string& out, std::string_view s, bool html = true) {
  out.push_back('"');
  size_t start = 0;
  auto flush = [&](size_t i) { out.append(s.data() + start, i - start); };
  for (size_t i = 0; i < s.size();) {
    // Skips whole plain blocks from any offset, also right after an escape or a multi-byte
    // character. The last one to seven bytes, and a block that fails the test, go through the byte
    // steps below.
    while (i + 8 <= s.size() && plainBlock(s.data() + i, html))
      i += 8;
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && (!html || (c != '<' && c != '>' && c != '&'))) {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    auto d = decodeRune(s, i);
    if (d.rune == kRuneError && d.size == 1) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      flush(i);
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  flush(s.size());
  out.push_back('"');
}

void writeDouble(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  char buf[400];
  double a = std::fabs(f);
  // Zero is kept out of the exponent form by the first test, so -0.0 comes out as "-0" in fixed
  // form.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, f,
                         sci ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  if (!sci && a >= 1e16) {
    // Fixed notation writes the exact integer value (12345678901234567168);
    // the shortest form is the shortest digits padded with zeros
    // (12345678901234567000).
    char d[64];
    // Worked example: 123456789012345678.0 gives 1.2345678901234568e+17 here. Dropping the point
    // leaves 17 digits, and exponent 17 means 18 digits before the point, so one zero is added:
    // 123456789012345680.
    auto e = std::to_chars(d, d + sizeof d, f, std::chars_format::scientific);
    std::string_view sv(d, static_cast<size_t>(e.ptr - d));
    size_t ePos = sv.find('e');
    // atoi accepts the leading plus sign of "+17".
    int exp = std::atoi(std::string(sv.substr(ePos + 1)).c_str());
    n = 0;
    for (char c : sv.substr(0, ePos)) {
      if (c != '.') buf[n++] = c;
    }
    // The minus sign was copied into buf with the digits and must not count as one, or negative
    // numbers would end up one zero short.
    size_t digits = n - (f < 0 ? 1 : 0);
    for (; digits < static_cast<size_t>(exp) + 1; ++digits)
      buf[n++] = '0';
  }
  // to_chars writes at least two exponent digits. Only negative exponents need the trim: the
  // positive ones that reach this point start at 21.
  if (sci && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];  // e-07 -> e-7
    --n;
  }
  out.append(buf, n);
}

template <class I>
void writeInt(std::string& out, I v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

bool isWS(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Copies valid JSON text without white space outside texts, escaping inside
// texts what the encoder escapes.
void compactRaw(std::string& out, std::string_view raw, bool html) {
  bool inStr = false;
  for (size_t i = 0; i < raw.size();) {
    char c = raw[i];
    if (!inStr) {
      if (!isWS(c)) out.push_back(c);
      if (c == '"') inStr = true;
      ++i;
      continue;
    }
    if (c == '\\') {
      out.append(raw.substr(i, 2));
      i += 2;
      continue;
    }
    // The closing quote is still written, by the push_back at the end of the loop.
    if (c == '"') inStr = false;
    if (html && (c == '<' || c == '>' || c == '&')) {
      out += "\\u00";
      out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
      continue;
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
      auto d = decodeRune(raw, i);
      if (d.rune == 0x2028 || d.rune == 0x2029) {
        out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(raw.substr(i, d.size));
      }
      i += d.size;
      continue;
    }
    out.push_back(c);
    ++i;
  }
}

// Nesting depth check outside texts; false when deeper than the limit.
bool depthOk(std::string_view text) {
  // Counts brackets without checking that they pair up; wrong syntax is left to the parser. The
  // limit matters because encode and sortedObjectDeep call themselves once per level of a parsed
  // value.
  int depth = 0;
  bool inStr = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inStr) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inStr = false;
      }
      continue;
    }
    if (c == '"') {
      inStr = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJSONDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

bool acceptJSON(std::string_view text) {
  // The depth count runs first, so text nested too deeply never reaches the parser.
  return depthOk(text) && Json::accept(text.begin(), text.end());
}

void encode(std::string& out, const Json& v, bool html) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      writeInt(out, v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      // Unsigned numbers have their own case so that values above the int64_t maximum, such as
      // 18446744073709551615, do not turn negative.
      writeInt(out, v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      writeDouble(out, v.get<double>());
      return;
    case Json::value_t::string:
      writeString(out, v.get_ref<const std::string&>(), html);
      return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        encode(out, e, html);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        writeString(out, it.key(), html);
        out.push_back(':');
        encode(out, it.value(), html);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::binary: {
      const auto& bin = v.get_binary();
      std::string_view bytes(reinterpret_cast<const char*>(bin.data()), bin.size());
      if (bin.has_subtype() && bin.subtype() == kRawSubtype) {
        // rawJSON stores bytes unchecked, so repair and validation happen here. Writing null for
        // bad text keeps the surrounding document valid JSON.
        std::string clean = sanitizeUTF8(bytes);
        if (acceptJSON(clean)) {
          compactRaw(out, clean, html);
        } else {
          out += "null";
        }
        return;
      }
      // The base64 alphabet has none of the characters that writeString escapes, so the html
      // choice makes no difference and is not passed.
      writeString(out, base64Encode(bytes));
      return;
    }
  }
  out += "null";
}

// Re-indents compact JSON text: a line break and indentation after every
// opening bracket and comma, "key": value.
std::string indentCompact(std::string_view src, int indent) {
  std::string out;
  out.reserve(src.size() * 2);
  int depth = 0;
  // Set by an opening bracket and settled by the next character: a closing bracket keeps {} or []
  // together, anything else starts the deeper level. For [1] with indent 2, the 1 raises depth to
  // 1 and gets a new line with two blanks, and ] lowers it again.
  bool needIndent = false;
  bool inStr = false;
  auto newline = [&] {
    out.push_back('\n');
    // A negative indent counts as zero: line breaks remain, without blanks.
    out.append(static_cast<size_t>(depth) * static_cast<size_t>(std::max(indent, 0)), ' ');
  };
  for (size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (inStr) {
      out.push_back(c);
      if (c == '\\') {
        // Reading one byte ahead relies on src being encoder output, where a backslash inside a
        // text always has a character after it.
        out.push_back(src[++i]);
      } else if (c == '"') {
        inStr = false;
      }
      continue;
    }
    if (needIndent && c != ']' && c != '}') {
      needIndent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"':
        inStr = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        needIndent = true;
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;  // empty: {} or []
        } else {
          --depth;
          newline();
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string cleanParseMessage(const char* what) {
  std::string_view m(what);
  if (!m.empty() && m[0] == '[') {
    // nlohmann starts its messages with a tag such as [json.exception.parse_error.101]; the part
    // after it is kept. A message without the closing "] " is returned whole.
    auto p = m.find("] ");
    if (p != std::string_view::npos) m.remove_prefix(p + 2);
  }
  return std::string(m);
}

}  // namespace

std::string encodeJSON(const Json& v) {
  std::string out;
  encode(out, v, true);
  return out;
}

void appendJSONString(std::string& out, std::string_view s) {
  writeString(out, s, true);
}

std::string encodeJSONIndent(const Json& v, int indent) {
  return indentCompact(encodeJSON(v), indent);
}

std::string encodeJSON(const Json& v, const JSONEncodeOptions& opt) {
  std::string out;
  encode(out, v, opt.escapeHTML);
  return out;
}

std::string encodeJSONIndent(const Json& v, int indent, const JSONEncodeOptions& opt) {
  return indentCompact(encodeJSON(v, opt), indent);
}

Result<Json> parseJSON(std::string_view text) {
  std::string clean;
  // clean is declared outside this block because text may point into it until parsing ends. Valid
  // input is parsed in place without a copy.
  if (!utf8Valid(text)) {
    clean = sanitizeUTF8(text);
    text = clean;
  }
  if (!depthOk(text)) return Status::error("json: exceeded max nesting depth");
  try {
    // Catching std::exception also covers nlohmann's out_of_range, thrown for a number such as
    // 1e999, besides its parse errors.
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Status::error("json: " + cleanParseMessage(e.what()));
  }
}

bool validJSON(std::string_view text) {
  // Stricter than parseJSON: invalid UTF-8 gives false here, while parseJSON replaces it and goes
  // on.
  return utf8Valid(text) && acceptJSON(text);
}

Json rawJSON(std::string_view text) {
  // Keeps a copy of the bytes, so the caller's text may go away. The text is not checked here, and
  // isRawJSON is true for broken JSON too.
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kRawSubtype);
}

bool isRawJSON(const Json& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kRawSubtype;
}

std::string rawJSONText(const Json& v) {
  if (!isRawJSON(v)) return {};
  const auto& b = v.get_binary();
  return std::string(b.begin(), b.end());
}

namespace {

// Walks a JSON text already accepted as valid: white space, text tokens and
// whole values.
struct RawScanner {
  std::string_view text;
  size_t i = 0;

  void skipWS() {
    while (i < text.size() && isWS(text[i]))
      ++i;
  }
  // End (exclusive) of the text token starting at the quote at position p.
  size_t strEnd(size_t p) const {
    for (size_t k = p + 1; k < text.size(); ++k) {
      if (text[k] == '\\') {
        ++k;
      } else if (text[k] == '"') {
        return k + 1;
      }
    }
    return text.size();
  }
  // The value starting at i, as raw text; i moves past it.
  std::string_view value() {
    // A value ends in one of three ways: a text after its closing quote, an object or array after
    // the bracket that brings depth back to 0, and a number or literal before the comma, white
    // space or closing bracket behind it, which i then still points at.
    size_t vs = i;
    int depth = 0;
    while (i < text.size()) {
      char c = text[i];
      if (c == '"') {
        i = strEnd(i);
        if (depth == 0) break;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;
        if (--depth == 0) {
          ++i;
          break;
        }
      } else if (depth == 0 && (c == ',' || isWS(c))) {
        break;
      }
      ++i;
    }
    return text.substr(vs, i - vs);
  }
};

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> parseObjectRaw(std::string_view text) {
  std::string clean;
  if (!utf8Valid(text)) {
    clean = sanitizeUTF8(text);
    text = clean;
  }
  if (!acceptJSON(text)) return Status::error("json: invalid object text");
  RawScanner sc{text};
  sc.skipWS();
  if (sc.i >= text.size() || text[sc.i] != '{') return Status::error("json: not an object");
  ++sc.i;
  std::vector<std::pair<std::string, std::string>> members;
  for (;;) {
    sc.skipWS();
    // This and the later text[sc.i] reads have no bounds check. They rely on acceptJSON having
    // passed: inside the object there is always a further key, comma or closing brace.
    if (text[sc.i] == '}') break;
    size_t ke = sc.strEnd(sc.i);
    std::string key = Json::parse(text.substr(sc.i, ke - sc.i)).get<std::string>();
    sc.i = ke;
    sc.skipWS();
    ++sc.i;  // ':'
    sc.skipWS();
    std::string_view v = sc.value();
    // The value is copied out because v may point into the local clean, which ends with this call.
    members.emplace_back(std::move(key), std::string(v));
    sc.skipWS();
    // Accepted text has no trailing comma, so after this step the loop meets a key, and without a
    // comma the closing brace.
    if (text[sc.i] == ',') ++sc.i;
  }
  return members;
}

Result<std::vector<std::string>> parseArrayRaw(std::string_view text) {
  std::string clean;
  if (!utf8Valid(text)) {
    clean = sanitizeUTF8(text);
    text = clean;
  }
  if (!acceptJSON(text)) return Status::error("json: invalid array text");
  RawScanner sc{text};
  sc.skipWS();
  if (sc.i >= text.size() || text[sc.i] != '[') return Status::error("json: not an array");
  ++sc.i;
  std::vector<std::string> elems;
  for (;;) {
    sc.skipWS();
    if (text[sc.i] == ']') break;
    // White space inside an element is kept, so [ ] as an element stays "[ ]"; the blanks around
    // elements are skipped.
    elems.emplace_back(sc.value());
    sc.skipWS();
    if (text[sc.i] == ',') ++sc.i;
  }
  return elems;
}

const Json* findKey(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const Json* findKeyCI(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  // Runs to the end without a break, so for {"Name":"a","NAME":"b"} the key "name" finds "b". The
  // pointer refers into obj and may dangle once a member is added.
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (equalFold(it.key(), key)) found = &it.value();
  return found;
}

Json* findKeyCI(Json& obj, std::string_view key) {
  // Dropping const is allowed because obj came in as a non-const reference.
  return const_cast<Json*>(findKeyCI(static_cast<const Json&>(obj), key));
}

std::string getStringCI(const Json& obj, std::string_view key, std::string_view fallback) {
  const Json* v = findKeyCI(obj, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::string(fallback);
}

int64_t getIntCI(const Json& obj, std::string_view key, int64_t fallback) {
  const Json* v = findKeyCI(obj, key);
  if (!v) return fallback;
  // is_number_integer() is also true for unsigned values, so these are excluded here and get their
  // range check below.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<int64_t>::max())
               ? static_cast<int64_t>(u)
               : fallback;
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Refuses fractions such as 2.5 and keeps the cast defined: the int64_t maximum rounds up to
    // 2^63 as a double, which no longer fits, so the bound lies a little below it.
    if (std::isfinite(d) && d == std::floor(d) && d >= -9.2e18 && d <= 9.2e18)
      return static_cast<int64_t>(d);
  }
  return fallback;
}

double getNumberCI(const Json& obj, std::string_view key, double fallback) {
  const Json* v = findKeyCI(obj, key);
  // Integers are accepted too, but those beyond 2^53 may be rounded in the double.
  if (v && v->is_number()) return v->get<double>();
  return fallback;
}

bool getBoolCI(const Json& obj, std::string_view key, bool fallback) {
  const Json* v = findKeyCI(obj, key);
  if (v && v->is_boolean()) return v->get<bool>();
  return fallback;
}

Json objectWithRoom(size_t n) {
  Json out = Json::object();
  // ordered_json keeps its members in a type derived from std::vector, which is where reserve
  // comes from.
  out.get_ref<Json::object_t&>().reserve(n);
  return out;
}

Json sortedObject(const Json& obj) {
  // The temporary copy selects the moving overload; passing obj itself would call this function
  // again without end.
  return sortedObject(Json(obj));
}

Json sortedObject(Json&& obj) {
  if (!obj.is_object()) return std::move(obj);
  // Holds views of the keys and pointers to the values inside obj, so obj must not gain or lose
  // members until the loop below is done. Moving a value out leaves its key in place.
  std::vector<std::pair<std::string_view, Json*>> items;
  items.reserve(obj.size());
  for (auto it = obj.begin(); it != obj.end(); ++it)
    items.emplace_back(it.key(), &it.value());
  // string_view compares bytes as unsigned, so B, a, b, é is ascending: upper case first and
  // non-ASCII last.
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = objectWithRoom(items.size());
  for (const auto& [k, v] : items)
    out[std::string(k)] = std::move(*v);
  return out;
}

Json sortedObjectDeep(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v)
      out.push_back(sortedObjectDeep(e));
    return out;
  }
  // Numbers, texts and binary values, raw JSON among them, come back as they are. For objects, the
  // members are ordered first and their values replaced one by one, which leaves the order alone.
  if (!v.is_object()) return v;
  Json out = sortedObject(v);
  for (auto it = out.begin(); it != out.end(); ++it)
    it.value() = sortedObjectDeep(it.value());
  return out;
}

std::string canonicalJSON(const Json& v) {
  // 1 and 1.0 meet here because writeDouble gives an integral value no fraction: both become "1".
  return encodeJSON(sortedObjectDeep(v));
}

Result<std::string> canonicalJSONText(std::string_view text) {
  auto v = parseJSON(text);
  if (!v.isOk()) return v.status();
  return canonicalJSON(v.value());
}

std::string encodeObjectRaw(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    out += encodeJSON(Json(members[i].first));
    out += ':';
    // The caller must supply valid JSON in second; a broken value makes the whole object text
    // broken.
    out += members[i].second;
  }
  out += '}';
  return out;
}

void setMemberRaw(std::vector<std::pair<std::string, std::string>>& members, std::string_view key,
                  std::string rawValue) {
  bool found = false;
  for (auto& [k, v] : members) {
    if (k != key) continue;
    // Copied and not moved, since a later member may have the same key. The move below is fine
    // because it runs only when no member matched.
    v = rawValue;
    found = true;
  }
  if (!found) members.emplace_back(std::string(key), std::move(rawValue));
}

}  // namespace zv

#if ZV_JSON_LITERALS_OUT_OF_LINE
// The bodies of nlohmann's string literals, made here once instead of in every
// object (third_party/jsonwrap/nlohmann/json.hpp says why).
NLOHMANN_JSON_NAMESPACE_BEGIN
inline namespace literals {
inline namespace json_literals {
// An ordinary function, so the template body is instantiated here for nlohmann::json, the
// library's key-sorted type and not the ordered Json used above.
nlohmann::json zvJsonLiteral(const char* s, std::size_t n) {
  return zvJsonLiteralBody<nlohmann::json>(s, n);
}
nlohmann::json_pointer<std::string> zvJsonPointerLiteral(const char* s, std::size_t n) {
  return zvJsonPointerLiteralBody<nlohmann::json>(s, n);
}
}  // namespace json_literals
}  // namespace literals
NLOHMANN_JSON_NAMESPACE_END
#endif
