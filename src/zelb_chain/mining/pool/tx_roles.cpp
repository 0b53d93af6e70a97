// Checks, repeats, balance changes, history and builders of the deposit and
// vote classes.
#include "zelb_chain/mining/pool/tx_roles.h"

#include <algorithm>

#include "keystore/adapter/crypto/address_coin.h"
#include "rive2duraz/engine/log.h"
#include "utils/hex.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/pool/chain_query.h"
#include "zelb_chain/mining/token/tx_build.h"

namespace zelb_chain::mining {
namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::Log;
using internal::Attempts;
using internal::PayFrom;
using internal::SignWith;

}  // namespace

// ---- builders

namespace {

// The key store's address whose key is puk: its private key.
Result<std::string> KeyByScan(keystore::adapter::KeystoreInterface& ks, const std::string& puk, std::string_view pwd,
                              const Error& pukFail) {
  // The scan follows the store's own order and stops at the first address whose key cannot be
  // read: the caller's pukFail comes back even if a later address would match. Vote-in passes
  // ERROR_get_sign_data_fail for it, vote-out ERROR_public_key_not_exist.
  for (const auto& info : ks.GetAddr()) {
    if (!info) continue;
    auto p = ks.GetPukByAddr(info->Addr);
    if (!p) return std::unexpected(pukFail);
    if (*p != puk) continue;
    auto keys = ks.GetKeyByAddr(info->Addr, pwd);
    if (!keys) return std::unexpected(keys.error());
    return keys->prk;
  }
  // No address of the store holds the input's key: nothing could sign it.
  return std::unexpected(cfg::ERROR_public_key_not_exist);
}

// Null entries are skipped. An empty store gives nullopt, which both callers turn into
// ERROR_public_key_not_exist.
std::optional<AddressCoin> FirstAddr(keystore::adapter::KeystoreInterface& ks) {
  for (const auto& info : ks.GetAddr()) {
    if (info) return info->Addr;
  }
  return std::nullopt;
}

// Appends to Vin and Vout but sets both totals to 1, so totals and lists agree only when t comes
// in with empty lists.
template <class T>
void FillOne(T& t, const mining::Vin& vin, uint64_t value, const AddressCoin& to, uint64_t gas) {
  t.Vin_total = 1;
  t.Vin.push_back(vin);
  mining::Vout out;
  out.Value = value;
  out.Address = to;
  t.Vout_total = 1;
  t.Vout.push_back(std::move(out));
  t.Gas = gas;
}

// Must pass before a builder touches env.Ledger or env.Keystore, which are dereferenced without
// another test afterwards.
Status EnvReady(const RoleBuildEnv& env) {
  if (!env.Ledger || !env.Keystore) return Fail(cfg::ERROR_params_fail);
  return {};
}

// Without a height callback the height counts as 0, so the first lock height tried is 300.
uint64_t EnvHeight(const RoleBuildEnv& env) { return env.CurrentHeight ? env.CurrentHeight() : 0; }

const TxContext& EnvContext(const RoleBuildEnv& env) { return env.Tx ? *env.Tx : NoTxContext(); }

}  // namespace

// Two addresses can take part: the payer, whose key signs the input, and the coinbase, which
// receives the deposit and whose public key goes into t.Puk. The password has to open the payer's
// key.
Result<std::shared_ptr<Tx_deposit_in>> CreateTxDepositIn(const RoleBuildEnv& env, uint64_t amount, uint64_t gas,
                                                         std::string_view pwd, std::string_view payload,
                                                         uint16_t rate) {
  if (amount != cfg::Mining_deposit) return std::unexpected(cfg::ERROR_deposit_witness);
  if (auto s = EnvReady(env); !s) return std::unexpected(s.error());
  const uint64_t h = EnvHeight(env);
  auto coinbase = env.Keystore->GetCoinbase();
  if (!coinbase) return std::unexpected(cfg::ERROR_public_key_not_exist);
  // The empty address leaves the choice of payer to PayFrom, which has to cover the deposit and
  // the gas together.
  auto payer = PayFrom(env, AddressCoin(), amount + gas);
  if (!payer) return std::unexpected(payer.error());
  auto keys = env.Keystore->GetKeyByPuk(payer->vin.Puk, pwd);
  if (!keys) return std::unexpected(keys.error());
  auto tx = Attempts<Tx_deposit_in>(
      env.Ledger->Stores(), h,
      [&](Tx_deposit_in& t) {
        FillOne(t, payer->vin, amount, coinbase->Addr, gas);
        t.Payload = std::string(payload);
        t.Puk = coinbase->Puk;
        t.Rate = rate;
      },
      [&](Tx_deposit_in& t) { return SignWith(t, keys->prk); });
  if (!tx) return tx;
  // Locked only after signing has succeeded, so a wrong password or a short balance leaves the
  // payer's lock list as it was.
  env.Ledger->AddLockTx(*tx);
  return tx;
}

