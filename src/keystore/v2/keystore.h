// A keystore: one seed, stored encrypted under the seed password, and every
// key derived from it (chain-coin addresses, the network key and the
// key-agreement key), each protected by a password of its own.
//
// A Keystore is shared between threads through shared_ptr: its stored fields
// and lists are guarded by a read-write lock, the cached one-round check
// hashes by a small mutex of their own. Password checks read the salt, the
// rounds and the seed's check hash from an immutable snapshot, so they may
// run without the keystore's lock. Lock order: the wallet's lock, then a
// keystore's lock, then the wallet's save path.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "keystore/v1/derivation/bip39.h"
#include "keystore/v2/coin_address/account_chains.h"
#include "keystore/v2/coin_address/registry.h"
#include "keystore/v2/coin_address_info.h"
#include "keystore/v2/internal/concurrent_map.h"
#include "keystore/v2/key_stretch.h"
#include "keystore/v2/store.h"
#include "utils/error.h"

namespace keystore::v2 {

class Wallet;

inline constexpr uint64_t VERSION_v1 = 1;
inline constexpr uint64_t VERSION_v2 = 2;

inline const utils::Error& kErrAddressBuild = ::utils::ErrorConstant("chain address could not be built");

// What the password checks of a keystore read, replaced whole (never changed
// in place) whenever a load or a password change rewrites one of them.
struct PasswordParams {
  std::string Salt;
  uint64_t Rounds = 0;
  uint64_t RoundsTemp = 1;
  std::string CheckHash;  // of the seed password
};

struct NetKeyPair {
  std::string puk;  // 32 bytes
  std::string prk;  // 64 bytes: seed then public key
};

class Keystore : public std::enable_shared_from_this<Keystore> {
 public:
  // An empty keystore for `wallet` (may be null for one kept alone).
  static std::shared_ptr<Keystore> New(std::weak_ptr<Wallet> wallet, std::string addrPre,
                                       std::shared_ptr<const KeyStretch> stretch = DefaultKeyStretch());
  // A new keystore of `wallet` made from a random seed with `password` for everything.
  static CodeResult<std::shared_ptr<Keystore>> NewKeystoreRand(const std::shared_ptr<Wallet>& wallet,
                                                               std::string_view password);

  // ---- seed, mnemonic and passwords
  CodeResult<std::string> ExportMnemonic(std::string_view pwd);
  CodeResult<std::string> ExportMnemonicEncry(std::string_view seedPassword, std::string_view wordsPassword);
  // Takes no lock: reads the published snapshot of the check values.
  CodeResult<bool> CheckSeedPassword(std::string_view password) const;
  CodeStatus UpdateSeedPwd(std::string_view oldpwd, std::string_view newpwd);
  CodeStatus UpdateKeystoreNickname(std::string_view nickname, std::string_view pwd);
  void SetLang(std::string_view lan);
  bool CheckIntact() const;  // takes the lock shared
  std::string GetFilePath() const;
  std::string GetAddrPre() const;
  std::shared_ptr<Wallet> GetWallet() const { return wallet.lock(); }

  // ---- creation (on a keystore no other thread sees yet)
  CodeStatus CreateRand(std::string_view nickname, std::string_view password, std::string_view coinAddrPassword,
                        std::string_view netAddrPassword, std::string_view dhPassword, int coinAddrNum);
  CodeStatus initBySeed(std::string_view seed, std::string_view nickname, std::string_view password,
                        int coinAddrNum, std::string_view coinAddrPassword, std::string_view netAddrPassword,
                        std::string_view dhPassword);
  CodeStatus ImportMnemonic(std::string_view words, std::string_view nickname, std::string_view password,
                            std::string_view coinAddrPassword, std::string_view netAddrPassword,
                            std::string_view dhPassword, int coinAddrNum = 1);
  CodeStatus ImportMnemonicEncry(std::string_view words, std::string_view nickname,
                                 std::string_view wordsPassword, std::string_view seedPassword,
                                 std::string_view coinAddrPassword, std::string_view netAddrPassword,
                                 std::string_view dhPassword);

  // ---- network and key-agreement keys
  CodeStatus CreateNetAddr(std::string_view seedPassword, std::string_view coinAddrPassword);
  CodeResult<CoinAddressInfoPtr> CreateDHKey(std::string_view seedPassword, std::string_view dhKeyPassword);
  CodeResult<CoinAddressInfoPtr> GetNetAddrInfo(std::string_view password) const;
  CodeResult<CoinAddressInfoPtr> GetDHAddrInfo(std::string_view password) const;
  std::vector<CoinAddressInfoPtr> GetNetAddrAll() const;
  std::vector<CoinAddressInfoPtr> GetDHAddrInfoAll() const;
  CodeResult<NetKeyPair> GetNetAddrKeyPair(std::string_view password) const;
  CodeResult<KeyPair> GetDhAddrKeyPair(std::string_view password) const;
  // Which network and key-agreement entries are the newest (the ones the
  // two calls above open): the same objects while those entries stand; a
  // new or reloaded entry is another. Lets a caller keep what it derived
  // from them. Null where there is none.
  struct NewestEntries {
    std::shared_ptr<const void> net, dh;
  };
  NewestEntries Newest() const;
  CodeStatus UpdateNetAddrPwd(std::string_view oldPassword, std::string_view newPassword);
  CodeStatus UpdateDHKeyPwd(std::string_view oldPassword, std::string_view newPassword);
  CodeResult<std::string> GetPwdByPrk(std::string_view prk) const;

