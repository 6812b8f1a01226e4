/*
 * Chooses the CA bundle path; an empty SSL_CERT_FILE counts as unset.
 */
#include "platform/trust.h"

#include <cstdlib>

namespace zv::platform {

std::string trustStoreFile() {
  const char* v = std::getenv("SSL_CERT_FILE");
  if (v != nullptr && *v != '\0') return v;
  return "/etc/ssl/certs/ca-certificates.crt";
}

}  // namespace zv::platform
