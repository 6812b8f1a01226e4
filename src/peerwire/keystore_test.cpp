/*
 * Takes the device key file through creation, sealing, refusal and key change, then checks the two
 * backoff functions against fixed tables. The key tests share nothing in memory: store() builds a
 * new Store on each call, so a key that compares equal later has made the trip through the file in
 * the fixture's temporary folder. Keys are compared by their public half.
 */
#include "peerwire/keystore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/testing/state_env.h"
#include "peerwire/testing/peers.h"
#include "peerwire/values.h"

namespace zv::peerwire {
namespace {

using zv::testing::slurp;

class KeyFiles : public ::testing::Test {
 protected:
  zv::testing::StateEnv env;
  std::string dir() const { return env.tmp().path(); }
  // Only the seal key file varies between calls; path and entropy stay the same. Two seal names in
  // one folder therefore act as two computers holding the same device.nk.
  Store store(const std::string& sealFile = "zorvane.seal") const {
    Store s;
    s.Path = dir() + "/device.nk";
    s.Entropy = std::string(kDeviceKeyEntropy);
    s.SealKeyFile = dir() + "/" + sealFile;
    return s;
  }
};

TEST_F(KeyFiles, CreatedSealedAsOneLineAndReadAgain) {
  Result<Store::Loaded> a = store().LoadOrCreate();
  ASSERT_TRUE(a.isOk()) << a.message();
  EXPECT_TRUE(a->created);
  struct stat st {};
  ASSERT_EQ(::stat(store().Path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions: read and
  // write for the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = slurp(store().Path);
  EXPECT_EQ(text.rfind("dpapi1:", 0), 0u);
  // The first newline being the last character means exactly one line. An empty text would pass
  // too, as npos equals 0 - 1 in size_t; the prefix check above rules that out.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  // No seed in its text form (58 base32 characters beginning with "SU"); the
  // sealed bytes may hold "SU" by chance.
  auto base32 = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); };
  for (size_t at = text.find("SU"); at != std::string::npos; at = text.find("SU", at + 1)) {
    size_t n = 0;
    // The run counted includes the "SU" itself, so a whole seed gives n = 58 and fails, while "SU"
    // followed by a lowercase letter gives n = 2.
    while (at + n < text.size() && base32(text[at + n]))
      ++n;
    EXPECT_LT(n, 58u) << "a plain seed in the key file";
  }
  Result<Store::Loaded> b = store().LoadOrCreate();
  ASSERT_TRUE(b.isOk());
  EXPECT_FALSE(b->created);
  EXPECT_EQ(b->key.Public(), a->key.Public());
  // Seal and Open of other small secrets, with their own entropy.
  Result<std::string> sealed = Seal("token", "other-entropy", store().SealKeyFile);
  ASSERT_TRUE(sealed.isOk());
  EXPECT_EQ(*Open("  " + *sealed + "\n", "other-entropy", store().SealKeyFile), "token");
  EXPECT_FALSE(Open(*sealed, "wrong", store().SealKeyFile).isOk());
  // The two messages tell the cases apart: no "dpapi1:" prefix at all, or the prefix with a body
  // that cannot be decoded.
  EXPECT_EQ(Open("token", "e", store().SealKeyFile).message(), "not sealed");
  EXPECT_EQ(Open("dpapi1:***", "e", store().SealKeyFile).message(), "sealed data not readable");
}

TEST_F(KeyFiles, PlainSeedsAreSealedInPlaceAndBlankLinesIgnored) {
  NewKeyResult n = *NewKey();
  peerwire::testing::writeText(store().Path, "\n\n  " + n.seed + "  \n\n");
  // Load does more than read here: finding a plain seed, it replaces the file's content with the
  // sealed form, which the second Load below then has to open.
  Result<Key> k = store().Load();
  ASSERT_TRUE(k.isOk()) << k.message();
  EXPECT_EQ(k->Public(), n.key.Public());
  std::string text = slurp(store().Path);
  EXPECT_EQ(text.rfind("dpapi1:", 0), 0u) << "the plain seed was not sealed";
  EXPECT_EQ(store().Load()->Public(), n.key.Public());
  // Blank lines around a sealed file do not matter either.
  peerwire::testing::writeText(store().Path, "\n " + text + "\n\n");
  EXPECT_EQ(store().Load()->Public(), n.key.Public());
}

TEST_F(KeyFiles, AFileOfAnotherMachineIsRefusedAndKept) {
  ASSERT_TRUE(store("other.seal").LoadOrCreate().isOk());
  std::string before = slurp(store().Path);
  // The same file read under another seal key (another computer).
  Result<Store::Loaded> r = store().LoadOrCreate();
  ASSERT_FALSE(r.isOk());
  EXPECT_NE(r.message().find("device key: the system does not open the seed (another computer?)"),
            std::string::npos)
      << r.message();
  // A key that cannot be opened must not be replaced by a new one, or the computer that can open
  // it would lose its identity.
  EXPECT_EQ(slurp(store().Path), before);
  // So does other entropy.
  Store e = store("other.seal");
  e.Entropy = "another-entropy!!";
  EXPECT_NE(e.Load().message().find("another computer?"), std::string::npos);
  peerwire::testing::writeText(store().Path, "dpapi1:not base64!\n");
  EXPECT_EQ(store().Load().message(), "device key: sealed seed not readable");
}

TEST_F(KeyFiles, AnUnsecuredFolderStoresNothingButStillReadsAPlainSeed) {
  Store s = store();
  s.Secured = false;
  Result<Store::Loaded> r = s.LoadOrCreate();
  ASSERT_FALSE(r.isOk());
  EXPECT_EQ(r.message(), kNotSecuredText);
  EXPECT_FALSE(std::filesystem::exists(s.Path));
  NewKeyResult n = *NewKey();
  peerwire::testing::writeText(s.Path, n.seed + "\n");
  Result<Key> k = s.Load();
  ASSERT_TRUE(k.isOk()) << k.message();
  EXPECT_EQ(k->Public(), n.key.Public());
  // In a secured folder the same Load would have sealed the seed in place; here the bytes must
  // stay as written.
  EXPECT_EQ(slurp(s.Path), n.seed + "\n") << "a plain seed was resealed in an unsecured folder";
  EXPECT_FALSE(s.NewPending().isOk());
}

TEST_F(KeyFiles, PendingKeysArePromotedOrDropped) {
  Key first = store().LoadOrCreate()->key;
  Result<Key> next = store().NewPending();
  ASSERT_TRUE(next.isOk());
  EXPECT_NE(next->Public(), first.Public());
  EXPECT_EQ(store().LoadPending()->Public(), next->Public());
  // Until Promote, the pending key lies beside the current one and Load still gives the old key.
  EXPECT_EQ(store().Load()->Public(), first.Public());
  std::string saved;
  Store s = store();
  s.OnSave = [&](const std::string& p) {
    saved = p;
    return Status::ok();
  };
  ASSERT_TRUE(s.Promote().isOk());
  // The hook is told the final path, not the pending one.
  EXPECT_EQ(saved, s.Path);
  EXPECT_EQ(store().Load()->Public(), next->Public());
  EXPECT_FALSE(std::filesystem::exists(s.PendingPath()));
  ASSERT_TRUE(store().NewPending().isOk());
  store().DropPending();
  store().DropPending();  // a missing file is no error
  EXPECT_FALSE(std::filesystem::exists(s.PendingPath()));
}

TEST(Backoff, DelayAndStepsByAttempt) {
  using namespace std::chrono;
  // The rows fit a wait drawn between a low end and four times that. For attempt 0 the ends are
  // 62.5 ms and 250 ms, so u = 0.999999 gives 62.5 + 0.999999 * 187.5 = 249.9998125 ms, cut to
  // 249999812 ns. For attempt 3, u = 0.5 gives 500 + 0.5 * 1500 = 1250 ms.
  struct Case {
    int attempt;
    double u;
    nanoseconds want;
  } cases[] = {
      {0, 0.0, milliseconds(62) + microseconds(500)},
      {0, 0.999999, nanoseconds(249999812)},
      {3, 0.0, milliseconds(500)},
      {3, 0.5, milliseconds(500) + milliseconds(750)},
      {10, 0.0, milliseconds(500)},                     // as attempt 4
      {-1, 0.0, milliseconds(62) + microseconds(500)},  // as attempt 0
      {1, 0.0, milliseconds(125)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Delay(c.attempt, [&] { return c.u; }).count(), c.want.count()) << c.attempt;
  // In whole nanoseconds, less than 2 s + 1 ns means at most 2 s, however high the attempt.
  for (int a : {0, 3, 10})
    EXPECT_LT(Delay(a, [] { return 0.9999999999; }), seconds(2) + nanoseconds(1));
  // Attempts below 0 take the first step and those past the table stay at the last one.
  struct Step {
    int attempt;
    seconds want;
  } steps[] = {{-3, seconds(1)}, {0, seconds(1)},  {1, seconds(2)},  {2, seconds(5)},
               {3, seconds(10)}, {4, seconds(30)}, {5, seconds(60)}, {99, seconds(60)}};
  for (const Step& s : steps)
    EXPECT_EQ(BackoffAt(s.attempt), s.want) << s.attempt;
}

}  // namespace
}  // namespace zv::peerwire
