/*
 * Checks the key text from both sides: random keys are written with formatQmvKey, read back with
 * parseQmvKey, and their check characters compared with the answers of a Python oracle. The later
 * tests restyle or damage a written key and look at which of the two messages comes back, so a
 * change to the layout, the tolerated spellings or the error texts shows up here.
 */
#include "team/keytext.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "team/testing/teamenv.h"

namespace zv::team {
namespace {

// Crockford order: a character's index is its value, so C is 12 and Z is 31; I, L, O and U are
// absent.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

TEST(KeyText, WrittenFormReadsBackAndTheCheckAgreesWithPython) {
  EXPECT_EQ(crc10("123456789"), 0x199u);
  std::vector<std::string> keys;
  nlohmann::json hex = nlohmann::json::array();
  for (int i = 0; i < 50; ++i) {
    keys.push_back(randomBytes(32));
    hex.push_back(hexEncode((i % 2 ? "u" : "m") + keys.back()));
  }
  // The standard check string goes last, so the oracle's own CRC is held against the known 0x199
  // too.
  hex.push_back(hexEncode("123456789"));
  nlohmann::json py = testing::oracle({{"op", "crc10"}, {"hex", hex}});
  ASSERT_EQ(py["values"].size(), keys.size() + 1);
  EXPECT_EQ(py["values"].back(), 0x199);
  for (size_t i = 0; i < keys.size(); ++i) {
    const char kind = i % 2 ? 'u' : 'm';
    std::string text = formatQmvKey(kind, keys[i]);
    ASSERT_EQ(text.size(), 73u);
    EXPECT_EQ(text.substr(0, 6), std::string("qmv-") + kind + "-");
    const unsigned c = py["values"][i].get<unsigned>();
    // Ten check bits make two symbols, the high five first: 0x199 is 409 = 12 * 32 + 25, written
    // CS. They start at 71, after 5 characters of head, 13 groups of 5 with their dashes, and one
    // more dash.
    const std::string check{kAlphabet[c >> 5], kAlphabet[c & 31]};
    EXPECT_EQ(text.substr(71), check);
    auto back = parseQmvKey(text);
    ASSERT_TRUE(back.isOk()) << back.message();
    EXPECT_EQ(back->kind, kind);
    EXPECT_EQ(back->key.view(), keys[i]);
  }
  EXPECT_EQ(formatQmvKey('m', std::string(31, 'x')), "");
  EXPECT_EQ(formatQmvKey('m', std::string(33, 'x')), "");
}

TEST(KeyText, RetypedFormsReadTheSame) {
  const std::string key = randomBytes(32);
  const std::string text = formatQmvKey('u', key);
  std::string noDashes, underscores, spaced, lower;
  for (char c : text) {
    if (c != '-') noDashes += c;
    underscores += c == '-' ? '_' : c;
    spaced += c == '-' ? ' ' : c;
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string lines = text;
  lines.insert(30, "\r\n\t");
  std::string ilo = text;
  for (size_t i = 6; i < ilo.size(); ++i) {
    if (ilo[i] == '1') ilo[i] = i % 2 ? 'I' : 'l';
    if (ilo[i] == '0') ilo[i] = 'O';
  }
  for (const std::string& t : {noDashes, underscores, spaced, lower, lines, ilo}) {
    auto back = parseQmvKey(t);
    ASSERT_TRUE(back.isOk()) << t << ": " << back.message();
    EXPECT_EQ(back->key.view(), key) << t;
  }
}

TEST(KeyText, EveryOneCharacterChangeIsCaught) {
  for (int round = 0; round < 20; ++round) {
    const std::string text = formatQmvKey(round % 2 ? 'u' : 'm', randomBytes(32));
    // Starting at 6 skips the prefix and the kind letter. The last key symbol holds one key bit
    // and four padding bits, so changes that touch only the padding have to be caught as well.
    for (size_t i = 6; i < text.size(); ++i) {
      if (text[i] == '-') continue;
      for (char r : kAlphabet) {
        if (r == text[i]) continue;
        std::string t = text;
        t[i] = r;
        auto p = parseQmvKey(t);
        ASSERT_FALSE(p.isOk()) << t;
        ASSERT_EQ(p.message(), kKeyTextCheckMessage) << t;
        ASSERT_TRUE(p.isCorruption()) << t;
      }
    }
  }
}

TEST(KeyText, ShapesThatAreNotAKey) {
  const std::string text = formatQmvKey('m', randomBytes(32));
  std::string withU = text;
  withU[10] = 'U';
  for (const std::string& t :
       {text.substr(0, text.size() - 1), text + "A", std::string("qmv"),
        std::string("abc-m-") + text.substr(6), "qmv-x" + text.substr(5), withU, std::string()}) {
    auto p = parseQmvKey(t);
    EXPECT_EQ(p.message(), kKeyTextShapeMessage) << t;
    EXPECT_FALSE(p.isCorruption()) << t;
  }
}

TEST(KeyText, PersonalKeysRefuseTheOtherKinds) {
  const std::string key = randomBytes(32);
  auto u = parsePersonalKey("  " + formatQmvKey('u', key) + "\n");
  ASSERT_TRUE(u.isOk()) << u.message();
  EXPECT_EQ(u->view(), key);
  auto m = parsePersonalKey(formatQmvKey('m', key));
  // rfind at position 0 is a prefix test, which leaves the rest of the message free to change.
  EXPECT_EQ(m.message().rfind("this is a MASTER key, not your personal key", 0), 0u);
  auto t = parsePersonalKey(formatQmvKey('t', key));
  EXPECT_EQ(t.message().rfind("team keys are not used any more", 0), 0u);
  EXPECT_EQ(crockfordValue('I'), 1);
  EXPECT_EQ(crockfordValue('L'), 1);
  EXPECT_EQ(crockfordValue('O'), 0);
  EXPECT_EQ(crockfordValue('U'), -1);
  EXPECT_EQ(crockfordValue('Z'), 31);
}

}  // namespace
}  // namespace zv::team
