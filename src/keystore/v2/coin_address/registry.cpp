/*
 * Maps exact coin names to a BIP-44 coin type and a shared address builder, and converts key bytes
 * to and from each coin's text form. Lookups go through one process-wide registry that fills
 * itself on first use; readers share its lock, while a registration holds it alone. The key-text
 * functions do not consult that registry: they choose hex or Base58 from fixed names, so
 * registering a new coin does not give its private keys a text form.
 */
#include "keystore/v2/coin_address/registry.h"

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "keystore/v2/base58/base58.h"
#include "keystore/v2/coin_address/account_chains.h"
#include "keystore/v2/coin_address/address_coin.h"
#include "keystore/v2/coin_address/btc_family.h"
#include "keystore/v2/config/coin_names.h"
#include "utils/hex.h"

namespace keystore::v2::coin_address {

namespace cfg = config;

namespace {

// Sets the top bit, which marks a hardened BIP-32 index: H(60) is 0x8000003C and H(0) is
// 0x80000000.
constexpr uint32_t H(uint32_t n) { return n + 0x80000000u; }

struct Entry {
  uint32_t coinType;
  FactoryPtr factory;
};

// entries_ and order_ change under the same exclusive lock and nothing is ever removed, so each
// name in order_ has an entry.
class Registry {
 public:
  Registry() {
    // The sequence of these calls is the order that Names() reports, so moving a line changes what
    // callers see.
    Add(cfg::AVAXC, H(60), std::make_shared<AddressAVAXCBuilder>());
    Add(cfg::BCH, H(145), std::make_shared<AddressBCHBuilder>());
    Add(cfg::BSC, H(60), std::make_shared<AddressBSCBuilder>());
    Add(cfg::BTC, H(0), std::make_shared<AddressBTCBuilder>());
    Add(cfg::BTCNativeSegWit, H(0), std::make_shared<AddressBTCNativeSegWitBuilder>());
    Add(cfg::BTCNestedSegWit, H(0), std::make_shared<AddressBTCNestedSegWitBuilder>());
    Add(cfg::BTCTaproot, H(0), std::make_shared<AddressBTCTaprootBuilder>());
    // The two custom types go in without H(): they already carry the hardened bit, and the
    // registry test expects 0x800002DD and 0x800002DE.
    Add(coinName_custom, coinType_coin, std::make_shared<AddressCustomBuilder>());
    Add(coinName_custom_dh, coinType_dh, std::make_shared<AddressCustomDHBuilder>());
    Add(cfg::DOGE, H(3), std::make_shared<AddressDOGEBuilder>());
    Add(cfg::ETC, H(61), std::make_shared<AddressETCBuilder>());
    Add(cfg::ETH, H(60), std::make_shared<AddressETHBuilder>());
    Add(cfg::FIL, H(461), std::make_shared<AddressFILBuilder>());
    Add(cfg::LTC, H(2), std::make_shared<AddressLTCBuilder>());
    Add(cfg::LTCNestedSegWit, H(2), std::make_shared<AddressLTCNestedSegWitBuilder>());
    Add(cfg::POLYGON, H(60), std::make_shared<AddressPOLYGONBuilder>());
    Add(cfg::SOL, H(501), std::make_shared<AddressSOLBuilder>());
    Add(cfg::TRX, H(195), std::make_shared<AddressTrxBuilder>());
    Add(cfg::XRP, H(144), std::make_shared<AddressXRPBuilder>());
  }

  void Add(std::string_view name, uint32_t coinType, FactoryPtr f) {
    std::unique_lock lock(mu_);
    auto [it, fresh] = entries_.insert_or_assign(std::string(name), Entry{coinType, std::move(f)});
    // A replaced name keeps its first position; only a new name is appended, so order_ holds no
    // duplicates.
    if (fresh) order_.push_back(it->first);
  }

