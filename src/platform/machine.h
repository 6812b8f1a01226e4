// Identity inputs of this machine: the stand-ins for the registry value
// MachineGuid (/etc/machine-id, else /var/lib/dbus/machine-id) and for the
// network adapter list (/sys/class/net); and the processors this process may
// run on, with the time they and this process have spent busy.
//
// Thread-safety: stateless; safe from any thread. Nothing is cached here.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The clock ticks since boot of the processors this process may run on,
// summed over them: busy (user, nice, system, interrupts, stolen) and in all
// (busy, idle and waiting for input). Both 0 when they cannot be read.
struct ProcessorTicks {
  uint64_t busy = 0, total = 0;
};
ProcessorTicks usableProcessorTicks();

// This process's own processor time so far (user and system, all its
// threads), in the same clock ticks.
uint64_t ownProcessorTicks();

}  // namespace zv::platform
