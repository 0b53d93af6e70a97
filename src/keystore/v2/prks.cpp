#include "keystore/v2/prks.h"

#include <algorithm>

#include <fmt/format.h>

#include "keystore/v1/crypto/hash.h"
#include "keystore/v2/coin_address/address_coin.h"
#include "keystore/v2/coin_address/registry.h"
#include "keystore/v2/config/codes.h"
#include "keystore/v2/keystore.h"
#include "keystore/v2/wallet.h"
#include "utils/rand.h"
#include "keystore/v2/internal/optional_bytes.h"

namespace keystore::v2 {

using config::FailCode;
using config::FailSys;

using internal::Bytes;
using internal::Opt;

Prks::Prks(std::weak_ptr<Wallet> w, std::shared_ptr<const KeyStretch> s)
    : wallet(std::move(w)), stretch(s ? std::move(s) : DefaultKeyStretch()) {
  RefreshRecord();
}

CodeResult<bool> Prks::CheckPrksPassword(std::string_view password) {
  if (!CheckHashTemp.empty()) {
    auto one = config::GetCheckHashByRounds(password, Salt, RoundsTemp);
    if (!one) return FailSys(one.error().message());
    return v1::crypto::ConstantTimeEqual(*one, CheckHashTemp);
  }
  auto slow = stretch->slow(password, Salt, Rounds);
  if (!slow) return FailSys(slow.error().message());
  if (!v1::crypto::ConstantTimeEqual(*slow, CheckHash)) return false;
  auto one = config::GetCheckHashByRounds(password, Salt, 1);
  if (!one) return FailSys(one.error().message());
  CheckHashTemp = std::move(*one);
  RoundsTemp = 1;
  return true;
}

CodeResult<uint32_t> Prks::ImportPrk(std::string_view prkStr, std::string_view coinName, std::string_view password,
                                     std::string_view nickname) {
  // The key-agreement coin is refused before its text is read: it has no
  // private-key text form of its own.
  if (coinName == coin_address::GetCoinNameCustomDH()) {
    return FailCode(config::ERROR_code_coin_type_addr_not_achieve, fmt::format("该方法不支持导入{}私钥", coinName));
  }
  auto prk = coin_address::CoinTypeAddressPrkStringToBytes(prkStr, coinName);
  if (!prk) return FailCode(config::ERROR_code_private_key_error, prk.error().message());
  if (prk->empty()) return FailCode(config::ERROR_code_private_key_error, kMsgPrkInvalid);
  std::unique_lock l(mu_);
  // Computed aside: a failed first import leaves the collection without password.
  std::string salt = Salt, checkHash = CheckHash, temp = CheckHashTemp;
  uint64_t rounds = Rounds;
  if (!Salt.empty() && Rounds != 0) {
    auto ok = CheckPrksPassword(password);
    if (!ok) return FailSys(ok.error().Msg);
    if (!*ok) return FailCode(config::ERROR_code_password_fail, kMsgPrkPasswordFail);
    temp = CheckHashTemp;
  } else {
    auto s = utils::Rand16Byte();
    if (!s) return FailSys(s.error().message());
    salt.assign(s->begin(), s->end());
    auto hard = config::GetCheckHashForDifficult(password, salt, stretch->calibration);
    if (!hard) return FailSys(hard.error().message());
    auto easy = config::GetCheckHashForEasy(password, salt);
    if (!easy) return FailSys(easy.error().message());
    rounds = hard->rounds;
    checkHash = hard->hash;
    temp = easy->hash;
  }
  auto crypted = EncryptCBC(*prk, temp, salt);
  if (!crypted) return std::unexpected(crypted.error());
  Salt = salt;
  Rounds = rounds;
  CheckHash = checkHash;
  CheckHashTemp = temp;
  RoundsTemp = 1;
  for (const auto& p : PrkList) {
    if (p->CryptedPrk == *crypted) return p->Index;
  }
  uint32_t index = PrkList.empty() ? 0 : PrkList.back()->Index + 1;
  auto info = std::make_shared<PrkInfo>(PrkInfo{index, std::string(nickname), std::move(*crypted)});
  PrkList.push_back(info);
  prkMap.Store(index, info);
  if (auto st = SaveWallet(); !st) return std::unexpected(st.error());
  return index;
}

CodeResult<std::string> Prks::DecryptPrkKey(uint32_t index, std::string_view password) {
  auto info = prkMap.Load(index);
  if (!info) return FailCode(config::ERROR_code_keystore_index_not_exist, kMsgPrkIndexNotFound);
  std::unique_lock l(mu_);
  auto ok = CheckPrksPassword(password);
  if (!ok) return std::unexpected(ok.error());
  if (!*ok) return FailCode(config::ERROR_code_password_fail, kMsgPrkPasswordFail);
  return DecryptCBC((*info)->CryptedPrk, CheckHashTemp, Salt);
}

CodeStatus Prks::DelPrkKey(uint32_t index, std::string_view password) {
  if (!prkMap.Contains(index)) return FailCode(config::ERROR_code_keystore_index_not_exist, kMsgPrkIndexNotFound);
  std::unique_lock l(mu_);
  auto ok = CheckPrksPassword(password);
  if (!ok) return std::unexpected(ok.error());
  if (!*ok) return FailCode(config::ERROR_code_password_fail, kMsgPrkPasswordFail);
  prkMap.Delete(index);
  std::erase_if(PrkList, [&](const auto& p) { return p->Index == index; });
  return SaveWallet();
}

CodeStatus Prks::UpdatePrkNickname(uint32_t index, std::string_view password, std::string_view nickname) {
  auto info = prkMap.Load(index);
  if (!info) return FailCode(config::ERROR_code_keystore_index_not_exist, kMsgPrkIndexNotFound);
  std::unique_lock l(mu_);
  auto ok = CheckPrksPassword(password);
  if (!ok) return std::unexpected(ok.error());
  if (!*ok) return FailCode(config::ERROR_code_password_fail, kMsgPrkPasswordFail);
  (*info)->Nickname = std::string(nickname);
  return SaveWallet();
}

protobuf::Prks Prks::Conver() const {
  protobuf::Prks r;
  r.Salt = Bytes(Salt);
  r.Rounds = Rounds;
  r.CheckHash = Bytes(CheckHash);
  for (const auto& p : PrkList) {
    protobuf::PrkInfo i;
    i.Index = p->Index;
    i.Nickname = p->Nickname;
    i.CryptedPrk = Bytes(p->CryptedPrk);
    r.PrkList.push_back(std::move(i));
  }
  return r;
}

void Prks::RefreshRecord() {
  auto r = std::make_shared<const protobuf::Prks>(Conver());
  std::lock_guard l(record_mu_);
  record_ = std::move(r);
}

std::shared_ptr<const protobuf::Prks> Prks::Record() const {
  std::lock_guard l(record_mu_);
  return record_;
}

CodeStatus Prks::SaveWallet() {
  RefreshRecord();
  auto w = wallet.lock();
  if (!w) return FailSys("imported keys have no wallet");
  return w->Save();
}

protobuf::PrkCoinAddrs PrkCoinAddrs::Conver() const {
  protobuf::PrkCoinAddrs r;
  r.Salt = Bytes(Salt);
  r.Rounds = Rounds;
  for (const auto& e : Addrs) r.CoinAddr.push_back(e->Conver());
  r.Version = Version;
  return r;
}

void PrkCoinAddrs::RefreshRecord() {
  auto r = std::make_shared<const protobuf::PrkCoinAddrs>(Conver());
  std::lock_guard l(record_mu_);
  record_ = std::move(r);
}

std::shared_ptr<const protobuf::PrkCoinAddrs> PrkCoinAddrs::Record() const {
  std::lock_guard l(record_mu_);
  return record_;
}

std::shared_ptr<Prks> ConverProtoPrks(std::weak_ptr<Wallet> wallet, const protobuf::Prks* r,
                                      std::shared_ptr<const KeyStretch> stretch) {
  auto p = std::make_shared<Prks>(std::move(wallet), std::move(stretch));
  if (!r) return p;
  p->Salt = Opt(r->Salt);
  p->Rounds = r->Rounds;
  p->CheckHash = Opt(r->CheckHash);
  for (const auto& i : r->PrkList) {
    auto info = std::make_shared<PrkInfo>(PrkInfo{i.Index, i.Nickname, Opt(i.CryptedPrk)});
    p->PrkList.push_back(info);
    p->prkMap.Store(info->Index, info);
  }
  p->RefreshRecord();
  return p;
}

std::shared_ptr<PrkCoinAddrs> ConverProtoPrkCoinAddrs(std::weak_ptr<Wallet> wallet, const protobuf::PrkCoinAddrs* r,
                                                      std::shared_ptr<const KeyStretch> stretch) {
  auto p = std::make_shared<PrkCoinAddrs>(std::move(wallet));
  p->holder = Keystore::New({}, {}, std::move(stretch));
  if (!r) return p;
  p->Salt = Opt(r->Salt);
  p->Rounds = r->Rounds;
  p->Version = r->Version;
  p->holder->Salt = p->Salt;
  p->holder->Rounds = p->Rounds;
  p->holder->PublishParams();
  for (const auto& c : r->CoinAddr) {
    auto e = ConverProtoCoinAddr(c);
    e->keystore = p->holder;
    p->Addrs.push_back(e);
    p->addrMap.Store(fmt::format("{}_{}", e->CoinName, e->Index), e);
  }
  p->RefreshRecord();
  return p;
}

}  // namespace keystore::v2