  // Returns a copy made under the lock. Its shared_ptr keeps the builder alive even if another
  // thread replaces the entry right afterwards.
  std::optional<Entry> Find(std::string_view name) const {
    std::shared_lock lock(mu_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  std::vector<std::string> Names() const {
    std::shared_lock lock(mu_);
    return order_;
  }

 private:
  mutable std::shared_mutex mu_;
  // std::less<> lets Find search by string_view without building a std::string.
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_
  std::vector<std::string> order_;                    // guarded by mu_
};

Registry& TheRegistry() {
  // Initialization of a function-local static is thread-safe, and since the object is never
  // deleted, lookups still work while other statics are being destroyed.
  static auto* const r = new Registry();  // lives for the process
  return *r;
}

enum class KeyText { kNone, kHex, kBase58 };

// Names are compared exactly, so "eth" gives kNone. A coin can be registered and still give kNone,
// as "QZB_DH" does.
KeyText KeyTextOf(std::string_view coinName) {
  static constexpr std::string_view kHexCoins[] = {cfg::AVAXC, cfg::BSC, cfg::ETC, cfg::ETH,
                                                   cfg::FIL,   cfg::POLYGON, cfg::TRX, cfg::XRP};
  static constexpr std::string_view kBase58Coins[] = {cfg::BCH,  cfg::BTC, cfg::BTCNativeSegWit,
                                                      cfg::BTCNestedSegWit, cfg::BTCTaproot, cfg::DOGE,
                                                      cfg::LTC,  cfg::LTCNestedSegWit, cfg::SOL};
  for (auto n : kHexCoins) {
    if (n == coinName) return KeyText::kHex;
  }
  if (coinName == GetCoinTypeCustom().coinName) return KeyText::kHex;
  for (auto n : kBase58Coins) {
    if (n == coinName) return KeyText::kBase58;
  }
  return KeyText::kNone;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void RegisterCoinTypeAddress(std::string_view coinName, uint32_t coinType, FactoryPtr factory) {
  TheRegistry().Add(coinName, coinType, std::move(factory));
}

FactoryPtr GetCoinTypeFactory(std::string_view coinName) {
  auto e = TheRegistry().Find(coinName);
  return e ? e->factory : nullptr;
}

uint32_t GetCoinType(std::string_view coinName) {
  auto e = TheRegistry().Find(coinName);
  // No built-in coin has type 0, as even BTC is stored as 0x80000000, so 0 can stand for an
  // unknown name.
  return e ? e->coinType : 0;
}

std::vector<std::string> RegisteredCoinNames() { return TheRegistry().Names(); }

std::string HexLower(std::string_view bytes) { return utils::HexEncode(bytes); }

utils::Result<std::string> Hex2Bytes(std::string_view text) {
  // The prefix must go before the length is tested for oddness: "0XABC" becomes "ABC", is padded
  // to "0ABC" and decodes to 0A BC.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  std::string s;
  if (text.size() % 2 == 1) s.push_back('0');
  s.append(text);
  std::string out;
  out.reserve(s.size() / 2);
  // The padding made the length even, so s[i + 1] is in range for every i.
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = HexValue(s[i]), lo = HexValue(s[i + 1]);
    if (hi < 0 || lo < 0) {
      // Reports the leftmost bad digit of the pair, looking at the second one only if the first is
      // valid.
      char bad = hi < 0 ? s[i] : s[i + 1];
      return utils::Fail("encoding/hex: invalid byte: '" + std::string(1, bad) + "'");
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::string CoinTypeAddressPrkBytesToString(std::string_view prk, std::string_view coinName) {
  switch (KeyTextOf(coinName)) {
    case KeyText::kHex: return "0x" + HexLower(prk);
    case KeyText::kBase58: return base58::Encode(prk);
    case KeyText::kNone: break;
  }
  return {};
}

utils::Result<std::string> CoinTypeAddressPrkStringToBytes(std::string_view text, std::string_view coinName) {
  switch (KeyTextOf(coinName)) {
    case KeyText::kHex: return Hex2Bytes(text);
    case KeyText::kBase58: return base58::Decode(text);
    case KeyText::kNone: break;
  }
  return utils::Fail(kErrPrkStringNotImplemented);
}

std::string CoinTypeAddressPukBytesToString(std::string_view puk, std::string_view) { return "0x" + HexLower(puk); }

}  // namespace keystore::v2::coin_address
