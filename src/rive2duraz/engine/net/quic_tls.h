// TLS pieces of the QUIC transport: the self-signed certificate that each
// QUIC listener makes for itself, held as GnuTLS credentials. Used by
// quic_conn.cpp; the certificate is exposed so its fields can be checked.
//
// A `QuicCertificate` is immutable once made and safe to share between
// threads (the TLS sessions of one listener all read it).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "utils/error.h"

namespace rive2duraz::engine {

// The same organisation in every certificate; dialling peers accept any
// certificate, so the text only names the project.
inline constexpr char kQuicCertOrganization[] = "zelbim overlay";
inline constexpr char kQuicCertCommonName[] = "localhost";
inline constexpr int kQuicCertValidDays = 36500;
inline constexpr unsigned kQuicCertKeyBits = 2048;

class QuicCertificate {
 public:
  // A new RSA key and a certificate signed with it, valid from now for
  // kQuicCertValidDays days.
  static utils::Result<std::shared_ptr<QuicCertificate>> Make(std::chrono::system_clock::time_point now);

  QuicCertificate() = default;
  QuicCertificate(const QuicCertificate&) = delete;
  QuicCertificate& operator=(const QuicCertificate&) = delete;
  ~QuicCertificate();

  // The certificate in DER form.
  std::string Der() const;
  // Offers the one certificate with its key.
  gnutls_certificate_credentials_t credentials() const { return cred_; }

 private:
  gnutls_x509_privkey_t key_ = nullptr;
  gnutls_x509_crt_t crt_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
};

}  // namespace rive2duraz::engine
