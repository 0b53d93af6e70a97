/*
 * Stores token descriptions, token balances and the amounts locked by orders, and checks what
 * transactions take against what those stores leave spendable. Descriptions go to the state store
 * and locked amounts to the main store, where an empty token id stands for the coin. At block
 * import, CheckTokenTxsOfBlock sums the takings of the uncounted blocks and of the new block, then
 * compares them with TokenSpendableAtImport and CoinSpendableAtImport, which read the stores
 * alone. Admission asks the chain's ledger instead, whose token queries LinkTokenBalances sets.
 * The TxTokenClass methods give the token classes common signing, balance items and JSON output.
 */
#include "zelb_chain/mining/token/token.h"

#include <algorithm>

#include "keystore/adapter/crypto/address_coin.h"
#include "keystore/adapter/sign.h"
#include "rive2duraz/engine/log.h"
#include "utils/codec.h"
#include "utils/hex.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/token/tx_swap.h"
#include "zelb_chain/mining/token/tx_token_cancel_order.h"
#include "zelb_chain/mining/token/tx_token_new_order.h"
#include "zelb_chain/mining/token/tx_token_pay.h"
#include "zelb_chain/mining/token/tx_token_swap_order.h"
#include "zelb_chain/mining/token/tx_token_publish.h"
#include "zelb_chain/mining/gate/unpacked_tx.h"

namespace zelb_chain::mining {
namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::Log;

// An empty string becomes an unset field, not a field that is present and empty.
std::optional<std::string> TkOpt(const std::string& s) { return s.empty() ? std::nullopt : std::optional(s); }

// The parts are joined with no separator or length, so a reader must pass them in the writer's
// order. With the coin's empty token id, a locked-amount key is just the prefix and the address
// bytes.
std::string TkKey(std::string_view prefix, std::string_view a, std::string_view b) {
  std::string k(prefix);
  k.append(a);
  k.append(b);
  return k;
}

}  // namespace

// The fallback is static because a reference to it is returned. Its function entries are unset, so
// callers test an entry before they call it, as TokenSpendableAtAdmission does with Ledger.
const TokenChain& TokensOf(const TxContext& ctx) {
  static const TokenChain none;
  return ctx.Tokens ? *ctx.Tokens : none;
}

void InitTokens() {
  (void)RegisterTransaction(cfg::Wallet_tx_type_token_publish, std::make_shared<TokenPublishController>());
  (void)RegisterTransaction(cfg::Wallet_tx_type_token_payment, std::make_shared<TokenPaymentController>());
  (void)RegisterTransaction(cfg::Wallet_tx_type_swap, std::make_shared<SwapTxController>());
  (void)RegisterTransaction(cfg::Wallet_tx_type_token_new_order, std::make_shared<TokenNewOrderController>());
  (void)RegisterTransaction(cfg::Wallet_tx_type_token_swap_order, std::make_shared<TokenSwapOrderController>());
  (void)RegisterTransaction(cfg::Wallet_tx_type_token_cancel_order, std::make_shared<TokenCancelOrderController>());
}

// Both callbacks hold references, to pending and to chain itself, so the two objects must outlive
// every call made through them and must not be moved to another address.
void LinkTokenBalances(LedgerChain& chain, const UnpackedTransaction& pending) {
  chain.getTokenFrozenBalance = [&pending](std::string_view token, const AddressCoin& a) {
    return pending.getTokenFrozenBalance(token, a);
  };
  // The ledger's stores at each call: they may be opened again.
  chain.GetTokenLockedBalance = [&chain](std::string_view token, const AddressCoin& a) {
    return GetTokenLockedBalance(chain.Stores, token, a);
  };
}

// ---- the registry

Status SaveTokenInfo(const db::Stores& stores, const AddressCoin& owner, std::string_view tokenId, std::string_view name,
                     std::string_view symbol, uint64_t accuracy, const BigInt& supply) {
  if (!stores.state) return Fail(db::kErrStoreNotOpen);
  go_protos::TokenInfo rec;
  // An empty id or owner is stored as an unset field; name, symbol and accuracy are assigned as
  // given.
  rec.TokenId = TkOpt(std::string(tokenId));
  rec.TokenName = std::string(name);
  rec.TokenSymbol = std::string(symbol);
  rec.TokenSupply = TkOpt(db::BigToBytes(supply));
  rec.TokenAccuracy = accuracy;
  rec.Owner = TkOpt(owner.Bytes());
  return stores.state->Set(TkKey(cfg::TokenInfo, tokenId, {}), rec.Marshal());
}

