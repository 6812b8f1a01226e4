// Team usage sharing over the real envelope that the usage wiring installs:
// a share sealed for two readers' device keys opens with each, a third
// device gets the envelope's "not a recipient" error, an envelope opens only
// for its team, and Python's cryptography package, following the format's
// description with the usage labels, opens the same share.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/hash.h"
#include "base/json.h"
#include "base/text.h"
#include "entry/usagewiring.h"
#include "platform/process.h"
#include "platform/testing/require.h"
#include "reports/seal.h"
#include "usage/sharing.h"

namespace zv::entry {
namespace {

struct Device {
  std::string priv, pubB64;
};
Device newDevice() {
  Device d;
  d.priv = randomBytes(32);
  d.pubB64 = base64Encode(*x25519Public(d.priv));
  return d;
}

TEST(UsageSealWiring, RealEnvelopeOpensForEachReaderOnly) {
  ASSERT_TRUE(installUsageArea());
  const Device boss = newDevice(), me = newDevice(), stranger = newDevice();
  usage::UsageShare s;
  s.ID = usage::usageShareID("tp1", "2026-12-01", "me@x.io");
  s.ProjectID = "tp1";
  s.Member = "me@x.io";
  s.Day = "2026-12-01";
  usage::UsageDaily d;
  d.Day = s.Day;
  d.Member = s.Member;
  d.Tool = "claude_code";
  d.Model = "claude-sonnet-4-5";
  d.Tokens.Input = 1200;
  d.UpdatedAt = nowTime();
  s.Rows = {d};
  s.UpdatedAt = nowTime();
  const std::vector<usage::UsageTeamKey> keys = {
      {"u-boss", "boss@x.io", "owner", false, "hw1", boss.pubB64},
      {"u-me", "me@x.io", "member", false, "", me.pubB64},
      {"u-ann", "ann@x.io", "member", false, "", stranger.pubB64}};
  usage::UsageUpperServices up = usage::usageUpperServices();
  ASSERT_TRUE(up.recipientKeys);
  const std::vector<usage::UsageTeamKey> readers = up.recipientKeys(keys, s.Member);
  ASSERT_EQ(readers.size(), 2u);  // the owner and the member, not the other member
  Result<Json> env = usage::sealUsageFor("t1", readers, s);
  ASSERT_TRUE(env) << env.message();
  EXPECT_EQ((*env)["id"], s.ID);
  EXPECT_EQ((*env)["recipients"].size(), 2u);
  for (const Device* dev : {&boss, &me}) {
    Result<usage::UsageShare> got = usage::openSealedUsage("t1", dev->priv, dev->pubB64, *env);
    ASSERT_TRUE(got) << got.message();
    EXPECT_EQ(got->Rows.at(0).Tokens.Input, 1200);
    EXPECT_TRUE(got->UpdatedAt == s.UpdatedAt);
  }
  Result<usage::UsageShare> no = usage::openSealedUsage("t1", stranger.priv, stranger.pubB64, *env);
  ASSERT_FALSE(no);
  EXPECT_TRUE(up.notARecipient(no.status())) << no.message();
  EXPECT_TRUE(reports::isNotARecipient(no.status()));
  Result<usage::UsageShare> other = usage::openSealedUsage("t2", boss.priv, boss.pubB64, *env);
  ASSERT_FALSE(other);
  EXPECT_FALSE(up.notARecipient(other.status()));
  EXPECT_EQ(other.message().rfind("sealed usage record: ", 0), 0u) << other.message();
  // Under the report labels the same envelope does not open.
  Result<reports::SealedReport> asReport = reports::sealedReportFromJson(*env);
  ASSERT_TRUE(asReport);
  EXPECT_FALSE(
      reports::openEnvelope(reports::reportSealTags(), "t1", *asReport, boss.priv, boss.pubB64));

  // The independent opener.
  const std::string dir = std::filesystem::temp_directory_path().string() + "/zv-usageseal-" +
                          std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/envelope.json";
  std::ofstream(path) << encodeJSON(*env);
  platform::ProcessSpec p;
  p.argv = {"/usr/bin/python3",
            std::string(ZV_SOURCE_DIR) + "/src/reports/testing/sealref.py",
            "open",
            "t1",
            hexEncode(me.priv),
            me.pubB64,
            path};
  p.env = {{"SEALREF_LABELS", "usage"}};
  p.timeout = std::chrono::seconds(60);
  auto out = platform::runProcess(p);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(out) << out.message();
  if (out->exitCode != 0 && out->err.find("No module named") != std::string::npos)
    ZV_SKIP_MISSING("python3-cryptography") << out->err;
  ASSERT_EQ(out->exitCode, 0) << out->err;
  Result<Json> plain = parseJSON(out->out);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)["id"], s.ID);
  EXPECT_EQ((*plain)["rows"][0]["tokens"]["input"], 1200);
}

}  // namespace
}  // namespace zv::entry