Result<std::shared_ptr<Tx_deposit_out>> CreateTxDepositOut(const RoleBuildEnv& env, std::string_view addr, uint64_t,
                                                           uint64_t gas, std::string_view pwd) {
  if (auto s = EnvReady(env); !s) return std::unexpected(s.error());
  const uint64_t h = EnvHeight(env);
  auto witness = env.Ledger->GetDepositIn();
  if (!witness || !witness->Addr) return std::unexpected(cfg::ERROR_deposit_not_exist);
  // Only the gas is asked of the witness address: the deposit is the output's value and is not
  // drawn from the balance here.
  auto payer = PayFrom(env, *witness->Addr, gas);
  if (!payer) return std::unexpected(payer.error());
  AddressCoin dest;
  if (!addr.empty()) {
    dest = keystore::v2::coin_address::AddressFromB58String(addr);
    if (dest.Bytes().empty()) return std::unexpected(cfg::ERROR_params_fail);
  } else if (auto first = FirstAddr(*env.Keystore)) {
    dest = *first;
  } else {
    return std::unexpected(cfg::ERROR_public_key_not_exist);
  }
  auto keys = env.Keystore->GetKeyByPuk(payer->vin.Puk, pwd);
  if (!keys) return std::unexpected(keys.error());
  auto tx = Attempts<Tx_deposit_out>(
      env.Ledger->Stores(), h, [&](Tx_deposit_out& t) { FillOne(t, payer->vin, witness->Value, dest, gas); },
      [&](Tx_deposit_out& t) { return SignWith(t, keys->prk); });
  if (!tx) return tx;
  env.Ledger->AddLockTx(*tx);
  return tx;
}

Result<std::shared_ptr<Tx_vote_in>> CreateTxVoteIn(const RoleBuildEnv& env, uint16_t voteType, uint16_t rate,
                                                   const AddressCoin& witnessAddr, const AddressCoin& addr,
                                                   uint64_t amount, uint64_t gas, std::string_view pwd,
                                                   std::string_view payload) {
  if (auto s = EnvReady(env); !s) return std::unexpected(s.error());
  const uint64_t h = EnvHeight(env);
  auto payer = PayFrom(env, addr, amount + gas);
  if (!payer) return std::unexpected(payer.error());
  // The depositor is the output's address, not the payer's. With addr empty the two can differ:
  // PayFrom may settle on the store's second address while the output goes to its first.
  AddressCoin to = addr;
  if (to.Bytes().empty()) {
    auto first = FirstAddr(*env.Keystore);
    if (!first) return std::unexpected(cfg::ERROR_public_key_not_exist);
    to = *first;
  }
  auto prk = KeyByScan(*env.Keystore, payer->vin.Puk, pwd, cfg::ERROR_get_sign_data_fail);
  if (!prk) return std::unexpected(prk.error());
  auto tx = Attempts<Tx_vote_in>(
      env.Ledger->Stores(), h,
      [&](Tx_vote_in& t) {
        FillOne(t, payer->vin, amount, to, gas);
        t.Payload = std::string(payload);
        t.Vote = witnessAddr.Bytes();
        t.VoteType = voteType;
        t.Rate = rate;
      },
      [&](Tx_vote_in& t) { return SignWith(t, *prk); });
  if (!tx) return tx;
  env.Ledger->AddLockTx(*tx);
  return tx;
}

