// Certificates for TLS tests, made at run time: a certificate authority and
// a server certificate for one IP address signed by it, written as PEM
// files. Plain functions; nothing shared.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace rive2duraz::engine::testing {

// Paths of the files WriteTestPki wrote: prefix "/tmp/a-" gives "/tmp/a-ca.pem". Nothing here
// deletes them.
struct TestPki {
  std::string ca_file;    // the authority's certificate
  std::string cert_file;  // the server's certificate
  std::string key_file;   // the server's key
};

namespace internal {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// The value is in OpenSSL's configuration syntax. The context names both certificates because
// "hash" reads the subject's key and "keyid" the issuer's key identifier.
inline bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // -1 appends. The certificate stores its own copy, so ext is freed here whether or not this
  // succeeds.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// issuer null: self-signed.
inline Cert MakeCert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                     const std::string& ip) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  X509* x = cert.get();
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Valid from an hour ago to a day from now, so a slightly slow clock still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  // Set before the extensions, as the subject key identifier is a hash of this key.
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A verifier finds the authority by this name, so it must equal the authority's subject.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : x;
  bool ok = AddExt(x, signer, NID_subject_key_identifier, "hash");
  if (ca) {
    ok = ok && AddExt(x, signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExt(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    std::string san = "IP:" + ip;
    ok = ok && AddExt(x, signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExt(x, signer, NID_key_usage, "critical,digitalSignature") &&
         AddExt(x, signer, NID_ext_key_usage, "serverAuth") && AddExt(x, signer, NID_subject_alt_name, san.c_str()) &&
         AddExt(x, signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers every field and extension set above; 0 means
  // failure.
  if (!ok || X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

inline bool WriteCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = PEM_write_X509(f, cert) == 1;
  // fclose stands first so that the file is closed even after a failed write; it also reports data
  // that could not be flushed.
  return std::fclose(f) == 0 && ok;
}

inline bool WriteKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  // No cipher and no passphrase: the key is written unencrypted, so a server can load it without a
  // prompt.
  bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

}  // namespace internal

// Writes prefix + "ca.pem", "cert.pem" and "key.pem": an authority and a
// server certificate with the IP address as its only subject name.
inline std::optional<TestPki> WriteTestPki(const std::string& prefix, const std::string& ip) {
  internal::Key ca_key(EVP_EC_gen("P-256"));
  internal::Key key(EVP_EC_gen("P-256"));
  if (!ca_key || !key) return std::nullopt;
  // With no issuer key, MakeCert signs with ca_key itself; ip goes unused for an authority.
  internal::Cert ca = internal::MakeCert(ca_key.get(), "test authority", 1, nullptr, nullptr, true, ip);
  if (!ca) return std::nullopt;
  // Serial 2, as one issuer's certificates must differ in serial and the authority's own has 1.
  internal::Cert cert = internal::MakeCert(key.get(), "test server", 2, ca.get(), ca_key.get(), false, ip);
  if (!cert) return std::nullopt;
  TestPki pki{prefix + "ca.pem", prefix + "cert.pem", prefix + "key.pem"};
  // Stops at the first failure; files already written stay on disk.
  if (!internal::WriteCert(pki.ca_file, ca.get()) || !internal::WriteCert(pki.cert_file, cert.get()) ||
      !internal::WriteKey(pki.key_file, key.get())) {
    return std::nullopt;
  }
  return pki;
}

}  // namespace rive2duraz::engine::testing
