// A keystore: one seed, stored encrypted under the seed password, and every
// key derived from it (chain-coin addresses, the network key and the
// key-agreement key), each protected by a password of its own.
//
// A Keystore is shared between threads through shared_ptr: its lists are
// guarded by `lock` (read-write), the cached one-round check hashes by a
// small mutex of their own. Lock order: the wallet's lock, then a keystore's
// lock, then the wallet's save path.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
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

inline const utils::Error kErrAddressBuild{"chain address could not be built"};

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
  CodeResult<bool> CheckSeedPassword(std::string_view password) const;
  CodeStatus UpdateSeedPwd(std::string_view oldpwd, std::string_view newpwd);
  CodeStatus UpdateKeystoreNickname(std::string_view nickname, std::string_view pwd);
  void SetLang(std::string_view lan);
  bool CheckIntact() const;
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
  CodeResult<CoinAddressInfoPtr> GetCoinAddrInfo(std::string_view addrBytes, std::string_view password) const;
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
  // exclusive `lock`, or before the keystore is shared.
  std::weak_ptr<Wallet> wallet;
  std::string filepath;  // of a keystore kept alone
  std::string addrPre;
  int64_t KeystoreIndex = 0;
  std::string Nickname;
  std::string CryptedSeed;
  std::string Salt;
  uint64_t Rounds = 0;
  std::string CheckHash;
  uint64_t RoundsTemp = 1;
  mutable std::shared_mutex lock;
  v1::derivation::Wordlist MnemonicLang = v1::derivation::EnglishWordlist();
  std::vector<CoinAddressInfoPtr> Addrs;       // guarded by lock
  std::vector<CoinAddressInfoPtr> NetAddrs;    // guarded by lock
  std::vector<CoinAddressInfoPtr> DHAddrs;     // guarded by lock
  std::vector<CoinAddressInfoPtr> AddrsOther;  // guarded by lock
  internal::ConcurrentMap<std::string, CoinAddressInfoPtr> addrMap;
  internal::ConcurrentMap<std::string, CoinAddressInfoPtr> addrOtherMap;
  std::shared_ptr<Store> store;  // of a keystore kept alone
  uint64_t Version = 0;
  std::shared_ptr<const KeyStretch> stretch;

  // The one-round check hash cached after the first accepted password.
  std::string CheckHashTemp() const;

  // Points the entry's back reference at this keystore.
  void Adopt(const CoinAddressInfoPtr& e);
  // Re-takes the record that the next save writes; the caller holds `lock`
  // exclusively (or nobody else sees the keystore yet).
  void RefreshRecord();

 private:
  friend class CoinAddressInfo;
  friend class Wallet;
  friend class PrkCoinAddrs;
  Keystore() = default;

  // PBKDF2(secret, Salt, Rounds): the slow run happens once per secret and
  // keystore object; later calls find it by the secret's one-round hash.
  utils::Result<std::string> SlowHash(std::string_view secret) const;
  void RememberSlow(std::string oneRound, std::string slow) const;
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

  mutable std::mutex cache_mu_;
  mutable std::string CheckHashTemp_;  // guarded by cache_mu_
  struct Verified {
    std::string one_round;
    std::string slow;
  };
  mutable std::vector<Verified> verified_;  // guarded by cache_mu_

  mutable std::mutex record_mu_;
  std::shared_ptr<const protobuf::Keystore> record_;  // guarded by record_mu_
};

using KeystorePtr = std::shared_ptr<Keystore>;

// A keystore from its record, without wallet.
KeystorePtr ConverProtoKeystore(const protobuf::Keystore& record,
                                std::shared_ptr<const KeyStretch> stretch = DefaultKeyStretch());
CodeResult<KeystorePtr> ParseKeystore(std::string_view bytes);

// Writes one error line with the record's text under "ERR".
void LogErr(const config::ERROR& e);

}  // namespace keystore::v2
