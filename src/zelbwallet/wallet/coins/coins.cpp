/*
 * Keeps one process-wide set of prototype coins and hands out clones of them. The first call that
 * reaches coinCollect builds the set; InitErc20 later adds entries whose keys depend on the
 * configured Vorlk, so that value has to be final before it runs. GetCoinWithType turns a chain
 * and a coin name into a registry key, fetches the prototype under the read lock and clones it
 * after the lock is released. The name maps and the unit conversion don't touch the registry.
 */
#include "zelbwallet/wallet/coins/coins.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <shared_mutex>

#include "utils/json_log.h"
#include "utils/thread_annotations.h"
#include "zelbwallet/config/config.h"
#include "zelbwallet/wallet/coins/base_coin.h"
#include "zelbwallet/wallet/coins/errors.h"
#include "zelbwallet/wallet/coins/qzb.h"
#include "zelbwallet/wallet/coins/sol.h"
#include "zelbwallet/wallet/coins/token_erc20.h"
#include "zelbwallet/wallet/coins/trx.h"
#include "zelbwallet/wallet/coins/xrp.h"

namespace zelbwallet::wallet::coins {
namespace {

using common::coinAddres;

std::string Upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values other than EOF, so bytes go through unsigned char
  // first.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// The result points into the caller's text and lives no longer than it.
std::string_view Trim(std::string_view s) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

class CoinCollect {
 public:
  CoinCollect();

  void Put(const std::string& key, ICoinPtr coin) {
    utils::WriterLock lock(mu_);
    PutLocked(key, std::move(coin));
  }
  // Returns a shared pointer taken under the lock, so the coin stays alive even if Put replaces
  // the entry right after; null means no such key.
  ICoinPtr Get(const std::string& key) const {
    utils::ReaderLock lock(mu_);
    auto it = coins_.find(key);
    return it == coins_.end() ? nullptr : it->second;
  }
  std::vector<std::string> Keys() const {
    utils::ReaderLock lock(mu_);
    return order_;
  }

 private:
  void PutLocked(const std::string& key, ICoinPtr coin) REQUIRES(mu_) {
    // A rewritten key leaves its old place before it is appended, so order_ holds no duplicates:
    // writing SHIB again turns SHIB, UNI, USDC into UNI, USDC, SHIB.
    if (coins_.contains(key)) std::erase(order_, key);
    order_.push_back(key);
    coins_[key] = std::move(coin);
  }

  mutable utils::SharedMutex mu_;
  std::map<std::string, ICoinPtr> coins_ GUARDED_BY(mu_);
  std::vector<std::string> order_ GUARDED_BY(mu_);
};

template <class T = BaseCoin>
ICoinPtr ChainCoin(const std::string& chain, const std::string& name) {
  return std::make_shared<T>(std::make_shared<coinAddres>(chain, name));
}

// Needs no lock: it runs inside the initialisation of coinCollect's static, before another thread
// can hold a reference.
CoinCollect::CoinCollect() {
  using namespace config;
  PutLocked(SHIB, NewToken<shib>(SHIB, EthShibAddr));
  PutLocked(UNI, NewToken<uniswap>(UNI, EthUniAddr));
  PutLocked(USDC, NewToken<usdc>(USDC, EthUsdcAddr));
  PutLocked(DAI, NewToken<dai>(DAI, EthDaiAddr));
  const auto& chains = ChainMap();
  for (const char* name : {"AVAX", "BCH", "BNB", "BTC", "DOGE", "ETC", "ETH", "FIL", "LTC", "MATIC"}) {
    const std::string n = name;
    // at throws for a name without a ChainMap entry, so a coin added to this list needs one there
    // too.
    const std::string& chain = chains.at(n);
    if (n == "BNB") {
      PutLocked(n, ChainCoin<bsc>(chain, n));
    } else if (n == "FIL") {
      PutLocked(n, ChainCoin<fil>(chain, n));
    } else {
      PutLocked(n, ChainCoin(chain, n));
    }
  }
  PutLocked(SOL, ChainCoin<sol>(SOLChain, SOL));
  PutLocked(TRX, ChainCoin<trx>(TrxChain, TRX));
  PutLocked(XRP, ChainCoin<xrp>(XRPChain, XRP));
}

CoinCollect& coinCollect() {
  static auto* const r = new CoinCollect();  // lives for the process
  return *r;
}

}  // namespace

const std::map<std::string, std::string, std::less<>>& ChainMap() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"DOGE", "Dogecoin"},
      {"BTC", "Bitcoin"},
      {"LTC", "Litecoin"},
      {"AVAX", "Avalanche C-Chain"},
      {"ETH", "Ethereum"},
      {"ETC", "Ethereum Classic"},
      {"BNB", "BNB Chain"},
      {"TRX", "TRON"},
      {"XRP", "Ripple"},
      {"SOL", "Solana"},
      {"MATIC", "Polygon"},
      {"FIL", "Filecoin"},
      {"BCH", "Bitcoin Cash"},
      // The chain coin under its name before the start-up renames it.
      {"QZB", config::VorlkChain},
  };
  return m;
}

