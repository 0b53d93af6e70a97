/*
 * Checks the registry, the two name maps, the unit conversion and the fee queries through their
 * public functions. Registry and fee histories are shared by the whole process, so what one test
 * writes is still there for the next. Tests that depend on Vorlk set it through VorlkScope and run
 * InitErc20 again, which moves its seven keys to the end; the scope restores the name but not the
 * registry. PackageLoadEntries expects BTC to be the plain chain coin, so it has to run before the
 * test that registers the own coin as BTC.
 */
#include "zelbwallet/wallet/coins/coins.h"

#include <gtest/gtest.h>

#include "utils/json_log.h"
#include "utils/log_capture.h"
#include "zelbwallet/config/config.h"
#include "zelbwallet/wallet/coins/base_coin.h"
#include "zelbwallet/wallet/coins/errors.h"
#include "zelbwallet/wallet/coins/priority_history.h"
#include "zelbwallet/wallet/coins/qzb.h"
#include "zelbwallet/wallet/coins/token_erc20.h"

namespace zelbwallet::wallet::coins {
namespace {

using common::ErrNoSupportCoin;

// A widely published BIP-39 test phrase, which makes the expected addresses below reproducible.
constexpr std::string_view kMnemonic =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

// Sets Vorlk for one test and puts it back.
class VorlkScope {
 public:
  // saved_ is initialised before the body overwrites Vorlk; the reverse would save the new name.
  explicit VorlkScope(std::string v) : saved_(config::Vorlk) { config::Vorlk = std::move(v); }
  ~VorlkScope() { config::Vorlk = saved_; }

 private:
  std::string saved_;
};

// min caps the step back, so asking for more than v holds gives all of v instead of an iterator
// before its beginning.
std::vector<std::string> Tail(const std::vector<std::string>& v, size_t n) {
  return {v.end() - static_cast<std::ptrdiff_t>(std::min(n, v.size())), v.end()};
}

// Null for a coin that is no token. The pointer is borrowed from c and stays valid only while some
// owner keeps the coin alive.
const TokenCoin* AsToken(const ICoinPtr& c) { return dynamic_cast<const TokenCoin*>(c.get()); }

TEST(CoinCollect, PackageLoadEntries) {
  auto keys = RegisteredCoins();
  // Looks keys up one by one instead of comparing lists, because other tests may add keys or
  // change their order.
  for (const char* k : {"SHIB", "UNI", "USDC", "DAI", "AVAX", "BCH", "BNB", "BTC", "DOGE", "ETC", "ETH", "FIL", "LTC",
                        "MATIC", "SOL", "TRX", "XRP"}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), k), keys.end()) << k;
  }
  struct Case {
    const char* key;
    const char* display;
  } tokens[] = {{"SHIB", "Shiba"}, {"UNI", "Uniswap"}, {"USDC", "USD Coin"}, {"DAI", "Dai Stablecoin"}};
  for (const auto& t : tokens) {
    auto c = GetCoinWithType("", t.key);
    ASSERT_TRUE(c.has_value()) << t.key;
    ASSERT_NE(AsToken(*c), nullptr) << t.key;
    EXPECT_EQ(AsToken(*c)->DisplayName(), t.display);
    EXPECT_EQ(AsToken(*c)->token().Name, t.key);
  }
  auto btc = GetCoinWithType("", "BTC");
  ASSERT_TRUE(btc.has_value());
  auto* base = dynamic_cast<BaseCoin*>(btc->get());
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->record().chain, "Bitcoin");
  EXPECT_EQ(base->record().name, "BTC");
  EXPECT_EQ((*btc)->BuildTx({}).error(), NotSupportChain);
  EXPECT_EQ((*btc)->GetNonce("x").value(), 0u);
  EXPECT_EQ((*btc)->TransactionSuccess("x").value(), false);
  EXPECT_TRUE((*btc)->SwitchChain("whatever").has_value());
  auto sol = GetCoinWithType("", "sol");
  EXPECT_EQ(dynamic_cast<BaseCoin*>(sol->get())->record().chain, "Solana");
  EXPECT_NE(dynamic_cast<bsc*>(GetCoinWithType("", "BNB")->get()), nullptr);
  EXPECT_NE(dynamic_cast<fil*>(GetCoinWithType("", "FIL")->get()), nullptr);
}

