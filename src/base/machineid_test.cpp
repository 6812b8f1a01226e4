#include "base/machineid.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/hash.h"
#include "base/localuser.h"
#include "base/testing/state_env.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using machineid_detail::fingerprintTextFrom;
using zv::testing::TempDir;

TEST(Fingerprint, TextFromItsInputs) {
  int iidCalls = 0;
  auto iid = [&] {
    ++iidCalls;
    return std::string("0123abcd");
  };
  EXPECT_EQ(fingerprintTextFrom("  ABCDEF-12 \n", {"3c:52:82:0a:1b:2c", "b0:00:00:00:00:01"},
                                "Host", iid),
            "mid=abcdef-12|3c:52:82:0a:1b:2c|b0:00:00:00:00:01");
  EXPECT_EQ(fingerprintTextFrom("abc", {}, "host", iid), "mid=abc");
  EXPECT_EQ(fingerprintTextFrom("", {"3c:52:82:0a:1b:2c"}, "host", iid), "3c:52:82:0a:1b:2c");
  EXPECT_EQ(fingerprintTextFrom(" ", {}, "MyHost", iid), "host=myhost");
  EXPECT_EQ(iidCalls, 0);  // the installation id enters only as the last resort
  EXPECT_EQ(fingerprintTextFrom("", {}, "", iid), "iid=0123abcd");
  EXPECT_EQ(iidCalls, 1);
}

TEST(Fingerprint, VirtualAdaptersAndAddresses) {
  for (const char* n :
       {"vEthernet (WSL)", "Tailscale", "docker0", "veth12ab", "VMware Network", "tun0"}) {
    EXPECT_TRUE(isVirtualNIC(n)) << n;
  }
  for (const char* n : {"eth0", "enp3s0", "wlan0", "Ethernet"})
    EXPECT_FALSE(isVirtualNIC(n)) << n;
  for (const char* m : {"02:42:ac:11:00:02", "08:00:27:aa:bb:cc", "52:54:00:12:34:56",
                        "00:0C:29:01:02:03", "0a:00:00:00:00:01"}) {
    EXPECT_TRUE(isVirtualMAC(m)) << m;
  }
  for (const char* m : {"3c:52:82:0a:1b:2c", "00:1a:2b:3c:4d:5e"})
    EXPECT_FALSE(isVirtualMAC(m)) << m;

  auto macs = physicalMACs();
  EXPECT_TRUE(std::is_sorted(macs.begin(), macs.end()));
  for (const auto& m : macs)
    EXPECT_FALSE(isVirtualMAC(m)) << m;
}

TEST(Fingerprint, StableWithinTheProcess) {
  zv::testing::StateEnv env;  // the installation id, if needed, goes to a temp folder
  std::string fp = MachineFingerprint();
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp, MachineFingerprint());
  EXPECT_EQ(fp, sha256Hex(fingerprintText()));
  EXPECT_EQ(fp, computeFingerprint());
}

TEST(InstallID, CreatedOnceAndTrimmed) {
  TempDir tmp;
  const std::string f = tmp.sub("zorvane.iid");
  std::string id = machineid_detail::installIDAt(f);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(machineid_detail::installIDAt(f), id);
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::ofstream(f) << "feedface\n";
  EXPECT_EQ(machineid_detail::installIDAt(f), "feedface");
}

