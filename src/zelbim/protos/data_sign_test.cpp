#include "zelbim/protos/data_sign.h"

#include <gtest/gtest.h>

#include <functional>

#include "keystore/v1/crypto/curve25519.h"
#include "keystore/v2/config/codes.h"
#include "zelbim/protos/data_codes.h"
#include "zelbim/protos/testing/seed_keys.h"
#include "zelbim/protos/testing/store_keys.h"

namespace go_protos {
namespace {

namespace crypto = keystore::v1::crypto;

using test_support::SeedKeys;

// An unknown field kept by the decoder is covered too.
template <typename T>
void AddUnknown(T& m) {
  ASSERT_TRUE(m.Unmarshal(std::string("\xf8\x07\x01", 3)));
}

AuthorizedLogin SignedLogin() {
  auto k = SeedKeys();
  AuthorizedLogin m;
  m.FromAddr = "from";
  m.ToAddr = "to";
  m.CurPuk = std::string(32, '\x01');
  m.Method = 2;
  m.P2PMachineId = "m1";
  m.EDPuk = k.public_key;
  m.ActionMachine.resize(1);
  m.ActionMachine[0].MachineId = "m2";
  AddUnknown(m);
  EXPECT_TRUE(SignAuthorizedLogin(m, k.private_key));
  return m;
}

TEST(DataSign, AuthorizedLoginCoversEveryField) {
  struct Case {
    const char* name;
    std::function<void(AuthorizedLogin&)> change;
    bool want;
  } cases[] = {
      {"unchanged", [](AuthorizedLogin&) {}, true},
      {"re-decoded", [](AuthorizedLogin& m) { AuthorizedLogin c; ASSERT_TRUE(c.Unmarshal(m.Marshal())); m = c; }, true},
      {"to_addr", [](AuthorizedLogin& m) { m.ToAddr = "tO"; }, false},
      {"method", [](AuthorizedLogin& m) { m.Method = 1; }, false},
      {"action entry", [](AuthorizedLogin& m) { m.ActionMachine[0].Op = action_machine::AddMachine; }, false},
      {"action added", [](AuthorizedLogin& m) { m.ActionMachine.emplace_back(); }, false},
      {"unknown field", [](AuthorizedLogin& m) { AddUnknown(m); }, false},
      {"other key", [](AuthorizedLogin& m) { m.EDPuk = std::string(32, '\x02'); }, false},
      {"short signature", [](AuthorizedLogin& m) { m.Sign->pop_back(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = SignedLogin();
    c.change(m);
    EXPECT_EQ(VerifyAuthorizedLogin(m), c.want);
  }
}

TEST(DataSign, ReportDataCoversEveryField) {
  auto k = SeedKeys();
  struct Case {
    const char* name;
    std::function<void(ReportData&)> change;
    bool want;
  } cases[] = {
      {"unchanged", [](ReportData&) {}, true},
      {"messageId", [](ReportData& m) { m.MessageId = 2; }, false},
      {"data", [](ReportData& m) { m.Data = "e30="; }, false},
      {"addr", [](ReportData& m) { m.Addr = "b"; }, false},
      {"unknown field", [](ReportData& m) { AddUnknown(m); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportData m;
    m.MessageId = 1;
    m.Data = "e30K";
    m.EdPuk = k.public_key;
    m.Addr = "a";
    ASSERT_TRUE(SignReportData(m, k.private_key));
    EXPECT_EQ(m.GetSign().size(), 64u);
    c.change(m);
    EXPECT_EQ(VerifyReportData(m), c.want);
  }
  ReportData m;
  EXPECT_FALSE(SignReportData(m, "short"));
}

TEST(DataSign, DeviceProxyWebSign) {
  auto k = SeedKeys();
  DeviceProxy base;
  base.Addr = "A";
  base.MachineId = "m";
  base.IsOnline = true;
  base.Version = 3;
  base.EdPuk = k.public_key;
  AddUnknown(base);
  ASSERT_TRUE(SignDeviceProxy(base, k.private_key));
  const std::string sig = base.Sign;
  // Standard Base64 of the signature, computed beside the signing form.
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (size_t i = 0; i < sig.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(sig[i]) << 16;
    if (i + 1 < sig.size()) v |= static_cast<unsigned char>(sig[i + 1]) << 8;
    if (i + 2 < sig.size()) v |= static_cast<unsigned char>(sig[i + 2]);
    b64 += tbl[(v >> 18) & 63];
    b64 += tbl[(v >> 12) & 63];
    b64 += i + 1 < sig.size() ? tbl[(v >> 6) & 63] : '=';
    b64 += i + 2 < sig.size() ? tbl[v & 63] : '=';
  }
  struct Case {
    const char* name;
    std::function<void(DeviceProxy&)> change;
    bool want;
  } cases[] = {
      {"sign only", [](DeviceProxy&) {}, true},
      {"web_sign preferred", [&](DeviceProxy& m) { m.Sign = "junk"; m.WebSign = b64; }, true},
      {"bad web_sign wins over good sign", [](DeviceProxy& m) { m.WebSign = "AAAA"; }, false},
      {"web_sign not Base64", [&](DeviceProxy& m) { m.WebSign = b64.substr(1); }, false},
      {"web_sign with whitespace", [&](DeviceProxy& m) { m.WebSign = " " + b64.substr(1); }, false},
      {"version", [](DeviceProxy& m) { m.Version = 4; }, false},
      {"is_online", [](DeviceProxy& m) { m.IsOnline = false; }, false},
      {"unknown field", [](DeviceProxy& m) { AddUnknown(m); }, false},
      {"edPuk not 32 bytes", [](DeviceProxy& m) { m.EdPuk->pop_back(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceProxy m = base;
    c.change(m);
    EXPECT_EQ(VerifyDeviceProxy(m), c.want);
  }
}

TEST(DataSign, P2PMsgDataCoversDataOnly) {
  auto k = SeedKeys();
  P2PMsgData base;
  base.ToAddr = "to";
  base.ToMachineId = "m1";
  base.Data = "payload";
  base.EDPuk = k.public_key;
  auto sig = crypto::Ed25519Sign(k.private_key, "payload");
  ASSERT_TRUE(sig);
  base.Sign = *sig;
  struct Case {
    const char* name;
    std::function<void(P2PMsgData&)> change;
    bool want;
  } cases[] = {
      {"unchanged", [](P2PMsgData&) {}, true},
      {"to_addr", [](P2PMsgData& m) { m.ToAddr = "other"; }, true},
      {"to_machine_id", [](P2PMsgData& m) { m.ToMachineId.clear(); }, true},
      {"unknown field", [](P2PMsgData& m) { AddUnknown(m); }, true},
      {"data", [](P2PMsgData& m) { m.Data = "payloaD"; }, false},
      {"data absent", [](P2PMsgData& m) { m.Data.reset(); }, false},
      {"other key", [](P2PMsgData& m) { m.EDPuk = std::string(32, '\x02'); }, false},
      {"key not 32 bytes", [](P2PMsgData& m) { m.EDPuk->pop_back(); }, false},
      {"signature not 64 bytes", [](P2PMsgData& m) { m.Sign->pop_back(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    P2PMsgData m = base;
    c.change(m);
    EXPECT_EQ(VerifyP2PMsgData(m), c.want);
  }
}

// Signing straight from the key store: the right password signs with the
// store's key (set as the record's key, which the signature covers), a wrong
// one is the store's 40005 and the record stays as it was.
template <typename R, typename KeyOf>
void CheckSignFromStore(const test_support::StoreKeys& store, const char* name, R m, KeyOf key_of,
                        keystore::v2::config::CodeStatus (*sign)(R&, const NetKeySource&, std::string_view),
                        bool (*verify)(const R&)) {
  SCOPED_TRACE(name);
  const std::string other_key(32, '\x09');
  key_of(m) = other_key;
  AddUnknown(m);
  const std::string before = m.Marshal();

  R wrong = m;
  auto st = sign(wrong, *store.keys, "not the password");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Code, keystore::v2::config::ERROR_code_netAddr_password_fail);
  EXPECT_EQ(wrong.Marshal(), before);

  ASSERT_TRUE(sign(m, *store.keys, test_support::kNetPassword));
  EXPECT_EQ(*key_of(m), store.public_key);
  EXPECT_TRUE(verify(m));
}

TEST(DataSign, FromKeystore) {
  test_support::StoreKeys store;
  ASSERT_EQ(store.public_key.size(), 32u);
  AuthorizedLogin login;
  login.ToAddr = "to";
  login.ActionMachine.resize(1);
  CheckSignFromStore<AuthorizedLogin>(
      store, "AuthorizedLogin", login, [](AuthorizedLogin& r) -> auto& { return r.EDPuk; }, &SignAuthorizedLogin,
      &VerifyAuthorizedLogin);
  ReportData report;
  report.MessageId = 1;
  report.Data = "e30=";
  CheckSignFromStore<ReportData>(
      store, "ReportData", report, [](ReportData& r) -> auto& { return r.EdPuk; }, &SignReportData, &VerifyReportData);
  DeviceProxy device;
  device.Addr = "A";
  device.Version = 3;
  device.WebSign = "stale";
  CheckSignFromStore<DeviceProxy>(
      store, "deviceProxy", device, [](DeviceProxy& r) -> auto& { return r.EdPuk; }, &SignDeviceProxy, &VerifyDeviceProxy);
}

}  // namespace
}  // namespace go_protos