const std::map<std::string, std::string, std::less<>>& CoinTypeMap() {
  static const std::map<std::string, std::string, std::less<>> m = [] {
    std::map<std::string, std::string, std::less<>> r;
    // emplace keeps the first pair, so two coins with one chain name would leave the later one out
    // of this map.
    for (const auto& [coin, chain] : ChainMap()) r.emplace(chain, coin);
    return r;
  }();
  return m;
}

void InitErc20() {
  using namespace config;
  // Each Put locks on its own, so a concurrent reader may see only part of the new entries.
  CoinCollect& r = coinCollect();
  r.Put(USDT, NewToken<usdt>(USDT, EthUsdtAddr));
  r.Put("WBTC", NewToken<usdt>("WBTC", EthWbtcAddr));
  // The prefix keeps the Ethereum token apart from the own chain's coin, which is registered under
  // the bare Vorlk below.
  r.Put("ETH-" + Vorlk, NewToken<usdt>(Vorlk, EthVorlkAddr));
  r.Put("USD", NewToken<usdt>("USD", EthUSDAddr));
  r.Put("ETH-BNB", NewToken<usdt>("BNB", EthBNBAddr));
  r.Put("IBTC", NewToken<usdt>("IBTC", EthIBTCLAddr));
  // Another start-up run replaces its own chain coin: no warning for that.
  if (ICoinPtr old = r.Get(Vorlk); old && !dynamic_cast<const qzb*>(old.get())) {
    utils::LogZero().Warn().Str("coin", Vorlk).Msg("the chain coin's name replaces a registered coin");
  }
  r.Put(Vorlk, std::make_shared<qzb>(std::make_shared<coinAddres>(VorlkChain, Vorlk)));
}

utils::Result<ICoinPtr> GetCoinWithType(std::string_view chain, std::string_view coinType) {
  std::string key;
  const std::string upper = Upper(coinType);
  // With chain "Ethereum", "bnb" becomes ETH-BNB; with "BNB Chain" it becomes BNB and yields the
  // bsc coin.
  if (chain == ChainMap().at("ETH") && upper == "BNB") {
    key = "ETH-BNB";
  } else if (chain == ChainMap().at("ETH") && upper == config::Vorlk) {
    key = "ETH-" + config::Vorlk;
  } else {
    key = Upper(Trim(coinType));
  }
  ICoinPtr coin = coinCollect().Get(key);
  if (!coin) return utils::Fail(common::ErrNoSupportCoin);
  return coin->Clone();
}

std::vector<std::string> RegisteredCoins() { return coinCollect().Keys(); }

utils::Result<common::BigInt> transformUnitOfCoin(std::string_view chain, std::string_view token,
                                                  const common::Decimal& amount) {
  using namespace config;
  // Stays -1 for an unlisted pair. Names are compared exactly as given, and the places set the
  // scale: 1.5 USDT at 6 places is 1500000.
  int places = -1;
  if (chain == ETHChain) {
    if (token == USDT || token == USDC) places = 6;
    else if (token == WBTC) places = 8;
    else if (token == BSC || token == DAI || token == UNI || token == SHIB) places = 18;
  } else if (chain == POLYGONChain) {
    if (token == USDT || token == USDC) places = 6;
    else if (token == DAI) places = 18;
  }
  if (places < 0) return utils::Fail(TransformAmountErr);
  // The token's 256-bit word; a negative amount is refused before the cut.
  return common::Units(amount, places, common::MaxUint256());
}

}  // namespace zelbwallet::wallet::coins
