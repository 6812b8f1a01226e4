// Identity inputs of this machine: the stand-ins for the registry value
// MachineGuid (/etc/machine-id, else /var/lib/dbus/machine-id) and for the
// network adapter list (/sys/class/net); and the processors this process may
// run on.
//
// Thread-safety: stateless; safe from any thread. Nothing is cached here.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zv::platform {

// The machine id as stored, white space trimmed; "" when unreadable or blank.
std::string machineGuid();

struct NetInterface {
  std::string name;  // "eth0"
  std::string mac;   // "3c:52:82:0a:1b:2c" (lower case), "" when it has none
  bool loopback = false;
};

// Every interface listed by the system, up or down, sorted by name. Empty
// when the list cannot be read.
std::vector<NetInterface> networkInterfaces();

// MAC addresses of the non-loopback interfaces, without empty and all-zero
// ones, lower case, sorted ascending, duplicates removed.
std::vector<std::string> macAddresses();

// The host name (gethostname), "" when unknown.
std::string hostName();

// The number of processors this process may run on: its affinity mask (so
// `taskset` counts), else the processors of the machine; at least 1.
size_t usableProcessors();

}  // namespace zv::platform
