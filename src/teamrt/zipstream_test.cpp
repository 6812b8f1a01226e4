#include "teamrt/zipstream.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "base/testing/localzone.h"
#include "base/testing/poll.h"
#include "base/testing/state_env.h"
#include "platform/process.h"
#include "platform/testing/require.h"
#include "teamrt/testing/zippeers.h"

namespace zv::teamrt {
namespace {

using namespace std::chrono_literals;
using namespace testing::zippeers;

// 2026-03-04T09:05:06Z: 10:05:06 in Berlin (winter time).
const SysTime kStart = fromUnixSeconds(1772615106);

// An archive streamed into a file, counting the pieces it was handed in.
struct FileSink {
  explicit FileSink(const std::string& path) : f(path, std::ios::binary) {}
  projects::ExportSink sink() {
    return [this](std::string_view p) {
      pieces.push_back(p.size());
      f.write(p.data(), static_cast<std::streamsize>(p.size()));
      return static_cast<bool>(f);
    };
  }
  std::ofstream f;
  std::vector<size_t> pieces;
};

std::string fileTail(const std::string& path, size_t n) {
  std::string all = fileBytes(path);
  return all.size() > n ? all.substr(all.size() - n) : all;
}

TEST(ZipStream, EntriesReadBackByFourReaders) {
  Peers peers = findPeers();
  if (!peers.found())
    ZV_SKIP_MISSING("python3, unzip, zipinfo and jar") << "they read the archives";
  zv::testing::ScopedLocalZone zone("Europe/Berlin");
  zv::testing::TempDir tmp;
  const std::string path = tmp.sub("small.zip");

  std::string lines;
  for (int i = 0; i < 20000; ++i)
    lines += "{\"id\":\"e" + std::to_string(i) + "\",\"kind\":\"note\",\"summary\":\"näme " +
             std::to_string(i * 7919 % 1000) + "\"}\n";
  const std::string utf8Name = "notes/Ünïcødé 日本.json";
  {
    FileSink out(path);
    ZipStream zip(out.sink(), kStart, 10);  // asks less than the least buffer
    ASSERT_TRUE(zip.addBytes("manifest.json", "{\"a\": 1}\n").isOk());
    auto empty = zip.add("empty.txt");
    ASSERT_TRUE(empty.isOk());
    ASSERT_TRUE(empty->close().isOk());
    ASSERT_TRUE(zip.addBytes("dir/also-empty", "").isOk());
    // In small pieces through the entry's sink, left open: the next add closes
    // it.
    auto big = zip.add("events.jsonl");
    ASSERT_TRUE(big.isOk());
    projects::ExportSink s = big->sink();
    for (size_t at = 0; at < lines.size(); at += 37)
      ASSERT_TRUE(s(std::string_view(lines).substr(at, 37)));
    auto named = zip.add(utf8Name);
    ASSERT_TRUE(named.isOk());
    EXPECT_TRUE(big->write("late").isInvalidArgument());  // no longer the open entry
    ASSERT_TRUE(named->write("ö").isOk());
    // Bad names are refused without harm to the archive.
    for (std::string bad :
         {std::string(), std::string("a\0b", 3), std::string("\xff.txt"), std::string(70000, 'n')})
      EXPECT_TRUE(zip.add(bad).isInvalidArgument()) << bad.size();
    ASSERT_TRUE(named->write("k").isOk());
    ASSERT_TRUE(zip.close().isOk());
    EXPECT_TRUE(zip.close().isClosed());
    EXPECT_TRUE(zip.add("x").isClosed());
    EXPECT_EQ(zip.entries(), 5u);
    // Passed on in full buffers of the least size; only the last one is shorter.
    ASSERT_GT(out.pieces.size(), 2u);
    uint64_t total = 0;
    for (size_t i = 0; i < out.pieces.size(); ++i) {
      total += out.pieces[i];
      if (i + 1 < out.pieces.size()) EXPECT_EQ(out.pieces[i], ZipStream::kMinBuffer) << i;
    }
    EXPECT_EQ(total, zip.bytesWritten());
  }

  nlohmann::json z = readWithPython(peers, path, true);
  EXPECT_TRUE(z["bad"].is_null()) << z.dump();
  EXPECT_EQ(z["methods"], nlohmann::json::array({8}));  // all deflated
  EXPECT_EQ(z["times"], nlohmann::json::parse("[[2026, 3, 4, 10, 5, 6]]"));
  EXPECT_EQ(z["flags"], nlohmann::json::array({0x808}));  // data descriptor, UTF-8 name
  struct {
    std::string name, text;
  } want[] = {{"manifest.json", "{\"a\": 1}\n"},
              {"empty.txt", ""},
              {"dir/also-empty", ""},
              {"events.jsonl", lines},
              {utf8Name, "ök"}};
  ASSERT_EQ(z["entries"].size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(z["entries"][i]["name"], want[i].name);
    EXPECT_EQ(z["entries"][i]["text"], want[i].text) << want[i].name;
  }
  expectUnzipTest(peers, path);
  std::vector<std::string> streamed = streamedNames(peers, path);
  ASSERT_EQ(streamed.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i)
    EXPECT_EQ(streamed[i], want[i].name);
  std::vector<std::string> info = zipinfoLines(peers, path);
  ASSERT_EQ(info.size(), std::size(want));
  for (const std::string& l : info) {
    EXPECT_NE(l.find(" bl defN "), std::string::npos) << l;  // descriptor, no extra field
    EXPECT_NE(l.find(" 20260304.100506 "), std::string::npos) << l;
  }
  // No ZIP64 record where none is needed.
  EXPECT_EQ(fileTail(path, 200).find("PK\x06\x06"), std::string::npos);
}

TEST(ZipStream, DosTimesAreLocal) {
  zv::testing::ScopedLocalZone zone("Europe/Berlin");
  struct {
    int64_t unix;
    int y, mo, d, h, mi, s;
  } cases[] = {
      {1751364005, 2025, 7, 1, 12, 0, 4},      // summer time; odd seconds round down
      {1772615106, 2026, 3, 4, 10, 5, 6},      // winter time
      {0, 1980, 1, 1, 0, 0, 0},                // before the DOS epoch
      {4367952000, 2107, 12, 31, 23, 59, 58},  // after its end
  };
  for (const auto& c : cases) {
    DosDateTime d = dosDateTime(fromUnixSeconds(c.unix));
    EXPECT_EQ(d.date >> 9, c.y - 1980) << c.unix;
    EXPECT_EQ((d.date >> 5) & 15, c.mo) << c.unix;
    EXPECT_EQ(d.date & 31, c.d) << c.unix;
    EXPECT_EQ(d.time >> 11, c.h) << c.unix;
    EXPECT_EQ((d.time >> 5) & 63, c.mi) << c.unix;
    EXPECT_EQ((d.time & 31) * 2, c.s) << c.unix;
  }
}

TEST(ZipStream, Zip64ByEntryCount) {
  Peers peers = findPeers();
  if (!peers.found())
    ZV_SKIP_MISSING("python3, unzip, zipinfo and jar") << "they read the archives";
  zv::testing::TempDir tmp;
  const std::string path = tmp.sub("many.zip");
  constexpr int kCount = 70000;
  {
    FileSink out(path);
    ZipStream zip(out.sink(), kStart);
    char name[32];
    for (int i = 0; i < kCount; ++i) {
      std::snprintf(name, sizeof name, "e/%05d", i);
      ASSERT_TRUE(zip.addBytes(name, "").isOk()) << i;
    }
    ASSERT_TRUE(zip.close().isOk());
  }
  nlohmann::json z = readWithPython(peers, path, false);
  EXPECT_TRUE(z["bad"].is_null());
  EXPECT_EQ(z["count"], kCount);
  EXPECT_EQ(z["first"], "e/00000");
  EXPECT_EQ(z["last"], "e/69999");
  EXPECT_EQ(z["methods"], nlohmann::json::array({8}));
  EXPECT_EQ(z["times"].size(), 1u);
  expectUnzipTest(peers, path);
  std::vector<std::string> streamed = streamedNames(peers, path);
  ASSERT_EQ(streamed.size(), static_cast<size_t>(kCount));
  EXPECT_EQ(streamed.back(), "e/69999");
  std::vector<std::string> info = zipinfoLines(peers, path);
  EXPECT_EQ(info.size(), static_cast<size_t>(kCount));
  EXPECT_NE(fileTail(path, 200).find("PK\x06\x06"), std::string::npos);  // ZIP64 end record
}

// More than 4 GiB in one entry, fed in pieces: ZIP64 sizes in the central
// directory and the data descriptor, with entries before and after it. The
// fastest level keeps the deflate of 4 GiB short, and the readers, each a
// pass over all of it, read side by side.
TEST(ZipStream, Zip64ByEntrySize) {
  Peers peers = findPeers();
  if (!peers.found())
    ZV_SKIP_MISSING("python3, unzip, zipinfo and jar") << "they read the archives";
  zv::testing::TempDir tmp;
  const std::string path = tmp.sub("big.zip");
  const std::string zeros(1u << 20, '\0');
  constexpr uint64_t kPieces = 4200;  // 4.1 GiB
  const uint64_t size = kPieces * zeros.size();
  {
    FileSink out(path);
    ZipStream zip(out.sink(), kStart, ZipStream::kDefaultBuffer, ZipStream::kFastLevel);
    ASSERT_TRUE(zip.addBytes("before.txt", "first").isOk());
    auto e = zip.add("zeros.bin");
    ASSERT_TRUE(e.isOk());
    for (uint64_t i = 0; i < kPieces; ++i)
      ASSERT_TRUE(e->write(zeros).isOk()) << i;
    ASSERT_TRUE(zip.addBytes("after.txt", "last").isOk());
    ASSERT_TRUE(zip.close().isOk());
    EXPECT_LT(zip.bytesWritten(), 64u << 20);  // deflated, not stored
  }
  auto python = std::async(std::launch::async, [&] { return readWithPython(peers, path, false); });
  auto unzip = std::async(std::launch::async, [&] { expectUnzipTest(peers, path); });
  auto streamed = std::async(std::launch::async, [&] { return streamedNames(peers, path); });
  std::vector<std::string> info = zipinfoLines(peers, path);
  unzip.get();
  nlohmann::json z = python.get();
  EXPECT_TRUE(z["bad"].is_null()) << z.dump();
  EXPECT_EQ(z["count"], 3);
  EXPECT_EQ(z["sizes"], nlohmann::json::array({5, size, 4}));
  EXPECT_EQ(z["methods"], nlohmann::json::array({8}));
  // Past the ZIP64 data descriptor to the entry after it.
  EXPECT_EQ(streamed.get(), (std::vector<std::string>{"before.txt", "zeros.bin", "after.txt"}));
  ASSERT_EQ(info.size(), 3u);
  EXPECT_NE(info[1].find(" bX defN "), std::string::npos) << info[1];  // with its ZIP64 field
  EXPECT_NE(info[1].find(std::to_string(size)), std::string::npos) << info[1];
  EXPECT_NE(info[2].find(" bl defN "), std::string::npos) << info[2];
}

// Each level gives the same entries; the fastest is no smaller than the
// default; a level out of range is the default.
TEST(ZipStream, Levels) {
  Peers peers = findPeers();
  if (peers.python.empty()) ZV_SKIP_MISSING("python3") << "reads the archives";
  zv::testing::TempDir tmp;
  std::string lines;
  for (int i = 0; i < 20000; ++i)
    lines += "{\"id\":\"e" + std::to_string(i) + "\",\"summary\":\"" +
             std::to_string(i * 7919 % 1000) + "\"}\n";
  std::map<int, uint64_t> size;
  for (int level : {ZipStream::kFastLevel, ZipStream::kDefaultLevel, 9, 42}) {
    const std::string path = tmp.sub("l" + std::to_string(level) + ".zip");
    {
      FileSink out(path);
      ZipStream zip(out.sink(), kStart, ZipStream::kDefaultBuffer, level);
      ASSERT_TRUE(zip.addBytes("events.jsonl", lines).isOk());
      ASSERT_TRUE(zip.close().isOk());
      size[level] = zip.bytesWritten();
    }
    nlohmann::json z = readWithPython(peers, path, true);
    EXPECT_TRUE(z["bad"].is_null()) << level;
    ASSERT_EQ(z["entries"].size(), 1u);
    EXPECT_EQ(z["entries"][0]["text"], lines) << level;
  }
  EXPECT_GE(size[ZipStream::kFastLevel], size[ZipStream::kDefaultLevel]);
  EXPECT_EQ(size[42], size[ZipStream::kDefaultLevel]);
}

// A receiver that stops taking bytes: the error comes back, stays, and not
// one byte more is offered.
TEST(ZipStream, FailedSinkStopsTheArchive) {
  size_t calls = 0, accepted = 0;
  bool refused = false, offeredAfter = false;
  ZipStream zip(
      [&](std::string_view p) {
        if (refused) offeredAfter = true;
        if (++calls > 3) {
          refused = true;
          return false;
        }
        accepted += p.size();
        return true;
      },
      kStart, ZipStream::kMinBuffer);
  // Bytes that deflate barely shrinks.
  std::string noise(1u << 16, '\0');
  uint32_t x = 12345;
  for (char& c : noise) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  auto e = zip.add("noise.bin");
  ASSERT_TRUE(e.isOk());
  Status first;
  for (int i = 0; i < 10 && first.isOk(); ++i)
    first = e->write(noise);
  ASSERT_FALSE(first.isOk());
  EXPECT_TRUE(first.isClosed()) << first.message();
  EXPECT_TRUE(zip.status().isClosed());
  EXPECT_TRUE(e->write("more").isClosed());
  EXPECT_FALSE(e->sink()("more"));
  EXPECT_TRUE(e->close().isClosed());
  EXPECT_TRUE(zip.add("next").isClosed());
  EXPECT_TRUE(zip.addBytes("next", "x").isClosed());
  EXPECT_TRUE(zip.close().isClosed());
  EXPECT_FALSE(offeredAfter);
  EXPECT_EQ(zip.bytesWritten(), accepted);
  EXPECT_EQ(accepted, 3 * ZipStream::kMinBuffer);
}

}  // namespace
}  // namespace zv::teamrt
