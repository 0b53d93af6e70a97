/*
 * Decodes record bytes into a transaction of its concrete class. The class number picks a
 * generated record type, the decoded base must name that same class, and then the shared base and
 * the class's own fields are copied into a new object. Bytes given under class 0 are decoded
 * twice: once as TxPayL2 to read the class, once as that class's record. A class outside the
 * switch goes to the controller map. Neither signatures nor amounts are judged on the built-in
 * path, so a caller still runs CheckSign.
 */
#include "zelb_l2/l2_chain/mining/tx_parse.h"

#include "rive2duraz/engine/log.h"
#include "zelb_l2/l2_chain/mining/tx_classes.h"
#include "zelb_l2/proto/go_protos/L2tx_contract.pb.h"
#include "zelb_l2/proto/go_protos/L2tx_nft.pb.h"
#include "zelb_l2/proto/go_protos/L2tx_pay.pb.h"
#include "zelb_l2/proto/go_protos/L2tx_reward.pb.h"

namespace zelb_l2::l2_chain::mining {
namespace {

using rive2duraz::engine::Log;
namespace cfg = zelb_l2::l2_chain::config;

// A fresh record of the row; "tx type error" when its base names another
// class (an absent base names class 0).
template <class Rec>
Result<Rec> L2DecodeRow(uint64_t c, std::string_view bytes) {
  Rec rec;
  if (auto s = rec.Unmarshal(bytes); !s) return std::unexpected(s.error());
  // Decoding alone can't tell classes apart: pay, deposit and delayed share TxPayL2, so a pay
  // record asked for as 100 decodes well and is refused by this comparison.
  if (rec.GetTxBase().Type != c) return std::unexpected(Error(std::string(kTxTypeErrorText)));
  return rec;
}

// Fills the shared base only. The caller must copy the class's own fields afterwards, or they keep
// their defaults.
template <class Tx, class Rec>
std::shared_ptr<Tx> L2Common(const Rec& rec) {
  auto tx = std::make_shared<Tx>();
  TxBaseFromProto(rec.GetTxBase(), *tx);
  return tx;
}

}  // namespace

NewTransaction GetNewTransaction(uint64_t c, const std::string* bytes) {
  std::shared_ptr<TxController> ctrl;
  if (!txCtrlMap.Load(c, &ctrl) || !ctrl) return std::monostate{};
  if (!bytes) {
    TxItrPtr tx = ctrl->Factory();
    if (!tx) return std::monostate{};
    return tx;
  }
  // The raw pointer carries no ownership; it is good for as long as the map or another holder
  // keeps the controller.
  if (bytes->empty()) return ctrl.get();
  auto tx = ctrl->ParseProto(*bytes);
  if (!tx || !*tx) return std::monostate{};
  return *tx;
}

Result<TxItrPtr> ParseTxBaseProto(uint64_t c, std::string_view bytes) {
  if (c == 0) {
    go_protos::TxPayL2 first;
    if (auto s = first.Unmarshal(bytes); !s) return std::unexpected(s.error());
    // Empty bytes decode to a record without a base, so c stays 0 and ends in the default branch.
    c = first.GetTxBase().Type;
  }
  switch (c) {
    case cfg::Wallet_tx_type_mining: {
      auto rec = L2DecodeRow<go_protos::TxRewardL2>(c, bytes);
      if (!rec) return std::unexpected(rec.error());
      auto tx = L2Common<Tx_reward>(*rec);
      for (auto& v : tx->Vin) v.Nonce = 0;  // a reward input carries no nonce
      return tx;
    }
    case cfg::Wallet_tx_type_pay: {
      auto rec = L2DecodeRow<go_protos::TxPayL2>(c, bytes);
      if (!rec) return std::unexpected(rec.error());
      return L2Common<Tx_Pay>(*rec);
    }
    case cfg::Wallet_tx_type_nft: {
      auto rec = L2DecodeRow<go_protos::TxNFTL2>(c, bytes);
      if (!rec) return std::unexpected(rec.error());
      auto tx = L2Common<Tx_nft>(*rec);
      tx->NFT_ID = rec->GetID();
      tx->NFT_Owner = AddressCoin(rec->GetOwner());
      tx->NFT_name = rec->GetName();
      tx->NFT_symbol = rec->GetSymbol();
      tx->NFT_resources = rec->GetResources();
      return tx;
    }
    case cfg::Wallet_tx_type_contract: {
      auto rec = L2DecodeRow<go_protos::TxContractL2>(c, bytes);
      if (!rec) return std::unexpected(rec.error());
      auto tx = L2Common<Tx_Contract>(*rec);
      tx->Action = rec->GetAction();
      tx->GzipSource = rec->GetGzipSource();
      tx->GzipAbi = rec->GetGzipAbi();
      tx->ContractClass = rec->ContractClass;
      tx->GasPrice = rec->GasPrice;
      return tx;
    }
    case cfg::Wallet_tx_type_deposit: {
      auto rec = L2DecodeRow<go_protos::TxPayL2>(c, bytes);
      if (!rec) return std::unexpected(rec.error());
      return L2Common<Tx_l2deposit>(*rec);
    }
    case cfg::Wallet_tx_type_delayed: {
      auto rec = L2DecodeRow<go_protos::TxPayL2>(c, bytes);
      if (!rec) return std::unexpected(rec.error());
      // The row keeps the inputs' keys and the outputs' addresses only.
      auto tx = std::make_shared<Tx_l2delayed>();
      const auto& p = rec->GetTxBase();
      TxBaseFromProto(p, *tx);
      // The base copy brought everything over, so the unwanted parts are reset here. The id is
      // left as carried.
      for (auto& v : tx->Vin) {
        v.Sign.clear();
        v.Nonce = 0;
      }
      for (auto& v : tx->Vout) {
        v.Value = 0;
        v.FrozenHeight = 0;
        v.Domain.clear();
        v.DomainType = 0;
      }
      return tx;
    }
    default:
      break;
  }
  // Empty bytes under a registered class yield the controller pointer, not a transaction, so
  // get_if finds nothing and the class is reported as unknown.
  const std::string owned(bytes);
  auto got = GetNewTransaction(c, &owned);
  if (auto* tx = std::get_if<TxItrPtr>(&got); tx && *tx) return *tx;
  Log().Info("Unknown transaction type:{}", c);
  return std::unexpected(Error(std::string(kUnknownTxTypeText)));
}

}  // namespace zelb_l2::l2_chain::mining
