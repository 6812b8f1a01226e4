/*
 * Turns JSON text into a tree of jValue nodes and writes such a tree back in a fixed layout.
 * jParse and jFromRaw put a Reader over the bytes; its value method recurses through list and
 * object, all sharing one cursor, and the first failed Status ends the whole read. Writing
 * recurses the other way, with jWrite and jWriteObject calling each other and handing down a
 * growing indent. Both directions rely on utf8Len to tell valid characters from stray bytes. An
 * object's keys vector gives the order and its vals map the lookup, so both must hold the same set
 * of keys.
 */
#include "connect/jobj.h"

#include <fmt/format.h>
#include <algorithm>

namespace zv::connect {

namespace {

// Bounds the recursion of value, list and object, so deeply nested input ends in an error and not
// in an exhausted stack.
constexpr int kMaxDepth = 1000;

// Length of the valid UTF-8 character at s[i] (1..4), or 0 when the byte
// does not begin one.
size_t utf8Len(std::string_view s, size_t i, uint32_t* cp = nullptr) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    if (cp) *cp = c;
    return 1;
  }
  size_t n;
  uint32_t v;
  // Range of the second byte, narrowed for four lead bytes: E0 and F0 would otherwise admit
  // overlong forms, ED the surrogates D800 to DFFF, and F4 code points above 10FFFF. C0 and C1
  // begin only overlong forms, so the tests below leave them out.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, v = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A character cut off by the end of the input counts as invalid; this test also keeps the loop
  // below inside the view.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = b(i + k);
    if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return 0;
    // Each later byte adds six bits: E2 80 A8 starts with v = 2, becomes 0x80, then 0x2028.
    v = (v << 6) | (d & 0x3F);
  }
  if (cp) *cp = v;
  return n;
}

