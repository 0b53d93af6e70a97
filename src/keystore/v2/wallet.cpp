#include "keystore/v2/wallet.h"

#include <algorithm>

#include "keystore/v1/crypto/hash.h"
#include "keystore/v2/config/codes.h"

namespace keystore::v2 {

using config::FailCode;
using config::FailSys;

std::shared_ptr<Wallet> Wallet::New(std::string filepath, std::string addrPre,
                                    std::shared_ptr<const KeyStretch> stretch) {
  auto store = std::make_shared<StoreFile>(filepath);
  return New(std::move(filepath), std::move(addrPre), std::move(store), std::move(stretch));
}

std::shared_ptr<Wallet> Wallet::New(std::string filepath, std::string addrPre, std::shared_ptr<Store> store,
                                    std::shared_ptr<const KeyStretch> stretch) {
  // The codes' texts must be in the registry before any operation reports one.
  config::InitErrorCodes();
  std::shared_ptr<Wallet> w(new Wallet());
  w->filepath = std::move(filepath);
  w->addrPre = std::move(addrPre);
  w->stretch_ = stretch ? std::move(stretch) : DefaultKeyStretch();
  w->store = std::move(store);
  w->prkCoinAddrs = ConverProtoPrkCoinAddrs(w, nullptr, w->stretch_);
  w->prks = ConverProtoPrks(w, nullptr, w->stretch_);
  return w;
}

CodeResult<WalletPtr> ParseWallet(std::string_view bytes, std::shared_ptr<const KeyStretch> stretch) {
  protobuf::Wallet r;
  if (auto st = r.Unmarshal(bytes); !st) return FailSys(st.error().message());
  auto w = Wallet::New({}, r.AddrPre, nullptr, std::move(stretch));
  std::lock_guard l(w->state_mu_);
  w->KeystoreIndexIncrement = static_cast<int64_t>(r.KeystoreIndexIncrement);
  w->UseKeystore = static_cast<int64_t>(r.UseKeystore);
  for (const auto& k : r.Keystore) {
    auto ks = ConverProtoKeystore(k, w->stretch_);
    ks->wallet = w;
    w->Keystore_.push_back(ks);
    w->keystoreMap.Store(ks->KeystoreIndex, ks);
  }
  w->prkCoinAddrs = ConverProtoPrkCoinAddrs(w, r.PrkCoinAddrs.get(), w->stretch_);
  w->prks = ConverProtoPrks(w, r.Prks.get(), w->stretch_);
  return w;
}

CodeStatus Wallet::Load() {
  std::shared_ptr<Store> s;
  {
    std::lock_guard l(state_mu_);
    s = store;
  }
  auto bytes = s->Load();
  if (!bytes) return std::unexpected(bytes.error());
  auto parsed = ParseWallet(*bytes, stretch_);
  if (!parsed) return std::unexpected(parsed.error());
  auto& p = **parsed;
  {
    std::unique_lock wl(mu_);
    std::scoped_lock l(state_mu_, p.state_mu_);
    addrPre = p.addrPre;
    UseKeystore = p.UseKeystore;
    KeystoreIndexIncrement = p.KeystoreIndexIncrement;
    Keystore_ = p.Keystore_;
    keystoreMap.Clear();
    for (auto& ks : Keystore_) {
      ks->wallet = weak_from_this();
      keystoreMap.Store(ks->KeystoreIndex, ks);
    }
    prkCoinAddrs = p.prkCoinAddrs;
    prkCoinAddrs->wallet = weak_from_this();
    prks = p.prks;
    prks->wallet = weak_from_this();
  }
  if (!CheckIntact()) return FailCode(config::ERROR_code_wallet_incomplete);
  return {};
}

CodeResult<std::string> Wallet::Proto() const {
  protobuf::Wallet r;
  std::vector<KeystorePtr> list;
  std::shared_ptr<PrkCoinAddrs> pca;
  std::shared_ptr<Prks> pk;
  {
    std::lock_guard l(state_mu_);
    r.AddrPre = addrPre;
    r.KeystoreIndexIncrement = static_cast<uint64_t>(KeystoreIndexIncrement);
    r.UseKeystore = static_cast<uint64_t>(UseKeystore);
    list = Keystore_;
    pca = prkCoinAddrs;
    pk = prks;
  }
  // Each part is the record its owner took under its own lock at its last
  // change, so no part is read while another task changes it.
  for (const auto& ks : list) {
    auto rec = ks->Record();
    protobuf::Keystore k = rec ? *rec : protobuf::Keystore();
    k.AddrPre = r.AddrPre;
    r.Keystore.push_back(std::move(k));
  }
  r.PrkCoinAddrs = *pca->Record();
  r.Prks = *pk->Record();
  return r.Marshal();
}

CodeStatus Wallet::Save() {
  std::lock_guard l(save_mu_);
  auto bytes = Proto();
  if (!bytes) return std::unexpected(bytes.error());
  std::shared_ptr<Store> s;
  {
    std::lock_guard sl(state_mu_);
    s = store;
  }
  if (!s) return FailSys("wallet has no store");
  return s->Save(*bytes);
}

bool Wallet::CheckIntact() const {
  std::shared_lock l(mu_);
  for (const auto& ks : Keystores()) {
    if (!ks->CheckIntact()) return false;
  }
  return true;
}

std::vector<KeystorePtr> Wallet::Keystores() const {
  std::lock_guard l(state_mu_);
  return Keystore_;
}

int64_t Wallet::KeystoreIndexIncrementValue() const {
  std::lock_guard l(state_mu_);
  return KeystoreIndexIncrement;
}

std::shared_ptr<Prks> Wallet::GetPrks() const {
  std::lock_guard l(state_mu_);
  return prks;
}

std::shared_ptr<PrkCoinAddrs> Wallet::GetPrkCoinAddrs() const {
  std::lock_guard l(state_mu_);
  return prkCoinAddrs;
}

int64_t Wallet::GetUseKeystoreIndex() const {
  std::lock_guard l(state_mu_);
  return UseKeystore;
}

void Wallet::SetStore(std::shared_ptr<Store> s) {
  std::lock_guard l(state_mu_);
  store = std::move(s);
}

std::vector<KeystoreIndex> Wallet::List() const {
  std::shared_lock l(mu_);
  std::vector<KeystoreIndex> out;
  for (const auto& ks : Keystores()) {
    std::shared_lock kl(ks->mu_);
    out.push_back(KeystoreIndex{ks->KeystoreIndex, ks->Nickname});
  }
  return out;
}

CodeResult<KeystorePtr> Wallet::GetKeystore(int64_t index) const {
  auto ks = keystoreMap.Load(index);
  if (!ks) return FailCode(config::ERROR_code_keystore_index_not_exist, kMsgKeystoreIndexNotFound);
  return *ks;
}

CodeResult<KeystorePtr> Wallet::GetKeystoreUse() const { return GetKeystore(GetUseKeystoreIndex()); }

config::WithCode<KeystorePtr> Wallet::Use(int64_t index, std::string_view password) {
  auto ks = GetKeystore(index);
  if (!ks) return {nullptr, ks.error()};
  auto ok = (*ks)->CheckSeedPassword(password);
  if (!ok) return {nullptr, ok.error()};
  if (!*ok) return {nullptr, config::ERROR{config::ERROR_code_seed_password_fail, {}}};
  std::unique_lock l(mu_);
  {
    std::lock_guard sl(state_mu_);
    UseKeystore = index;
  }
  // The choice holds in memory also when the file keeps the old one.
  auto st = Save();
  return {*ks, st ? config::ERROR{} : st.error()};
}

int64_t Wallet::NextIndex() {
  std::lock_guard l(state_mu_);
  if (!Keystore_.empty()) ++KeystoreIndexIncrement;
  return KeystoreIndexIncrement;
}

KeystorePtr Wallet::NewEmptyKeystore(int64_t index) {
  auto ks = Keystore::New(weak_from_this(), addrPre, stretch_);
  ks->KeystoreIndex = index;
  return ks;
}

void Wallet::Put(const KeystorePtr& ks) {
  std::lock_guard l(state_mu_);
  keystoreMap.Store(ks->KeystoreIndex, ks);
  Keystore_.push_back(ks);
}

config::WithCode<int64_t> Wallet::AddNew(const std::function<CodeStatus(Keystore&)>& init, bool logFailure) {
  // Caller holds mu_ exclusively. The keystore joins the list only once it
  // is complete, so neither memory nor file ever holds a half-made one.
  int64_t index = NextIndex();
  auto ks = NewEmptyKeystore(index);
  if (auto st = init(*ks); !st) {
    if (logFailure) LogErr(st.error());
    return {-1, st.error()};
  }
  Put(ks);
  // The keystore is in the wallet now, whatever the write gives.
  auto st = Save();
  return {index, st ? config::ERROR{} : st.error()};
}

config::WithCode<int64_t> Wallet::NewAddKeystore(std::string_view nickname, std::string_view password,
                                                 std::string_view coinAddrPassword, std::string_view netAddrPassword,
                                                 std::string_view dhPassword, int coinAddrNum) {
  std::unique_lock l(mu_);
  return AddNew(
      [&](Keystore& ks) {
        return ks.CreateRand(nickname, password, coinAddrPassword, netAddrPassword, dhPassword, coinAddrNum);
      },
      true);
}

config::WithCode<int64_t> Wallet::AddKeystoreRand(std::string_view password) {
  std::unique_lock l(mu_);
  auto ks = Keystore::New(weak_from_this(), addrPre, stretch_);
  if (auto st = ks->CreateRand("", password, password, password, password, 1); !st) {
    LogErr(st.error());
    return {-1, st.error()};
  }
  int64_t index = NextIndex();
  {
    std::unique_lock kl(ks->mu_);
    ks->KeystoreIndex = index;
    ks->RefreshRecord();
  }
  Put(ks);
  auto st = Save();
  return {index, st ? config::ERROR{} : st.error()};
}

namespace {

CodeResult<int64_t> Expected(const config::WithCode<int64_t>& r) {
  if (!r) return std::unexpected(r.error());
  return *r;
}

}  // namespace

CodeResult<int64_t> Wallet::ImportMnemonic(std::string_view words, std::string_view nickname,
                                           std::string_view password, std::string_view coinAddrPassword,
                                           std::string_view netAddrPassword, std::string_view dhPassword) {
  std::unique_lock l(mu_);
  return Expected(AddNew(
      [&](Keystore& ks) {
        return ks.ImportMnemonic(words, nickname, password, coinAddrPassword, netAddrPassword, dhPassword, 1);
      },
      false));
}

CodeResult<int64_t> Wallet::ImportMnemonicMoreCoinAddr(std::string_view words, std::string_view nickname,
                                                       std::string_view password, std::string_view coinAddrPassword,
                                                       std::string_view netAddrPassword,
                                                       std::string_view dhPassword, int coinAddrNum) {
  std::unique_lock l(mu_);
  auto index = AddNew(
      [&](Keystore& ks) {
        return ks.ImportMnemonic(words, nickname, password, coinAddrPassword, netAddrPassword, dhPassword,
                                 coinAddrNum);
      },
      false);
  if (!index) return std::unexpected(index.error());
  std::lock_guard sl(state_mu_);
  return static_cast<int64_t>(Keystore_.size()) - 1;
}

CodeStatus Wallet::ImportMnemonicEncry(std::string_view words, std::string_view nickname,
                                       std::string_view wordsPassword, std::string_view seedPassword,
                                       std::string_view coinAddrPassword, std::string_view netAddrPassword,
                                       std::string_view dhPassword) {
  std::unique_lock l(mu_);
  auto index = AddNew(
      [&](Keystore& ks) {
        return ks.ImportMnemonicEncry(words, nickname, wordsPassword, seedPassword, coinAddrPassword,
                                      netAddrPassword, dhPassword);
      },
      false);
  if (!index) return std::unexpected(index.error());
  return {};
}

CodeStatus Wallet::ImportMnemonicCover(int64_t index, std::string_view words, std::string_view nickname,
                                       std::string_view password, std::string_view coinAddrPassword,
                                       std::string_view netAddrPassword, std::string_view dhPassword,
                                       int coinAddrNum) {
  std::unique_lock l(mu_);
  auto old = GetKeystore(index);
  if (!old) return std::unexpected(old.error());
  // Built aside: the covered keystore stays as it was until the import succeeded.
  auto fresh = NewEmptyKeystore(index);
  if (auto st = fresh->ImportMnemonic(words, nickname, password, coinAddrPassword, netAddrPassword, dhPassword,
                                      coinAddrNum);
      !st) {
    return st;
  }
  {
    std::lock_guard sl(state_mu_);
    std::replace(Keystore_.begin(), Keystore_.end(), *old, fresh);
    keystoreMap.Store(index, fresh);
  }
  return Save();
}

CodeResult<std::vector<KeystoreAllAddrList>> Wallet::DeleteKeystore(int64_t index, std::string_view password) {
  std::unique_lock l(mu_);
  for (const auto& ks : Keystores()) {
    if (ks->KeystoreIndex != index) continue;
    auto ok = ks->CheckSeedPassword(password);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return FailCode(config::ERROR_code_seed_password_fail);
    std::lock_guard sl(state_mu_);
    keystoreMap.Delete(index);
    Keystore_.erase(std::find(Keystore_.begin(), Keystore_.end(), ks));
    break;
  }
  auto all = GetWalletAllAddrList();
  if (auto st = Save(); !st) return std::unexpected(st.error());
  return all;
}

std::vector<KeystoreAllAddrList> Wallet::GetWalletAllAddrList() const {
  std::vector<KeystoreAllAddrList> out;
  for (const auto& ks : Keystores()) {
    std::shared_lock kl(ks->mu_);
    KeystoreAllAddrList one{ks->KeystoreIndex, ks->Nickname, ks->Addrs};
    for (const auto& e : one.Addrs) e->GetAddrStr();
    out.push_back(std::move(one));
  }
  return out;
}

namespace {

struct Cipher2 {
  std::string puk, prk;
};

// Both keys of an entry re-encrypted from one key to another.
CodeResult<Cipher2> Reencrypt(const CoinAddressInfo& e, const std::string& oldKey, const std::string& newKey,
                              const std::string& iv) {
  auto puk = DecryptCBC(e.CryptedPuk, oldKey, iv);
  if (!puk) return std::unexpected(puk.error());
  auto prk = DecryptCBC(e.CryptedPrk, oldKey, iv);
  if (!prk) return std::unexpected(prk.error());
  auto p2 = EncryptCBC(*puk, newKey, iv);
  if (!p2) return std::unexpected(p2.error());
  auto k2 = EncryptCBC(*prk, newKey, iv);
  if (!k2) return std::unexpected(k2.error());
  return Cipher2{std::move(*p2), std::move(*k2)};
}

struct Keys3 {
  std::string oldKey, newKey, newCheck, newTemp;
};

}  // namespace

CodeStatus Wallet::ResetWalletPassword(std::string_view oldPwd, std::string_view newPwd) {
  std::unique_lock l(mu_);
  auto list = Keystores();
  auto pca = GetPrkCoinAddrs();
  auto pk = GetPrks();
  std::vector<std::unique_lock<std::shared_mutex>> held;
  for (const auto& ks : list) held.emplace_back(ks->mu_);
  held.emplace_back(pca->mu_);
  held.emplace_back(pk->mu_);

  // The change of one entry: the values to set and the values to restore.
  struct EntryChange {
    CoinAddressInfo* e;
    Cipher2 now, before;
    std::string checkNow, tempNow, checkBefore, tempBefore;
  };
  struct KeystoreChange {
    Keystore* ks;
    std::string seedNow, checkNow, tempNow, seedBefore, checkBefore, tempBefore;
  };
  std::vector<KeystoreChange> keystores;
  std::vector<EntryChange> entries;
  auto sys = [](const utils::Error& e) { return FailSys(e.message()); };

  for (const auto& ks : list) {
    auto ok = ks->CheckSeedPassword(oldPwd);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return FailCode(config::ERROR_code_seed_password_fail);
    const std::string& S = ks->Salt;
    auto oldKey = OneRoundKey(oldPwd, S);
    if (!oldKey) return sys(oldKey.error());
    auto newKey = OneRoundKey(newPwd, S);
    if (!newKey) return sys(newKey.error());
    auto check = ks->SlowHash(*ks->Params(), newPwd, true);
    if (!check) return sys(check.error());
    auto temp = config::GetCheckHashByRounds(newPwd, S, ks->RoundsTemp);
    if (!temp) return sys(temp.error());
    auto seed = DecryptCBC(ks->CryptedSeed, *oldKey, S);
    if (!seed) return std::unexpected(seed.error());
    auto newSeed = EncryptCBC(*seed, *newKey, S);
    if (!newSeed) return std::unexpected(newSeed.error());
    keystores.push_back(KeystoreChange{ks.get(), *newSeed, *check, *temp, ks->CryptedSeed, ks->CheckHash,
                                       ks->CheckHashTemp()});
    for (auto* addrs : {&ks->Addrs, &ks->AddrsOther}) {
      for (const auto& e : *addrs) {
        auto c = Reencrypt(*e, *oldKey, *newKey, S);
        if (!c) return std::unexpected(c.error());
        // Addresses follow the seed password from now on.
        entries.push_back(EntryChange{e.get(), *c, {e->CryptedPuk, e->CryptedPrk}, {}, {}, e->CheckHash,
                                      e->CheckHashTemp()});
      }
    }
  }

  if (!pca->Addrs.empty()) {
    for (const auto& e : pca->Addrs) {
      auto ok = e->CheckPassword(oldPwd);
      if (!ok) return std::unexpected(ok.error());
      if (!*ok) return FailCode(config::ERROR_code_coinAddr_password_fail);
    }
    const std::string& P = pca->Salt;
    auto oldKey = OneRoundKey(oldPwd, P);
    if (!oldKey) return sys(oldKey.error());
    auto newKey = OneRoundKey(newPwd, P);
    if (!newKey) return sys(newKey.error());
    auto check = pca->holder->SlowHash(*pca->holder->Params(), newPwd, true);
    if (!check) return sys(check.error());
    auto temp = config::GetCheckHashByRounds(newPwd, P, pca->RoundsTemp);
    if (!temp) return sys(temp.error());
    for (const auto& e : pca->Addrs) {
      auto c = Reencrypt(*e, *oldKey, *newKey, P);
      if (!c) return std::unexpected(c.error());
      entries.push_back(EntryChange{e.get(), *c, {e->CryptedPuk, e->CryptedPrk}, *check, *temp, e->CheckHash,
                                    e->CheckHashTemp()});
    }
  }

  struct PrkChange {
    PrkInfo* p;
    std::string now, before;
  };
  std::vector<PrkChange> prkChanges;
  std::optional<std::pair<std::string, std::string>> prksNow;  // check hash, one-round hash
  std::pair<std::string, std::string> prksBefore{pk->CheckHash, pk->CheckHashTemp};
  if (!pk->CheckHash.empty()) {
    auto ok = pk->CheckPrksPassword(oldPwd);
    if (!ok) return FailSys(ok.error().Msg);
    if (!*ok) return FailCode(config::ERROR_code_password_fail, kMsgPrkPasswordFail);
    prksBefore.second = pk->CheckHashTemp;
    const std::string& Q = pk->Salt;
    auto check = stretch_->slow(newPwd, Q, pk->Rounds);
    if (!check) return sys(check.error());
    auto newKey = config::GetCheckHashByRounds(newPwd, Q, pk->RoundsTemp);
    if (!newKey) return sys(newKey.error());
    auto oldKey = config::GetCheckHashByRounds(oldPwd, Q, pk->RoundsTemp);
    if (!oldKey) return sys(oldKey.error());
    for (const auto& p : pk->PrkList) {
      auto plain = DecryptCBC(p->CryptedPrk, *oldKey, Q);
      if (!plain) return std::unexpected(plain.error());
      auto c = EncryptCBC(*plain, *newKey, Q);
      if (!c) return std::unexpected(c.error());
      prkChanges.push_back(PrkChange{p.get(), *c, p->CryptedPrk});
    }
    prksNow = std::make_pair(*check, *newKey);
  }

  // Everything computed: set it, write it, and put the old values back
  // should the write fail.
  auto apply = [&](bool now) {
    for (auto& k : keystores) {
      k.ks->CryptedSeed = now ? k.seedNow : k.seedBefore;
      k.ks->CheckHash = now ? k.checkNow : k.checkBefore;
      k.ks->PublishParams(now ? k.tempNow : k.tempBefore);
    }
    for (auto& x : entries) {
      const Cipher2& c = now ? x.now : x.before;
      x.e->CryptedPuk = c.puk;
      x.e->CryptedPrk = c.prk;
      x.e->CheckHash = now ? x.checkNow : x.checkBefore;
      std::lock_guard g(x.e->cache_mu_);
      x.e->CheckHashTemp_ = now ? x.tempNow : x.tempBefore;
    }
    for (auto& p : prkChanges) p.p->CryptedPrk = now ? p.now : p.before;
    if (prksNow) {
      pk->CheckHash = now ? prksNow->first : prksBefore.first;
      pk->CheckHashTemp = now ? prksNow->second : prksBefore.second;
    }
    for (const auto& ks : list) ks->RefreshRecord();
    pca->RefreshRecord();
    pk->RefreshRecord();
  };
  apply(true);
  if (auto st = Save(); !st) {
    apply(false);
    return st;
  }
  return {};
}

}  // namespace keystore::v2
