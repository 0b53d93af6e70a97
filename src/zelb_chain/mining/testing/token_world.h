// A chain for the token, swap and order tests: both stores in a fresh
// directory, a key store of seeded keys (the default key-store password is
// theirs while the world lives), a pending pool with its table, a ledger
// whose token queries read that table and whose last step runs the order
// book, a swap pool, an order book, and the package links pointed at all of
// them (restored when the world goes). One world at a time.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "keystore/adapter/crypto/address_coin.h"
#include "keystore/adapter/testing/stub_keystore.h"
#include "keystore/v1/crypto/curve25519.h"
#include "utils/hex.h"
#include "utils/testing/temp_dir.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/ledger_steps.h"
#include "zelb_chain/mining/token/order_book.h"
#include "zelb_chain/mining/token/swap_manager.h"
#include "zelb_chain/mining/token/token.h"
#include "zelb_chain/mining/gate/tx_check.h"
#include "zelb_chain/mining/pool/tx_manager.h"
#include "zelb_chain/mining/token/tx_swap.h"
#include "zelb_chain/mining/token/tx_token_pay.h"
#include "zelb_chain/mining/token/tx_token_publish.h"
#include "zelb_chain/rpc/limiter/limiter.h"

namespace zelb_chain::mining::testutil {

struct ChainKey {
  std::string prk, puk;
  AddressCoin addr;
};

inline ChainKey SeedChainKey(uint8_t n) {
  auto k = keystore::v1::crypto::Ed25519FromSeed(std::string(32, static_cast<char>(n)));
  ChainKey out;
  out.prk = k->private_key;
  out.puk = out.prk.substr(32);
  out.addr = keystore::adapter::crypto::BuildAddr(config::AddrPreOrDefault(), out.puk);
  return out;
}

inline std::string Unhex(std::string_view h) { return utils::HexDecode(h).value(); }

// The keys it holds unlock with "pw"; the first is the coinbase.
class TokenKeys : public keystore::adapter::testutil::StubKeystore {
 public:
  inline static const utils::Error& kBadPassword = ::utils::ErrorConstant("password wrong");
  std::vector<ChainKey> keys;

