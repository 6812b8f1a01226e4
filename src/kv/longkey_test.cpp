/*
 * Checks the three forms of longKey, then shows on a real database that a text the store refuses
 * can be written and read back under its key.
 */
#include "kv/longkey.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "kv/testing/tempdir.h"

namespace zv::kv {
namespace {

TEST(LongKey, ShortTextsAreTheirOwnKeysAndLongOnesAreHashed) {
  EXPECT_EQ(longKey("src/a.go"), "src/a.go");
  EXPECT_EQ(longKey(""), std::string(1, '\0'));
  // A text of exactly kMaxKeySize bytes is still its own key; the limit is inclusive.
  const std::string at(kMaxKeySize, 'a');
  EXPECT_EQ(longKey(at), at);
  // The text has 600 + 5 = 605 bytes, and its key 446 + 1 + 64 = 511.
  const std::string over = std::string(600, 'p') + "/x.go";
  const std::string k = longKey(over);
  ASSERT_EQ(k.size(), kMaxKeySize);
  EXPECT_EQ(k.substr(0, kLongKeyPrefix), over.substr(0, kLongKeyPrefix));
  EXPECT_EQ(k[kLongKeyPrefix], '\0');
  EXPECT_EQ(k.substr(kLongKeyPrefix + 1), sha256Hex(over));
  EXPECT_NE(longKey(over + "y"), k);  // same prefix, other hash
}

TEST(LongKey, StoresAndFindsATextLongerThanTheStoreAccepts) {
  testing::TempDir dir;
  Options o;
  o.noSync = true;
  auto db = DB::open(dir.path() + "/l.db", o);
  ASSERT_TRUE(db.isOk()) << db.message();
  const std::string text = std::string(700, 'd') + "/deep.go";
  Status st = (*db)->update([&](Tx& tx) -> Status {
    auto b = tx.createBucketIfNotExists("shadow");
    if (!b) return b.status();
    // The refused put must not spoil the transaction: the second put and the commit still have to
    // succeed.
    EXPECT_FALSE((*b)->put(text, "raw").isOk());  // the store refuses the text itself
    return (*b)->put(longKey(text), "v");
  });
  ASSERT_TRUE(st.isOk()) << st.message();
  std::optional<std::string> got;
  ASSERT_TRUE((*db)
                  ->view([&](Tx& tx) -> Status {
                    got = tx.bucket("shadow")->get(longKey(text));
                    return Status::ok();
                  })
                  .isOk());
  EXPECT_EQ(got, "v");
}

}  // namespace
}  // namespace zv::kv
