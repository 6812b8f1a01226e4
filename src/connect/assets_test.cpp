#include "connect/assets.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>

ZV_DECLARE_EMBEDDED_TREE(connectcrlf);
ZV_DECLARE_EMBEDDED_TREE(connectlf);

namespace zv::connect {
namespace {

TEST(ConnectAssets, Lists) {
  EXPECT_EQ(connectAssetList("skills"),
            (std::vector<std::string>{"skills/checkpoint/SKILL.md", "skills/memory/SKILL.md",
                                      "skills/status/SKILL.md", "skills/zorvane-setup/SKILL.md",
                                      "skills/zorvane-usage/SKILL.md"}));
  auto all = connectAssetList("");
  EXPECT_EQ(all.size(), 18u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  for (const auto& n : all)
    EXPECT_EQ(n.find(".gitattributes"), std::string::npos) << n;
  EXPECT_EQ(connectAssetList("scripts").size(), 10u);
  EXPECT_FALSE(connectAssetRead(".gitattributes").isOk());
  EXPECT_TRUE(connectAssetRead("hooks/hooks.json").isOk());
  EXPECT_FALSE(connectAssetRead("hooks/none.json").isOk());
}

TEST(ConnectAssets, CrlfCopyReadsAndHashesAsLf) {
  const auto& crlf = *zv_embed_connectcrlf();
  const auto& lf = *zv_embed_connectlf();
  // The trees differ in their bytes (the CR LF copy really has CR).
  ASSERT_EQ(crlf.count, lf.count);
  EXPECT_NE(std::string(crlf.files[1].bytes()), std::string(lf.files[1].bytes()));
  EXPECT_EQ(connectAssetListIn(crlf, ""), (std::vector<std::string>{"hooks/hooks.json"}));
  EXPECT_EQ(*connectAssetReadIn(crlf, "hooks/hooks.json"),
            *connectAssetReadIn(lf, "hooks/hooks.json"));
  EXPECT_EQ(connectAssetsHashOf(crlf), connectAssetsHashOf(lf));
}

// The hash as an independent script computes it from connect_assets/ on disk.
TEST(ConnectAssets, HashAgreesWithPython) {
  std::string cmd = std::string("python3 ") + ZV_SOURCE_DIR +
                    "/src/connect/testing/assets_hash.py " + ZV_SOURCE_DIR + "/connect_assets";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  ASSERT_TRUE(p);
  std::array<char, 64> buf{};
  std::string out;
  while (fgets(buf.data(), buf.size(), p.get()))
    out += buf.data();
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  std::string hash = connectAssetsHash();
  std::printf("connect assets hash: %s\n", hash.c_str());
  EXPECT_EQ(hash.size(), 12u);
  EXPECT_EQ(hash, out);
  EXPECT_EQ(connectAssetsHash(), hash);
}

}  // namespace
}  // namespace zv::connect