TEST(CacheKEK, SaltShape) {
  EXPECT_EQ(kKEKSalt.size(), 23u);
  int hyphens = 0;
  for (char c : kKEKSalt) {
    if (c == '-') ++hyphens;
    EXPECT_TRUE(c == '-' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << c;
  }
  EXPECT_EQ(hyphens, 4);  // five parts
  EXPECT_EQ(kKEKSalt.substr(kKEKSalt.rfind('-') + 1, 1), "v");
  EXPECT_EQ(kKEKIterations, 50000);
}

TEST(CacheKEK, DeterministicPerMachineAndSecret) {
  const std::string s1(32, '\x01'), s2(32, '\x02');
  auto a = machineid_detail::deriveKEK("mid=abc|3c:52:82:0a:1b:2c", s1).value();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(machineid_detail::deriveKEK("mid=abc|3c:52:82:0a:1b:2c", s1).value(), a);
  EXPECT_NE(machineid_detail::deriveKEK("mid=abc|3c:52:82:0a:1b:2c", s2).value(), a);
  EXPECT_NE(machineid_detail::deriveKEK("mid=abd|3c:52:82:0a:1b:2c", s1).value(), a);
  // The mixed password is what the other machine keys stretch with their own salts.
  auto pw = machineid_detail::machineSealPasswordWith("mid=abc", "/nonexistent/kek", false);
  EXPECT_EQ(pw.message().rfind("cache key: the state folder is not secured", 0), 0u);
  EXPECT_EQ(machineid_detail::mixedPassword("mid=abc", std::string(2, '\x01')), "mid=abc|kek=0101");
  EXPECT_EQ(pbkdf2Sha256(machineid_detail::mixedPassword("mid=abc|3c:52:82:0a:1b:2c", s1), kKEKSalt,
                         kKEKIterations, 32)
                .value(),
            a);
  // The fingerprint alone (what every local account can compute) is not the key.
  EXPECT_NE(pbkdf2Sha256("mid=abc|3c:52:82:0a:1b:2c", kKEKSalt, kKEKIterations, 32).value(), a);
}

// Known answers, computed apart from this code (PBKDF2-HMAC-SHA256 of
// "<fingerprint text>|kek=<secret in hex>" with the fixed salt, 50,000 rounds).
// Every sealed file depends on these bytes: a changed derivation would leave
// them all unreadable.
TEST(CacheKEK, KnownAnswer) {
  const std::string text =
      "mid=4c4c4544-0042-3510-8052-b4c04f4e3332|3c:52:82:0a:1b:2c|a0:36:9f:12:34:56";
  EXPECT_EQ(sha256Hex(text), "c39239a3918ca0ff68aaf6c67ab957d218356e5105bbf2b94fd4ce5e7ffe82c8");
  std::string secret;
  for (int i = 0; i < 32; ++i)
    secret.push_back(static_cast<char>(i));
  const std::string want = "3f1661672d2667fd8f17a35a94d36d3f941404b69d4a190a83a9430cfaaeaaaa";
  EXPECT_EQ(hexEncode(machineid_detail::deriveKEK(text, secret).value()), want);

  // The same through the secret file as it lies in the state folder.
  TempDir tmp;
  const std::string f = tmp.sub("zorvane.kek");
  {
    std::ofstream out(f, std::ios::binary);
    out << secret;
  }
  ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
  auto k = machineid_detail::cacheKEKWith(text, f, /*stateSecured=*/true);
  ASSERT_TRUE(k.isOk()) << k.message();
  EXPECT_EQ(hexEncode(k.value()), want);

  // A file sealed under that key (AES-256-GCM by Python's cryptography, nonce
  // 10..1b, no additional data) still opens.
  const std::string blob =
      hexDecode(
          "101112131415161718191a1b63c335cdc2d200ad2db97de75dfc0624e3f1e9b52973ff9fdfc5f035e11ef8"
          "93f81daaa4a1a9a6db6e1f8e1dfd80038d968a7ad433ebc1e69560bb")
          .value();
  auto opened = MachineGCM{k.value()}.open(blob);
  ASSERT_TRUE(opened.isOk()) << opened.message();
  EXPECT_EQ(*opened, R"({"active_user":"bo@example.com","users":{}})");
}

TEST(CacheKEK, SecretFileAndFailClosed) {
  TempDir tmp;
  const std::string f = tmp.sub("zorvane.kek");
  auto refused = machineid_detail::cacheKEKWith("mid=x", f, /*stateSecured=*/false);
  ASSERT_FALSE(refused.isOk());
  EXPECT_NE(refused.message().find("not secured"), std::string::npos);
  EXPECT_FALSE(fs::exists(f));  // nothing created in an unsecured folder

  auto k1 = machineid_detail::cacheKEKWith("mid=x", f, true);
  ASSERT_TRUE(k1.isOk()) << k1.message();
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(machineid_detail::cacheKEKWith("mid=x", f, true).value(), k1.value());

  // Another secret (another installation) gives another key.
  TempDir other;
  auto k2 = machineid_detail::cacheKEKWith("mid=x", other.sub("zorvane.kek"), true);
  ASSERT_TRUE(k2.isOk());
  EXPECT_NE(k2.value(), k1.value());

  // A secret readable by others, or damaged, is refused rather than replaced.
  ::chmod(f.c_str(), 0644);
  EXPECT_FALSE(machineid_detail::kekSecretAt(f).isOk());
  ::chmod(f.c_str(), 0600);
  fs::resize_file(f, 31);
  auto damaged = machineid_detail::kekSecretAt(f);
  ASSERT_FALSE(damaged.isOk());
  EXPECT_NE(damaged.message().find("damaged"), std::string::npos);
  EXPECT_EQ(fs::file_size(f), 31u);
}

TEST(CacheKEK, ProcessKeyUsesTheSecuredStateFolder) {
  zv::testing::StateEnv env;  // its own machine state: the key is derived here
  auto k = cacheKEK();
  ASSERT_TRUE(k.isOk()) << k.message();
  EXPECT_EQ(k.value().size(), 32u);
  EXPECT_TRUE(fs::exists(env.programData() + "/Zorvane/zorvane.kek"));
  EXPECT_EQ(cacheKEK().value(), k.value());
}

}  // namespace
}  // namespace zv

namespace zv {
namespace {

// Processes that start together agree on one installation id, and an empty
// file is replaced by a new id that is then kept.
TEST(InstallID, ExclusiveCreationAcrossProcesses) {
  zv::testing::TempDir d;
  std::string path = d.sub("zorvane.iid");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < 8; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string id = machineid_detail::installIDAt(path) + "\n";
      (void)!::write(fds[1], id.data(), id.size());
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  ::close(fds[1]);
  for (pid_t k : kids)
    ::waitpid(k, nullptr, 0);
  std::string all;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    all.append(buf, n);
  ::close(fds[0]);
  std::string onFile = zv::testing::slurp(path);
  ASSERT_EQ(onFile.size(), 32u);
  std::istringstream lines(all);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count)
    EXPECT_EQ(line, onFile);
  EXPECT_EQ(count, 8);

  { std::ofstream(path, std::ios::trunc); }
  std::string fresh = machineid_detail::installIDAt(path);
  EXPECT_EQ(fresh.size(), 32u);
  EXPECT_EQ(machineid_detail::installIDAt(path), fresh);
}

}  // namespace
}  // namespace zv