TEST(CoinCollect, InitErc20WithPrefixAbc) {
  VorlkScope v("ABC");
  InitErc20();
  // InitErc20 does seven Puts, and a rewritten key moves to the end, so the tail is the same
  // however often it ran before.
  EXPECT_EQ(Tail(RegisteredCoins(), 7),
            (std::vector<std::string>{"USDT", "WBTC", "ETH-ABC", "USD", "ETH-BNB", "IBTC", "ABC"}));
  auto ethAbc = GetCoinWithType("", "ETH-ABC");
  ASSERT_TRUE(ethAbc.has_value());
  EXPECT_EQ(AsToken(*ethAbc)->token().Name, "ABC");
  // These entries share the usdt type and its display name; the token record is what tells them
  // apart.
  for (const char* k : {"USDT", "WBTC", "ETH-ABC", "USD", "ETH-BNB", "IBTC"}) {
    auto c = GetCoinWithType("", k);
    ASSERT_TRUE(c.has_value()) << k;
    EXPECT_NE(dynamic_cast<usdt*>(c->get()), nullptr) << k;
    EXPECT_EQ(AsToken(*c)->DisplayName(), "Tether") << k;
  }
  EXPECT_EQ(AsToken(*GetCoinWithType("", "ETH-BNB"))->token().Name, "BNB");
  auto own = GetCoinWithType("", "abc");
  ASSERT_TRUE(own.has_value());
  auto* q = dynamic_cast<qzb*>(own->get());
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->record().chain, "QZBChain");
  EXPECT_EQ(q->record().name, "ABC");
}

TEST(CoinCollect, GetCoinWithTypeRules) {
  VorlkScope v("ABC");
  InitErc20();
  struct Case {
    const char* chain;
    const char* type;
    const char* wantKind;  // "token:<Name>", "bsc", "qzb", or "" for unknown
  } cases[] = {
      {"Ethereum", "bnb", "token:BNB"},
      {"BNB Chain", "bnb", "bsc"},
      {"", "BNB", "bsc"},
      {"Ethereum", "abc", "token:ABC"},
      {"Polygon", "abc", "qzb"},
      {"Ethereum", " usdt ", "token:USDT"},
      {"", "\tusdt\n", "token:USDT"},
      {"Ethereum", "nosuch", ""},
      {"Ethereum", "", ""},
  };
  for (const auto& c : cases) {
    auto coin = GetCoinWithType(c.chain, c.type);
    // Stays empty when the lookup fails, which is what the rows with an empty wantKind compare
    // against.
    std::string got;
    if (!coin) {
      EXPECT_EQ(coin.error(), ErrNoSupportCoin);
      EXPECT_EQ(coin.error().message(), "unknown coin");
    } else if (auto* t = AsToken(*coin)) {
      got = "token:" + t->token().Name;
    } else if (dynamic_cast<bsc*>(coin->get())) {
      got = "bsc";
    } else if (dynamic_cast<qzb*>(coin->get())) {
      got = "qzb";
    } else {
      got = "other";
    }
    EXPECT_EQ(got, c.wantKind) << c.chain << "/" << c.type;
  }
  // Every call hands out a new copy.
  EXPECT_NE(GetCoinWithType("", "USDT")->get(), GetCoinWithType("", "USDT")->get());
}

// A clone keeps Name and ContractAddress but drops Chain, NetWork and ChainID; otherwise one
// user's chain binding would carry over to the next.
TEST(CoinCollect, ClonesAreUnbound) {
  auto t = std::make_shared<TokenERC20>();
  t->Name = "USDT";
  t->Chain = "Ethereum";
  t->NetWork = "http://127.0.0.1:1";
  t->ChainID = 1;
  t->ContractAddress = "0xdac17f958d2ee523a2206206994597c13d831ec7";
  usdt bound(t);
  auto c = bound.Clone();
  const auto& u = AsToken(c)->token();
  EXPECT_EQ(u.Name, "USDT");
  EXPECT_EQ(u.ContractAddress, t->ContractAddress);
  EXPECT_EQ(u.Chain, "");
  EXPECT_EQ(u.NetWork, "");
  EXPECT_EQ(u.ChainID, 0);
  EXPECT_NE(dynamic_cast<usdt*>(c.get()), nullptr);
}

// The first run finds a BaseCoin under BTC and warns; the second finds the qzb it left there and
// stays silent, so both runs together must log one line.
TEST(CoinCollect, PrefixEqualToAChainCoinReplacesItAndWarns) {
  utils::CaptureSink sink;
  utils::LogSink& old = utils::LogZero().SetSink(sink);
  {
    VorlkScope v("BTC");
    InitErc20();
  }
  {
    VorlkScope v("BTC");
    InitErc20();  // its own coin again: no second warning
  }
  // The old sink goes back before the first assertion: sink is a local, and an early return would
  // leave the logger pointing at a dead object.
  utils::LogZero().SetSink(old);
  EXPECT_EQ(RegisteredCoins().back(), "BTC");
  EXPECT_NE(dynamic_cast<qzb*>(GetCoinWithType("", "btc")->get()), nullptr);
  auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"warn\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("BTC"), std::string::npos) << lines[0];
}

