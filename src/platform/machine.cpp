/*
 * Reads the machine's identity and its processors' load from /etc, /sys and /proc, afresh at each
 * call. Small files go through readSmall() and trim(), so a missing file and a blank one both end
 * as an empty string. macAddresses() is a filter over networkInterfaces(). The processor count and
 * the tick sum both start from the calling thread's affinity mask, so they describe the same
 * processors only when taken under the same mask.
 */
#include "platform/machine.h"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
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
  // A file shorter than the buffer leaves the stream in a failed state, which is expected;
  // gcount() still tells how many bytes came. Anything past 4096 bytes is left unread.
  f.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<size_t>(f.gcount()));
  return s;
}

// An empty string passes as all zero too; macAddresses() tests for that case on its own.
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
    // Base 0 makes strtoul() accept the "0x" prefix: "0x9" gives 9, which has the loopback bit
    // 0x8, and "0x1003" does not.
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
  // unique() drops equal neighbours only, so the sort must come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string hostName() {
  // Zeroed, and one byte longer than the call is told, so the text is terminated even if a long
  // name is cut.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

size_t usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // This fails when the kernel's mask is larger than cpu_set_t; the count then comes from
  // hardware_concurrency(), which may itself answer 0.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw ? hw : 1;
}

ProcessorTicks usableProcessorTicks() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Without a readable mask, every processor listed is summed.
  const bool masked = ::sched_getaffinity(0, sizeof set, &set) == 0;
  std::ifstream f("/proc/stat");
  ProcessorTicks t;
  std::string line;
  while (std::getline(f, line)) {
    // "cpuN user nice system idle iowait irq softirq steal ..."; the first
    // line ("cpu ") sums them all and is passed over.
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0) {
      if (t.total > 0) break;  // the processors' lines come first
      continue;
    }
    if (!std::isdigit(static_cast<unsigned char>(line[3]))) continue;
    char* end = nullptr;
    const long n = std::strtol(line.c_str() + 3, &end, 10);
    if (n < 0 || n >= CPU_SETSIZE || (masked && !CPU_ISSET(n, &set))) continue;
    uint64_t v[8] = {};
    const char* p = end;
    for (uint64_t& x : v) {
      char* next = nullptr;
      x = std::strtoull(p, &next, 10);
      // On a line with fewer than eight numbers strtoull() consumes nothing here, and the
      // remaining fields stay 0.
      if (next == p) break;
      p = next;
    }
    // Fields 3 and 4 are idle and iowait. "10 0 5 80 3 1 1 0" gives busy 17 and total 17 + 80 + 3
    // = 100.
    const uint64_t busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
    t.busy += busy;
    t.total += busy + v[3] + v[4];
  }
  return t;
}

uint64_t ownProcessorTicks() {
  rusage u{};
  if (::getrusage(RUSAGE_SELF, &u) != 0) return 0;
  const uint64_t micros = static_cast<uint64_t>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000 +
                          static_cast<uint64_t>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  const long hz = ::sysconf(_SC_CLK_TCK);
  // Multiplying before dividing keeps fractions of a second: 1,250,000 microseconds at 100 ticks a
  // second are 125 ticks.
  return micros * static_cast<uint64_t>(hz > 0 ? hz : 100) / 1000000;
}

}  // namespace zv::platform
