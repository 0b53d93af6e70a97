#include "rive2duraz/engine/net/quic_tls.h"

#include <cstdint>
#include <cstring>

namespace rive2duraz::engine {

namespace {

utils::Error CertificateError(const char* what, int rv) {
  return utils::Error(std::string("quic certificate: ") + what + ": " + gnutls_strerror(rv));
}

}  // namespace

QuicCertificate::~QuicCertificate() {
  if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
  if (crt_ != nullptr) gnutls_x509_crt_deinit(crt_);
  if (key_ != nullptr) gnutls_x509_privkey_deinit(key_);
}

utils::Result<std::shared_ptr<QuicCertificate>> QuicCertificate::Make(std::chrono::system_clock::time_point now) {
  auto c = std::make_shared<QuicCertificate>();
  int rv = gnutls_x509_privkey_init(&c->key_);
  if (rv < 0) return utils::Fail(CertificateError("key", rv));
  rv = gnutls_x509_privkey_generate(c->key_, GNUTLS_PK_RSA, kQuicCertKeyBits, 0);
  if (rv < 0) return utils::Fail(CertificateError("key generation", rv));
  rv = gnutls_x509_crt_init(&c->crt_);
  if (rv < 0) return utils::Fail(CertificateError("certificate", rv));

  gnutls_x509_crt_t crt = c->crt_;
  const time_t from = std::chrono::system_clock::to_time_t(now);
  const time_t until = from + static_cast<time_t>(kQuicCertValidDays) * 24 * 60 * 60;
  const unsigned char serial[] = {1};
  struct Step {
    const char* what;
    int rv;
  };
  const Step steps[] = {
      {"version", gnutls_x509_crt_set_version(crt, 3)},
      {"serial", gnutls_x509_crt_set_serial(crt, serial, sizeof serial)},
      {"organisation", gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_ORGANIZATION_NAME, 0, kQuicCertOrganization,
                                                     std::strlen(kQuicCertOrganization))},
      {"common name", gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, kQuicCertCommonName,
                                                    std::strlen(kQuicCertCommonName))},
      {"activation", gnutls_x509_crt_set_activation_time(crt, from)},
      {"expiration", gnutls_x509_crt_set_expiration_time(crt, until)},
      {"public key", gnutls_x509_crt_set_key(crt, c->key_)},
      {"key usage", gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_NON_REPUDIATION)},
      {"extended key usage", gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_CLIENT, 0)},
      {"basic constraints", gnutls_x509_crt_set_basic_constraints(crt, 0, -1)},
      // Self-signed: the issuer name is copied from the subject.
      {"signature", gnutls_x509_crt_sign2(crt, crt, c->key_, GNUTLS_DIG_SHA256, 0)},
  };
  for (const Step& s : steps) {
    if (s.rv < 0) return utils::Fail(CertificateError(s.what, s.rv));
  }

  rv = gnutls_certificate_allocate_credentials(&c->cred_);
  if (rv < 0) return utils::Fail(CertificateError("credentials", rv));
  rv = gnutls_certificate_set_x509_key(c->cred_, &c->crt_, 1, c->key_);
  if (rv < 0) return utils::Fail(CertificateError("key pair", rv));
  return c;
}

std::string QuicCertificate::Der() const {
  gnutls_datum_t out{};
  if (gnutls_x509_crt_export2(crt_, GNUTLS_X509_FMT_DER, &out) < 0) return {};
  std::string der(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return der;
}

}  // namespace rive2duraz::engine
