// The base coin record every coin of the wallet holds by reference: its
// chain and name, and once a mnemonic is given the key tree and the derived
// key along the key store's own path for the coin.
//
// A record belongs to one coin value; it is not guarded and not shared
// between threads while keys are loaded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "keystore/v1/derivation/bip32.h"
#include "keystore/v2/key_tree.h"
#include "utils/error.h"
#include "zelbwallet/wallet/common/coin.h"

namespace zelbwallet::wallet::common {

struct coinAddres {
  coinAddres() = default;
  coinAddres(std::string chain_, std::string name_) : chain(std::move(chain_)), name(std::move(name_)) {}
  ~coinAddres();

  std::string chain;
  std::string name;
  // Empty until a mnemonic is loaded.
  std::shared_ptr<keystore::v2::KeyTreeGenerator> master;
  // The change-level key m/purpose'/coinType'/0'/0 of `keyCoin`.
  std::optional<keystore::v1::derivation::ExtendedKey> key;
  std::string keyCoin;   // the key store's coin name the key was loaded for
  std::string mnemonic;  // Ed25519 coins derive from the seed, not the tree

  // Chain and name only: the copy holds no keys.
  std::shared_ptr<coinAddres> Clone() const { return std::make_shared<coinAddres>(chain, name); }

  // ErrorUnLoadWallet unless keys are loaded. The witness form is the native
  // SegWit address where the key store has one for the coin.
  utils::Result<Coin> GetChildCoin(uint32_t index, bool witness) const;
  // Loads the keys for the key store's coin name `coinType` (kept even when
  // the derivation then fails) and derives the coin at `index`. A name the
  // key store does not know gives ErrNoSupportCoin.
  utils::Result<Coin> GetCoinWithMnemonic(std::string_view mnemonicText, std::string_view coinType,
                                          uint32_t index);
};

using CoinAddresPtr = std::shared_ptr<coinAddres>;

}  // namespace zelbwallet::wallet::common