// Picks the shortest form by range. For U+00E9, 0xE9 >> 6 is 3 and the low six bits are 0x29,
// which gives C3 A9.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A token reader over the input that holds number literals as text.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  void skipBlank() {
    while (pos_ < in_.size() && isBlank(in_[pos_]))
      ++pos_;
  }
  // Skips blanks first, so trailing white space does not count as further data.
  bool atEnd() {
    skipBlank();
    return pos_ >= in_.size();
  }
  // More elements follow: the next character is neither ] nor }.
  bool more() {
    skipBlank();
    return pos_ < in_.size() && in_[pos_] != ']' && in_[pos_] != '}';
  }

  Result<jValue> value(int depth) {
    // The outermost value has depth 0 and each container reads its elements at depth + 1, so depth
    // 1000 is still read and 1001 is refused.
    if (depth > kMaxDepth) return Status::invalidArgument("nesting too deep");
    skipBlank();
    if (pos_ >= in_.size()) return eof();
    char c = in_[pos_];
    if (c == '{') {
      ++pos_;
      return object(depth);
    }
    if (c == '[') {
      ++pos_;
      return list(depth);
    }
    if (c == '"') {
      auto s = string();
      if (!s.isOk()) return s.status();
      return jValue(std::move(*s));
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    // Compares just the letters of the word. In [truex] the value true is read and separator then
    // refuses the x.
    if (literal("true")) return jValue(true);
    if (literal("false")) return jValue(false);
    if (literal("null")) return jValue(nullptr);
    if (c == ']' || c == '}' || c == ':' || c == ',') return unexpected(c);
    return Status::invalidArgument(
        fmt::format("invalid character {} at offset {}", quoteByte(c), pos_));
  }

 private:
  // Bytes outside printable ASCII are shown in hex, a line feed as 0x0a, so an error message stays
  // one readable line.
  static std::string quoteByte(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f) return fmt::format("'{}'", c);
    return fmt::format("0x{:02x}", u);
  }
  Status eof() const { return Status::invalidArgument("unexpected end of JSON input"); }
  Status unexpected(char c) const {
    return Status::invalidArgument(fmt::format("unexpected {}", c));
  }

  // Moves the cursor on a match only, so the next word can be tried at the same place. pos_ must
  // not lie beyond the input, or substr throws.
  bool literal(std::string_view w) {
    if (in_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  // After an element: a comma before the next, or nothing before the closer.
  Status separator(char closer) {
    skipBlank();
    if (pos_ >= in_.size()) return eof();
    char c = in_[pos_];
    if (c == ',') {
      ++pos_;
      skipBlank();
      // Refuses a comma before a closer, as in [1,]. Without this test more() would see the
      // closer, end the loop and accept the list. If the input ends after the comma, close reports
      // it.
      if (pos_ < in_.size() && (in_[pos_] == ']' || in_[pos_] == '}')) return unexpected(in_[pos_]);
      return Status::ok();
    }
    // The closer is not consumed here: more() needs it to end the loop, and close then steps over
    // it.
    if (c == closer) return Status::ok();
    return Status::invalidArgument(fmt::format("invalid character {} after {} element",
                                               quoteByte(c), closer == ']' ? "list" : "object"));
  }

  // more() stops at the end of input and at either kind of closer; this tells the cases apart, so
  // [} fails with "unexpected }".
  Status close(char closer) {
    skipBlank();
    if (pos_ >= in_.size()) return eof();
    if (in_[pos_] != closer) return unexpected(in_[pos_]);
    ++pos_;
    return Status::ok();
  }

  Result<jValue> list(int depth) {
    jList items;
    while (more()) {
      auto v = value(depth + 1);
      if (!v.isOk()) return v.status();
      items.push_back(std::move(*v));
      if (auto s = separator(']'); !s.isOk()) return s;
    }
    if (auto s = close(']'); !s.isOk()) return s;
    return jValue(std::move(items));
  }

  Result<jValue> object(int depth) {
    auto o = newJObj();
    while (more()) {
      // more() has skipped the blanks and found a character, so in_[pos_] is in range here.
      if (in_[pos_] != '"')
        return Status::invalidArgument(
            fmt::format("invalid character {} looking for a key", quoteByte(in_[pos_])));
      auto k = string();
      if (!k.isOk()) return k.status();
      skipBlank();
      if (pos_ >= in_.size()) return eof();
      if (in_[pos_] != ':')
        return Status::invalidArgument(
            fmt::format("invalid character {} after a key", quoteByte(in_[pos_])));
      ++pos_;
      auto v = value(depth + 1);
      if (!v.isOk()) return v.status();
      // Set resolves a repeated key: it keeps the first position and takes the last value.
      o->Set(*k, std::move(*v));
      if (auto s = separator('}'); !s.isOk()) return s;
    }
    if (auto s = close('}'); !s.isOk()) return s;
    return jValue(std::move(o));
  }

  // Walks the literal to check its form without converting it, so no digits are lost to rounding
  // or overflow. The caller has seen a minus sign or a digit at pos_.
  Result<jValue> number() {
    size_t start = pos_;
    auto digits = [&] {
      size_t b = pos_;
      while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9')
        ++pos_;
      return pos_ - b;
    };
    auto bad = [&] {
      return Status::invalidArgument(fmt::format("invalid number at offset {}", start));
    };
    if (in_[pos_] == '-') ++pos_;
    // A leading zero stands alone. For 01 the zero is taken here and the 1 is refused by the last
    // test below.
    if (pos_ < in_.size() && in_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return bad();
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return bad();
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (digits() == 0) return bad();
    }
    // Text stuck to the number, as in 12x or 1.2.3, is reported as a bad number at its start.
    if (pos_ < in_.size() &&
        (std::isalnum(static_cast<unsigned char>(in_[pos_])) || in_[pos_] == '.'))
      return bad();
    return jValue(jNumber{std::string(in_.substr(start, pos_ - start))});
  }

  // Value of four hex digits at the given offset, or -1 when fewer remain or one is not hex. The
  // cursor stays put, so the caller can look ahead. For 00e9 v runs 0, 0, 14, 233.
  int hex4(size_t at) const {
    if (at + 4 > in_.size()) return -1;
    int v = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = in_[at + k];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // Must be called with pos_ on the opening quote; on success it leaves pos_ just after the
  // closing one.
  Result<std::string> string() {
    ++pos_;  // the opening quote
    std::string out;
    while (true) {
      if (pos_ >= in_.size()) return eof();
      auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return Status::invalidArgument("invalid control character in a string");
      if (c == '\\') {
        if (pos_ + 1 >= in_.size()) return eof();
        char e = in_[pos_ + 1];
        pos_ += 2;
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            int u = hex4(pos_);
            if (u < 0) return Status::invalidArgument("invalid \\u escape in a string");
            pos_ += 4;
            uint32_t cp = static_cast<uint32_t>(u);
            if (cp >= 0xD800 && cp < 0xDC00) {
              int lo = in_.substr(pos_, 2) == "\\u" ? hex4(pos_ + 2) : -1;
              if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
                pos_ += 6;
              } else {
                // The escape after a lone high half is not consumed; the next round reads it on
                // its own.
                cp = kReplacement;
              }
            } else if (cp >= 0xDC00 && cp < 0xE000) {
              cp = kReplacement;
            }
            appendUtf8(out, cp);
            break;
          }
          default:
            return Status::invalidArgument(
                fmt::format("invalid escape {} in a string", quoteByte(e)));
        }
        continue;
      }
      size_t n = utf8Len(in_, pos_);
      if (n == 0) {
        // Replaces one byte and resumes at the next, so two stray bytes give two replacement
        // characters.
        appendUtf8(out, kReplacement);
        ++pos_;
      } else {
        out.append(in_.substr(pos_, n));
        pos_ += n;
      }
    }
  }

  // A view, not a copy: the bytes must outlive the Reader. The values it returns own their text.
  std::string_view in_;
  size_t pos_ = 0;
};