Result<go_protos::TokenInfo> FindTokenInfo(const db::Stores& stores, std::string_view tokenId) {
  if (!stores.state) return Fail(db::kErrStoreNotOpen);
  auto v = stores.state->Get(TkKey(cfg::TokenInfo, tokenId, {}));
  if (!v) return Fail(v.error());
  go_protos::TokenInfo rec;
  // An absent key leaves the default record and is no error, while a failed read or a record that
  // does not parse is one. A caller that must know whether the token exists has to look into the
  // record.
  if (*v) {
    if (auto st = rec.Unmarshal(**v); !st) return Fail(st.error());
  }
  return rec;
}

Status CountToken(const db::Stores& stores, const TokenChanges& changes) {
  // One sum per change, in the order of the two nested maps. The second pass walks the same
  // unchanged maps, so a plain iterator pairs each sum with its address; both loops must keep the
  // same order and skip nothing.
  std::vector<BigInt> sums;
  for (const auto& [token, byAddr] : changes) {
    for (const auto& [addr, change] : byAddr) {
      auto stored = db::ReadTokenNotSpendBalance(stores, token, addr);
      if (!stored) {
        Log().Error("token balance read failed: {}", stored.error().message());
        return Fail(stored.error());
      }
      sums.push_back(*stored + change);
    }
  }
  auto sum = sums.begin();
  for (const auto& [token, byAddr] : changes) {
    for (const auto& [addr, change] : byAddr) {
      // A stored 100 with a change of -30 writes 70; a stored 20 with a change of -50 gives -30,
      // which is logged and written as 0.
      if (*sum < 0) {
        // The checks of the classes that make changes keep this from a
        // counted block; the stored form has no sign.
        Log().Error("token balance underflow {}", utils::HexEncode(TkKey(cfg::DBKEY_token_addr_value, token, addr)));
        *sum = 0;
      }
      if (auto st = db::SetTokenNotSpendBalance(stores, token, addr, *sum); !st) {
        Log().Error("token balance write failed: {}", st.error().message());
      }
      ++sum;
    }
  }
  return {};
}

Result<BigInt> ReadTokenLocked(const db::Stores& stores, std::string_view tokenId, const AddressCoin& a) {
  if (!stores.main) return Fail(db::kErrStoreNotOpen);
  auto v = stores.main->Get(TkKey(cfg::DBKEY_token_addr_frozen_value, tokenId, a.Bytes()));
  // A key too long to be stored has no amount.
  if (!v && v.error() == db::leveldb::errKeySize) return BigInt(0);
  if (!v) return Fail(v.error());
  return *v ? db::BytesToBig(**v) : BigInt(0);
}

BigInt GetTokenLockedBalance(const db::Stores& stores, std::string_view tokenId, const AddressCoin& a) {
  return ReadTokenLocked(stores, tokenId, a).value_or(BigInt(0));
}

uint64_t CoinLocked(const db::Stores& stores, const AddressCoin& a) {
  if (!stores.main) return 0;  // no store holds an order
  auto v = ReadTokenLocked(stores, {}, a);
  if (!v) return UINT64_MAX;
  // The comparison is made in BigInt before the cast: 2^64 would otherwise be cut to 0 and read as
  // nothing locked.
  return *v > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(*v);
}

// Without a main store this does nothing and reports success. The amount is read, changed and
// written in separate steps with no lock taken here, so calls for the same key must not overlap.
Status AddTokenLocked(const db::Stores& stores, std::string_view tokenId, const AddressCoin& a, const BigInt& delta) {
  if (!stores.main) return {};
  const std::string key = TkKey(cfg::DBKEY_token_addr_frozen_value, tokenId, a.Bytes());
  auto locked = ReadTokenLocked(stores, tokenId, a);
  if (!locked) {
    Log().Error("locked amount read failed {}: {}", utils::HexEncode(key), locked.error().message());
    return Fail(locked.error());
  }
  const BigInt sum = *locked + delta;
  // With 50 locked, a delta of -20 stores 30 and a delta of -50 deletes the key. ReadTokenLocked
  // gives 0 for an absent key, so a lock given back in full leaves no record behind.
  Status st = sum > 0 ? stores.main->Set(key, db::BigToBytes(sum)) : stores.main->Del({key});
  if (!st) Log().Error("locked amount write failed {}: {}", utils::HexEncode(key), st.error().message());
  return {};
}