  // ---- chain-coin addresses
  // The new address's bytes.
  CodeResult<std::string> CreateCoinAddr(std::string_view nickname, std::string_view seedPassword,
                                         std::string_view coinAddrPassword);
  std::vector<CoinAddressInfoPtr> GetCoinAddrAll() const;
  // A snapshot of the first chain-coin address; 40011 when there is none.
  CodeResult<CoinAddressInfoPtr> GetZeroAddress() const;
  CoinAddressInfoPtr FindCoinAddr(const coin_address::AddressInterface& addr) const;
  // A snapshot of the record, taken under the shared lock.
  CodeResult<CoinAddressInfoPtr> GetCoinAddrInfo(std::string_view addrBytes, std::string_view password) const;
  // addrInfo is a snapshot, or the caller holds this keystore's lock.
  CodeResult<PukPrk> Decrypt(std::string_view pwd, const CoinAddressInfo& addrInfo) const;
  CodeStatus UpdateCoinAddrNickname(std::string_view addrBytes, std::string_view password,
                                    std::string_view nickname);
  CodeStatus UpdateCoinAddrPwd(std::string_view addrBytes, std::string_view oldPassword,
                               std::string_view newPassword);
  // Moves the chain-coin address at `position` in Addrs to the first
  // version's address and keys; the keystore then makes no new addresses.
  CodeStatus ConvertOldVersionAddress(int64_t position, std::string_view pwd);
  // Rebuilds the address at `position` from its public key in today's form.
  CodeStatus ConvertNewVersionAddress(int64_t position, std::string_view pwd);
  CodeStatus UpdateCoinTypeAddressNickname(std::string_view coinName, uint32_t index, std::string_view password,
                                           std::string_view nickname);
  CodeStatus UpdateCoinTypeAddressPwd(std::string_view coinName, uint32_t index, std::string_view oldPassword,
                                      std::string_view newPassword);

  // ---- addresses of other coins
  CodeResult<CoinAddressInfoPtr> CreateAddressCoinType(std::string_view nickname, std::string_view seedPassword,
                                                       std::string_view coinAddrPassword,
                                                       std::string_view coinName, uint32_t addressIndex);
  struct AddressKeyText {
    std::string nickname;
    std::string addr;
    std::string puk;
    std::string prk;
  };
  CodeResult<AddressKeyText> GetCoinAddrKeyByIndex(std::string_view password, uint32_t addressIndex) const;
  CodeResult<AddressKeyText> GetAddressKeyCoinType(std::string_view password, std::string_view coinName,
                                                   uint32_t addressIndex) const;

  // ---- file form
  CodeStatus Save();
  CodeStatus Load();
  protobuf::Keystore Conver() const;
  std::string Proto() const { return Conver().Marshal(); }

  // Fields (file mapping: see the file records). Changed only under the
  // exclusive lock, or before the keystore is shared; read under the lock
  // held at least shared. KeystoreIndex is fixed once the keystore is shared.
  std::weak_ptr<Wallet> wallet;  // set before the keystore is shared
  std::string filepath;          // of a keystore kept alone; set before it is shared
  std::string addrPre;   // guarded by mu_
  int64_t KeystoreIndex = 0;
  std::string Nickname;     // guarded by mu_
  std::string CryptedSeed;  // guarded by mu_
  // Each change of these four is published with PublishParams.
  std::string Salt;         // guarded by mu_
  uint64_t Rounds = 0;      // guarded by mu_
  std::string CheckHash;    // guarded by mu_
  uint64_t RoundsTemp = 1;  // guarded by mu_
  v1::derivation::Wordlist MnemonicLang = v1::derivation::EnglishWordlist();  // guarded by mu_
  // The entries' stored fields are guarded by mu_ as well.
  std::vector<CoinAddressInfoPtr> Addrs;       // guarded by mu_
  std::vector<CoinAddressInfoPtr> NetAddrs;    // guarded by mu_
  std::vector<CoinAddressInfoPtr> DHAddrs;     // guarded by mu_
  std::vector<CoinAddressInfoPtr> AddrsOther;  // guarded by mu_
  internal::ConcurrentMap<std::string, CoinAddressInfoPtr> addrMap;
  internal::ConcurrentMap<std::string, CoinAddressInfoPtr> addrOtherMap;
  std::shared_ptr<Store> store;  // of a keystore kept alone; set before it is shared
  uint64_t Version = 0;          // guarded by mu_
  std::shared_ptr<const KeyStretch> stretch;  // fixed at construction