  std::optional<keystore::adapter::AddressInfo> Info(const ChainKey& k) const {
    keystore::adapter::AddressInfo i;
    i.Addr = k.addr;
    i.Puk = k.puk;
    return i;
  }
  const ChainKey* ByPuk(std::string_view puk) const {
    for (const auto& k : keys) {
      if (k.puk == puk) return &k;
    }
    return nullptr;
  }
  const ChainKey* ByAddr(const AddressCoin& a) const {
    for (const auto& k : keys) {
      if (k.addr == a) return &k;
    }
    return nullptr;
  }
  std::optional<keystore::adapter::AddressInfo> FindAddress(const AddressCoin& a) override {
    auto* k = ByAddr(a);
    return k ? Info(*k) : std::nullopt;
  }
  std::optional<keystore::adapter::AddressInfo> FindPuk(std::string_view puk) override {
    auto* k = ByPuk(puk);
    return k ? Info(*k) : std::nullopt;
  }
  std::vector<std::shared_ptr<keystore::adapter::AddressInfo>> GetAddr() override {
    std::vector<std::shared_ptr<keystore::adapter::AddressInfo>> out;
    for (const auto& k : keys) out.push_back(std::make_shared<keystore::adapter::AddressInfo>(*Info(k)));
    return out;
  }
  std::vector<std::shared_ptr<keystore::adapter::AddressInfo>> GetAddrAll() override { return GetAddr(); }
  std::shared_ptr<keystore::adapter::AddressInfo> GetCoinbase() override {
    if (keys.empty()) return nullptr;
    return std::make_shared<keystore::adapter::AddressInfo>(*Info(keys[0]));
  }
  std::optional<std::string> GetPukByAddr(const AddressCoin& a) override {
    auto* k = ByAddr(a);
    return k ? std::optional(k->puk) : std::nullopt;
  }
  utils::Result<keystore::adapter::KeysByAddr> GetKeyByPuk(std::string_view puk, std::string_view pwd) override {
    auto* k = ByPuk(puk);
    if (!k || pwd != "pw") return std::unexpected(kBadPassword);
    return keystore::adapter::KeysByAddr{.rand = {}, .prk = k->prk, .puk = k->puk};
  }
  utils::Result<keystore::adapter::KeysByAddr> GetKeyByAddr(const AddressCoin& a, std::string_view pwd) override {
    auto* k = ByAddr(a);
    if (!k || pwd != "pw") return std::unexpected(kBadPassword);
    return keystore::adapter::KeysByAddr{.rand = {}, .prk = k->prk, .puk = k->puk};
  }
};

class TokenWorld {
 public:
  // storesAt: a folder of the stores that outlives the world (a run in a
  // process of its own); else a fresh one, removed with the world.
  explicit TokenWorld(const std::string& name, const std::string& storesAt = {}) {
    if (storesAt.empty()) {
      tmp_.emplace(name);
      root_ = tmp_->path();
    } else {
      root_ = storesAt;
    }
    config::Init();
    db::Init();
    main_ = std::move(*db::leveldb::LevelDB::Open(Sub("data")));
    state_ = std::move(*db::leveldb::LevelDB::Open(Sub("temp")));
    db::LevelDB = main_.get();
    db::LevelTempDB = state_.get();
    rpc::limiter::SetRpcReqLimiter(std::make_shared<rpc::limiter::ReqLimiter>(
        std::map<std::string, config::LimitConf>{{"default", {1'000'000'000'000, 1'000'000'000'000}}}));
    SetMemInfoReader([] { return std::optional<std::string>("MemTotal: 1000 kB\nMemAvailable: 500 kB\n"); });
    keys = std::make_shared<TokenKeys>();
    savedPassword_ = config::Settings().Wallet_keystore_default_pwd;
    config::SettingsForTests().Wallet_keystore_default_pwd = "pw";
    NewBook();
    LedgerChain lc;
    lc.Stores = Stores();
    lc.Keystore = keys;
    lc.Book = [this] { return book.get(); };
    lc.SyncBlockFinish = [this] { return synced.load(); };
    lc.Tx = &txContext;
    ledger = std::make_unique<BalanceManager>(NewLedgerSteps(), std::move(lc));
    // The pool checks classes over the world's stores and token view, as a
    // chain's pool does.
    txContext.Stores = Stores();
    txContext.Tokens = &tokens;
    PoolChain chain;
    chain.View.Stores = Stores();
    chain.Tx = &txContext;
    chain.View.Ledger = ledger.get();
    chain.View.CurrentBlock = [this] { return height.load(); };
    chain.Gate = &gate;
    chain.Duplicates = duplicates;
    chain.CleanSwapOrderCache = [this](uint64_t h) { book->CleanOverTime(h); };
    pool = std::make_unique<TransactionManager>(std::move(chain));
    // The ledger's token queries read the pool's reservations.
    LinkTokenBalances(ledger->Chain(), pool->GetUnpackedTransaction());
    swaps = std::make_unique<TransactionSwapManager>(SwapPoolChain{.CurrentHeight = [this] { return height.load(); },
                                                                   .Pending = &pool->GetUnpackedTransaction(),
                                                                   .Duplicates = duplicates,
                                                                   .Stores = Stores(),
                                                                   .Tx = &txContext});
    auto& t = tokens;
    t.Ledger = [this] { return ledger.get(); };
    t.CurrentHeight = [this] { return height.load(); };
    t.LastBlockHeight = [this]() -> std::optional<uint64_t> {
      std::lock_guard l(mu_);
      return lastBlock;
    };
    t.Keystore = keys;
    t.SwapManager = [this] { return swaps.get(); };
    t.Book = [this] { return book.get(); };
    t.SendMulticastMsg = [this](uint64_t id, std::string_view bytes) -> Status {
      std::lock_guard l(mu_);
      sent.emplace_back(id, std::string(bytes));
      return {};
    };
    InitTokens();
  }
  ~TokenWorld() {
    // The pool's checking loop reads the token hooks: it ends first.
    pool.reset();
    swaps.reset();
    ledger.reset();
    book.reset();
    config::SettingsForTests().Wallet_keystore_default_pwd = savedPassword_;
    SetMemInfoReader({});
    rpc::limiter::SetRpcReqLimiter(nullptr);
    db::LevelDB = nullptr;
    db::LevelTempDB = nullptr;
  }
  TokenWorld(const TokenWorld&) = delete;
  TokenWorld& operator=(const TokenWorld&) = delete;

  UnpackedTransaction& Pending() { return pool->GetUnpackedTransaction(); }
  // A restart: the swap pool made again over the same stores and table.
  void NewSwapPool(UnpackedTransaction* pending) {
    swaps = std::make_unique<TransactionSwapManager>(
        SwapPoolChain{.CurrentHeight = [this] { return height.load(); },
                      .Pending = pending,
                      .Duplicates = duplicates,
                      .Stores = Stores(),
                      .Tx = &txContext});
  }

