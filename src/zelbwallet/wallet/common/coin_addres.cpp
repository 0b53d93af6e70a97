/*
 * Derives a coin's address and private key from a mnemonic. Loading builds the key tree and keeps
 * the change-level key of one coin; later requests for a child take one step from that key, or
 * walk the tree again when the witness form needs another path. Solana goes from the mnemonic
 * directly. All routes end in the same step, which turns a key pair into a coin record, and key
 * material is wiped on the way.
 */
#include "zelbwallet/wallet/common/coin_addres.h"


#include "keystore/v1/derivation/bip39.h"
#include "keystore/v2/coin_address/account_chains.h"
#include "keystore/v2/coin_address/registry.h"
#include "keystore/v2/config/coin_names.h"
#include "utils/wipe.h"
#include "zelbwallet/config/config.h"

namespace zelbwallet::wallet::common {
namespace {

namespace ca = keystore::v2::coin_address;
using keystore::v1::derivation::kHardened;

constexpr uint32_t kPurpose44 = 44 | kHardened;

// Picks the hardened purpose by exact coin name: 49 for nested SegWit, 84 for native SegWit, 86
// for Taproot. Any other name falls back to 44.
uint32_t PurposeOf(std::string_view coinName) {
  namespace n = keystore::v2::config;
  if (coinName == n::BTCNestedSegWit || coinName == n::LTCNestedSegWit) return 49 | kHardened;
  if (coinName == n::BTCNativeSegWit) return 84 | kHardened;
  if (coinName == n::BTCTaproot) return 86 | kHardened;
  return kPurpose44;
}

// Wipes both keys when it goes out of scope, so early error returns are covered as well.
struct KeyPair {
  std::string prk, puk;
  ~KeyPair() {
    utils::Wipe(prk);
    utils::Wipe(puk);
  }
};

// A failed build passes its error on, and an empty result becomes ErrNoSupportCoin. The returned
// coin carries the private key as text, and its Alias stays empty.
utils::Result<Coin> Finish(const ca::CoinTypeAddressFactoryInterface& f, std::string_view coinName,
                           std::string_view name, const KeyPair& keys) {
  auto addr = f.BuildAddress(config::Vorlk, keys.puk);
  if (!addr) return utils::Fail(addr.error().ToError());
  if (!*addr) return utils::Fail(ErrNoSupportCoin);
  Coin c;
  c.Name = std::string(name);
  c.PriKey = ca::CoinTypeAddressPrkBytesToString(keys.prk, coinName);
  c.Address = (*addr)->String();
  return c;
}

}  // namespace

coinAddres::~coinAddres() { utils::Wipe(mnemonic); }

utils::Result<Coin> coinAddres::GetChildCoin(uint32_t index, bool witness) const {
  if (!master || !key) return utils::Fail(ErrorUnLoadWallet);
  std::string coinName = keyCoin;
  // Only plain BTC has a witness form here; for other coins the flag changes nothing.
  if (witness && coinName == keystore::v2::config::BTC) coinName = std::string(keystore::v2::config::BTCNativeSegWit);
  auto f = ca::GetCoinTypeFactory(coinName);
  if (!f) return utils::Fail(ErrNoSupportCoin);
  KeyPair keys;
  if (auto* sol = dynamic_cast<const ca::AddressSOLBuilder*>(f.get())) {
    // The builder gets the purpose and coin type as plain numbers, so the hardened bit is masked
    // off.
    auto k = sol->BuildSolPukAndPrk(mnemonic, 44, ca::GetCoinType(coinName) & ~kHardened, 0, index);
    if (!k) return utils::Fail(k.error().ToError());
    keys.prk = std::move(k->prk);
    keys.puk = std::move(k->puk);
    return Finish(*f, coinName, name, keys);
  }
  utils::Result<keystore::v1::derivation::ExtendedKey> child = utils::Fail(ErrNoSupportCoin);
  // The stored key fits only the coin it was loaded for. After the switch to native SegWit the
  // purpose is 84 instead of 44, so the key is derived from the master.
  if (coinName == keyCoin) {
    child = keystore::v1::derivation::NewChildKey(*key, index);
  } else {
    auto p = master->GetIndexKey(PurposeOf(coinName), ca::GetCoinType(coinName), kHardened, 0, index);
    if (!p) return utils::Fail(p.error());
    child = p->key;
  }
  if (!child) return utils::Fail(child.error());
  std::string raw(reinterpret_cast<const char*>(child->key.data()), child->key.size());
  // The raw bytes now live in `raw`, so the first copy is cleared at once and `raw` right after
  // its use.
  utils::WipeBytes(child->key.data(), child->key.size());
  auto k = f->BuildPukAndPrk(raw);
  utils::Wipe(raw);
  if (!k) return utils::Fail(k.error().ToError());
  keys.prk = std::move(k->prk);
  keys.puk = std::move(k->puk);
  return Finish(*f, coinName, name, keys);
}

utils::Result<Coin> coinAddres::GetCoinWithMnemonic(std::string_view mnemonicText, std::string_view coinType,
                                                    uint32_t index) {
  auto f = ca::GetCoinTypeFactory(coinType);
  if (!f) return utils::Fail(ErrNoSupportCoin);
  if (auto st = keystore::v1::derivation::CheckMnemonic(mnemonicText); !st) return utils::Fail(st.error());
  auto tree = keystore::v2::KeyTreeGenerator::NewByMnemonic(mnemonicText);
  if (!tree) return utils::Fail(tree.error().ToError());
  // Nothing in the record has changed up to here, so an unknown coin or a bad mnemonic leaves
  // earlier keys usable. From here on the old key is dropped first: if the derivation below fails,
  // GetChildCoin reports an unloaded wallet instead of using the key of another coin.
  master = std::move(*tree);
  key.reset();
  keyCoin = std::string(coinType);
  utils::Wipe(mnemonic);
  mnemonic = std::string(mnemonicText);
  auto k = master->GetChangeKey(PurposeOf(coinType), ca::GetCoinType(coinType), kHardened, 0);
  if (!k) return utils::Fail(k.error());
  key = *k;
  return GetChildCoin(index, false);
}

}  // namespace zelbwallet::wallet::common
