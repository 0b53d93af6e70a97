/*
 * Holds one keystore: an encrypted seed, the chain-coin, other-coin, network and key-agreement
 * entries derived from it, and their file form. A password is first checked against hashes; its
 * one-round hash is then the AES key that opens the seed or an entry. Public methods that change
 * the store take mu_ exclusively, check the password, prepare the new values, assign them and end
 * in Save. Helpers such as exportSeed and the build methods expect that lock to be held already.
 * cache_mu_ and record_mu_ are inner locks for the password caches and the record snapshot.
 */
#include "keystore/v2/keystore.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "keystore/v1/crypto/aes_cbc.h"
#include "keystore/v1/crypto/curve25519.h"
#include "keystore/v1/crypto/hash.h"
#include "keystore/v2/coin_address/address_coin.h"
#include "keystore/v2/coin_address/registry.h"
#include "keystore/v2/config/codes.h"
#include "keystore/v2/config/coin_names.h"
#include "keystore/v2/hkdf_chain.h"
#include "keystore/v2/key_manager.h"
#include "keystore/v2/key_tree.h"
#include "keystore/v2/wallet.h"
#include "utils/file_replace.h"
#include "utils/json_log.h"
#include "utils/rand.h"
#include "keystore/v2/internal/optional_bytes.h"

