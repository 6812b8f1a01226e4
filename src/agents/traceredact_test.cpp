#include "agents/traceredact.h"

#include <gtest/gtest.h>

namespace zv::agents {
namespace {

struct RedactCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(TraceRedact, MasksEachForm) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N";
  const RedactCase cases[] = {
      {"empty", "", ""},
      {"ordinary text", "git log --oneline -n 5 | grep fix", "git log --oneline -n 5 | grep fix"},
      {"path and words", "read src/auth/session.go lines 10-20",
       "read src/auth/session.go lines 10-20"},
      {"jwt", "curl -H x:" + jwt + " end", "curl -H x:[redacted] end"},
      {"secret key dash", "export K=sk-ABCDEFGHIJKLMNOPqrst", "export K=[redacted]"},
      {"secret key dash in text", "use sk-proj_ABCDEFGHIJKLMNOP12 now", "use [redacted] now"},
      {"live key", "stripe pk_live_abcdefghij12 ok", "stripe [redacted] ok"},
      {"test key", "rk_test_ABCDEFGHIJ", "[redacted]"},
      {"short dash key kept", "sk-short", "sk-short"},
      {"github classic", "gh auth ghp_abcdefghijklmnopqrstuv1234", "gh auth [redacted]"},
      {"github server", "ghs_abcdefghijklmnopqrstuvwxyz", "[redacted]"},
      {"github fine grained", "github_pat_11ABCDEFG_abcdefghijklmnop", "[redacted]"},
      {"aws key id", "aws AKIAABCDEFGHIJKLMNOP x", "aws [redacted] x"},
      {"aws temporary", "ASIAABCDEFGHIJKLMNOP", "[redacted]"},
      {"aws id too long kept", "AKIAABCDEFGHIJKLMNOPQ", "AKIAABCDEFGHIJKLMNOPQ"},
      {"slack", "xoxb-1234567890-abcdef", "[redacted]"},
      {"google key", "key AIzaSyA1234567890abcdefghijklmnopqrs", "key [redacted]"},
      {"team key text", "join qmv-t-AbCdEf123456", "join [redacted]"},
      {"bearer in a header", "curl -H 'X-Auth-Bearer: Bearer abcdefgh12345678' x",
       "curl -H 'X-Auth-Bearer: Bearer [redacted]' x"},
      // The assignment form then masks the scheme word behind a key name too.
      {"authorization header", "Authorization: Bearer abcdefgh12345678",
       "Authorization: [redacted] [redacted]"},
      {"bearer only", "Bearer abcdefgh12345678", "Bearer [redacted]"},
      {"basic lower case", "basic QWxhZGRpbjpvcGVu", "basic [redacted]"},
      {"url password", "git clone https://dev:s3cr3tpw@host/r.git",
       "git clone https://dev:[redacted]@host/r.git"},
      {"url without password", "https://host/a:b@c", "https://host/a:b@c"},
      {"assignment equals", "mysql --password=hunter22 db", "mysql --password=[redacted] db"},
      {"assignment colon blanks", "secret:   abc123 next", "secret:   [redacted] next"},
      {"assignment quoted", R"({"api_key": "abc123"})", R"({"api_key": "[redacted]"})"},
      {"assignment api-key", "API-KEY=xyz&x=1", "API-KEY=[redacted]&x=1"},
      {"assignment client secret", "client_secret=zz;", "client_secret=[redacted];"},
      {"word inside word kept", "authorname=bob", "authorname=bob"},
      {"pem",
       "echo '-----BEGIN RSA PRIVATE KEY-----\nMIIB\nabc\n-----END RSA PRIVATE KEY-----' > k",
       "echo '[redacted]' > k"},
      {"pem without end", "cat <<EOF\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\nbnNz",
       "cat <<EOF\n[redacted]"},
      {"public key kept", "-----BEGIN PUBLIC KEY-----", "-----BEGIN PUBLIC KEY-----"},
  };
  for (const RedactCase& c : cases)
    EXPECT_EQ(traceRedact(c.in), c.want) << c.name;
}

TEST(TraceRedact, MasksEveryMatchLeftToRight) {
  EXPECT_EQ(traceRedact("a AKIAABCDEFGHIJKLMNOP b ASIAABCDEFGHIJKLMNOP c"),
            "a [redacted] b [redacted] c");
  EXPECT_EQ(traceRedact("token=aa pwd=bb"), "token=[redacted] pwd=[redacted]");
}

struct CutCase {
  const char* name;
  std::string in;
  size_t n;
  std::string want;
};

TEST(TraceRedact, WholeMatchesForErrorTexts) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"sent Bearer abcdefghijklmnop done", "sent [redacted] done"},
      {"fetch https://ann:hunter22@example.org/x failed", "fetch https[redacted]example.org/x failed"},
      {"password=hunter22 rest", "[redacted] rest"},
      {"no secret here", "no secret here"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(traceRedactWhole(c.in), c.want) << c.in;
}

TEST(TraceCut, CollapsesAndCutsByCharacters) {
  const CutCase cases[] = {
      {"empty", "", 5, ""},
      {"white space collapsed", "  a\tb\n\nc  ", 10, "a b c"},
      {"unicode white space", "a\u00a0\u2003b", 10, "a b"},
      {"exactly n", "abcde", 5, "abcde"},
      {"n plus one", "abcdef", 5, "abcde…"},
      {"non-ASCII counts one", "äöüßé", 5, "äöüßé"},
      {"non-ASCII cut", "äöüßéx", 5, "äöüßé…"},
      {"after collapsing fits", "a  b  c", 5, "a b c"},
      {"zero", "abc", 0, "…"},
  };
  for (const CutCase& c : cases)
    EXPECT_EQ(traceCut(c.in, c.n), c.want) << c.name;
}

}  // namespace
}  // namespace zv::agents