  // A restart of the order book: made again and rebuilt from the stores.
  void NewBook() {
    book = std::make_unique<OrderBook>(OrderBookChain{.Keystore = keys,
                                                      .LastBlockHeight =
                                                          [this] {
                                                            std::lock_guard l(mu_);
                                                            return lastBlock;
                                                          },
                                                      .Stores = Stores()});
    book->Initialize();
  }
  // Both stores' pending writes written out, the main store first, as a
  // counted block leaves them.
  void WriteOut() {
    Must(main_->StoreSnap({}, db::leveldb::Emptying::AfterSuccess));
    Must(state_->StoreSnap({}, db::leveldb::Emptying::AfterSuccess));
  }
  // The main store's pending writes written out, both stores closed and
  // opened again, as a process that stopped and started again finds them.
  void ReopenStores() {
    WriteOut();
    db::LevelDB = nullptr;
    db::LevelTempDB = nullptr;
    main_.reset();
    state_.reset();
    main_ = std::move(*db::leveldb::LevelDB::Open(Sub("data")));
    state_ = std::move(*db::leveldb::LevelDB::Open(Sub("temp")));
    db::LevelDB = main_.get();
    db::LevelTempDB = state_.get();
    ledger->Chain().Stores = Stores();
    txContext.Stores = Stores();
    pool->SetStores(Stores());
    if (swaps) swaps->SetStores(Stores());
    if (book) book->SetStores(Stores());
  }
  // The world's two stores.
  db::Stores Stores() const { return {main_.get(), state_.get()}; }
  BigInt Locked(std::string_view token, const AddressCoin& a) { return GetTokenLockedBalance(Stores(), token, a); }
  uint64_t Coin(const AddressCoin& a) { return db::GetNotSpendBalance(Stores(), a.Bytes()).second; }

  void SetToken(std::string_view token, const AddressCoin& a, const BigInt& v) {
    Must(db::SetTokenNotSpendBalance(Stores(), token, a.Bytes(), v));
  }
  BigInt Token(std::string_view token, const AddressCoin& a) { return db::getTokenNotSpendBalance(Stores(), token, a.Bytes()); }
  void SetCoin(const AddressCoin& a, uint64_t v) { Must(db::SetNotSpendBalance(Stores(), a.Bytes(), v)); }
  void SetLocked(std::string_view token, const AddressCoin& a, const BigInt& v) {
    std::string k(config::DBKEY_token_addr_frozen_value);
    k.append(token).append(a.Bytes());
    Must(main_->Set(k, db::BigToBytes(v)));
  }
  // Stores a transaction as a block would, under DBKEY_Block_tx ‖ id.
  void StoreTx(TxItr& tx) {
    std::string k(config::DBKEY_Block_tx);
    k.append(tx.GetHash());
    Must(main_->Set(k, *tx.Proto()));
  }
  void SetLastBlock(std::optional<uint64_t> h) {
    std::lock_guard l(mu_);
    lastBlock = h;
  }
  std::vector<std::pair<uint64_t, std::string>> Sent() {
    std::lock_guard l(mu_);
    return sent;
  }
  db::leveldb::LevelDB& Main() { return *main_; }
  db::leveldb::LevelDB& State() { return *state_; }

  static void Must(const Status& s) {
    if (!s) throw std::runtime_error(s.error().message());
  }

  std::atomic<uint64_t> height{0};
  std::shared_ptr<TokenKeys> keys;
  TxCheck gate;
  // The pending pool and every swap pool made share it, as a chain's do.
  std::shared_ptr<cache::Cache> duplicates = std::make_shared<cache::Cache>();
  std::unique_ptr<BalanceManager> ledger;
  // What the token classes read of this world, as of a chain.
  TokenChain tokens;
  TxContext txContext;  // the pool's; outlives it
  std::unique_ptr<TransactionManager> pool;
  std::unique_ptr<TransactionSwapManager> swaps;
  std::unique_ptr<OrderBook> book;
  std::atomic<bool> synced{true};

 private:
  std::string Sub(const std::string& name) const { return root_ + "/" + name; }

