/*
 * Turns what a failed TLS handshake left behind into one sentence for the user. A certificate
 * check that failed decides alone; otherwise the logged lines are searched for known phrases, and
 * failing that the last usable line is quoted. The first match wins, so the order of the tests
 * matters.
 */
#include "mqtt/tls_cause.h"

#include <openssl/x509_vfy.h>

namespace schaltix::mqtt {

namespace {

// Case matters, and one line with the phrase is enough; the phrases are the English texts of
// OpenSSL and libmosquitto.
bool mentions(const std::vector<std::string>& lines, const char* words) {
  for (const std::string& line : lines)
    if (line.find(words) != std::string::npos) return true;
  return false;
}

}  // namespace

std::string tlsCause(const TlsFailure& f, const std::string& host, const std::string& caFile) {
  const std::string by =
      caFile.empty() ? std::string("a CA the system trusts") : "the CA in " + caFile;
  switch (f.verifyResult) {
    // The check found nothing to object to, or there was no certificate to check, so the log lines
    // below have to tell.
    case X509_V_OK:
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "TLS: the broker's certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "TLS: the broker's certificate is not valid yet";
    // libmosquitto's own host name check, after OpenSSL's, fails with this code.
    case X509_V_ERR_UNSPECIFIED:
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "TLS: the broker's certificate is not for " + host;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return "TLS: the broker's certificate is not signed by " + by;
    default:
      return std::string("TLS: the broker's certificate was not accepted: ") +
             X509_verify_cert_error_string(f.verifyResult);
  }
  const std::vector<std::string>& lines = f.libraryLines;
  if (mentions(lines, "certificate required") || mentions(lines, "alert handshake failure") ||
      mentions(lines, "peer did not return a certificate"))
    return "TLS: the broker demands a client certificate (--cert-file and --key-file)";
  if (mentions(lines, "alert bad certificate") || mentions(lines, "alert unknown ca"))
    return "TLS: the broker did not accept our client certificate";
  // A plain-text answer read as a TLS record shows up as a nonsensical version or length.
  if (mentions(lines, "wrong version number") || mentions(lines, "packet length too long"))
    return "TLS: the broker does not speak TLS on this port";
  if (mentions(lines, "certificate verify failed"))
    return "TLS: the broker's certificate is not signed by " + by;
  if (mentions(lines, "Unable to load CA certificates"))
    return "TLS: the CA certificates in " + (caFile.empty() ? std::string("the system") : caFile) +
           " cannot be used";
  if (mentions(lines, "Unable to load client certificate") ||
      mentions(lines, "Unable to load client key"))
    return "TLS: the client certificate or key cannot be used";
  // OpenSSL's own words: the last line names the cause best.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    // OpenSSL puts the reason after the last colon: "a:b:no shared cipher" gives "TLS: no shared
    // cipher". A line that ends in a colon is quoted whole, and an empty one is passed over.
    const std::size_t colon = it->rfind(':');
    if (colon != std::string::npos && colon + 1 < it->size())
      return "TLS: " + it->substr(colon + 1);
    if (!it->empty()) return "TLS: " + *it;
  }
  return "TLS: the handshake failed";
}

}  // namespace schaltix::mqtt
