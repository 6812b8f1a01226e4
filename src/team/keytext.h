// The key text form people carry by hand: "qmv-", a kind letter (m master, u
// personal; t a retired kind still recognised to refuse it), then 13 groups
// of four Crockford base32 characters (the 32 key bytes, 256 bits in 52
// symbols, the last padded with four zero bits) and a last group of two
// check characters (CRC-10/ATM over the kind letter and the key), each group
// after a "-". Reading ignores blanks, line breaks, "-" and "_", takes lower
// case, reads I and L as 1 and O as 0, and catches every one-character error.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"

namespace zv::team {

inline constexpr std::string_view kKeyTextShapeMessage =
    "not a Zorvane key: it starts with qmv-u- (personal key) or qmv-m- (master key), followed by "
    "54 letters and digits";
inline constexpr std::string_view kKeyTextCheckMessage =
    "this key does not check out: a character is wrong or missing \xE2\x80\x94 copy it again from "
    "the original";

// CRC-10/ATM (polynomial 0x233, initial 0, no reflection, no final XOR).
unsigned crc10(std::string_view bytes);
// The value of one upper-case character (I, L → 1; O → 0), or -1.
int crockfordValue(char c);
// The written form; "" when the key is not 32 bytes.
std::string formatQmvKey(char kind, std::string_view key);

struct ParsedKey {
  char kind = 0;  // 'm', 't' or 'u'
  SecretBytes key;
};
// Errors (invalid argument): the shape message or the check message.
Result<ParsedKey> parseQmvKey(std::string_view text);
// A personal key: kind u only; the master and retired kinds are refused.
Result<SecretBytes> parsePersonalKey(std::string_view text);

}  // namespace zv::team