// The ledger is fetched at each call, and both an unset getter and a null ledger give 0, so
// nothing passes as spendable without one.
uint64_t TokenSpendableAtAdmission(const TokenChain& chain, std::string_view tokenId, const AddressCoin& a) {
  BalanceManager* ledger = chain.Ledger ? chain.Ledger() : nullptr;
  if (!ledger) return 0;
  return std::get<0>(ledger->GetTokenNotSpendAndLockedBalance(tokenId, a));
}

// The difference is signed until it is clamped: a balance of 30 with 50 locked gives -20, returned
// as 0.
BigInt TokenSpendableAtImport(const db::Stores& stores, std::string_view tokenId, const AddressCoin& a) {
  BigInt left =
      db::getTokenNotSpendBalance(stores, tokenId, a.Bytes()) - GetTokenLockedBalance(stores, tokenId, a);
  return left < 0 ? BigInt(0) : left;
}

// Each amount is turned into a BigInt before subtracting, so the difference can go negative
// instead of wrapping. A balance of 100 with 30 of frozen rewards and 90 locked gives -20,
// returned as 0.
BigInt CoinSpendableAtImport(const db::Stores& stores, const AddressCoin& a) {
  if (!stores.state) return 0;
  BigInt left = BigInt(db::GetNotSpendBalance(stores, a.Bytes()).second) -
                BigInt(db::GetCommunityVoteRewardFrozen(stores, a.Bytes())) - GetTokenLockedBalance(stores, {}, a);
  return left < 0 ? BigInt(0) : left;
}

// ---- what the token classes share

go_protos::Vin TokenVinProto(const Vin& v) {
  go_protos::Vin r;
  r.Puk = TkOpt(v.Puk);
  r.Sign = TkOpt(v.Sign);
  r.Nonce = TkOpt(NonceBytes(v.Nonce));
  return r;
}

Vin TokenVinFrom(const go_protos::Vin& rec) {
  Vin v;
  v.Puk = rec.GetPuk();
  v.Sign = rec.GetSign();
  v.Nonce = NonceFromBytes(rec.GetNonce());
  return v;
}

go_protos::Vout TokenVoutProto(const Vout& v) {
  go_protos::Vout r;
  r.Value = v.Value;
  r.Address = TkOpt(v.Address.Bytes());
  r.FrozenHeight = v.FrozenHeight;
  return r;
}

Vout TokenVoutFrom(const go_protos::Vout& rec) {
  Vout v;
  v.Value = rec.Value;
  v.Address = AddressCoin(rec.GetAddress());
  v.FrozenHeight = rec.FrozenHeight;
  return v;
}

// Has to drop the same fields as TokenBaseFromProto, so that a transaction written and read back
// does not differ in them.
go_protos::TxBase TokenProtoBase(const TxBase& tx) {
  go_protos::TxBase p = tx.ToProtoBase();
  for (auto& v : p.Vout) {
    v.Domain.reset();
    v.DomainType = 0;
  }
  p.GasUsed = 0;
  return p;
}

// The fields are cleared after the common conversion, so values that a received record carries in
// them never reach the transaction.
void TokenBaseFromProto(const go_protos::TxBase& rec, TxBase& tx) {
  TxBaseFromProto(rec, tx);
  for (auto& v : tx.Vout) {
    v.Domain.clear();
    v.DomainType = 0;
  }
  tx.GasUsed = 0;
}

// The gas is booked as a negative change on the address of input 0: a Gas of 1000 gives -1000.
// Only the coin side is reported here, not the token amounts; a transaction without inputs gives
// an empty map.
TxItemCountMap TxTokenClass::CountTxItemsNew(uint64_t) {
  TxItemCountMap m;
  if (Vin.empty()) return m;
  const std::string& payer = Vin[0].GetPukToAddr().Bytes();
  m.Nonce[payer] = Vin[0].Nonce;
  m.AddItems[payer][0] = -static_cast<int64_t>(Gas);
  return m;
}