Result<std::shared_ptr<Tx_vote_out>> CreateTxVoteOut(const RoleBuildEnv& env, uint16_t voteType,
                                                     const AddressCoin& addr, uint64_t amount, uint64_t gas,
                                                     std::string_view pwd, std::string_view) {
  Log().Info("start CreateTxVoteOut");
  if (auto s = EnvReady(env); !s) return std::unexpected(s.error());
  const uint64_t h = EnvHeight(env);
  BalanceManager& ledger = *env.Ledger;
  // The role is looked up through the transaction context, the amounts in the ledger's records. A
  // role without a record is therefore possible and ends in ERROR_deposit_not_exist.
  const int role = RoleOf(EnvContext(env), addr);
  // No recorded operation means no waiting. With an interval of 100,000 and h = 200,000, a last
  // operation at 100,001 is too recent and one at 100,000 is not.
  auto tooSoon = [&] {
    auto last = ledger.lastVoteOp.Load(addr.Bytes());
    return last && h - *last < cfg::CancelVote_Interval;
  };
  // The fill step below reads the voted address from this record, and the shared pointer keeps it
  // alive even if the ledger replaces its entry meanwhile.
  std::shared_ptr<const DepositInfo> rec;
  uint64_t value = 0;
  switch (voteType) {
    case 1:
      if (role != 2) return std::unexpected(kErrVoteOutNotCommunity);
      if (tooSoon()) return std::unexpected(kErrCancelCommunityTooOften);
      rec = ledger.depositCommunity.Load(addr.Bytes());
      if (!rec) return std::unexpected(cfg::ERROR_deposit_not_exist);
      value = rec->Value;
      break;
    // Part of a vote can be taken back: with 70 recorded, asking 40 gives 40 and asking 90 gives
    // 70. An amount of 0 passes here and builds an output of 0.
    case 2:
      rec = ledger.depositVote.Load(addr.Bytes());
      if (!rec) return std::unexpected(cfg::ERROR_deposit_not_exist);
      if (tooSoon()) return std::unexpected(kErrCancelVoteTooOften);
      value = std::min(rec->Value, amount);
      break;
    // The whole light deposit goes back, whatever the amount, and there is no waiting time. Votes
    // have to be withdrawn first; a vote record of value 0 counts as none.
    case 3: {
      if (role != 3) return std::unexpected(kErrNotLightNode);
      if (auto vote = ledger.depositVote.Load(addr.Bytes()); vote && vote->Value != 0) {
        return std::unexpected(kErrLightHasVotes);
      }
      rec = ledger.depositLight.Load(addr.Bytes());
      if (!rec) return std::unexpected(cfg::ERROR_deposit_not_exist);
      value = rec->Value;
      break;
    }
    default:
      return std::unexpected(cfg::ERROR_tx_not_exist);
  }
  // Asked before the payer is sought, so an address whose key the store does not hold gets the key
  // error and not a balance error.
  if (!env.Keystore->GetPukByAddr(addr)) return std::unexpected(cfg::ERROR_public_key_not_exist);
  auto payer = PayFrom(env, addr, gas);
  if (!payer) return std::unexpected(payer.error());
  Log().Info("取消金额:{}", value);
  auto prk = KeyByScan(*env.Keystore, payer->vin.Puk, pwd, cfg::ERROR_public_key_not_exist);
  if (!prk) return std::unexpected(prk.error());
  auto tx = Attempts<Tx_vote_out>(
      ledger.Stores(), h,
      [&](Tx_vote_out& t) {
        FillOne(t, payer->vin, value, addr, gas);
        t.Vote = rec->WitnessAddr.Bytes();
        t.VoteType = voteType;
      },
      [&](Tx_vote_out& t) { return SignWith(t, *prk); });
  if (!tx) return tx;
  ledger.AddLockTx(*tx);
  Log().Info("end CreateTxVoteOut {}", utils::HexEncode((*tx)->Hash));
  return tx;
}

}  // namespace zelb_chain::mining
