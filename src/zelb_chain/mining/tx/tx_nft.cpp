/*
 * Implements the NFT transaction: its id, signatures, checks, clash test, gas charge, history
 * entry and encodings. The token fields are joined once, in OwnBytes, and appended both to the
 * serialisation that the id is built from and to the bytes that are signed. The transaction moves
 * no coins between addresses; the balance count charges the sender gas alone.
 */
#include "zelb_chain/mining/tx/tx_nft.h"

#include <algorithm>

#include "utils/hex.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/mining/tx/tx_reward.h"
#include "zelb_chain/protos/go_protos/tx_nft.pb.h"

namespace zelb_chain::mining {
namespace {
namespace cfg = zelb_chain::config;
}  // namespace

// The order of the fields is part of the format: changing it would alter new ids and make existing
// signatures fail.
std::string Tx_nft::OwnBytes() const {
  std::string out;
  out.reserve(NFT_ID.size() + NFT_Owner.Bytes().size() + NFT_name.size() + NFT_symbol.size() + NFT_resources.size());
  out.append(NFT_ID).append(NFT_Owner.Bytes()).append(NFT_name).append(NFT_symbol).append(NFT_resources);
  return out;
}

std::string Tx_nft::Serialize() { return TxBase::Serialize() + OwnBytes(); }

void Tx_nft::BuildHash() {
  // An id already set is kept, so a decoded transaction retains the one it carried.
  if (Hash.empty()) BuildHashOf(Serialize());
}

std::optional<std::string> Tx_nft::GetWaitSign(uint64_t i) {
  auto b = GetSignSerialize(std::nullopt, i);
  // An input without signable bytes yields an empty result, which is passed on without the token
  // fields.
  if (b) b->append(OwnBytes());
  return b;
}

Status Tx_nft::CheckSign(const TxContext&) {
  // Refuses zero inputs as well as several, so the next line can read Vin[0].
  if (Vin.size() != 1) return std::unexpected(cfg::ERROR_pay_vin_too_much);
  if (Vin[0].Nonce.is_zero()) return std::unexpected(cfg::ERROR_pay_nonce_is_nil);
  if (Vout_total != 0) return std::unexpected(cfg::ERROR_pay_vout_too_much);
  return VerifyInputs(OwnBytes());
}

// Returns false when a pending transaction names the same token id, so two operations on one token
// do not wait together. Both the concrete type and the class number must match before a pending
// entry's ids are compared.
bool Tx_nft::CheckRepeatedTx(const std::vector<TxItrPtr>& pending, const TxContext&) {
  // Without an id there is nothing to clash over; past this line NFT_ID is not empty.
  if (NFT_ID.empty()) return true;
  for (const auto& p : pending) {
    if (auto* n = dynamic_cast<const Tx_nft*>(p.get()); n && p->Class() == cfg::Wallet_tx_type_nft) {
      if (!n->NFT_ID.empty() && n->NFT_ID == NFT_ID) return false;
    } else if (auto* e = dynamic_cast<const Tx_nft_exchange*>(p.get());
               e && p->Class() == cfg::Wallet_tx_type_nft_exchange) {
      // An exchange names two tokens, and a match with either is a clash.
      if (e->NFT_ID_Sponsor == NFT_ID || e->NFT_ID_Recipient == NFT_ID) return false;
    } else if (auto* d = dynamic_cast<const Tx_nft_destroy*>(p.get());
               d && p->Class() == cfg::Wallet_tx_type_nft_destroy) {
      if (d->NFT_ID == NFT_ID) return false;
    }
  }
  return true;
}

TxItemCountMap Tx_nft::CountTxItemsNew(uint64_t) {
  TxItemCountMap m;
  if (Vin.empty()) return m;  // refused by CheckSign; nothing to charge
  const std::string& sender = Vin[0].GetPukToAddr().Bytes();
  // A gas of 10 is recorded as -10 at frozen height 0.
  m.AddItems[sender][0] = -static_cast<int64_t>(Gas);
  m.Nonce[sender] = Vin[0].Nonce;
  return m;
}

std::string Tx_nft::GetVOJSON() {
  utils::JsonWriter w;
  w.BeginObject();
  ConversionVO(w);
  // The id is raw bytes, so it is shown in hex; an absent owner becomes an empty string instead of
  // an encoded address.
  w.Key("NFT_ID").String(utils::HexEncode(NFT_ID));
  w.Key("NFT_Owner").String(NFT_Owner.empty() ? std::string() : NFT_Owner.B58String());
  w.Key("NFT_name").String(NFT_name);
  w.Key("NFT_symbol").String(NFT_symbol);
  w.Key("NFT_resources").String(NFT_resources);
  w.EndObject();
  return w.Take();
}

Result<std::string> Tx_nft::Proto() {
  // Empty fields are left out of the record instead of being written as empty values.
  auto opt = [](const std::string& s) { return s.empty() ? std::nullopt : std::optional<std::string>(s); };
  go_protos::TxNFT rec;
  rec.TxBase = ProtoBaseShort(*this);
  rec.ID = opt(NFT_ID);
  rec.Owner = opt(NFT_Owner.Bytes());
  rec.Name = opt(NFT_name);
  rec.Symbol = opt(NFT_symbol);
  rec.Resources = opt(NFT_resources);
  return rec.Marshal();
}

void Tx_nft::CountTxHistory(uint64_t height, const TxContext& ctx) {
  go_protos::HistoryItem out;
  out.IsIn = false;
  out.Type = Type;
  out.Txid = Hash;
  out.Height = height;
  const TxServices& s = ServicesOf(ctx);
  const auto& ks = s.Keystore;
  for (const auto& v : Vin) {
    // Without a keystore no input can be recognised as ours, so InAddr stays empty and no entry is
    // added.
    if (!ks) break;
    auto info = ks->FindPuk(v.Puk);
    if (!info) continue;
    const std::string& a = info->Addr.Bytes();
    // Several inputs of one address are listed once.
    if (std::find(out.InAddr.begin(), out.InAddr.end(), a) == out.InAddr.end()) out.InAddr.push_back(a);
  }
  // Only the first output is recorded, with its value.
  if (!Vout.empty()) {
    out.OutAddr.push_back(Vout[0].Address.Bytes());
    out.Value = Vout[0].Value;
  }
  if (!out.InAddr.empty() && s.BalanceHistoryAdd) (void)s.BalanceHistoryAdd(std::move(out));
}

}  // namespace zelb_chain::mining