// Appending OwnBytes puts the class's own fields under the signature, so changing one of them
// afterwards invalidates it. When the common part gives nothing, nothing is returned.
std::optional<std::string> TxTokenClass::SignedBytes(uint64_t i) const {
  auto b = GetSignSerialize(std::nullopt, i);
  if (b) b->append(OwnBytes());
  return b;
}

std::optional<std::string> TxTokenClass::SignOwnBytes(std::string_view prk, uint64_t i) const {
  if (prk.empty()) return std::nullopt;
  return SignWith(prk, SignedBytes(i));
}

// An empty result from the signer counts as failure, and token.Sign then keeps its former value.
Status TxTokenClass::SignTokenInput(mining::Vin& token, std::string_view prk) {
  std::string sig = keystore::adapter::Sign(prk, Serialize());
  if (sig.empty()) return Fail(cfg::ERROR_get_sign_data_fail);
  token.Sign = std::move(sig);
  return {};
}

// The length goes before the bytes, so that the end of the signature can be told from whatever
// follows it.
std::string TxTokenClass::TokenInputSign(const mining::Vin& token) {
  return utils::Uint64ToBytes(token.Sign.size()) + token.Sign;
}

Status TxTokenClass::CheckTokenInputSigned(const mining::Vin& token) {
  // The count is tested first because the next check indexes Vin[0]. These plain checks also come
  // before the two signature checks, which cost more.
  if (Vin.size() != 1) return Fail(cfg::ERROR_pay_vin_too_much);
  if (Vin[0].Nonce.is_zero()) return Fail(cfg::ERROR_pay_nonce_is_nil);
  if (Vout_total != 0) return Fail(cfg::ERROR_pay_vout_too_much);
  if (auto s = VerifyInputs({}); !s) return s;
  // Serialize must yield here the very bytes that SignTokenInput signed, so any change to OwnBytes
  // changes what this check accepts.
  if (!VerifyChainSign(token.Puk, Serialize(), token.Sign)) return Fail(cfg::ERROR_sign_fail);
  return {};
}

std::string TxTokenClass::GetVOJSON() {
  utils::JsonWriter w;
  w.BeginObject();
  ConversionVO(w);
  OwnVO(w);
  w.EndObject();
  return w.Take();
}

AddressCoin TxTokenClass::GetWitness() const {
  if (Vin.empty()) return {};
  return keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), Vin[0].Puk);
}

// Only the hex form is tested, not the length of the id nor whether such a token was published.
Result<std::string> TokenIdFromHex(std::string_view hex) {
  auto id = utils::HexDecode(hex);
  if (!id) return Fail(cfg::ERROR_params_fail);
  return *id;
}

// ---- balance checks

bool SumTokenValues(const std::vector<Vout>& outs, uint64_t& total) {
  // On overflow total is set to 0, so callers must test the result before using it: outputs of
  // 2^64 - 1 and 1 give false and a total of 0.
  auto sum = SumAmounts(0, outs, UINT64_MAX);
  total = sum.value_or(0);
  return sum.has_value();
}