namespace keystore::v2 {

using config::FailCode;
using config::FailSys;
using v1::crypto::ConstantTimeEqual;
namespace derivation = v1::derivation;

inline const utils::Error& kErrNoStore = ::utils::ErrorConstant("keystore has no store");

using internal::Bytes;
using internal::Opt;

namespace {

template <size_t N>
std::string ToString(const std::array<uint8_t, N>& a) {
  return std::string(a.begin(), a.end());
}
std::unexpected<config::ERROR> Sys(const utils::Error& e) { return FailSys(e.message()); }

// Key of addrOtherMap: coin name X with index 3 gives X_3. Creation, loading and lookup all build
// it here, so they agree on the form.
std::string OtherKey(std::string_view coinName, uint32_t index) { return fmt::format("{}_{}", coinName, index); }

// Key and IV of an encrypted mnemonic: both come from the mnemonic password
// alone, since nothing else travels with the words.
struct WordsKey {
  std::string key;
  std::string iv;
};
// One round with an empty salt gives the key, and the first 16 bytes of the key's SHA-256 give the
// IV. Import repeats the same steps from the password, so any change here would make words
// exported earlier unreadable.
CodeResult<WordsKey> MakeWordsKey(std::string_view wordsPassword) {
  auto key = config::GetCheckHashByRounds(wordsPassword, {}, 1);
  if (!key) return Sys(key.error());
  std::string iv = v1::crypto::Sha256(*key).substr(0, 16);
  return WordsKey{std::move(*key), std::move(iv)};
}

}  // namespace

// Passes the location through, so that the log entry can name the place that reported the error
// rather than this helper.
void LogErr(const config::ERROR& e, std::source_location loc) {
  utils::LogZero().Error().Str("ERR", e.String()).Send(loc);
}

// A null stretch is replaced by the process-wide default, so the other methods can use the member
// without testing it.
std::shared_ptr<Keystore> Keystore::New(std::weak_ptr<Wallet> wallet, std::string addrPre,
                                        std::shared_ptr<const KeyStretch> stretch) {
  std::shared_ptr<Keystore> ks(new Keystore());
  ks->wallet = std::move(wallet);
  ks->addrPre = std::move(addrPre);
  ks->stretch = stretch ? std::move(stretch) : DefaultKeyStretch();
  return ks;
}

// Uses one password for the seed and all entries and creates a single chain-coin address with an
// empty nickname.
CodeResult<std::shared_ptr<Keystore>> Keystore::NewKeystoreRand(const std::shared_ptr<Wallet>& w,
                                                                std::string_view password) {
  auto ks = New(w, w->GetAddrPre(), w->stretch());
  if (auto st = ks->CreateRand("", password, password, password, password, 1); !st) {
    return std::unexpected(st.error());
  }
  return ks;
}

// ---- check hashes

std::shared_ptr<const PasswordParams> Keystore::Params() const {
  std::lock_guard l(cache_mu_);
  return params_;
}

// Copies the parameters out of the members, so Salt, Rounds, RoundsTemp and CheckHash must be
// assigned before the call. The checks then work on that snapshot and need only cache_mu_. Without
// seedTemp the cached seed hash stays, unless the salt or a round count has changed.
void Keystore::PublishParams(std::optional<std::string> seedTemp) {
  auto p = std::make_shared<const PasswordParams>(PasswordParams{Salt, Rounds, RoundsTemp, CheckHash});
  std::lock_guard l(cache_mu_);
  // The memo and the one-round hash hold for one salt and round count only.
  if (params_->Salt != p->Salt || params_->Rounds != p->Rounds || params_->RoundsTemp != p->RoundsTemp) {
    verified_.clear();
    CheckHashTemp_.clear();
  }
  if (seedTemp) CheckHashTemp_ = std::move(*seedTemp);
  params_ = std::move(p);
}

// Uses the cheap one-round hash as the lookup key of the memo, so a secret seen before skips the
// slow run. The slow run happens outside cache_mu_ and does not block other threads' cache reads.
utils::Result<std::string> Keystore::SlowHash(const PasswordParams& p, std::string_view secret,
                                              bool remember) const {
  auto one = config::GetCheckHashByRounds(secret, p.Salt, 1);
  if (!one) return one;
  {
    std::lock_guard l(cache_mu_);
    // Remembered hashes belong to the published salt and rounds; a caller with an older snapshot
    // must compute its own.
    if (params_->Salt == p.Salt && params_->Rounds == p.Rounds) {
      for (const auto& v : verified_) {
        if (ConstantTimeEqual(v.one_round, *one)) return v.slow;
      }
    }
  }
  auto slow = stretch->slow(secret, p.Salt, p.Rounds);
  if (!slow) return slow;
  if (remember) RememberSlow(p, std::move(*one), *slow);
  return slow;
}

// Remembers the slow hash only after it has matched, so wrong guesses do not push verified secrets
// out of the small memo.
utils::Result<bool> Keystore::SlowCheck(const PasswordParams& p, std::string_view secret,
                                        std::string_view want) const {
  auto slow = SlowHash(p, secret);
  if (!slow) return std::unexpected(slow.error());
  if (!ConstantTimeEqual(*slow, want)) return false;
  auto one = config::GetCheckHashByRounds(secret, p.Salt, 1);
  if (one) RememberSlow(p, std::move(*one), std::move(*slow));
  return true;
}

void Keystore::RememberSlow(const PasswordParams& p, std::string oneRound, std::string slow) const {
  std::lock_guard l(cache_mu_);
  // A hash made under a salt that a load has replaced meanwhile is stale.
  if (params_->Salt != p.Salt || params_->Rounds != p.Rounds) return;
  for (const auto& v : verified_) {
    if (ConstantTimeEqual(v.one_round, oneRound)) return;
  }
  // Drops the oldest entry first, which keeps the memo at no more than kMaxRemembered entries.
  if (verified_.size() >= kMaxRemembered) verified_.erase(verified_.begin());
  verified_.push_back(Verified{std::move(oneRound), std::move(slow)});
}

void Keystore::CacheSeedTemp(const PasswordParams& p, std::string oneRound) const {
  std::lock_guard l(cache_mu_);
  // CheckHash is compared too, because a password change keeps the salt and both round counts.
  // Without it, a check begun before the change could cache the hash of the old password.
  if (params_->Salt != p.Salt || params_->RoundsTemp != p.RoundsTemp || params_->CheckHash != p.CheckHash) return;
  CheckHashTemp_ = std::move(oneRound);
}

std::string Keystore::CheckHashTemp() const {
  std::lock_guard l(cache_mu_);
  return CheckHashTemp_;
}

// Needs only cache_mu_, so it can be called with mu_ held. The first successful check costs a slow
// run and caches the cheap hash; later checks compare against that hash alone, also when the
// password is wrong.
CodeResult<bool> Keystore::CheckSeedPassword(std::string_view password) const {
  std::shared_ptr<const PasswordParams> p;
  std::string temp;
  {
    // Both from one moment: a password change publishes them together.
    std::lock_guard l(cache_mu_);
    p = params_;
    temp = CheckHashTemp_;
  }
  auto one = config::GetCheckHashByRounds(password, p->Salt, p->RoundsTemp);
  if (!one) return Sys(one.error());
  if (!temp.empty()) return ConstantTimeEqual(*one, temp);
  auto ok = SlowCheck(*p, password, p->CheckHash);
  if (!ok) return Sys(ok.error());
  if (!*ok) return false;
  // The snapshot goes along so that the hash is dropped if the parameters were replaced during the
  // slow run.
  CacheSeedTemp(*p, std::move(*one));
  return true;
}

// ---- seed and mnemonic

CodeResult<std::string> Keystore::exportSeed(std::string_view pwd) const {
  auto ok = CheckSeedPassword(pwd);
  if (!ok) return std::unexpected(ok.error());
  if (!*ok) return FailCode(config::ERROR_code_seed_password_fail);
  // The one-round hash of the password is the AES key and Salt is also the IV. Salt can therefore
  // not change unless everything encrypted under it is encrypted again.
  auto key = OneRoundKey(pwd, Salt);
  if (!key) return Sys(key.error());
  return DecryptCBC(CryptedSeed, *key, Salt);
}

// The words are not stored; they are made again from the decrypted seed in the language now set,
// so SetLang changes the text returned here.
CodeResult<std::string> Keystore::exportMnemonic(std::string_view pwd) const {
  auto seed = exportSeed(pwd);
  if (!seed) return seed;
  auto words = derivation::NewMnemonic(*seed, MnemonicLang);
  if (!words) return Sys(words.error());
  return std::move(*words);
}

CodeResult<std::string> Keystore::ExportMnemonic(std::string_view pwd) {
  std::unique_lock l(mu_);
  return exportMnemonic(pwd);
}

// Puts the seed itself, or its ciphertext under the words password, into mnemonic words. Both look
// like an ordinary mnemonic, so the importer has to know whether a words password was used.
CodeResult<std::string> Keystore::ExportMnemonicEncry(std::string_view seedPassword, std::string_view wordsPassword) {
  std::unique_lock l(mu_);
  auto seed = exportSeed(seedPassword);
  if (!seed) return seed;
  std::string data = std::move(*seed);
  // An empty words password means no encryption; ImportMnemonicEncry applies the same rule.
  if (!wordsPassword.empty()) {
    auto wk = MakeWordsKey(wordsPassword);
    if (!wk) return std::unexpected(wk.error());
    auto ct = EncryptCBC(data, wk->key, wk->iv);
    if (!ct) return ct;
    data = std::move(*ct);
  }
  auto words = derivation::NewMnemonic(data, MnemonicLang);
  if (!words) return Sys(words.error());
  return std::move(*words);
}

// Changes the password without changing Salt or Rounds. The seed and the entries of Addrs and
// AddrsOther are encrypted again, since those are created under the seed password. Network and
// key-agreement entries have passwords of their own and stay as they are.
CodeStatus Keystore::UpdateSeedPwd(std::string_view oldpwd, std::string_view newpwd) {
  auto oldKey = OneRoundKey(oldpwd, Salt);
  if (!oldKey) return Sys(oldKey.error());
  auto newKey = OneRoundKey(newpwd, Salt);
  if (!newKey) return Sys(newKey.error());
  std::unique_lock l(mu_);
  auto ok = CheckSeedPassword(oldpwd);
  if (!ok) return std::unexpected(ok.error());
  if (!*ok) return FailCode(config::ERROR_code_seed_password_fail);
  auto seed = DecryptCBC(CryptedSeed, *oldKey, Salt);
  if (!seed) return std::unexpected(seed.error());
  auto newSeed = EncryptCBC(*seed, *newKey, Salt);
  if (!newSeed) return std::unexpected(newSeed.error());
  // The published rounds stay in use for the new password, and its slow hash goes into the memo,
  // so the next slow check of it is a lookup.
  auto check = SlowHash(*Params(), newpwd, true);
  if (!check) return Sys(check.error());
  auto temp = config::GetCheckHashByRounds(newpwd, Salt, RoundsTemp);
  if (!temp) return Sys(temp.error());
  // New ciphertexts are collected here first. If any entry fails to decrypt or encrypt, the method
  // returns before a member has changed, and the old password still opens everything.
  struct Redone {
    CoinAddressInfo* e;
    std::string puk, prk;
  };
  std::vector<Redone> redone;
  for (auto* list : {&Addrs, &AddrsOther}) {
    for (auto& e : *list) {
      auto puk = DecryptCBC(e->CryptedPuk, *oldKey, Salt);
      if (!puk) return std::unexpected(puk.error());
      auto prk = DecryptCBC(e->CryptedPrk, *oldKey, Salt);
      if (!prk) return std::unexpected(prk.error());
      auto p2 = EncryptCBC(*puk, *newKey, Salt);
      if (!p2) return std::unexpected(p2.error());
      auto k2 = EncryptCBC(*prk, *newKey, Salt);
      if (!k2) return std::unexpected(k2.error());
      redone.push_back(Redone{e.get(), std::move(*p2), std::move(*k2)});
    }
  }
  CryptedSeed = std::move(*newSeed);
  // Must be set before PublishParams, which copies it. The new check hash and the new one-round
  // hash then become visible to CheckSeedPassword in one step.
  CheckHash = std::move(*check);
  PublishParams(std::move(*temp));
  for (auto& r : redone) {
    r.e->CryptedPuk = std::move(r.puk);
    r.e->CryptedPrk = std::move(r.prk);
    // The entry's stored and cached hashes may belong to the old password, so both are dropped
    // along with the old ciphertexts.
    r.e->CheckHash.clear();
    std::lock_guard c(r.e->cache_mu_);
    r.e->CheckHashTemp_.clear();
  }
  return Save();
}

CodeStatus Keystore::UpdateKeystoreNickname(std::string_view nickname, std::string_view pwd) {
  std::unique_lock l(mu_);
  auto ok = CheckSeedPassword(pwd);
  if (!ok) return std::unexpected(ok.error());
  if (!*ok) return FailCode(config::ERROR_code_seed_password_fail);
  Nickname = std::string(nickname);
  return Save();
}

// Any value other than cn or en leaves the language unchanged. The language matters beyond
// display: coin keys are derived from the mnemonic text, so the same seed gives other coin
// addresses in another language. Network and key-agreement keys come from the seed bytes and do
// not change.
void Keystore::SetLang(std::string_view lan) {
  std::unique_lock l(mu_);
  if (lan == "cn") MnemonicLang = derivation::ChineseSimplifiedWordlist();
  if (lan == "en") MnemonicLang = derivation::EnglishWordlist();
}

bool Keystore::CheckIntact() const {
  std::shared_lock l(mu_);
  return checkIntactLocked();
}

// With a seed the check hash must be 32 bytes, the size of the password hash; without one a
// 64-byte value is expected. Only the lengths are tested, not the contents.
bool Keystore::checkIntactLocked() const {
  return CryptedSeed.empty() ? CheckHash.size() == 64 : CheckHash.size() == 32;
}

// A live wallet decides the path; the keystore's own one counts only without a wallet or after it
// is gone.
std::string Keystore::GetFilePath() const {
  if (auto w = wallet.lock()) return w->GetFilePath();
  return filepath;
}

std::string Keystore::GetAddrPre() const {
  std::shared_lock l(mu_);
  return addrPreLocked();
}

// The caller holds mu_. It is a separate method because GetAddrPre takes the lock itself, and the
// build methods run with it already held.
std::string Keystore::addrPreLocked() const {
  if (auto w = wallet.lock()) return w->GetAddrPre();
  return addrPre;
}

// ---- creation

CodeStatus Keystore::CreateRand(std::string_view nickname, std::string_view password,
                                std::string_view coinAddrPassword, std::string_view netAddrPassword,
                                std::string_view dhPassword, int coinAddrNum) {
  std::string dir = std::filesystem::path(GetFilePath()).parent_path().string();
  if (!dir.empty()) {
    if (auto st = utils::CheckCreateDir(dir); !st) return Sys(st.error());
  }
  // 16 random bytes are 128 bits of entropy, which BIP-39 writes as 12 words.
  auto seed = utils::Rand16Byte();
  if (!seed) return Sys(seed.error());
  return initBySeed(ToString(*seed), nickname, password, coinAddrNum, coinAddrPassword, netAddrPassword,
                    dhPassword);
}

// Must be called without mu_, since the Create methods below each take it themselves. The order is
// fixed: salt, then hashes, then the encrypted seed, then the entries, which all need to decrypt
// that seed.
CodeStatus Keystore::initBySeed(std::string_view seed, std::string_view nickname, std::string_view password,
                                int coinAddrNum, std::string_view coinAddrPassword,
                                std::string_view netAddrPassword, std::string_view dhPassword) {
  Nickname = std::string(nickname);
  auto salt = utils::Rand16Byte();
  if (!salt) return Sys(salt.error());
  Salt = ToString(*salt);
  auto hard = config::GetCheckHashForDifficult(password, Salt, stretch->calibration);
  if (!hard) return Sys(hard.error());
  Rounds = hard->rounds;
  CheckHash = hard->hash;
  auto easy = config::GetCheckHashForEasy(password, Salt);
  if (!easy) return Sys(easy.error());
  RoundsTemp = easy->rounds;
  // Has to come before RememberSlow, which ignores a hash whose salt and rounds are not the
  // published ones. It also caches the one-round hash, so the seed checks of the Create calls
  // below skip the slow run.
  PublishParams(easy->hash);
  // If the network or key-agreement password equals the seed password, buildByHkdfChain finds its
  // slow hash here and does not compute it again.
  RememberSlow(*Params(), easy->hash, CheckHash);
  // The easy hash doubles as the AES key of the seed. exportSeed later rebuilds that key with
  // OneRoundKey, so the easy hash has to be the one-round hash.
  auto crypted = EncryptCBC(seed, easy->hash, Salt);
  if (!crypted) return std::unexpected(crypted.error());
  CryptedSeed = std::move(*crypted);
  for (int i = 0; i < coinAddrNum; ++i) {
    // Fails if the two passwords differ, because a chain-coin address is created under the seed
    // password. With a count of 0 the address password is not looked at.
    if (auto a = CreateCoinAddr("", password, coinAddrPassword); !a) return std::unexpected(a.error());
  }
  if (auto st = CreateNetAddr(password, netAddrPassword); !st) return st;
  if (auto dh = CreateDHKey(password, dhPassword); !dh) return std::unexpected(dh.error());
  // Taken only now: the Create calls lock mu_ themselves, and a shared mutex cannot be locked
  // twice by one thread.
  std::unique_lock l(mu_);
  Version = VERSION_v2;
  return Save();
}

// The words must be in the language now set, so SetLang has to come first for Chinese words. Any
// failure to read them gives the invalid-mnemonic code.
CodeStatus Keystore::ImportMnemonic(std::string_view words, std::string_view nickname, std::string_view password,
                                    std::string_view coinAddrPassword, std::string_view netAddrPassword,
                                    std::string_view dhPassword, int coinAddrNum) {
  auto seed = derivation::EntropyFromMnemonic(words, MnemonicLang);
  if (!seed) return FailCode(config::ERROR_code_Invalid_mnenomic);
  return initBySeed(*seed, nickname, password, coinAddrNum, coinAddrPassword, netAddrPassword, dhPassword);
}

// Reverses ExportMnemonicEncry: words to bytes, then decryption if a words password is given, and
// the result becomes the seed of this store. It creates one chain-coin address, so
// coinAddrPassword must equal seedPassword.
CodeStatus Keystore::ImportMnemonicEncry(std::string_view words, std::string_view nickname,
                                         std::string_view wordsPassword, std::string_view seedPassword,
                                         std::string_view coinAddrPassword, std::string_view netAddrPassword,
                                         std::string_view dhPassword) {
  auto bytes = derivation::EntropyFromMnemonic(words, MnemonicLang);
  if (!bytes) return Sys(bytes.error());
  std::string seed = std::move(*bytes);
  if (!wordsPassword.empty()) {
    auto wk = MakeWordsKey(wordsPassword);
    if (!wk) return std::unexpected(wk.error());
    auto plain = DecryptCBC(seed, wk->key, wk->iv);
    if (!plain) return std::unexpected(plain.error());
    seed = std::move(*plain);
  }
  return initBySeed(seed, nickname, seedPassword, 1, coinAddrPassword, netAddrPassword, dhPassword);
}

// ---- network and key-agreement keys

void Keystore::Adopt(const CoinAddressInfoPtr& e) { e->keystore = weak_from_this(); }

// Needs mu_ held exclusively by the caller. Two passwords are at work: seedPassword opens the
// seed, and password encrypts the new entry and becomes its own check hash. The keys depend on the
// seed and the position alone, so a second call gives the same pair again under a possibly
// different password.
CodeResult<CoinAddressInfoPtr> Keystore::buildByHkdfChain(std::string_view seedPassword, std::string_view password,
                                                          bool net) {
  auto seed = exportSeed(seedPassword);
  if (!seed) {
    LogErr(seed.error());
    return std::unexpected(seed.error());
  }
  auto key = OneRoundKey(password, Salt);
  if (!key) return Sys(key.error());
  auto check = SlowHash(*Params(), password, true);
  if (!check) return Sys(check.error());
  auto temp = config::GetCheckHashByRounds(password, Salt, RoundsTemp);
  if (!temp) return Sys(temp.error());
  // Seed and fixed salt give the root; position 1 below it is the network key and position 2 the
  // key-agreement key. Changing a number or the salt would give the same mnemonic another
  // identity.
  auto root = BuildKeyBySeed(*seed, kHkdfBuiltinSalt);
  if (!root) return Sys(root.error());
  auto pos = HkdfChainCodeNew(root->key, root->chain_code, net ? kHkdfNetKeyIndex : kHkdfDHKeyIndex);
  if (!pos) return Sys(pos.error());
  std::string puk, prk;
  // Both kinds start from the 32 bytes at their position: Ed25519 takes them as its seed, while
  // the key-agreement pair is made by GenerateKeyPair.
  if (net) {
    auto keys = v1::crypto::Ed25519FromSeed(pos->key);
    if (!keys) return Sys(keys.error());
    puk = std::move(keys->public_key);
    prk = std::move(keys->private_key);
  } else {
    auto kp = GenerateKeyPair(pos->key);
    if (!kp) return std::unexpected(kp.error());
    puk = ToString(kp->PublicKey.bytes);
    prk = ToString(kp->PrivateKey.bytes);
  }
  auto cpuk = EncryptCBC(puk, *key, Salt);
  if (!cpuk) return std::unexpected(cpuk.error());
  auto cprk = EncryptCBC(prk, *key, Salt);
  if (!cprk) return std::unexpected(cprk.error());
  auto e = std::make_shared<CoinAddressInfo>();
  Adopt(e);
  e->CryptedPuk = std::move(*cpuk);
  e->CryptedPrk = std::move(*cprk);
  e->CheckHash = std::move(*check);
  e->CheckHashTemp_ = std::move(*temp);
  // Network entries also keep their password encrypted with the private key, which is what
  // GetPwdByPrk reads back. Key-agreement entries get no such copy.
  if (net) {
    if (auto st = e->prkEncryptionPwd(password, prk); !st) return std::unexpected(st.error());
  }
  return e;
}

CodeResult<CoinAddressInfoPtr> Keystore::buildNetAddrByHkdfChain(std::string_view seedPassword,
                                                                 std::string_view coinAddrPassword) {
  return buildByHkdfChain(seedPassword, coinAddrPassword, true);
}

CodeResult<CoinAddressInfoPtr> Keystore::buildDHAddrByHkdfChain(std::string_view seedPassword,
                                                                std::string_view coinAddrPassword) {
  return buildByHkdfChain(seedPassword, coinAddrPassword, false);
}

// Adds an entry and leaves earlier ones in the list. Readers use the last one, so a new entry
// takes over from the moment it is appended.
CodeStatus Keystore::CreateNetAddr(std::string_view seedPassword, std::string_view coinAddrPassword) {
  std::unique_lock l(mu_);
  auto e = buildNetAddrByHkdfChain(seedPassword, coinAddrPassword);
  if (!e) return std::unexpected(e.error());
  NetAddrs.push_back(*e);
  return Save();
}

CodeResult<CoinAddressInfoPtr> Keystore::CreateDHKey(std::string_view seedPassword, std::string_view dhKeyPassword) {
  std::unique_lock l(mu_);
  auto e = buildDHAddrByHkdfChain(seedPassword, dhKeyPassword);
  if (!e) return e;
  DHAddrs.push_back(*e);
  if (auto st = Save(); !st) return std::unexpected(st.error());
  return e;
}

namespace {

// Works on the newest entry only and checks the password against it. The caller must hold mu_ and
// gets a copy, so a later password change does not alter what was handed out. An empty list gives
// the not-found code, a wrong password the code chosen by the caller.
CodeResult<CoinAddressInfoPtr> Unlock(const std::vector<CoinAddressInfoPtr>& list, std::string_view password,
                                      uint64_t wrongCode) {
  if (list.empty()) return FailCode(config::ERROR_code_addr_not_found);
  const auto& e = list.back();
  auto ok = e->CheckPassword(password);
  if (!ok) return std::unexpected(ok.error());
  if (!*ok) return FailCode(wrongCode);
  return std::make_shared<CoinAddressInfo>(*e);
}

// Copies the entries and not just the pointers, so callers can read them after mu_ is released.
std::vector<CoinAddressInfoPtr> Copies(const std::vector<CoinAddressInfoPtr>& list) {
  std::vector<CoinAddressInfoPtr> out;
  for (const auto& e : list) out.push_back(std::make_shared<CoinAddressInfo>(*e));
  return out;
}

}  // namespace

CodeResult<CoinAddressInfoPtr> Keystore::GetNetAddrInfo(std::string_view password) const {
  std::shared_lock l(mu_);
  return Unlock(NetAddrs, password, config::ERROR_code_netAddr_password_fail);
}

CodeResult<CoinAddressInfoPtr> Keystore::GetDHAddrInfo(std::string_view password) const {
  std::shared_lock l(mu_);
  return Unlock(DHAddrs, password, config::ERROR_code_dhkey_password_fail);
}

std::vector<CoinAddressInfoPtr> Keystore::GetNetAddrAll() const {
  std::shared_lock l(mu_);
  return Copies(NetAddrs);
}

std::vector<CoinAddressInfoPtr> Keystore::GetDHAddrInfoAll() const {
  std::shared_lock l(mu_);
  return Copies(DHAddrs);
}

CodeResult<NetKeyPair> Keystore::GetNetAddrKeyPair(std::string_view password) const {
  CoinAddressInfoPtr info;
  std::string salt;
  {
    // The copy and the salt it was encrypted under, taken together.
    std::shared_lock l(mu_);
    auto copy = Unlock(NetAddrs, password, config::ERROR_code_netAddr_password_fail);
    if (!copy) return std::unexpected(copy.error());
    info = std::move(*copy);
    salt = Salt;
  }
  // The slow part runs after the lock is released. It uses the copied salt, because a Load in
  // between may replace the member while the copied ciphertexts still belong to the old one.
  auto key = OneRoundKey(password, salt);
  if (!key) return Sys(key.error());
  auto puk = DecryptCBC(info->CryptedPuk, *key, salt);
  if (!puk) return std::unexpected(puk.error());
  auto prk = DecryptCBC(info->CryptedPrk, *key, salt);
  if (!prk) return std::unexpected(prk.error());
  return NetKeyPair{std::move(*puk), std::move(*prk)};
}

// Hands over the entries without a password check. For an empty list the member keeps its initial
// value, so callers must expect that case.
Keystore::NewestEntries Keystore::Newest() const {
  std::shared_lock l(mu_);
  NewestEntries out;
  if (!NetAddrs.empty()) out.net = NetAddrs.back();
  if (!DHAddrs.empty()) out.dh = DHAddrs.back();
  return out;
}

// GetDHAddrInfo returns a copy that has passed the password check, so decryption goes on without
// mu_.
CodeResult<KeyPair> Keystore::GetDhAddrKeyPair(std::string_view password) const {
  auto info = GetDHAddrInfo(password);
  if (!info) return std::unexpected(info.error());
  return (*info)->GetDHKeyPair(password);
}

namespace {

// Only the newest entry gets the new password; older ones in the list keep theirs. The caller
// holds mu_ exclusively and saves afterwards, as nothing is written here.
CodeStatus UpdateNewest(std::vector<CoinAddressInfoPtr>& list, std::string_view oldPassword,
                        std::string_view newPassword, uint64_t wrongCode) {
  if (list.empty()) return FailCode(config::ERROR_code_addr_not_found);
  auto& e = list.back();
  auto ok = e->CheckPassword(oldPassword);
  if (!ok) return std::unexpected(ok.error());
  if (!*ok) return FailCode(wrongCode);
  return e->UpdatePassword(oldPassword, newPassword);
}

}  // namespace

CodeStatus Keystore::UpdateNetAddrPwd(std::string_view oldPassword, std::string_view newPassword) {
  std::unique_lock l(mu_);
  // Returning early on failure keeps Save from running after a refused change.
  if (auto st = UpdateNewest(NetAddrs, oldPassword, newPassword, config::ERROR_code_netAddr_password_fail); !st) {
    return st;
  }
  return Save();
}

CodeStatus Keystore::UpdateDHKeyPwd(std::string_view oldPassword, std::string_view newPassword) {
  std::unique_lock l(mu_);
  if (auto st = UpdateNewest(DHAddrs, oldPassword, newPassword, config::ERROR_code_dhkey_password_fail); !st) {
    return st;
  }
  return Save();
}

CodeResult<std::string> Keystore::GetPwdByPrk(std::string_view prk) const {
  // Held shared throughout: a password change rewrites the stored password
  // and its check hash under the exclusive lock.
  std::shared_lock l(mu_);
  if (NetAddrs.empty()) return FailCode(config::ERROR_code_addr_not_found);
  // The private key takes the place of a password: it decrypts the copy that prkEncryptionPwd
  // stored in the newest entry.
  return NetAddrs.back()->prkDecryptPwd(prk);
}

// ---- chain-coin addresses

namespace {

// Purpose with the hardened bit set: 0x31 is 49 for nested SegWit, 0x54 is 84 for native SegWit,
// 0x56 is 86 for Taproot, and 0x2C is 44 for every other coin. The purpose is part of the path, so
// a different number gives a different address.
uint32_t PurposeOf(std::string_view coinName) {
  using namespace config;
  if (coinName == BTCNestedSegWit || coinName == LTCNestedSegWit) return 0x80000031;
  if (coinName == BTCNativeSegWit) return 0x80000054;
  if (coinName == BTCTaproot) return 0x80000056;
  return 0x8000002C;
}

}  // namespace

// Needs mu_ held. Goes from seed to mnemonic to tree key at purpose, coin type, account 0, change
// 0 and the index; the factory then makes the key pair and address in the coin's own form. It only
// builds the entry; adding it to a list and an index is left to the caller.
CodeResult<CoinAddressInfoPtr> Keystore::buildCoinAddrByCoinType(
    const coin_address::CoinTypeAddressFactoryInterface& f, std::string_view nickname, std::string_view seedPassword,
    std::string_view coinAddrPassword, std::string_view coinName, uint32_t coinType, uint32_t index) {
  auto mnemonic = exportMnemonic(seedPassword);
  if (!mnemonic) {
    LogErr(mnemonic.error());
    return std::unexpected(mnemonic.error());
  }
  // Coin entries share the seed password, which lets UpdateSeedPwd encrypt them again with one
  // pair of keys. The test comes after the export, so a wrong seed password is reported as such
  // first.
  if (seedPassword != coinAddrPassword) return FailCode(config::ERROR_code_addr_password_unequal_seed_password);
  auto key = OneRoundKey(coinAddrPassword, Salt);
  if (!key) return Sys(key.error());
  auto tree = KeyTreeGenerator::NewByMnemonic(*mnemonic);
  if (!tree) {
    LogErr(tree.error());
    return std::unexpected(tree.error());
  }
  uint32_t purpose = PurposeOf(coinName);
  // The tree takes numbers as they are, so account 0 is passed as the bare hardened bit.
  auto child = (*tree)->GetIndexKey(purpose, coinType, derivation::kHardened, 0, index);
  if (!child) return Sys(child.error());
  auto keys = f.BuildPukAndPrk(ToString(child->key.key));
  if (!keys) {
    LogErr(keys.error());
    return std::unexpected(keys.error());
  }
  auto addr = f.BuildAddress(addrPreLocked(), keys->puk);
  if (!addr) {
    LogErr(addr.error());
    return std::unexpected(addr.error());
  }
  auto cpuk = EncryptCBC(keys->puk, *key, Salt);
  if (!cpuk) return std::unexpected(cpuk.error());
  auto cprk = EncryptCBC(keys->prk, *key, Salt);
  if (!cprk) return std::unexpected(cprk.error());
  // No check hash is set here, unlike in buildByHkdfChain: the entry starts out under the seed
  // password, whose hash the keystore holds.
  auto e = std::make_shared<CoinAddressInfo>();
  Adopt(e);
  e->CoinName = std::string(coinName);
  e->Purpose = purpose;
  e->CoinType = coinType;
  e->Account = derivation::kHardened;
  e->Change = 0;
  e->Index = index;
  e->Nickname = std::string(nickname);
  e->Addr = std::move(*addr);
  e->CryptedPuk = std::move(*cpuk);
  e->CryptedPrk = std::move(*cprk);
  return e;
}

// Returns the address bytes, which are also the key of addrMap and what the update and lookup
// methods expect. A store marked as first version is refused, so old and new addresses are not
// mixed by creation.
CodeResult<std::string> Keystore::CreateCoinAddr(std::string_view nickname, std::string_view seedPassword,
                                                 std::string_view coinAddrPassword) {
  std::unique_lock l(mu_);
  if (Version == VERSION_v1) return FailCode(config::ERROR_code_version_old);
  // Continues from the last entry in the list: if its index is 4 the new one is 5, and an empty
  // list starts at 0. This relies on the list staying in order of creation.
  uint32_t index = Addrs.empty() ? 0 : Addrs.back()->Index + 1;
  auto chain = coin_address::GetCoinTypeCustom();
  auto f = coin_address::GetCoinTypeFactory(chain.coinName);
  if (!f) return FailCode(config::ERROR_code_coin_type_addr_not_achieve);
  auto e = buildCoinAddrByCoinType(*f, nickname, seedPassword, coinAddrPassword, chain.coinName, chain.coinType,
                                   index);
  if (!e) return std::unexpected(e.error());
  std::string bytes = (*e)->Addr->Bytes();
  Addrs.push_back(*e);
  addrMap.Store(bytes, *e);
  if (auto st = Save(); !st) return std::unexpected(st.error());
  return bytes;
}

std::vector<CoinAddressInfoPtr> Keystore::GetCoinAddrAll() const {
  std::shared_lock l(mu_);
  return Copies(Addrs);
}

namespace {

// The seed password check and position test both conversions start with;
// the caller holds the lock exclusively.
CodeStatus CheckConversion(const Keystore& ks, int64_t position, std::string_view pwd) {
  auto ok = ks.CheckSeedPassword(pwd);
  if (!ok) return std::unexpected(ok.error());
  if (!*ok) return FailCode(config::ERROR_code_seed_password_fail);
  // The sign is tested first, since -1 cast to an unsigned type would become a huge number.
  // Position 3 in a list of 3 entries is already out of range.
  if (position < 0 || static_cast<uint64_t>(position) >= ks.Addrs.size()) {
    return FailCode(config::ERROR_code_addr_not_found);
  }
  return {};
}

}  // namespace

// Replaces the entry's keys and address by those the first version would have made at the same
// position. The position in the list serves as the BIP-44 index. Everything that can fail is done
// before the entry is touched, apart from the final Save.
CodeStatus Keystore::ConvertOldVersionAddress(int64_t position, std::string_view pwd) {
  std::unique_lock l(mu_);
  if (auto st = CheckConversion(*this, position, pwd); !st) return st;
  const CoinAddressInfoPtr& e = Addrs[static_cast<size_t>(position)];
  auto key = OneRoundKey(pwd, Salt);
  if (!key) return Sys(key.error());
  auto seed = DecryptCBC(CryptedSeed, *key, Salt);
  if (!seed) return std::unexpected(seed.error());
  // The first version kept the seed under SHA-256 of the password.
  std::string h = v1::crypto::Sha256(pwd);
  // Puts the seed into the first version's form only so that GeneratePrivate can read it back. Key
  // and IV must be the same in both calls.
  auto v1Seed = v1::crypto::EncryptCBC(*seed, h, kHkdfBuiltinSalt);
  if (!v1Seed) return Sys(v1Seed.error());
  auto manager = GeneratePrivate(*v1Seed, h, kHkdfBuiltinSalt, MnemonicLang);
  auto bip = manager.GetKey(PurposeBIP44, coin_address::GetCoinTypeCustom().coinType, 0, 0,
                            static_cast<uint32_t>(position));
  if (!bip) return Sys(bip.error());
  auto made = bip->CreateAddr(addrPreLocked());
  if (!made) return Sys(made.error());
  auto puk = EncryptCBC(made->puk, *key, Salt);
  if (!puk) return std::unexpected(puk.error());
  auto prk = EncryptCBC(made->prk, *key, Salt);
  if (!prk) return std::unexpected(prk.error());

  // The map is keyed by address bytes, so the old key has to go before the address changes;
  // otherwise the old address would still find this entry.
  addrMap.Delete(e->Addr ? e->Addr->Bytes() : std::string());
  e->Addr = std::make_shared<coin_address::AddressCoin>(made->addr);
  e->CryptedPuk = std::move(*puk);
  e->CryptedPrk = std::move(*prk);
  {
    std::lock_guard cl(e->cache_mu_);
    // The cached address text belongs to the replaced address and must be built again.
    e->AddrStr_.clear();
  }
  addrMap.Store(made->addr, e);
  // From here on CreateCoinAddr and CreateAddressCoinType refuse to work with the version code.
  Version = VERSION_v1;
  return Save();
}

// Keeps the entry's key pair and only builds the address again from its public key. The keys are
// therefore not encrypted again, and the password is needed just to read the public key.
CodeStatus Keystore::ConvertNewVersionAddress(int64_t position, std::string_view pwd) {
  std::unique_lock l(mu_);
  if (auto st = CheckConversion(*this, position, pwd); !st) return st;
  const CoinAddressInfoPtr& e = Addrs[static_cast<size_t>(position)];
  auto key = OneRoundKey(pwd, Salt);
  if (!key) return Sys(key.error());
  auto puk = DecryptCBC(e->CryptedPuk, *key, Salt);
  if (!puk) return std::unexpected(puk.error());
  auto addr = coin_address::BuildAddrKeystore(addrPre, *puk);
  if (addr.empty()) return FailSys(kErrAddressBuild.message());

  addrMap.Delete(e->Addr ? e->Addr->Bytes() : std::string());
  // Taken before the move below, because addr must not be read after it has been moved from.
  std::string bytes = addr.Bytes();
  e->Addr = std::make_shared<coin_address::AddressCoin>(std::move(addr));
  {
    std::lock_guard cl(e->cache_mu_);
    e->AddrStr_.clear();
  }
  addrMap.Store(bytes, e);
  return Save();
}

// Returns a copy of the first entry in the list, whatever its Index field says, and needs no
// password.
CodeResult<CoinAddressInfoPtr> Keystore::GetZeroAddress() const {
  std::shared_lock l(mu_);
  if (Addrs.empty()) return FailCode(config::ERROR_code_addr_not_found);
  return std::make_shared<CoinAddressInfo>(*Addrs.front());
}

// Returns the stored entry itself, where GetCoinAddrInfo gives a copy, and null for an unknown
// address.
CoinAddressInfoPtr Keystore::FindCoinAddr(const coin_address::AddressInterface& addr) const {
  std::shared_lock l(mu_);
  return addrMap.Load(addr.Bytes()).value_or(nullptr);
}

CodeResult<CoinAddressInfoPtr> Keystore::GetCoinAddrInfo(std::string_view addrBytes, std::string_view password) const {
  // A password change rewrites the record's hash and keys: check it and
  // copy it under the shared lock, and hand out the copy.
  std::shared_lock l(mu_);
  auto e = addrMap.Load(std::string(addrBytes));
  if (!e) return FailCode(config::ERROR_code_addr_not_found);
  auto ok = (*e)->CheckPassword(password);
  if (!ok) return std::unexpected(ok.error());
  if (!*ok) return FailCode(config::ERROR_code_coinAddr_password_fail);
  return std::make_shared<CoinAddressInfo>(**e);
}

// Works on the entry passed in and takes no lock here, so a copy from GetCoinAddrInfo is a fitting
// argument.
CodeResult<PukPrk> Keystore::Decrypt(std::string_view pwd, const CoinAddressInfo& addrInfo) const {
  return addrInfo.DecryptPrkPuk(pwd);
}

namespace {

// The record's own check: a failing check its code, a wrong password 40004.
CodeStatus CheckAddressPassword(const CoinAddressInfo& e, std::string_view password) {
  auto ok = e.CheckPassword(password);
  if (!ok) return std::unexpected(ok.error());
  if (!*ok) return FailCode(config::ERROR_code_coinAddr_password_fail);
  return {};
}

}  // namespace

CodeStatus Keystore::UpdateCoinAddrNickname(std::string_view addrBytes, std::string_view password,
                                            std::string_view nickname) {
  std::unique_lock l(mu_);
  auto e = addrMap.Load(std::string(addrBytes));
  if (!e) return FailCode(config::ERROR_code_addr_not_found);
  if (auto st = CheckAddressPassword(**e, password); !st) return st;
  (*e)->Nickname = std::string(nickname);
  return Save();
}

CodeStatus Keystore::UpdateCoinAddrPwd(std::string_view addrBytes, std::string_view oldPassword,
                                       std::string_view newPassword) {
  std::unique_lock l(mu_);
  auto e = addrMap.Load(std::string(addrBytes));
  if (!e) return FailCode(config::ERROR_code_addr_not_found);
  if (auto st = CheckAddressPassword(**e, oldPassword); !st) return st;
  // The entry now has a password other than the seed's. The entry was checked under the same
  // exclusive lock, so no other change can slip in between.
  if (auto st = (*e)->UpdatePassword(oldPassword, newPassword); !st) return st;
  return Save();
}

CodeStatus Keystore::UpdateCoinTypeAddressNickname(std::string_view coinName, uint32_t index,
                                                   std::string_view password, std::string_view nickname) {
  std::unique_lock l(mu_);
  // Other coins are found by name and index and not by address bytes, because addrMap holds
  // chain-coin entries only.
  auto e = addrOtherMap.Load(OtherKey(coinName, index));
  if (!e) return FailCode(config::ERROR_code_addr_not_found);
  if (auto st = CheckAddressPassword(**e, password); !st) return st;
  (*e)->Nickname = std::string(nickname);
  return Save();
}

CodeStatus Keystore::UpdateCoinTypeAddressPwd(std::string_view coinName, uint32_t index,
                                              std::string_view oldPassword, std::string_view newPassword) {
  std::unique_lock l(mu_);
  auto e = addrOtherMap.Load(OtherKey(coinName, index));
  if (!e) return FailCode(config::ERROR_code_addr_not_found);
  if (auto st = CheckAddressPassword(**e, oldPassword); !st) return st;
  if (auto st = (*e)->UpdatePassword(oldPassword, newPassword); !st) return st;
  return Save();
}

// ---- addresses of other coins

CodeResult<CoinAddressInfoPtr> Keystore::buildSolCoinAddrByCoinType(
    const coin_address::AddressSOLBuilder& sol, std::string_view nickname, std::string_view seedPassword,
    std::string_view coinAddrPassword, std::string_view coinName, uint32_t coinType, uint32_t index) {
  auto mnemonic = exportMnemonic(seedPassword);
  if (!mnemonic) {
    LogErr(mnemonic.error());
    return std::unexpected(mnemonic.error());
  }
  if (seedPassword != coinAddrPassword) return FailCode(config::ERROR_code_addr_password_unequal_seed_password);
  auto key = OneRoundKey(coinAddrPassword, Salt);
  if (!key) return Sys(key.error());
  // The builder takes plain numbers, so the hardened bit is cleared: 0x800001F5 becomes 501.
  uint32_t plainType = coinType & ~derivation::kHardened;
  auto keys = sol.BuildSolPukAndPrk(*mnemonic, 44, plainType, 0, index);
  if (!keys) {
    LogErr(keys.error());
    return std::unexpected(keys.error());
  }
  // A Solana public key is an Ed25519 key of exactly 32 bytes. Any other size stops here, before
  // an address is built from it, and is reported with the seed password code.
  if (keys->puk.size() != 32) {
    auto e = FailCode(config::ERROR_code_seed_password_fail);
    LogErr(e.error());
    return e;
  }
  auto addr = sol.BuildAddress(addrPreLocked(), keys->puk);
  if (!addr) return std::unexpected(addr.error());
  auto cpuk = EncryptCBC(keys->puk, *key, Salt);
  if (!cpuk) return std::unexpected(cpuk.error());
  auto cprk = EncryptCBC(keys->prk, *key, Salt);
  if (!cprk) return std::unexpected(cprk.error());
  auto e = std::make_shared<CoinAddressInfo>();
  Adopt(e);
  e->CoinName = std::string(coinName);
  // Purpose and coin type are stored without the hardened bit here, while buildCoinAddrByCoinType
  // stores them with it. Code that compares or prints these fields must allow for both forms.
  e->Purpose = 44;
  e->CoinType = plainType;
  e->Index = index;
  e->Nickname = std::string(nickname);
  e->Addr = std::move(*addr);
  e->CryptedPuk = std::move(*cpuk);
  e->CryptedPrk = std::move(*cprk);
  return e;
}

// The caller picks the index, unlike in CreateCoinAddr, so gaps are allowed and a taken pair of
// name and index is refused. The chain's own coin and the key-agreement name are turned away
// because they live in other lists with their own create methods.
CodeResult<CoinAddressInfoPtr> Keystore::CreateAddressCoinType(std::string_view nickname,
                                                               std::string_view seedPassword,
                                                               std::string_view coinAddrPassword,
                                                               std::string_view coinName, uint32_t addressIndex) {
  std::unique_lock l(mu_);
  if (Version == VERSION_v1) return FailCode(config::ERROR_code_version_old);
  if (coinName == coin_address::GetCoinTypeCustom().coinName) {
    return FailCode(config::ERROR_code_coin_type_addr_not_achieve,
                    fmt::format("创建{}地址请使用CreateCoinAddr方法", coinName));
  }
  if (coinName == coin_address::GetCoinNameCustomDH()) {
    return FailCode(config::ERROR_code_coin_type_addr_not_achieve,
                    fmt::format("创建{}地址请使用CreateDHKey方法", coinName));
  }
  std::string mapKey = OtherKey(coinName, addressIndex);
  if (addrOtherMap.Contains(mapKey)) return FailCode(config::ERROR_code_address_already_exists);
  uint32_t coinType = coin_address::GetCoinType(coinName);
  auto f = coin_address::GetCoinTypeFactory(coinName);
  if (!f) return FailCode(config::ERROR_code_coin_type_addr_not_achieve);
  CodeResult<CoinAddressInfoPtr> e;
  if (coinName == config::SOL) {
    // Solana needs a builder that works from the mnemonic instead of a tree key, which the common
    // factory interface does not offer. If the registered factory is of another type the cast
    // gives null and the coin counts as unavailable.
    auto* sol = dynamic_cast<const coin_address::AddressSOLBuilder*>(f.get());
    if (!sol) return FailCode(config::ERROR_code_coin_type_addr_not_achieve);
    e = buildSolCoinAddrByCoinType(*sol, nickname, seedPassword, coinAddrPassword, coinName, coinType,
                                   addressIndex);
  } else {
    e = buildCoinAddrByCoinType(*f, nickname, seedPassword, coinAddrPassword, coinName, coinType, addressIndex);
  }
  if (!e) return e;
  // List and index are filled together: the list is what gets written to the file, and the index
  // is what lookups use.
  AddrsOther.push_back(*e);
  addrOtherMap.Store(mapKey, *e);
  if (auto st = Save(); !st) return std::unexpected(st.error());
  return e;
}

namespace {

// The caller holds mu_ at least shared while the entry is read. The coin name picks the text form
// of the keys.
CodeResult<Keystore::AddressKeyText> KeyTexts(const CoinAddressInfo& e, std::string_view password) {
  auto keys = e.DecryptPrkPuk(password);
  if (!keys) return std::unexpected(keys.error());
  return Keystore::AddressKeyText{e.Nickname, e.GetAddrStr(),
                                  coin_address::CoinTypeAddressPukBytesToString(keys->puk, e.CoinName),
                                  coin_address::CoinTypeAddressPrkBytesToString(keys->prk, e.CoinName)};
}

}  // namespace

CodeResult<Keystore::AddressKeyText> Keystore::GetCoinAddrKeyByIndex(std::string_view password,
                                                                     uint32_t addressIndex) const {
  // Held shared until the keys are decrypted: a password change rewrites them.
  std::shared_lock l(mu_);
  CoinAddressInfoPtr found;
  for (const auto& e : Addrs) {
    // The loop does not stop at a match, so the last entry with this index wins. After a normal
    // creation sequence each index occurs once.
    if (e->Index == addressIndex) found = e;
  }
  if (!found) return FailCode(config::ERROR_code_coin_type_not_exist, "地址不存在");
  return KeyTexts(*found, password);
}

CodeResult<Keystore::AddressKeyText> Keystore::GetAddressKeyCoinType(std::string_view password,
                                                                     std::string_view coinName,
                                                                     uint32_t addressIndex) const {
  std::shared_lock l(mu_);
  auto e = addrOtherMap.Load(OtherKey(coinName, addressIndex));
  // An unknown name or index and an entry that is present but null give different codes.
  if (!e) return FailCode(config::ERROR_code_addr_not_found, "未找到此地址");
  if (!*e) return FailCode(config::ERROR_code_coin_type_not_exist, "CoinName地址不存在");
  return KeyTexts(**e, password);
}

// ---- file form

protobuf::Keystore Keystore::Conver() const {
  protobuf::Keystore r;
  r.KeystoreIndex = static_cast<uint64_t>(KeystoreIndex);
  r.Nickname = Nickname;
  // Takes the prefix of a live wallet before the keystore's own, so the record carries the one in
  // use. The addrPreLocked form is needed because Save runs with mu_ held.
  r.AddrPre = addrPreLocked();
  r.CryptedSeed = Bytes(CryptedSeed);
  r.Salt = Bytes(Salt);
  r.Rounds = Rounds;
  r.CheckHash = Bytes(CheckHash);
  for (const auto& e : Addrs) r.CoinAddr.push_back(e->Conver());
  for (const auto& e : NetAddrs) r.NetAddr.push_back(e->Conver());
  for (const auto& e : DHAddrs) r.DHAddr.push_back(e->Conver());
  for (const auto& e : AddrsOther) r.CoinAddrOther.push_back(e->Conver());
  r.Version = Version;
  return r;
}

// Builds the record before taking record_mu_, then swaps the pointer. Readers of Record need only
// that short lock and keep their snapshot even when a newer one replaces it.
void Keystore::RefreshRecord() {
  auto r = std::make_shared<const protobuf::Keystore>(Conver());
  std::lock_guard l(record_mu_);
  record_ = std::move(r);
}

std::shared_ptr<const protobuf::Keystore> Keystore::Record() const {
  std::lock_guard l(record_mu_);
  return record_;
}

// The callers hold mu_ exclusively, as Conver reads the members without locking. The record is
// refreshed first, so it reflects the change even if the write fails.
CodeStatus Keystore::Save() {
  RefreshRecord();
  // A keystore that belongs to a live wallet is written by the wallet; the own store is used only
  // without one.
  if (auto w = wallet.lock()) return w->Save();
  if (!store) return FailSys(kErrNoStore.message());
  return store->Save(Proto());
}

KeystorePtr ConverProtoKeystore(const protobuf::Keystore& r, std::shared_ptr<const KeyStretch> stretch) {
  auto ks = Keystore::New({}, r.AddrPre, std::move(stretch));
  ks->KeystoreIndex = static_cast<int64_t>(r.KeystoreIndex);
  ks->Nickname = r.Nickname;
  ks->CryptedSeed = Opt(r.CryptedSeed);
  ks->Salt = Opt(r.Salt);
  ks->Rounds = r.Rounds;
  ks->CheckHash = Opt(r.CheckHash);
  // Comes after salt, rounds and check hash are set, since it copies them. No one-round hash is
  // known yet, so the first seed password check takes the slow path.
  ks->PublishParams();
  ks->Version = r.Version;
  for (const auto& c : r.CoinAddr) {
    auto e = ConverProtoCoinAddr(c);
    ks->Adopt(e);
    ks->Addrs.push_back(e);
    // An entry of a coin the registry does not know has no address value and
    // stays out of the index.
    if (e->Addr) ks->addrMap.Store(e->Addr->Bytes(), e);
  }
  for (const auto& c : r.NetAddr) {
    ks->NetAddrs.push_back(ConverProtoCoinAddr(c));
    ks->Adopt(ks->NetAddrs.back());
  }
  for (const auto& c : r.DHAddr) {
    ks->DHAddrs.push_back(ConverProtoCoinAddr(c));
    ks->Adopt(ks->DHAddrs.back());
  }
  for (const auto& c : r.CoinAddrOther) {
    auto e = ConverProtoCoinAddr(c);
    ks->Adopt(e);
    ks->AddrsOther.push_back(e);
    // If two records share a name and index, both stay in the list but the index finds the later
    // one.
    ks->addrOtherMap.Store(OtherKey(e->CoinName, e->Index), e);
  }
  // Makes Record match the loaded data without waiting for a first Save.
  ks->RefreshRecord();
  return ks;
}

// Only decodes the bytes; whether the store is complete is tested by Load or CheckIntact.
CodeResult<KeystorePtr> ParseKeystore(std::string_view bytes) {
  protobuf::Keystore r;
  if (auto st = r.Unmarshal(bytes); !st) return Sys(st.error());
  return ConverProtoKeystore(r);
}

// Reads and parses into a temporary keystore before taking mu_, so a missing store, a failed read
// or bad bytes leave this one as it was. Its fields and entries are then taken over and both
// indexes are built again.
CodeStatus Keystore::Load() {
  if (!store) return FailSys(kErrNoStore.message());
  auto bytes = store->Load();
  if (!bytes) return std::unexpected(bytes.error());
  auto parsed = ParseKeystore(*bytes);
  if (!parsed) return std::unexpected(parsed.error());
  auto& p = **parsed;
  std::unique_lock l(mu_);
  addrPre = p.addrPre;
  Nickname = p.Nickname;
  CryptedSeed = p.CryptedSeed;
  Salt = p.Salt;
  CheckHash = p.CheckHash;
  Rounds = p.Rounds;
  RoundsTemp = 1;
  {
    // Cleared explicitly because PublishParams does so only when the salt or rounds differ. A
    // reloaded file may have the same salt but another password, and the old cached hash would
    // then decide the check.
    std::lock_guard c(cache_mu_);
    CheckHashTemp_.clear();
    verified_.clear();
  }
  PublishParams();
  // The record has no field for the language, so a load goes back to English; a caller who wants
  // Chinese words must call SetLang again.
  MnemonicLang = derivation::EnglishWordlist();
  Addrs = p.Addrs;
  NetAddrs = p.NetAddrs;
  DHAddrs = p.DHAddrs;
  AddrsOther = p.AddrsOther;
  if (!checkIntactLocked()) return FailCode(config::ERROR_code_wallet_incomplete);
  addrMap.Clear();
  addrOtherMap.Clear();
  for (auto* list : {&Addrs, &NetAddrs, &DHAddrs, &AddrsOther}) {
    // The entries still point weakly to the temporary keystore, which ends with this method, so
    // each must be tied to this one.
    for (auto& e : *list) Adopt(e);
  }
  for (auto& e : Addrs) {
    // Entries without an address value are kept in the list but cannot be found by address.
    if (e->Addr) addrMap.Store(e->Addr->Bytes(), e);
  }
  for (auto& e : AddrsOther) addrOtherMap.Store(OtherKey(e->CoinName, e->Index), e);
  RefreshRecord();
  return {};
}

}  // namespace keystore::v2
