#include "team/keytext.h"

#include "base/text.h"

namespace zv::team {

namespace {

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr size_t kKeyChars = 52;
constexpr size_t kNormalised = 4 + kKeyChars + 2;

Status shape() {
  return Status::invalidArgument(std::string(kKeyTextShapeMessage));
}
// A key of the right shape whose check characters disagree: damaged in the
// copying, which the paste route tells apart from a wrong shape by this code.
Status check() {
  return Status::corruption(std::string(kKeyTextCheckMessage));
}

unsigned checkValue(char kind, std::string_view key) {
  std::string in(1, kind);
  in.append(key);
  unsigned c = crc10(in);
  zeroBytes(in);
  return c;
}

}  // namespace

unsigned crc10(std::string_view bytes) {
  unsigned c = 0;
  for (unsigned char b : bytes) {
    c ^= static_cast<unsigned>(b) << 2;
    for (int i = 0; i < 8; ++i)
      c = (c & 0x200) ? ((c << 1) ^ 0x233) & 0x3FF : (c << 1) & 0x3FF;
  }
  return c;
}

int crockfordValue(char c) {
  if (c == 'I' || c == 'L') return 1;
  if (c == 'O') return 0;
  size_t p = kAlphabet.find(c);
  return p == std::string_view::npos ? -1 : static_cast<int>(p);
}

std::string formatQmvKey(char kind, std::string_view key) {
  if (key.size() != 32) return "";
  std::string chars;
  chars.reserve(kKeyChars + 2);
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char b : key) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      chars.push_back(kAlphabet[(acc >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) chars.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  const unsigned c = checkValue(kind, key);
  chars.push_back(kAlphabet[c >> 5]);
  chars.push_back(kAlphabet[c & 31]);
  std::string out = "qmv-";
  out.push_back(kind);
  for (size_t i = 0; i < chars.size(); i += 4) {
    out.push_back('-');
    out.append(chars, i, 4);
  }
  zeroBytes(chars);
  return out;
}

Result<ParsedKey> parseQmvKey(std::string_view text) {
  SecretBytes n;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '-' || c == '_') continue;
    n.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  std::string_view v = n.view();
  if (v.size() <= 3 || v.substr(0, 3) != "QMV" || (v[3] != 'M' && v[3] != 'T' && v[3] != 'U'))
    return shape();
  if (v.size() != kNormalised) return shape();
  int values[kKeyChars + 2];
  for (size_t i = 0; i < kKeyChars + 2; ++i) {
    values[i] = crockfordValue(v[4 + i]);
    if (values[i] < 0) return shape();
  }
  ParsedKey out;
  out.kind = static_cast<char>(v[3] - 'A' + 'a');
  out.key.resize(32);
  unsigned acc = 0;
  int bits = 0;
  size_t at = 0;
  for (size_t i = 0; i < kKeyChars; ++i) {
    acc = (acc << 5) | static_cast<unsigned>(values[i]);
    bits += 5;
    if (bits >= 8) {
      out.key.bytes()[at++] = static_cast<unsigned char>(acc >> (bits - 8));
      bits -= 8;
    }
  }
  const bool padZero = bits == 4 && (acc & 0xF) == 0;
  zeroBytes(values, sizeof values - 2 * sizeof(int));
  acc = 0;
  if (at != 32 || !padZero) return check();
  const unsigned stored =
      static_cast<unsigned>(values[kKeyChars]) * 32 + static_cast<unsigned>(values[kKeyChars + 1]);
  if (stored != checkValue(out.kind, out.key.view())) return check();
  return out;
}

Result<SecretBytes> parsePersonalKey(std::string_view text) {
  Result<ParsedKey> p = parseQmvKey(trimSpace(text));
  if (!p) return p.status();
  if (p->kind == 'u') return std::move(p->key);
  p->key.clear();
  if (p->kind == 'm')
    return Status::invalidArgument(
        "this is a MASTER key, not your personal key: never give it to members. The owner "
        "imports it in Settings \xE2\x80\xBA Keys; a member pastes the personal key the owner gave "
        "them (qmv-u-\xE2\x80\xA6)");
  return Status::invalidArgument(
      "team keys are not used any more: paste your PERSONAL key (qmv-u-\xE2\x80\xA6), the one the "
      "team owner gave you");
}

}  // namespace zv::team