Status CheckTokenTxsOfBlock(const db::Stores& stores, const TokenChain& chain, const std::vector<TxItrPtr>& txs,
                            std::span<const std::vector<TxItrPtr>* const> earlier) {
  // token id → address bytes → what the block and the uncounted blocks
  // below it take.
  TokenChanges taken;
  // offer id → destination amounts of the receiver records before.
  std::map<std::string, BigInt> dealt;
  // address bytes → the coin the block's orders offer.
  std::map<std::string, BigInt> coinOffered;
  // The uncounted blocks below passed these checks; what they take is
  // not there to take again.
  for (const auto* list : earlier) {
    // Entries of the wrong form are passed over in this loop, while the loop over the block's own
    // transactions fails on them.
    for (const auto& tx : *list) {
      if (!tx) continue;
      const uint64_t c = tx->Class();
      if (c == cfg::Wallet_tx_type_token_payment) {
        auto* p = dynamic_cast<TxTokenPay*>(tx.get());
        uint64_t total = 0;
        if (p && !p->Token_Vin.empty() && SumTokenValues(p->Token_Vout, total)) {
          // The payer is the last token input, and the outputs' sum is taken from it whole. The
          // loop over the new block must pick the same input, or one payer's takings would be
          // split between two addresses.
          taken[p->Token_txid][p->Token_Vin.back().GetPukToAddr().Bytes()] += total;
        }
      } else if (c == cfg::Wallet_tx_type_swap) {
        auto* s = dynamic_cast<TxSwap*>(tx.get());
        if (!s || s->Vin.empty()) continue;
        const BigInt d = s->CalcDstAmount();
        dealt[s->buildHashPromoter()] += d;
        // A swap takes from both sides. If the receiver deals 200 for 50, then 200 of TokenTxidIn
        // is taken from the receiver, 50 of TokenTxidOut from the promoter, and 50 is added to the
        // offer's dealt amount. A side with an empty token id is not added to the token sums.
        if (!s->TokenTxidIn.empty()) taken[s->TokenTxidIn][s->Vin[0].GetPukToAddr().Bytes()] += s->DealAmount();
        if (!s->TokenTxidOut.empty()) taken[s->TokenTxidOut][s->PromoterAddr().Bytes()] += d;
      } else if (c == cfg::Wallet_tx_type_token_new_order) {
        auto* o = dynamic_cast<TxTokenNewOrder*>(tx.get());
        if (o && !o->OfferedToken().empty()) taken[o->OfferedToken()][o->Owner().Bytes()] += o->OfferedAmount();
      }
    }
  }
  for (const auto& tx : txs) {
    if (!tx) continue;
    const uint64_t c = tx->Class();
    if (c == cfg::Wallet_tx_type_token_payment) {
      auto* p = dynamic_cast<TxTokenPay*>(tx.get());
      if (!p || p->Token_Vin.empty()) return Fail(cfg::ERROR_params_fail);
      uint64_t total = 0;
      if (!SumTokenValues(p->Token_Vout, total)) return Fail(cfg::ERROR_params_fail);
      taken[p->Token_txid][p->Token_Vin.back().GetPukToAddr().Bytes()] += total;
    } else if (c == cfg::Wallet_tx_type_swap) {
      auto* s = dynamic_cast<TxSwap*>(tx.get());
      if (!s) return Fail(cfg::ERROR_params_fail);
      if (auto st = s->CheckReceiverInputs(); !st) return st;
      const std::string offer = s->buildHashPromoter();
      // The record is checked against what was dealt before it, and its own amount is added only
      // afterwards. With 40 dealt by the blocks below, a first record of 30 is checked with 40 and
      // the next one with 70. An offer not seen yet starts at 0.
      if (auto st = CheckSwapReceiver(chain, stores, *s, dealt[offer], false); !st) return st;
      const BigInt d = s->CalcDstAmount();
      dealt[offer] += d;
      if (!s->TokenTxidIn.empty()) taken[s->TokenTxidIn][s->Vin[0].GetPukToAddr().Bytes()] += s->DealAmount();
      if (!s->TokenTxidOut.empty()) taken[s->TokenTxidOut][s->PromoterAddr().Bytes()] += d;
    } else if (c == cfg::Wallet_tx_type_token_new_order) {
      auto* o = dynamic_cast<TxTokenNewOrder*>(tx.get());
      if (!o || o->Vin.empty()) return Fail(cfg::ERROR_params_fail);
      if (o->OfferedToken().empty()) {
        BigInt& sum = coinOffered[o->Owner().Bytes()];
        // Coin offers are summed apart from the tokens because they are held against the coin
        // balance: an owner offering 500 and paying a gas of 10 itself needs 510.
        sum += o->OfferedAmount();
        // An owner who pays the gas pays it out of the coin it offers.
        if (o->Vin[0].GetPukToAddr() == o->Owner()) sum += o->Gas;
      } else {
        taken[o->OfferedToken()][o->Owner().Bytes()] += o->OfferedAmount();
      }
    }
  }
  // Balances are compared only once everything is summed, since transactions can fit one by one
  // and not together: two payments of 60 from an address with 100 spendable make 120 and fail the
  // block. Taking exactly the spendable amount passes.
  for (const auto& [token, byAddr] : taken) {
    for (const auto& [addr, amount] : byAddr) {
      if (amount > TokenSpendableAtImport(stores, token, AddressCoin(addr))) return Fail(cfg::ERROR_token_not_enough);
    }
  }
  for (const auto& [addr, amount] : coinOffered) {
    if (amount > CoinSpendableAtImport(stores, AddressCoin(addr))) return Fail(cfg::ERROR_token_not_enough);
  }
  return {};
}

}  // namespace zelb_chain::mining
