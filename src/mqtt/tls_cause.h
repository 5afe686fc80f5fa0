// Why a TLS connection failed, in words a user can act on, from what OpenSSL left: the
// certificate check's result and the error lines libmosquitto logged.
#pragma once

#include <string>
#include <vector>

namespace schaltix::mqtt {

struct TlsFailure {
  long verifyResult = 0;                  // X509_V_OK: the certificate check found nothing
  std::vector<std::string> libraryLines;  // libmosquitto's error lines, OpenSSL's among them
};

// `host` is the name the certificate was checked against; `caFile` empty: the system's CAs.
std::string tlsCause(const TlsFailure& failure, const std::string& host, const std::string& caFile);

}  // namespace schaltix::mqtt
