#include "zelb_chain/mining/tx/tx_decode.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "rive2duraz/engine/log.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/mining/tx/tx_classes.h"
#include "zelb_chain/mining/tx/tx_nft.h"
#include "zelb_chain/mining/tx/tx_pay.h"
#include "zelb_chain/mining/tx/tx_reward.h"
#include "zelb_chain/protos/go_protos/tx_contract.pb.h"
#include "zelb_chain/protos/go_protos/tx_depos.pb.h"
#include "zelb_chain/protos/go_protos/tx_deposit_free_gas.pb.h"
#include "zelb_chain/protos/go_protos/tx_multsign.pb.h"
#include "zelb_chain/protos/go_protos/tx_nft.pb.h"
#include "zelb_chain/protos/go_protos/tx_pay.pb.h"
#include "zelb_chain/protos/go_protos/tx_reward.pb.h"
#include "zelb_chain/protos/go_protos/tx_vote.pb.h"
#include "zelb_chain/protos/go_protos/tx_vote_reward.pb.h"

namespace zelb_chain::mining {
namespace {

using rive2duraz::engine::Log;
namespace cfg = zelb_chain::config;

struct Registry {
  std::shared_mutex mu;
  std::map<uint64_t, std::shared_ptr<TxController>> ctrls;  // ascending class order
};
Registry& Reg() {
  static auto* const r = new Registry();  // lives for the process
  return *r;
}

// Decodes a class record whose field 1 is the common part; "tx type error"
// when that part is absent or names another class.
template <class Rec>
Result<Rec> DecodeRecord(uint64_t txtype, const std::string& bs) {
  Rec rec;
  if (auto s = rec.Unmarshal(bs); !s) return std::unexpected(s.error());
  if (!rec.TxBase || rec.TxBase->Type != txtype) return std::unexpected(kErrTxTypeError);
  return rec;
}

// Decodes a record whose class fills itself from it (and makes its own class test).
template <class Rec, class Tx>
Result<TxItrPtr> ConvertRecord(const std::string& bs) {
  Rec rec;
  if (auto s = rec.Unmarshal(bs); !s) return std::unexpected(s.error());
  auto tx = std::make_shared<Tx>();
  if (auto s = tx->ConvertFrom(rec); !s) return std::unexpected(s.error());
  return tx;
}

Result<TxItrPtr> DecodeBuilt(uint64_t txtype, const std::string& bs, bool& known) {
  known = true;
  switch (txtype) {
    case cfg::Wallet_tx_type_mining: {
      auto rec = DecodeRecord<go_protos::TxReward>(txtype, bs);
      if (!rec) return std::unexpected(rec.error());
      auto tx = std::make_shared<Tx_reward>();
      TxBaseFromProto(*rec->TxBase, *tx);
      for (auto& v : tx->Vin) v.Nonce = 0;  // a reward input carries no nonce
      tx->AllReward = rec->AllReward;
      return tx;
    }
    case cfg::Wallet_tx_type_pay: {
      auto rec = DecodeRecord<go_protos::TxPay>(txtype, bs);
      if (!rec) return std::unexpected(rec.error());
      auto tx = std::make_shared<Tx_Pay>();
      TxBaseFromProto(*rec->TxBase, *tx);
      return tx;
    }
    case cfg::Wallet_tx_type_nft: {
      auto rec = DecodeRecord<go_protos::TxNFT>(txtype, bs);
      if (!rec) return std::unexpected(rec.error());
      auto tx = std::make_shared<Tx_nft>();
      TxBaseFromProto(*rec->TxBase, *tx);
      tx->NFT_ID = rec->GetID();
      tx->NFT_Owner = AddressCoin(rec->GetOwner());
      tx->NFT_name = rec->GetName();
      tx->NFT_symbol = rec->GetSymbol();
      tx->NFT_resources = rec->GetResources();
      return tx;
    }
    case cfg::Wallet_tx_type_deposit_in:
      return ConvertRecord<go_protos::TxDepositIn, Tx_deposit_in>(bs);
    case cfg::Wallet_tx_type_deposit_out: {
      auto rec = DecodeRecord<go_protos::TxDepositOut>(txtype, bs);
      if (!rec) return std::unexpected(rec.error());
      auto tx = std::make_shared<Tx_deposit_out>();
      TxBaseFromProto(*rec->TxBase, *tx);
      return tx;
    }
    case cfg::Wallet_tx_type_vote_in:
      return ConvertRecord<go_protos::TxVoteIn, Tx_vote_in>(bs);
    case cfg::Wallet_tx_type_vote_out:
      return ConvertRecord<go_protos::TxVoteOut, Tx_vote_out>(bs);
    case cfg::Wallet_tx_type_voting_reward: {
      auto rec = DecodeRecord<go_protos::TxVoteReward>(txtype, bs);
      if (!rec) return std::unexpected(rec.error());
      auto tx = std::make_shared<Tx_Vote_Reward>();
      TxBaseFromProto(*rec->TxBase, *tx);
      tx->StartHeight = rec->StartHeight;
      tx->EndHeight = rec->EndHeight;
      return tx;
    }
    case cfg::Wallet_tx_type_contract: {
      auto rec = DecodeRecord<go_protos::TxContract>(txtype, bs);
      if (!rec) return std::unexpected(rec.error());
      auto tx = std::make_shared<Tx_Contract>();
      TxBaseFromProto(*rec->TxBase, *tx);
      tx->Action = rec->GetAction();
      tx->GzipSource = rec->GetGzipSource();
      tx->ContractClass = rec->ContractClass;
      tx->GasPrice = rec->GasPrice;
      tx->GzipAbi = rec->GetGzipAbi();
      return tx;
    }
    case cfg::Wallet_tx_type_multsign_addr:
      return ConvertRecord<go_protos::TxMultsignAddr, Tx_Multsign_Addr>(bs);
    case cfg::Wallet_tx_type_multsign_pay:
      return ConvertRecord<go_protos::TxMultsignPay, Tx_Multsign_Pay>(bs);
    case cfg::Wallet_tx_type_multsign_name:
      return ConvertRecord<go_protos::TxMultsignName, Tx_Multsign_Name>(bs);
    case cfg::Wallet_tx_type_deposit_free_gas:
      return ConvertRecord<go_protos::TxDepositFreeGas, Tx_DepositFreeGas>(bs);
    default:
      known = false;
      return TxItrPtr{};
  }
}

}  // namespace

bool RegisterTransaction(uint64_t cls, std::shared_ptr<TxController> ctrl) {
  auto& r = Reg();
  std::unique_lock lock(r.mu);
  return r.ctrls.try_emplace(cls, std::move(ctrl)).second;
}

TxController* GetTransactionCtrl(uint64_t cls) {
  auto& r = Reg();
  std::shared_lock lock(r.mu);
  auto it = r.ctrls.find(cls);
  return it == r.ctrls.end() ? nullptr : it->second.get();
}

void ForEachTransactionCtrl(const std::function<void(uint64_t, TxController&)>& fn) {
  auto& r = Reg();
  std::vector<std::pair<uint64_t, TxController*>> all;
  {
    std::shared_lock lock(r.mu);
    for (auto& [c, p] : r.ctrls) all.emplace_back(c, p.get());
  }
  for (auto& [c, p] : all) fn(c, *p);
}

NewTransaction GetNewTransaction(uint64_t cls, const std::string* bs) {
  TxController* ctrl = GetTransactionCtrl(cls);
  if (!ctrl) return std::monostate{};
  if (!bs) return ctrl->Factory();
  if (bs->empty()) return ctrl;
  auto tx = ctrl->ParseProto(*bs);
  if (!tx || !*tx) return std::monostate{};
  return *tx;
}

Result<TxItrPtr> ParseTxBaseProto(uint64_t txtype, const std::string* bs) {
  if (!bs) return TxItrPtr{};
  if (txtype == 0) {
    go_protos::TxPay rec;
    if (auto s = rec.Unmarshal(*bs); !s) return std::unexpected(s.error());
    txtype = rec.TxBase ? rec.TxBase->Type : 0;
  }
  bool known = false;
  auto built = DecodeBuilt(txtype, *bs, known);
  if (known) return built;
  auto got = GetNewTransaction(txtype, bs);
  if (auto* tx = std::get_if<TxItrPtr>(&got); tx && *tx) return *tx;
  Log().Info("Unknown transaction type:{}", txtype);
  return std::unexpected(kErrUnknownTxType);
}

}  // namespace zelb_chain::mining
