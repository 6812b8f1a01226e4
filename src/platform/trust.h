// The trust store of every TLS client of the program (libcurl, libnats, the
// WebSocket bridge): the file named by SSL_CERT_FILE when it is set (tests
// point it at their own authority), else the system's bundle.
//
// Thread-safety: reads the environment at each call; safe from any thread.
#pragma once

#include <string>

namespace zv::platform {

std::string trustStoreFile();

}  // namespace zv::platform
