#include "zelbim/protos/data_sign.h"

#include <openssl/evp.h>

#include <optional>

#include "keystore/v1/crypto/curve25519.h"
#include "zelbim/protos/internal/net_keys.h"

namespace go_protos {
namespace {

namespace crypto = keystore::v1::crypto;
namespace config = keystore::v2::config;

utils::Result<std::string> SignForm(std::string_view private_key64, const std::string& form) {
  if (private_key64.size() != crypto::kEd25519PrivateKeySize) return std::unexpected(kErrPrivateKeySize);
  return crypto::Ed25519Sign(private_key64, form);
}

bool VerifyForm(std::string_view public_key, const std::string& form, std::string_view sig) {
  if (public_key.size() != 32 || sig.size() != crypto::kEd25519SignatureSize) return false;
  return crypto::Ed25519Verify(public_key, form, sig);
}

// Strict standard Base64 (padding required, no whitespace); nullopt when the
// text is not that.
std::optional<std::string> StdBase64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=') {
      if (i + 2 < text.size()) return std::nullopt;
      ++pad;
    } else if (!alpha || pad > 0) {
      return std::nullopt;
    }
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Signs a copy carrying the store's public key, so a failure at any step
// leaves m as it was.
template <typename R, typename SetKey, typename Sign>
config::CodeStatus SignFromStore(R& m, const NetKeySource& keys, std::string_view pwd, SetKey set_key, Sign sign) {
  auto pair = internal::UnlockNetKeys(keys, pwd);
  if (!pair) return std::unexpected(pair.error());
  R signing = m;
  set_key(signing, pair->public_key);
  if (auto st = sign(signing, pair->private_key); !st) return config::FailSys(st.error().message());
  m = std::move(signing);
  return {};
}

}  // namespace

std::string AuthorizedLoginSigningForm(const AuthorizedLogin& m) {
  AuthorizedLogin c = m;
  c.Sign.reset();
  return c.Marshal();
}

std::string ReportDataSigningForm(const ReportData& m) {
  ReportData c = m;
  c.Sign.clear();
  return c.Marshal();
}

std::string DeviceProxySigningForm(const DeviceProxy& m) {
  DeviceProxy c = m;
  c.Sign.clear();
  c.WebSign.clear();
  return c.Marshal();
}

utils::Status SignAuthorizedLogin(AuthorizedLogin& m, std::string_view private_key64) {
  auto sig = SignForm(private_key64, AuthorizedLoginSigningForm(m));
  if (!sig) return std::unexpected(sig.error());
  m.Sign = std::move(*sig);
  return {};
}

utils::Status SignReportData(ReportData& m, std::string_view private_key64) {
  auto sig = SignForm(private_key64, ReportDataSigningForm(m));
  if (!sig) return std::unexpected(sig.error());
  m.Sign = std::move(*sig);
  return {};
}

utils::Status SignDeviceProxy(DeviceProxy& m, std::string_view private_key64) {
  auto sig = SignForm(private_key64, DeviceProxySigningForm(m));
  if (!sig) return std::unexpected(sig.error());
  m.Sign = std::move(*sig);
  m.WebSign.clear();
  return {};
}

config::CodeStatus SignAuthorizedLogin(AuthorizedLogin& m, const NetKeySource& keys, std::string_view pwd) {
  return SignFromStore(
      m, keys, pwd, [](AuthorizedLogin& r, const std::string& pub) { r.EDPuk = pub; },
      [](AuthorizedLogin& r, std::string_view prk) { return SignAuthorizedLogin(r, prk); });
}

config::CodeStatus SignReportData(ReportData& m, const NetKeySource& keys, std::string_view pwd) {
  return SignFromStore(
      m, keys, pwd, [](ReportData& r, const std::string& pub) { r.EdPuk = pub; },
      [](ReportData& r, std::string_view prk) { return SignReportData(r, prk); });
}

config::CodeStatus SignDeviceProxy(DeviceProxy& m, const NetKeySource& keys, std::string_view pwd) {
  return SignFromStore(
      m, keys, pwd, [](DeviceProxy& r, const std::string& pub) { r.EdPuk = pub; },
      [](DeviceProxy& r, std::string_view prk) { return SignDeviceProxy(r, prk); });
}

bool VerifyAuthorizedLogin(const AuthorizedLogin& m) {
  return VerifyForm(m.GetEDPuk(), AuthorizedLoginSigningForm(m), m.GetSign());
}

bool VerifyReportData(const ReportData& m) { return VerifyForm(m.GetEdPuk(), ReportDataSigningForm(m), m.GetSign()); }

bool VerifyDeviceProxy(const DeviceProxy& m) {
  std::string sig = m.GetSign();
  if (!m.GetWebSign().empty()) {
    auto decoded = StdBase64Decode(m.GetWebSign());
    if (!decoded) return false;
    sig = std::move(*decoded);
  }
  return VerifyForm(m.GetEdPuk(), DeviceProxySigningForm(m), sig);
}

bool VerifyP2PMsgData(const P2PMsgData& m) { return VerifyForm(m.GetEDPuk(), m.GetData(), m.GetSign()); }

}  // namespace go_protos