  std::optional<utils::testutil::TempDir> tmp_;
  std::string root_;
  std::unique_ptr<db::leveldb::LevelDB> main_, state_;
  std::string savedPassword_;
  std::mutex mu_;
  std::optional<uint64_t> lastBlock;                  // guarded by mu_
  std::vector<std::pair<uint64_t, std::string>> sent;  // guarded by mu_
};

// A signed offer of amountOut of `out` for amountIn of `in` (empty: the
// coin), identified.
inline std::shared_ptr<TxSwap> MakeOffer(const ChainKey& promoter, std::string out, std::string in,
                                         const BigInt& amountOut, const BigInt& amountIn, uint64_t lockPromoter = 2000,
                                         uint64_t lockHeight = 1999) {
  auto o = std::make_shared<TxSwap>();
  o->TokenTxidOut = std::move(out);
  o->TokenTxidIn = std::move(in);
  o->AmountOut = amountOut;
  o->AmountIn = amountIn;
  o->LockhightPromoter = lockPromoter;
  o->LockHeight = lockHeight;
  o->PukPromoter = promoter.puk;
  o->SignPromoter = *o->GetSignStep(promoter.prk, 0, Swap_Step_Promoter);
  o->BuildHashPromoter();
  return o;
}

// A receiver record of the offer dealing `deal`, signed by the receiver;
// a coin out-asset gets a first output of the destination amount unless
// `firstOut` says otherwise.
inline std::shared_ptr<TxSwap> MakeReceiver(const TxSwap& offer, const ChainKey& receiver, const BigInt& deal,
                                            BigNonce nonce = 1, uint64_t gas = 10,
                                            std::optional<uint64_t> firstOut = std::nullopt,
                                            std::string comment = {}, uint64_t lockHeight = 1800) {
  auto r = std::make_shared<TxSwap>();
  r->TokenTxidOut = offer.TokenTxidOut;
  r->TokenTxidIn = offer.TokenTxidIn;
  r->AmountOut = offer.AmountOut;
  r->AmountIn = offer.AmountIn;
  r->LockhightPromoter = offer.LockhightPromoter;
  r->PukPromoter = offer.PukPromoter;
  r->SignPromoter = offer.SignPromoter;
  r->AmountDeal = deal;
  Vin in;
  in.Puk = receiver.puk;
  in.Nonce = nonce;
  r->Vin_total = 1;
  r->Vin.push_back(in);
  r->Gas = gas;
  r->LockHeight = lockHeight;
  r->Comment = std::move(comment);
  Vin tin;
  tin.Puk = receiver.puk;
  r->TokenVinRecv.push_back(tin);
  Vout o;
  o.Address = receiver.addr;
  o.Value = firstOut ? *firstOut : static_cast<uint64_t>(r->CalcDstAmount());
  r->TokenVoutRecv.push_back(o);
  r->SetSign(0, *r->GetSign(receiver.prk, 0));
  r->BuildHash();
  return r;
}

// The one input (unsigned), gas and lock height of a token-class record.
inline void OneInput(TxBase& t, const std::string& puk, const BigNonce& nonce, uint64_t gas, uint64_t lockHeight) {
  Vin in;
  in.Puk = puk;
  in.Nonce = nonce;
  t.Vin_total = 1;
  t.Vin.push_back(in);
  t.Gas = gas;
  t.LockHeight = lockHeight;
}

// A signed token payment of `values` to `to` by `k`, identified.
inline std::shared_ptr<TxTokenPay> MakePay(const ChainKey& k, std::string token, const std::vector<uint64_t>& values,
                                           const AddressCoin& to, BigNonce nonce = 1, uint64_t gas = 10,
                                           std::string payload = {}, uint64_t lockHeight = 1000) {
  auto t = std::make_shared<TxTokenPay>();
  OneInput(*t, k.puk, nonce, gas, lockHeight);
  t->Payload = std::move(payload);
  t->Token_txid = std::move(token);
  Vin tin;
  tin.Puk = k.puk;
  t->Token_Vin_total = 1;
  t->Token_Vin.push_back(tin);
  for (uint64_t v : values) {
    Vout o;
    o.Value = v;
    o.Address = to;
    t->Token_Vout.push_back(o);
  }
  t->Token_Vout_total = t->Token_Vout.size();
  t->SetSign(0, *t->GetSign(k.prk, 0));
  t->BuildHash();
  return t;
}

// A signed publication by `k` of a token of `supply`, all of it to `to`;
// the id is the token's.
inline std::shared_ptr<TxTokenPublish> MakePublish(const ChainKey& k, std::string name, uint64_t supply,
                                                   const AddressCoin& to, BigNonce nonce = 1, uint64_t gas = 10,
                                                   uint64_t lockHeight = 1000) {
  auto t = std::make_shared<TxTokenPublish>();
  OneInput(*t, k.puk, nonce, gas, lockHeight);
  t->Token_name = name;
  t->Token_symbol = std::move(name);
  t->Token_supply = BigInt(supply);
  t->Token_accuracy = 8;
  Vout o;
  o.Value = supply;
  o.Address = to;
  t->Token_Vout_total = 1;
  t->Token_Vout.push_back(o);
  t->SetSign(0, *t->GetSign(k.prk, 0));
  t->BuildHash();
  return t;
}

// A block of the transactions, for the controllers' counting.
inline BlockHeadVO BlockOf(std::vector<TxItrPtr> txs, uint64_t height = 10) {
  BlockHeadVO b;
  b.BH.Height = height;
  b.Txs = std::move(txs);
  return b;
}

}  // namespace zelb_chain::mining::testutil
