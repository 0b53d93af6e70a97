/*
 * Checks passwords for one coin address, decrypts its key pair, changes its password and converts
 * it to and from its protobuf form. The keys are encrypted under the password, and the password
 * can in turn be stored encrypted under the private key, so that the key can recover it. Each of
 * the two secrets has a stored slow check hash and a second hash, made with RoundsTemp rounds,
 * that is cached in memory to spare later slow checks. cache_mu_ guards the cached values, while
 * the encrypted fields are read without it. The keystore is held weakly, and operations that need
 * its parameters fail once it is gone.
 */
#include "keystore/v2/coin_address_info.h"

#include "keystore/v1/crypto/hash.h"
#include "keystore/v2/coin_address/registry.h"
#include "keystore/v2/config/codes.h"
#include "keystore/v2/keystore.h"
#include "utils/hex.h"
#include "keystore/v2/internal/optional_bytes.h"

namespace keystore::v2 {

using config::FailCode;
using config::FailSys;
using v1::crypto::ConstantTimeEqual;

using internal::Bytes;
using internal::Opt;

std::string HexText(std::string_view bytes) { return utils::HexEncode(bytes); }

// Written out because a mutex cannot be copied. A field added to the class must be added here too,
// or copies will silently lack it.
CoinAddressInfo::CoinAddressInfo(const CoinAddressInfo& o)
    : keystore(o.keystore),
      CoinName(o.CoinName),
      Purpose(o.Purpose),
      CoinType(o.CoinType),
      Account(o.Account),
      Change(o.Change),
      Index(o.Index),
      Nickname(o.Nickname),
      Addr(o.Addr),
      CryptedPuk(o.CryptedPuk),
      CryptedPrk(o.CryptedPrk),
      CheckHash(o.CheckHash),
      PrkEncryptPwd(o.PrkEncryptPwd),
      PrkEncryptPwdCheckHash(o.PrkEncryptPwdCheckHash) {
  // Only the source needs locking, since no other thread can see the object under construction
  // yet.
  std::lock_guard l(o.cache_mu_);
  CheckHashTemp_ = o.CheckHashTemp_;
  PrkEncryptPwdCheckHashTemp_ = o.PrkEncryptPwdCheckHashTemp_;
  AddrStr_ = o.AddrStr_;
}

std::shared_ptr<Keystore> CoinAddressInfo::Owner() const { return keystore.lock(); }

std::string CoinAddressInfo::GetAddrStr() const {
  std::lock_guard l(cache_mu_);
  // Built on the first call and then kept, so later changes to Addr do not show. While Addr is
  // null the text stays empty and the next call tries again.
  if (AddrStr_.empty() && Addr) AddrStr_ = Addr->String();
  return AddrStr_;
}

std::string CoinAddressInfo::CheckHashTemp() const {
  std::lock_guard l(cache_mu_);
  return CheckHashTemp_;
}

// Tries three sources in turn: the cached hash, the seed's password if this address has no
// CheckHash, and last the slow check. A wrong password is a false value; errors mean that the
// check itself could not run.
CodeResult<bool> CoinAddressInfo::CheckPassword(std::string_view password) const {
  auto ks = Owner();
  if (!ks) return FailSys(kErrNoKeystore.message());
  std::string temp;
  {
    // Copies the cached hash and lets go of the lock, so that other threads do not wait during the
    // hashing.
    std::lock_guard l(cache_mu_);
    temp = CheckHashTemp_;
  }
  auto p = ks->Params();
  auto one = config::GetCheckHashByRounds(password, p->Salt, p->RoundsTemp);
  if (!one) return FailSys(one.error().message());
  // A cached hash settles the answer both ways, so a wrong password does not reach the slow check
  // either.
  if (!temp.empty()) return ConstantTimeEqual(*one, temp);
  if (CheckHash.empty()) return ks->CheckSeedPassword(password);
  auto ok = ks->SlowCheck(*p, password, CheckHash);
  if (!ok) return FailSys(ok.error().message());
  if (!*ok) return false;
  std::lock_guard l(cache_mu_);
  // Cached only after the slow check has passed; storing it earlier would make a wrong password
  // pass next time.
  CheckHashTemp_ = std::move(*one);
  return true;
}

CodeResult<PukPrk> CoinAddressInfo::DecryptPrkPuk(std::string_view password) const {
  // The password is checked first because CBC decryption by itself does not prove that the key was
  // right.
  auto ok = CheckPassword(password);
  if (!ok) return std::unexpected(ok.error());
  if (!*ok) return FailCode(config::ERROR_code_password_fail);
  auto ks = Owner();
  if (!ks) return FailSys(kErrNoKeystore.message());
  const std::string salt = ks->Params()->Salt;
  auto key = OneRoundKey(password, salt);
  if (!key) return FailSys(key.error().message());
  auto puk = DecryptCBC(CryptedPuk, *key, salt);
  if (!puk) return std::unexpected(puk.error());
  auto prk = DecryptCBC(CryptedPrk, *key, salt);
  if (!prk) return std::unexpected(prk.error());
  return PukPrk{std::move(*puk), std::move(*prk)};
}

CodeResult<KeyPair> CoinAddressInfo::GetDHKeyPair(std::string_view password) const {
  auto keys = DecryptPrkPuk(password);
  if (!keys) return std::unexpected(keys.error());
  KeyPair kp;
  // Copies no more than the array holds; a shorter key fills only the front bytes.
  std::copy_n(keys->puk.begin(), std::min(keys->puk.size(), kp.PublicKey.bytes.size()), kp.PublicKey.bytes.begin());
  std::copy_n(keys->prk.begin(), std::min(keys->prk.size(), kp.PrivateKey.bytes.size()), kp.PrivateKey.bytes.begin());
  return kp;
}

namespace {

// Collects the three results so that callers can store them after every step has succeeded.
struct PwdUnderPrk {
  std::string ciphertext;
  std::string check_hash;
  std::string one_round;
};

CodeResult<PwdUnderPrk> EncryptPwdUnderPrk(const PasswordParams& p, std::string_view pwd, std::string_view prk,
                                           const std::function<utils::Result<std::string>(std::string_view)>& slow) {
  // The secret is the key's bare hex text, not its raw bytes: 01 AB becomes "01ab". prkDecryptPwd
  // has to build the same text, or neither the check hash nor the cipher key would match.
  std::string h = HexText(prk);
  auto key = OneRoundKey(h, p.Salt);
  if (!key) return FailSys(key.error().message());
  auto check = slow(h);
  if (!check) return FailSys(check.error().message());
  auto one = config::GetCheckHashByRounds(h, p.Salt, p.RoundsTemp);
  if (!one) return FailSys(one.error().message());
  auto ct = EncryptCBC(pwd, *key, p.Salt);
  if (!ct) return std::unexpected(ct.error());
  return PwdUnderPrk{std::move(*ct), std::move(*check), std::move(*one)};
}

}  // namespace

CodeStatus CoinAddressInfo::prkEncryptionPwd(std::string_view pwd, std::string_view prk) {
  auto ks = Owner();
  if (!ks) return FailSys(kErrNoKeystore.message());
  auto params = ks->Params();
  auto p = EncryptPwdUnderPrk(*params, pwd, prk, [&](std::string_view h) { return ks->SlowHash(*params, h, true); });
  if (!p) return std::unexpected(p.error());
  // Reached only when everything has been computed, so a failure above leaves the earlier stored
  // password usable.
  PrkEncryptPwdCheckHash = std::move(p->check_hash);
  PrkEncryptPwd = std::move(p->ciphertext);
  std::lock_guard l(cache_mu_);
  PrkEncryptPwdCheckHashTemp_ = std::move(p->one_round);
  return {};
}

// The counterpart of prkEncryptionPwd: proves the private key by the cached hash or, failing that,
// the slow one, and only then decrypts the password.
CodeResult<std::string> CoinAddressInfo::prkDecryptPwd(std::string_view prk) const {
  auto ks = Owner();
  if (!ks) return FailSys(kErrNoKeystore.message());
  auto p = ks->Params();
  std::string h = HexText(prk);
  auto one = config::GetCheckHashByRounds(h, p->Salt, p->RoundsTemp);
  if (!one) return FailSys(one.error().message());
  std::string temp;
  {
    std::lock_guard l(cache_mu_);
    temp = PrkEncryptPwdCheckHashTemp_;
  }
  if (!temp.empty()) {
    if (!ConstantTimeEqual(*one, temp)) return FailCode(config::ERROR_code_private_key_error);
  } else {
    // Without a check hash there is nothing to compare the key with, so this counts as a wrong
    // private key.
    if (PrkEncryptPwdCheckHash.empty()) return FailCode(config::ERROR_code_private_key_error);
    auto ok = ks->SlowCheck(*p, h, PrkEncryptPwdCheckHash);
    if (!ok) return FailSys(ok.error().message());
    if (!*ok) return FailCode(config::ERROR_code_private_key_error);
    std::lock_guard l(cache_mu_);
    // From here on, later calls compare against this hash and skip the slow check.
    PrkEncryptPwdCheckHashTemp_ = *one;
  }
  auto key = OneRoundKey(h, p->Salt);
  if (!key) return FailSys(key.error().message());
  auto pwd = DecryptCBC(PrkEncryptPwd, *key, p->Salt);
  if (!pwd) return std::unexpected(pwd.error());
  return std::move(*pwd);
}

CodeStatus CoinAddressInfo::UpdatePassword(std::string_view oldPassword, std::string_view newPassword) {
  // An address without its own CheckHash uses the seed's password, which cannot be changed for one
  // address alone.
  if (CheckHash.empty()) return FailSys(kMsgSharesSeedPassword);
  auto ks = Owner();
  if (!ks) return FailSys(kErrNoKeystore.message());
  auto p = ks->Params();
  // A reference into *p, so p has to stay alive for the rest of the function.
  const std::string& salt = p->Salt;
  auto oldKey = OneRoundKey(oldPassword, salt);
  if (!oldKey) return FailSys(oldKey.error().message());
  auto newKey = OneRoundKey(newPassword, salt);
  if (!newKey) return FailSys(newKey.error().message());
  auto puk = DecryptCBC(CryptedPuk, *oldKey, salt);
  if (!puk) return std::unexpected(puk.error());
  auto prk = DecryptCBC(CryptedPrk, *oldKey, salt);
  if (!prk) return std::unexpected(prk.error());
  auto newPuk = EncryptCBC(*puk, *newKey, salt);
  if (!newPuk) return std::unexpected(newPuk.error());
  auto newPrk = EncryptCBC(*prk, *newKey, salt);
  if (!newPrk) return std::unexpected(newPrk.error());
  auto check = ks->SlowHash(*p, newPassword, true);
  if (!check) return FailSys(check.error().message());
  auto temp = config::GetCheckHashByRounds(newPassword, salt, p->RoundsTemp);
  if (!temp) return FailSys(temp.error().message());
  std::optional<PwdUnderPrk> stored;
  // A password stored under the private key would go stale, so it is encrypted anew; if none was
  // stored, none is added.
  if (!PrkEncryptPwd.empty()) {
    auto u = EncryptPwdUnderPrk(*p, newPassword, *prk, [&](std::string_view h) { return ks->SlowHash(*p, h, true); });
    if (!u) return std::unexpected(u.error());
    stored = std::move(*u);
  }
  // Everything computed: commit together.
  CryptedPuk = std::move(*newPuk);
  CryptedPrk = std::move(*newPrk);
  CheckHash = std::move(*check);
  std::lock_guard l(cache_mu_);
  // CheckPassword consults this hash before CheckHash, so leaving the former one in place would
  // keep accepting the old password and refuse the new one.
  CheckHashTemp_ = std::move(*temp);
  if (stored) {
    PrkEncryptPwd = std::move(stored->ciphertext);
    PrkEncryptPwdCheckHash = std::move(stored->check_hash);
    PrkEncryptPwdCheckHashTemp_ = std::move(stored->one_round);
  }
  return {};
}

// The cached hashes are left out, so an address read back needs one slow check before the cached
// path applies.
protobuf::CoinAddress CoinAddressInfo::Conver() const {
  protobuf::CoinAddress r;
  r.CoinName = CoinName;
  r.Purpose = Purpose;
  r.CoinType = CoinType;
  r.Account = Account;
  r.Change = Change;
  r.Index = Index;
  r.Nickname = Nickname;
  if (Addr) r.Addr = Bytes(Addr->Bytes());
  r.CryptedPuk = Bytes(CryptedPuk);
  r.CryptedPrk = Bytes(CryptedPrk);
  r.CheckHash = Bytes(CheckHash);
  r.PrkEncryptPwd = Bytes(PrkEncryptPwd);
  r.PrkEncryptPwdCheckHash = Bytes(PrkEncryptPwdCheckHash);
  return r;
}

// The result has no keystore attached, so its password operations fail with kErrNoKeystore until
// the caller sets one.
CoinAddressInfoPtr ConverProtoCoinAddr(const protobuf::CoinAddress& c) {
  auto e = std::make_shared<CoinAddressInfo>();
  e->CoinName = c.CoinName;
  e->Purpose = c.Purpose;
  e->CoinType = c.CoinType;
  e->Account = c.Account;
  e->Change = c.Change;
  e->Index = c.Index;
  e->Nickname = c.Nickname;
  // The stored bytes are wrapped, not validated. An unknown coin name leaves Addr null but keeps
  // all other fields.
  if (auto f = coin_address::GetCoinTypeFactory(c.CoinName)) e->Addr = f->NewAddress(Opt(c.Addr));
  e->CryptedPuk = Opt(c.CryptedPuk);
  e->CryptedPrk = Opt(c.CryptedPrk);
  e->CheckHash = Opt(c.CheckHash);
  e->PrkEncryptPwd = Opt(c.PrkEncryptPwd);
  e->PrkEncryptPwdCheckHash = Opt(c.PrkEncryptPwdCheckHash);
  return e;
}

}  // namespace keystore::v2