void jWriteObject(std::string& out, const jObjRef& o, const std::string& prefix) {
  if (!o || o->keys.empty()) {
    out += "{}";
    return;
  }
  // Members go two blanks deeper than the object, while the closing brace returns to the caller's
  // prefix.
  std::string inner = prefix + "  ";
  out += "{\n";
  for (size_t i = 0; i < o->keys.size(); ++i) {
    out += inner;
    jWriteString(out, o->keys[i]);
    out += ": ";
    // at() throws if a name in keys has no entry in vals, so code changing these public fields
    // directly must keep them in step.
    jWrite(out, o->vals.at(o->keys[i]), inner);
    if (i + 1 < o->keys.size()) out += ',';
    out += '\n';
  }
  out += prefix;
  out += '}';
}

}  // namespace

// The pointer leads into the map: adding other keys leaves it valid, deleting this key ends it.
const jValue* jObj::Get(std::string_view key) const {
  auto it = vals.find(std::string(key));
  return it == vals.end() ? nullptr : &it->second;
}

jValue* jObj::Get(std::string_view key) {
  auto it = vals.find(std::string(key));
  return it == vals.end() ? nullptr : &it->second;
}

void jObj::Set(const std::string& key, jValue val) {
  // insert_or_assign tells a new key from a replaced value; appending on replacement would write
  // the member twice.
  auto [it, added] = vals.insert_or_assign(key, std::move(val));
  if (added) keys.push_back(key);
}

void jObj::Delete(std::string_view key) {
  auto it = vals.find(std::string(key));
  // An absent key must stop here, since erasing keys.end() below would be undefined.
  if (it == vals.end()) return;
  vals.erase(it);
  keys.erase(std::find(keys.begin(), keys.end(), key));
}

Result<jObjRef> jObj::Obj(const std::string& key) {
  if (auto* v = Get(key)) {
    // JSON null and a held null reference also give no object, so both end in the error below.
    if (auto o = v->obj()) return o;
    std::string q;
    jWriteString(q, key);
    return Status::invalidArgument(q + " is not a JSON object");
  }
  auto o = newJObj();
  // The tree and the caller share this object, so later changes through the returned reference
  // show in the document.
  Set(key, o);
  return o;
}

jObjRef newJObj() {
  return std::make_shared<jObj>();
}

size_t jLen(const jObjRef& o) {
  return o ? o->Len() : 0;
}

const jValue* jGet(const jObjRef& o, std::string_view key) {
  return o ? o->Get(key) : nullptr;
}

Result<jObjRef> jParse(std::string_view bytes) {
  if (bytes.size() > 2 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  // all_of is true for an empty range, so this covers input without bytes too, including a lone
  // byte-order mark.
  if (std::all_of(bytes.begin(), bytes.end(), isBlank)) return newJObj();
  Reader r(bytes);
  auto v = r.value(0);
  if (!v.isOk()) return v.status();
  // Tested before the kind of value, so "[1] x" is reported as extra data and not as a non-object.
  if (!r.atEnd()) return Status::invalidArgument("extra data after the JSON document");
  auto o = v->obj();
  if (!o) return Status::invalidArgument("the file is not a JSON object");
  return o;
}

// Unlike jParse, empty or blank bytes are an error here.
Result<jValue> jFromRaw(std::string_view bytes) {
  Reader r(bytes);
  return r.value(0);
}

std::string jMarshal(const jObjRef& o) {
  std::string out;
  jWriteObject(out, o, "");
  out += '\n';
  return out;
}

void jWrite(std::string& out, const jValue& v, const std::string& prefix) {
  struct Visit {
    std::string& out;
    const std::string& prefix;
    void operator()(std::monostate) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    // Written as it stands, so a jNumber built in code must already hold a JSON number literal.
    void operator()(const jNumber& n) const { out += n.text; }
    void operator()(int64_t n) const { out += std::to_string(n); }
    void operator()(const std::string& s) const { jWriteString(out, s); }
    void operator()(const jList& l) const {
      if (l.empty()) {
        out += "[]";
        return;
      }
      std::string inner = prefix + "  ";
      out += "[\n";
      for (size_t i = 0; i < l.size(); ++i) {
        out += inner;
        jWrite(out, l[i], inner);
        if (i + 1 < l.size()) out += ',';
        out += '\n';
      }
      out += prefix;
      out += ']';
    }
    void operator()(const jObjRef& o) const { jWriteObject(out, o, prefix); }
  };
  std::visit(Visit{out, prefix}, v.v);
}

void jWriteString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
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
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = utf8Len(s, i, &cp);
    // Advancing by one byte lets a valid character right after a stray byte still be recognised.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

// A null pointer and a value of another kind both give "", so the result of jGet can be passed
// straight in.
std::string jStr(const jValue* v) {
  if (!v) return {};
  auto s = v->str();
  return s ? *s : std::string();
}

}  // namespace zv::connect