  // The check values as last published; never null.
  std::shared_ptr<const PasswordParams> Params() const;

  // The one-round check hash cached after the first accepted password.
  std::string CheckHashTemp() const;

  // Points the entry's back reference at this keystore.
  void Adopt(const CoinAddressInfoPtr& e);
  // Re-takes the record that the next save writes; the caller holds the
  // lock exclusively (or nobody else sees the keystore yet).
  void RefreshRecord();
  // Publishes Salt, Rounds, RoundsTemp and CheckHash to the password checks,
  // together with the seed's new one-round hash when given; the caller holds
  // the lock exclusively (or nobody else sees the keystore). A new salt or
  // round count forgets the cached check hashes.
  void PublishParams(std::optional<std::string> seedTemp = std::nullopt);

 private:
  friend class CoinAddressInfo;
  friend class Wallet;
  friend class PrkCoinAddrs;
  Keystore() = default;

  // PBKDF2(secret, Salt, Rounds). A secret accepted before (or being set,
  // with `remember`) is found by its one-round hash instead of a slow run;
  // wrong secrets are never kept, and the memo holds at most kMaxRemembered.
  utils::Result<std::string> SlowHash(const PasswordParams& p, std::string_view secret,
                                      bool remember = false) const;
  // Whether the slow hash of secret equals want; an accepted secret is kept.
  utils::Result<bool> SlowCheck(const PasswordParams& p, std::string_view secret, std::string_view want) const;
  void RememberSlow(const PasswordParams& p, std::string oneRound, std::string slow) const;
  // Sets the seed's one-round hash unless p was replaced meanwhile.
  void CacheSeedTemp(const PasswordParams& p, std::string oneRound) const;
  std::string addrPreLocked() const;
  bool checkIntactLocked() const;
  CodeResult<std::string> exportMnemonic(std::string_view pwd) const;
  CodeResult<std::string> exportSeed(std::string_view pwd) const;
  CodeResult<CoinAddressInfoPtr> buildNetAddrByHkdfChain(std::string_view seedPassword,
                                                         std::string_view coinAddrPassword);
  CodeResult<CoinAddressInfoPtr> buildDHAddrByHkdfChain(std::string_view seedPassword,
                                                        std::string_view coinAddrPassword);
  CodeResult<CoinAddressInfoPtr> buildByHkdfChain(std::string_view seedPassword, std::string_view password,
                                                  bool net);
  CodeResult<CoinAddressInfoPtr> buildCoinAddrByCoinType(const coin_address::CoinTypeAddressFactoryInterface& f,
                                                         std::string_view nickname, std::string_view seedPassword,
                                                         std::string_view coinAddrPassword,
                                                         std::string_view coinName, uint32_t coinType,
                                                         uint32_t index);
  CodeResult<CoinAddressInfoPtr> buildSolCoinAddrByCoinType(const coin_address::AddressSOLBuilder& sol,
                                                            std::string_view nickname,
                                                            std::string_view seedPassword,
                                                            std::string_view coinAddrPassword,
                                                            std::string_view coinName, uint32_t coinType,
                                                            uint32_t index);
  std::shared_ptr<const protobuf::Keystore> Record() const;
  CodeStatus SaveLocked();

  static constexpr size_t kMaxRemembered = 8;

  mutable std::shared_mutex mu_;
  mutable std::mutex cache_mu_;
  std::shared_ptr<const PasswordParams> params_ = std::make_shared<const PasswordParams>();  // guarded by cache_mu_
  mutable std::string CheckHashTemp_;  // guarded by cache_mu_
  struct Verified {
    std::string one_round;
    std::string slow;
  };
  mutable std::vector<Verified> verified_;  // guarded by cache_mu_; oldest first

  mutable std::mutex record_mu_;
  std::shared_ptr<const protobuf::Keystore> record_;  // guarded by record_mu_
};

using KeystorePtr = std::shared_ptr<Keystore>;

// A keystore from its record, without wallet.
KeystorePtr ConverProtoKeystore(const protobuf::Keystore& record,
                                std::shared_ptr<const KeyStretch> stretch = DefaultKeyStretch());
CodeResult<KeystorePtr> ParseKeystore(std::string_view bytes);

// Writes one error line with the record's text (code and message) under
// "ERR"; the caller field names the place that failed.
void LogErr(const config::ERROR& e, std::source_location loc = std::source_location::current());

}  // namespace keystore::v2
