#include "team/keystore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/testing/logcapture.h"
#include "platform/testing/require.h"
#include "team/labels.h"
#include "team/testing/teamenv.h"

namespace zv::team {
namespace {

using testing::TeamEnv;
namespace fs = std::filesystem;

std::string key32(char c) {
  return std::string(32, c);
}

std::string bytesOf(const KeyStore& s) {
  auto b = encodeKeyStore(s);
  EXPECT_TRUE(b.isOk()) << b.message();
  return b.isOk() ? b->copy() : std::string();
}

using zv::testing::LogCapture;

TEST(KeyStoreBytes, EmptyStoreByteForByte) {
  KeyStore s;
  s.account = "ab";
  // Magic, format 2, the account as text16, flag 0, two zero counts.
  EXPECT_EQ(bytesOf(s), std::string("QMVK\x02\x00\x02"
                                    "ab\x00\x00\x00\x00\x00",
                                    14));
}

TEST(KeyStoreBytes, TeamsAndKeysAreWrittenSortedAndTheCallersListsKeepTheirOrder) {
  KeyStore s;
  s.teams.push_back({"b", "B", 3, {{3, key32('3'), 30}, {1, key32('1'), 10}, {2, key32('2'), 20}}});
  s.teams.push_back({"a", "A", 0, {}});
  s.orgs.push_back({"9", "ref9", 1, key32('o'), 4, 5});
  s.orgs.push_back({"10", "ref10", 2, key32('p'), 6, 7});
  const std::string b = bytesOf(s);
  EXPECT_EQ(s.teams[0].teamID, "b");
  EXPECT_EQ(s.teams[0].keys[0].version, 3);
  auto back = decodeKeyStore(b);
  ASSERT_TRUE(back.isOk()) << back.message();
  ASSERT_EQ(back->teams.size(), 2u);
  EXPECT_EQ(back->teams[0].teamID, "a");
  EXPECT_EQ(back->teams[1].teamID, "b");
  ASSERT_EQ(back->teams[1].keys.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(back->teams[1].keys[i].version, i + 1);
    EXPECT_EQ(back->teams[1].keys[i].key, key32(static_cast<char>('1' + i)));
    EXPECT_EQ(back->teams[1].keys[i].at, (i + 1) * 10);
  }
  ASSERT_EQ(back->orgs.size(), 2u);
  EXPECT_EQ(back->orgs[0].orgID, "10");  // byte order
  EXPECT_EQ(back->orgs[1].envSeq, 4);
  EXPECT_FALSE(back->fromV1);
}

TEST(KeyStoreBytes, EncodingRefusals) {
  struct Case {
    const char* name;
    std::function<void(KeyStore&)> edit;
    const char* error;  // nullptr: encodes
  } cases[] = {
      {"31-byte master", [](KeyStore& s) { s.master = std::string(31, 'm'); },
       "master key must be 32 bytes"},
      {"empty master", [](KeyStore& s) { s.master.clear(); }, nullptr},
      {"version 2^31",
       [](KeyStore& s) {
         s.teams.push_back({"t", "", 2147483648LL, {}});
       },
       "team key version out of range"},
      {"version -1",
       [](KeyStore& s) {
         s.teams.push_back({"t", "", -1, {}});
       },
       "team key version out of range"},
      {"top version",
       [](KeyStore& s) {
         s.teams.push_back({"t", "", 2147483647LL, {}});
       },
       nullptr},
      {"key version 0",
       [](KeyStore& s) {
         s.teams.push_back({"t", "", 1, {{0, key32('k'), 0}}});
       },
       "team t: malformed key v0"},
      {"short key",
       [](KeyStore& s) {
         s.teams.push_back({"t", "", 1, {{1, "k", 0}}});
       },
       "team t: malformed key v1"},
      {"team without id",
       [](KeyStore& s) {
         s.teams.push_back({"", "", 1, {}});
       },
       "a team in the key store has no id"},
      {"generation 0",
       [](KeyStore& s) {
         s.orgs.push_back({"1", "r", 0, key32('k'), 0, 0});
       },
       "organization 1: malformed personal key"},
      {"long text", [](KeyStore& s) { s.account = std::string(65536, 'a'); },
       "string too long for the key store (65536 bytes)"},
  };
  for (const Case& c : cases) {
    KeyStore s;
    c.edit(s);
    auto b = encodeKeyStore(s);
    if (c.error) {
      EXPECT_EQ(b.message(), c.error) << c.name;
    } else {
      EXPECT_TRUE(b.isOk()) << c.name << ": " << b.message();
    }
  }
}

TEST(KeyStoreBytes, DecodingRefusals) {
  KeyStore one;
  one.account = "x";
  one.master = key32('m');
  one.masterAt = 9;
  one.teams.push_back({"t", "T", 1, {{1, key32('k'), 1}}});
  const std::string good = bytesOf(one);
  std::string format3 = good;
  format3[4] = 3;
  // Two teams "t" / one team with version 1 twice, written by hand.
  auto teamRec = [](std::string id, std::vector<uint32_t> versions) {
    std::string b;
    b += static_cast<char>(0);
    b += static_cast<char>(id.size());
    b += id;
    b += std::string("\x00\x00", 2);          // name
    b += std::string("\x00\x00\x00\x01", 4);  // current
    b += static_cast<char>(0);
    b += static_cast<char>(versions.size());
    for (uint32_t v : versions) {
      b += std::string("\x00\x00\x00", 3) + static_cast<char>(v);
      b += key32('k');
      b += std::string(8, '\0');
    }
    return b;
  };
  const std::string head = std::string("QMVK\x02\x00\x00\x00", 8);
  const std::string dupTeams = head + std::string("\x00\x02", 2) + teamRec("t", {1}) +
                               teamRec("t", {1}) + std::string(2, '\0');
  const std::string dupVersion =
      head + std::string("\x00\x01", 2) + teamRec("t", {1, 1}) + std::string(2, '\0');
  const std::string sameVersionTwoTeams = head + std::string("\x00\x02", 2) + teamRec("a", {1}) +
                                          teamRec("b", {1}) + std::string(2, '\0');
  struct Case {
    std::string name, bytes;
    const char* error;
  } cases[] = {
      {"3 bytes", "QMV", "not a Zorvane key store"},
      {"other magic", "QMVX" + good.substr(4), "not a Zorvane key store"},
      {"cut after magic", "QMVK", "key store truncated"},
      {"format 3", format3, "key store format 3 is not supported"},
      {"trailing byte", good + "x", "key store: trailing bytes"},
      {"bad flag", std::string("QMVK\x02\x00\x00\x07", 8), "key store: bad master flag"},
      {"duplicate teams", dupTeams, "key store: bad or duplicate team record"},
      {"duplicate version", dupVersion, "key store: bad or duplicate key version"},
      {"one version in two teams", sameVersionTwoTeams, nullptr},
  };
  for (const Case& c : cases) {
    auto s = decodeKeyStore(c.bytes);
    if (c.error) {
      EXPECT_EQ(s.message(), c.error) << c.name;
      EXPECT_TRUE(s.status().isCorruption()) << c.name;
    } else {
      EXPECT_TRUE(s.isOk()) << c.name << ": " << s.message();
    }
  }
  for (size_t cut = 5; cut < good.size(); ++cut)
    EXPECT_EQ(decodeKeyStore(good.substr(0, cut)).message(), "key store truncated") << cut;
}

TEST(KeyStoreBytes, FormatOneReadsWithoutKeysAndIsWrittenBackAsFormatTwo) {
  KeyStore s;
  s.teams.push_back({"a", "A", 3, {{1, key32('1'), 1}, {2, key32('2'), 2}, {3, key32('3'), 3}}});
  s.teams.push_back({"b", "B", 3, {{1, key32('4'), 1}, {2, key32('5'), 2}, {3, key32('6'), 3}}});
  std::string v1 = bytesOf(s);
  v1[4] = 1;
  v1.resize(v1.size() - 2);  // no organisation section
  auto back = decodeKeyStore(v1);
  ASSERT_TRUE(back.isOk()) << back.message();
  EXPECT_TRUE(back->fromV1);
  ASSERT_EQ(back->teams.size(), 2u);
  EXPECT_TRUE(back->teams[0].keys.empty());
  EXPECT_EQ(back->teams[1].current, 3);
  EXPECT_TRUE(back->orgs.empty());
  const std::string again = bytesOf(*back);
  EXPECT_EQ(again[4], 2);
  EXPECT_EQ(again.substr(again.size() - 2), std::string(2, '\0'));
  auto twice = decodeKeyStore(again);
  ASSERT_TRUE(twice.isOk());
  EXPECT_EQ(twice->teams.size(), 2u);
  EXPECT_FALSE(twice->fromV1);
}

TEST(KeyStoreFiles, StoreUsersThatNameNoFile) {
  for (const char* user : {"0", "", "1/../x", "4a", "-1"}) {
    TeamEnv env(user);
    EXPECT_FALSE(keyStorePath()) << user;
    auto s = readTeamKeys();
    ASSERT_TRUE(s.isOk()) << user;
    EXPECT_TRUE(s->teams.empty());
    EXPECT_EQ(updateTeamKeys([](KeyStore&) { return Status::ok(); }).message(),
              "sign in first: the team keys are kept per account")
        << user;
  }
  EXPECT_EQ(keyStoreFileName("42").value_or(""), "zorvane.keys-u42");
}

TEST(KeyStoreFiles, RoundTripOpensInPythonAndDerivesOncePerSalt) {
  TeamEnv env;
  EXPECT_EQ(machineSealDerivations(), 0);
  ASSERT_TRUE(readTeamKeys().isOk());  // no file: no key needed
  Status st = updateTeamKeys([](KeyStore& s) {
    s.account = "ann@x.io";
    s.master = key32('M');
    s.masterAt = 1700000000;
    s.teams.push_back({"t1", "Team", 2, {{2, key32('b'), 5}, {1, key32('a'), 4}}});
    s.orgs.push_back({"77", std::string(32, 'f'), 3, key32('P'), 9, 8});
    return Status::ok();
  });
  ASSERT_TRUE(st.isOk()) << st.message();
  struct stat sb {};
  ASSERT_EQ(::stat(env.storePath().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(readTeamKeys().isOk());
  EXPECT_EQ(machineSealDerivations(), 1);

  nlohmann::json py = testing::oracleFile("keystore", env.storePath());
  EXPECT_EQ(py.value("format", 0), 2);
  EXPECT_EQ(py.value("account", ""), "ann@x.io");
  EXPECT_EQ(py.value("master_hex", ""), hexEncode(key32('M')));
  EXPECT_EQ(py.value("master_at", 0), 1700000000);
  ASSERT_EQ(py["teams"].size(), 1u);
  EXPECT_EQ(py["teams"][0]["current"], 2);
  EXPECT_EQ(py["teams"][0]["keys"][0]["v"], 1);
  EXPECT_EQ(py["teams"][0]["keys"][1]["key_hex"], hexEncode(key32('b')));
  EXPECT_EQ(py["orgs"][0]["id"], "77");
  EXPECT_EQ(py["orgs"][0]["gen"], 3);
  EXPECT_EQ(py["orgs"][0]["env_seq"], 9);
  EXPECT_EQ(py["rest"], 0);
}

TEST(KeyStoreFiles, AStoreSealedUnderAnotherSecretIsMovedAsideAtTheNextWrite) {
  TeamEnv env;
  ASSERT_TRUE(updateTeamKeys([](KeyStore& s) {
                s.master = key32('M');
                return Status::ok();
              }).isOk());
  // Another machine's store: the same file under another local secret.
  const std::string kek = stateDir() + "/" + kekSecretFileName();
  auto rewriteSecret = [&] {
    fs::remove(kek);
    ASSERT_TRUE(writeFileAtomic(kek, randomBytes(32), 0600).isOk());
  };
  const std::string foreign = zv::testing::slurp(env.storePath());
  {
    zv::MachineState fresh;  // a machine state that derives again
    zv::MachineState::Install in(fresh);
    rewriteSecret();
    LogCapture log;
    auto r = readTeamKeys();
    EXPECT_TRUE(isKeyStoreUnreadable(r.status())) << r.message();
    EXPECT_EQ(r.message().rfind("team keys unreadable on this machine: ", 0), 0u);
    EXPECT_EQ(zv::testing::slurp(env.storePath()), foreign);  // a read moves nothing
    ASSERT_TRUE(updateTeamKeys([](KeyStore& s) {
                  s.teams.push_back({"new", "", 0, {}});
                  return Status::ok();
                }).isOk());
    EXPECT_TRUE(log.has("CRITICAL: team key store was unreadable ("));
    EXPECT_TRUE(log.has("It has been KEPT, untouched, as " + env.storePath() + ".corrupt-"));
    auto now = readTeamKeys();
    ASSERT_TRUE(now.isOk());
    EXPECT_TRUE(now->master.empty());
    ASSERT_EQ(now->teams.size(), 1u);
    // A second unreadable store in the same second keeps both files.
    ASSERT_TRUE(writeFileAtomic(env.storePath(), foreign, 0600).isOk());
    ASSERT_TRUE(updateTeamKeys([](KeyStore&) { return Status::ok(); }).isOk());
    ASSERT_TRUE(writeFileAtomic(env.storePath(), foreign, 0600).isOk());
    ASSERT_TRUE(updateTeamKeys([](KeyStore&) { return Status::ok(); }).isOk());
  }
  int asides = 0;
  for (const auto& e : fs::directory_iterator(fs::path(env.storePath()).parent_path()))
    if (e.path().filename().string().find(".corrupt-") != std::string::npos) {
      ++asides;
      EXPECT_EQ(zv::testing::slurp(e.path().string()), foreign);
    }
  EXPECT_EQ(asides, 3);
}

TEST(KeyStoreFiles, ReadFailuresThatAreNotTheMarkerRefuseTheWrite) {
  TeamEnv env;
  fs::create_directories(env.storePath());
  Status st = updateTeamKeys([](KeyStore&) { return Status::ok(); });
  EXPECT_EQ(st.message().rfind("team key store cannot be read (", 0), 0u) << st.message();
  EXPECT_NE(st.message().find(") \xE2\x80\x94 refusing to write over it"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(env.storePath()));

  fs::remove(env.storePath());
  ASSERT_TRUE(writeFileAtomic(env.storePath(), std::string(11, 'x'), 0600).isOk());
  auto r = readTeamKeys();
  EXPECT_TRUE(isKeyStoreUnreadable(r.status()));
  EXPECT_EQ(r.message(), "team keys unreadable on this machine: sealed file too short");
}

TEST(KeyStoreFiles, EightWritersLoseNoChange) {
  TeamEnv env;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([i] {
      Status st = updateTeamKeys([i](KeyStore& s) {
        s.teams.push_back({"t" + std::to_string(i), "", 0, {}});
        return Status::ok();
      });
      EXPECT_TRUE(st.isOk()) << st.message();
    });
  for (auto& t : ts)
    t.join();
  auto s = readTeamKeys();
  ASSERT_TRUE(s.isOk());
  EXPECT_EQ(s->teams.size(), 8u);
  EXPECT_EQ(machineSealDerivations(), 1);
}

TEST(KeyStoreFiles, AChangeThatFailsWritesNothing) {
  TeamEnv env;
  Status st = updateTeamKeys([](KeyStore&) { return Status::busy("no"); });
  EXPECT_TRUE(st.isBusy());
  EXPECT_FALSE(fs::exists(env.storePath()));
}

TEST(KeyStoreLabels, LengthsAndAllDiffer) {
  EXPECT_EQ(kTeamKeySalt.size(), 18u);
  EXPECT_EQ(kMemberKeySalt.size(), 20u);
  EXPECT_EQ(kEnvelopeLabel.size(), 18u);
  EXPECT_EQ(kTeamVerifierLabel.size(), 19u);
  EXPECT_EQ(kMemberVerifierLabel.size(), 22u);
  for (size_t i = 0; i < kAllLabels.size(); ++i)
    for (size_t j = i + 1; j < kAllLabels.size(); ++j)
      EXPECT_NE(kAllLabels[i], kAllLabels[j]);
}

}  // namespace
}  // namespace zv::team
