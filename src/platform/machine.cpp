#include "platform/machine.h"

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace zv::platform {

namespace {

std::string trim(std::string s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
    ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
    --e;
  return s.substr(b, e - b);
}

std::string readSmall(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::string s;
  s.resize(4096);
  f.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<size_t>(f.gcount()));
  return s;
}

bool allZeroMac(const std::string& mac) {
  for (char c : mac)
    if (c != '0' && c != ':') return false;
  return true;
}

}  // namespace

std::string machineGuid() {
  for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::string v = trim(readSmall(p));
    if (!v.empty()) return v;
  }
  return {};
}

std::vector<NetInterface> networkInterfaces() {
  std::vector<NetInterface> out;
  DIR* d = ::opendir("/sys/class/net");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string base = "/sys/class/net/" + name;
    NetInterface ni;
    ni.name = name;
    std::string mac = trim(readSmall(base + "/address"));
    std::transform(mac.begin(), mac.end(), mac.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    ni.mac = mac;
    // ARPHRD_LOOPBACK is 772; the flags word has IFF_LOOPBACK (0x8).
    std::string type = trim(readSmall(base + "/type"));
    std::string flags = trim(readSmall(base + "/flags"));
    unsigned long fl = flags.empty() ? 0 : std::strtoul(flags.c_str(), nullptr, 0);
    ni.loopback = type == "772" || (fl & 0x8) != 0;
    out.push_back(std::move(ni));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(),
            [](const NetInterface& a, const NetInterface& b) { return a.name < b.name; });
  return out;
}

std::vector<std::string> macAddresses() {
  std::vector<std::string> out;
  for (const auto& ni : networkInterfaces()) {
    if (ni.loopback || ni.mac.empty() || allZeroMac(ni.mac)) continue;
    out.push_back(ni.mac);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

size_t usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw ? hw : 1;
}

}  // namespace zv::platform
