#include "base/machineid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/brand.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/machinestate.h"
#include "base/secret.h"
#include "base/statedir.h"
#include "base/text.h"
#include "platform/machine.h"

namespace zv {

namespace {

constexpr size_t kSecretBytes = 32;
constexpr size_t kKeyBytes = 32;

constexpr std::array<std::string_view, 27> kVirtualNICNames = {
    "vethernet", "veth",     "docker", "wsl",     "hyper-v",   "virtualbox", "vbox",
    "vmware",    "vmnet",    "tap",    "tun",     "tailscale", "wireguard",  "zerotier",
    "bluetooth", "loopback", "npcap",  "openvpn", "nordlynx",  "proton",     "utun",
    "awdl",      "llw",      "bridge", "ppp",     "isatap",    "teredo"};

constexpr std::array<std::string_view, 7> kVirtualMACPrefixes = {
    "00:15:5d", "00:0c:29", "00:50:56", "00:05:69", "08:00:27", "52:54:00", "00:16:3e"};

std::mutex& installMu() {
  // Process-wide and never destroyed: it orders the creation of the machine's
  // secret file.
  static auto* mu = new std::mutex();
  return *mu;
}

Status secretFail(const std::string& path, const std::string& why) {
  return Status::error("cache key: secret file " + path + ": " + why);
}

Result<std::string> readSecret(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return secretFail(path, std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return secretFail(path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return secretFail(path, "not a regular file");
  if (st.st_uid != ::geteuid()) return secretFail(path, "not owned by the current user");
  if ((st.st_mode & 077) != 0) return secretFail(path, "readable by other accounts");
  if (st.st_size != static_cast<off_t>(kSecretBytes))
    return secretFail(path, "damaged (wrong size)");
  std::string buf(kSecretBytes, '\0');
  size_t got = 0;
  while (got < kSecretBytes) {
    ssize_t n = ::read(fd, buf.data() + got, kSecretBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return secretFail(path, "short read");
    got += static_cast<size_t>(n);
  }
  return buf;
}

// Creates the secret without ever exposing a partial file: written to a unique
// temporary name, then linked into place (which fails when another process
// made it first — its secret then wins).
// Puts a new 0600 file with these bytes at path, whole or not at all: the
// bytes go to a unique temporary file that is then linked into place (a
// reader never sees a half-written file). replace = false fails with EEXIST
// when path exists (the first creator wins); replace = true renames over it.
// Returns 0 or the errno of the failing step.
int placeNewFile(const std::string& path, std::string_view bytes, bool replace, const char** step) {
  std::string tmpl = path + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  *step = "create";
  if (fd < 0) return errno;
  std::string tmp(name.data());
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
            ::fsync(fd) == 0;
  int e = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    *step = "write";
    return e;
  }
  int rc = replace ? ::rename(tmp.c_str(), path.c_str()) : ::link(tmp.c_str(), path.c_str());
  e = errno;
  if (!replace || rc != 0) ::unlink(tmp.c_str());
  *step = "create";
  return rc == 0 ? 0 : e;
}

Status createSecret(const std::string& path) {
  const char* step = "";
  int e = placeNewFile(path, randomBytes(kSecretBytes), false, &step);
  if (e != 0 && e != EEXIST) return secretFail(path, std::string(step) + ": " + std::strerror(e));
  return Status::ok();
}

// The fingerprint text: once per process (the machine does not change).
struct Cached {
  std::once_flag textOnce;
  std::string text;
};

Cached& cached() {
  // Process-wide and never destroyed: the machine does not change while the
  // process runs; read until the exit.
  static auto* c = new Cached();
  return *c;
}

// The key derived from the state folder's secret, in the machine state (a test
// that installs its own derives it again).
struct KeyCache {
  std::mutex mu;
  std::optional<std::string> key;  // guarded by mu
};

}  // namespace

std::string machineID() {
  return platform::machineGuid();
}

bool isVirtualNIC(std::string_view name) {
  std::string lower = toLower(name);
  for (auto v : kVirtualNICNames) {
    if (lower.find(v) != std::string::npos) return true;
  }
  return false;
}

bool isVirtualMAC(std::string_view mac) {
  std::string lower = toLower(mac);
  for (auto p : kVirtualMACPrefixes) {
    if (hasPrefix(lower, p)) return true;
  }
  if (lower.size() >= 2) {
    int hi = hexVal(lower[0]), lo = hexVal(lower[1]);
    if (hi >= 0 && lo >= 0 && (((hi << 4) | lo) & 2) != 0) return true;
  }
  return false;
}

std::vector<std::string> physicalMACs() {
  std::vector<std::string> out;
  for (const auto& nic : platform::networkInterfaces()) {
    if (nic.loopback || isVirtualNIC(nic.name)) continue;
    std::string mac = toLower(nic.mac);
    if (mac.empty() || mac == "00:00:00:00:00:00") continue;
    if (isVirtualMAC(mac)) continue;
    out.push_back(std::move(mac));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string kekSecretFileName() {
  return std::string(brand::kSlug) + ".kek";
}

namespace machineid_detail {

std::string fingerprintTextFrom(const std::string& guid, const std::vector<std::string>& macs,
                                const std::string& host, const std::function<std::string()>& iid) {
  std::vector<std::string> parts;
  std::string g = toLower(trimSpace(guid));
  if (!g.empty()) parts.push_back("mid=" + g);
  for (const auto& m : macs)
    parts.push_back(m);
  if (parts.empty()) {
    std::string h = toLower(trimSpace(host));
    if (!h.empty()) parts.push_back("host=" + h);
  }
  if (parts.empty() && iid) parts.push_back("iid=" + iid());
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '|';
    out += parts[i];
  }
  return out;
}

std::string installIDAt(const std::string& path) {
  // Processes that start together (a daemon and a client) must agree on one
  // id: the file is created exclusively, and a process that loses the race
  // reads the winner's id. Only an existing empty file is replaced.
  std::lock_guard lk(installMu());
  std::string id;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto text = readFileCapped(path, 4096);
    if (text.isOk()) {
      std::string got(trimSpace(text.value()));
      if (!got.empty()) return got;
    }
    id = randomHex(16);
    const char* step = "";
    int e = placeNewFile(path, id, text.isOk(), &step);
    if (e != EEXIST) return id;  // placed, or a failure: the next call draws again
  }
  return id;
}

Result<std::string> kekSecretAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return secretFail(path, std::strerror(errno));
    ZV_RETURN_IF_ERROR(createSecret(path));
  }
  return readSecret(path);
}

std::string mixedPassword(std::string_view fingerprintText, std::string_view secret) {
  std::string password(fingerprintText);
  password += "|kek=";
  password += hexEncode(secret);
  return password;
}

Result<std::string> deriveKEK(std::string_view fingerprintText, std::string_view secret) {
  std::string password = mixedPassword(fingerprintText, secret);
  auto key = pbkdf2Sha256(password, kKEKSalt, kKEKIterations, kKeyBytes).wrap("cache key");
  zeroBytes(password);
  return key;
}

Result<std::string> machineSealPasswordWith(const std::string& text, const std::string& secretFile,
                                            bool stateSecured) {
  if (!stateSecured) {
    return Status::error(
        "cache key: the state folder is not secured — refusing to keep a machine key there");
  }
  auto secret = kekSecretAt(secretFile);
  if (!secret.isOk()) return secret.status();
  std::string password = mixedPassword(text, secret.value());
  zeroBytes(secret.value());
  return password;
}

Result<std::string> cacheKEKWith(const std::string& text, const std::string& secretFile,
                                 bool stateSecured) {
  auto password = machineSealPasswordWith(text, secretFile, stateSecured);
  if (!password.isOk()) return password.status();
  auto key = pbkdf2Sha256(password.value(), kKEKSalt, kKEKIterations, kKeyBytes).wrap("cache key");
  zeroBytes(password.value());
  return key;
}

}  // namespace machineid_detail

std::string installID() {
  return machineid_detail::installIDAt(stateFile(std::string(brand::kSlug) + ".iid"));
}

std::string fingerprintText() {
  auto& c = cached();
  std::call_once(c.textOnce, [&] {
    c.text = machineid_detail::fingerprintTextFrom(
        machineID(), physicalMACs(), platform::hostName(), [] { return installID(); });
  });
  return c.text;
}

std::string computeFingerprint() {
  return sha256Hex(machineid_detail::fingerprintTextFrom(
      machineID(), physicalMACs(), platform::hostName(), [] { return installID(); }));
}

std::string MachineFingerprint() {
  return sha256Hex(fingerprintText());
}

Result<std::string> cacheKEK() {
  auto& c = machineState().state<KeyCache>();
  std::lock_guard lk(c.mu);
  if (c.key) return *c.key;
  auto k = machineid_detail::cacheKEKWith(fingerprintText(), stateDir() + "/" + kekSecretFileName(),
                                          stateDirSecured());
  if (k.isOk()) c.key = k.value();
  return k;
}

Result<std::string> machineSealPassword() {
  return machineid_detail::machineSealPasswordWith(
      fingerprintText(), stateDir() + "/" + kekSecretFileName(), stateDirSecured());
}

}  // namespace zv