TEST(CoinCollect, TokenDerivesWithTheChainsNativeCoin) {
  auto t = std::make_shared<TokenERC20>();
  t->Name = "USDT";
  t->Chain = "Ethereum";
  // token shares the record t, so each later write to t->Chain changes the chain it derives on
  // without building a new token.
  usdt token(t);
  auto c = token.GetCoinWithMnemonic(kMnemonic, "ignored", 5);
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->Name, "Tether");
  EXPECT_EQ(c->Alias, "USDT");
  EXPECT_EQ(c->Address, "0xA40cFBFc8534FFC84E20a7d8bBC3729B26a35F6f");
  t->Chain = "TRON";
  EXPECT_EQ(token.GetCoinWithMnemonic(kMnemonic, "", 0)->Address, "TUEZSdKsoDHQMeZwihtdoBiN46zxhGWYdH");
  // A registry clone is unbound: no chain to derive on.
  auto unbound = GetCoinWithType("", "USDC");
  EXPECT_EQ((*unbound)->GetCoinWithMnemonic(kMnemonic, "USDC", 0).error(), ErrNoSupportCoin);
  t->Chain = "Bitcoin Cash";  // not a token chain of the wallet, but a known chain name
  EXPECT_TRUE(token.GetCoinWithMnemonic(kMnemonic, "", 0).has_value());
  t->Chain = "Nowhere";
  EXPECT_EQ(token.GetCoinWithMnemonic(kMnemonic, "", 0).error(), ErrNoSupportCoin);
}

TEST(CoinCollect, MapsAndUnits) {
  // Equal sizes show that no chain name occurs twice, since a repeat would have been dropped from
  // CoinTypeMap.
  EXPECT_EQ(ChainMap().size(), 14u);
  EXPECT_EQ(CoinTypeMap().size(), 14u);
  for (const auto& [coin, chain] : ChainMap()) EXPECT_EQ(CoinTypeMap().at(chain), coin);
  EXPECT_EQ(ChainMap().at("QZB"), "QZBChain");
  EXPECT_EQ(ChainMap().at("AVAX"), "Avalanche C-Chain");
  // Digits past the token's places are cut: 0.000000019 WBTC at 8 places is 1.9 and gives 1, and
  // 0.0000001 USDC at 6 places is 0.1 and gives 0, still a success.
  struct Case {
    const char *chain, *token, *amount, *want;
  } cases[] = {
      {"Ethereum", "USDT", "1.5", "1500000"},         {"Ethereum", "WBTC", "0.000000019", "1"},
      {"Ethereum", "BNB", "1", "1000000000000000000"}, {"Ethereum", "USDC", "0.0000001", "0"},
      {"Ethereum", "DAI", "2", "2000000000000000000"}, {"Ethereum", "UNI", "0.5", "500000000000000000"},
      {"Ethereum", "SHIB", "3", "3000000000000000000"}, {"Polygon", "DAI", "1", "1000000000000000000"},
      {"Polygon", "USDT", "1", "1000000"},             {"Polygon", "USDC", "1.0000019", "1000001"},
  };
  for (const auto& c : cases) {
    auto v = transformUnitOfCoin(c.chain, c.token, *common::Decimal::Parse(c.amount));
    ASSERT_TRUE(v.has_value()) << c.chain << c.token;
    EXPECT_EQ(v->str(), c.want) << c.chain << c.token;
  }
  // Places belong to the pair, not to the token: WBTC is listed for Ethereum but refused for
  // Polygon.
  for (auto [chain, token] : {std::pair{"Ethereum", "QZB"}, {"Polygon", "WBTC"}, {"TRON", "USDT"}, {"", "USDT"}}) {
    EXPECT_EQ(transformUnitOfCoin(chain, token, common::Decimal::FromInt(1)).error(), TransformAmountErr);
  }
}

TEST(CoinCollect, FeeQueriesOfBnbAndFilWaitForSamples) {
  // Both histories are process-wide, so they are emptied first, and the Filecoin one again at the
  // end.
  BNBPriority().Clear();
  FILPriority().Clear();
  auto b = GetCoinWithType("", "BNB");
  EXPECT_EQ((*b)->GetFee("", "", "").error(), kErrBNBNotReady);
  EXPECT_EQ(dynamic_cast<bsc*>(b->get())->GetPriorityFee().error(), kErrBNBNotReady);
  auto f = GetCoinWithType("", "FIL");
  EXPECT_EQ((*f)->GetFee("", "", "").error(), kErrFILNotReady);
  // One sample is enough for an answer: with a single value the median is that value, and 3.0 is
  // printed as "3".
  ASSERT_TRUE(FILPriority().Record({1.5, 2, 3}).has_value());
  auto fee = (*f)->GetFee("", "", "");
  ASSERT_TRUE(fee.has_value());
  EXPECT_EQ(fee->Slow, "1.5");
  EXPECT_EQ(fee->Fast, "3");
  EXPECT_EQ(fee->Chain, "Filecoin");
  FILPriority().Clear();
}

}  // namespace
}  // namespace zelbwallet::wallet::coins
