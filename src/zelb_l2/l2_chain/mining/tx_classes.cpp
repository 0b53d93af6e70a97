/*
 * Gives the transaction classes their ids, their checks and the balance changes they stand for.
 * BuildHash puts the class number before a digest of the serialized bytes. CheckSign tests the
 * shape first, then the signature over the bytes the class signs, then that the amounts fit a
 * signed word; CountTxItemsNew applies the same bound and returns an empty change set where it
 * fails. NFT and contract transactions add their own fields to the common bytes. Blooms of rewards
 * and contracts are kept in the shared database under the id, so the hash has to be built before
 * they are stored or read.
 */
#include "zelb_l2/l2_chain/mining/tx_classes.h"

#include "protort/forms.h"
#include "utils/codec.h"
#include "utils/hash.h"
#include "utils/hex.h"
#include "zelb_l2/l2_chain/config/config.h"
#include "zelb_l2/l2_chain/db/db.h"
#include "zelb_l2/proto/go_protos/L2tx_contract.pb.h"
#include "zelb_l2/proto/go_protos/L2tx_nft.pb.h"

namespace zelb_l2::l2_chain::mining {
namespace {

namespace cfg = zelb_l2::l2_chain::config;

// start plus every output; none past 2^64 - 1.
std::optional<uint64_t> L2Sum(uint64_t start, const std::vector<Vout>& vouts) {
  // From a start of 2^64 - 2, an output of 1 still fits, while an output of 2 gives none.
  uint64_t total = start;
  for (const auto& v : vouts) {
    if (__builtin_add_overflow(total, v.Value, &total)) return std::nullopt;
  }
  return total;
}

// Gas × price and every output; none past 2^64 - 1.
std::optional<uint64_t> L2ContractSum(const Tx_Contract& tx) {
  uint64_t fee = 0;
  // The product is tested before the outputs are added, since either step can overflow alone. Gas
  // 100000 at price 3 with one output of 50 gives 300050.
  if (__builtin_mul_overflow(tx.Gas, tx.GasPrice, &fee)) return std::nullopt;
  return L2Sum(fee, tx.Vout);
}

// A change is a signed 64-bit word: a larger total would wrap, and a larger
// debit would turn into a credit.
std::optional<uint64_t> L2Counted(std::optional<uint64_t> total) {
  if (total && *total <= kMaxCountedAmount) return total;
  return std::nullopt;
}

Status L2AmountsFit(std::optional<uint64_t> total) {
  if (!L2Counted(total)) return std::unexpected(kErrAmountsOutOfRange);
  return {};
}

// Only for outputs whose sum L2Counted accepted: no entry can pass it.
void L2Credit(TxItemCountMap& m, const std::vector<Vout>& vouts) {
  // Adds rather than assigns: outputs of 3 and 4 to one address at the same frozen height become
  // one entry of 7, while another height gets its own entry.
  for (const auto& v : vouts) m.AddItems[v.Address.Bytes()][v.FrozenHeight] += static_cast<int64_t>(v.Value);
}

std::string L2BloomKey(std::string_view hash) {
  std::string key(cfg::DBKEY_tx_bloom);
  key.append(hash);
  return key;
}

std::string L2StoredBloom(std::string_view hash) {
  if (db::Database == nullptr) return {};
  auto r = db::Database->Find(L2BloomKey(hash));
  // A failed read and an absent key both give an empty bloom, the same as no database.
  if (!r || !*r) return {};
  return **r;
}

void L2StoreBloom(std::string_view hash, std::string_view bloom) {
  if (db::Database == nullptr) return;
  (void)db::Database->Put(L2BloomKey(hash), bloom);
}

std::string L2PlainView(const TxBase& tx) {
  utils::JsonWriter w;
  w.BeginObject();
  tx.ConversionVO().Write(w);
  w.EndObject();
  return w.Take();
}

// The reward rule, which the deposit shares: one input, no nonce, its
// signature over the common bytes.
Status L2SelfSignedCheck(const TxBase& tx, const std::function<Status(std::string_view)>& verify) {
  // The count has to be tested before Vin[0] is read. The nonce must be zero, the reverse of
  // Tx_Pay. The verifier comes in as a callback because VerifyFirstInput is protected and a free
  // function cannot call it.
  if (tx.Vin.size() != 1) return std::unexpected(cfg::ERROR_pay_vin_too_much);
  if (!tx.Vin[0].Nonce.is_zero()) return std::unexpected(cfg::ERROR_pay_nonce_is_nil);
  return verify(*tx.GetSignSerialize(std::nullopt, 0));
}

std::optional<std::string> L2ClassOpt(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

}  // namespace

// ---- pay

void Tx_Pay::BuildHash() { BuildHashOf(cfg::Wallet_tx_type_pay, Serialize()); }

Status Tx_Pay::CheckSign() {
  // Tested here because CheckBase accepts a transaction without inputs.
  if (Vin.size() != 1) return std::unexpected(cfg::ERROR_pay_vin_too_much);
  if (Vin[0].Nonce.is_zero()) return std::unexpected(cfg::ERROR_pay_nonce_is_nil);
  if (Vout_total > cfg::Mining_pay_vout_max) return std::unexpected(cfg::ERROR_pay_vout_too_much);
  if (auto s = CheckBase(); !s) return s;
  // CheckBase starts at the second output, so this loop is what refuses a zero first output.
  for (const auto& v : Vout) {
    if (v.Value == 0) return std::unexpected(cfg::ERROR_amount_zero);
  }
  return L2AmountsFit(L2Sum(Gas, Vout));
}

uint64_t Tx_Pay::GetSpend() {
  // Wraps past 2^64 - 1 without notice; SpendOverflows tells whether the figure can be used.
  uint64_t total = Gas;
  for (const auto& v : Vout) total += v.Value;
  return total;
}

std::optional<TxItemCountMap> Tx_Pay::CountTxItemsNew(uint64_t) {
  TxItemCountMap m;
  // Without a sender, or with amounts no change carries, there is nothing
  // to count; the check refuses both.
  auto spend = L2Counted(L2Sum(Gas, Vout));
  if (Vin.empty() || !spend) return m;
  L2Credit(m, Vout);
  const std::string& from = Vin[0].GetPukToAddr().Bytes();
  m.Nonce[from] = Vin[0].Nonce;
  // Subtracts after the credits so that a sender who pays itself keeps both: gas 1 and an output
  // of 5 back to the sender at frozen height 0 give 5 - 6 = -1. An assignment would lose the 5.
  m.AddItems[from][0] -= static_cast<int64_t>(*spend);
  return m;
}

std::string Tx_Pay::GetVOJSON() { return L2PlainView(*this); }

// ---- reward

void Tx_reward::BuildHash() { BuildHashOf(cfg::Wallet_tx_type_mining, Serialize()); }

Status Tx_reward::CheckSign() {
  if (auto s = L2SelfSignedCheck(*this, [this](std::string_view m) { return VerifyFirstInput(m); }); !s) return s;
  return L2AmountsFit(L2Sum(0, Vout));
}

std::optional<TxItemCountMap> Tx_reward::CountTxItemsNew(uint64_t) {
  TxItemCountMap m;
  // A reward only credits: there is no debit, and no nonce is recorded because the check demands a
  // zero one.
  if (L2Counted(L2Sum(0, Vout))) L2Credit(m, Vout);
  return m;
}

std::string Tx_reward::GetBloom() { return L2StoredBloom(Hash); }
void Tx_reward::SetBloom(std::string bloom) { L2StoreBloom(Hash, bloom); }

std::string Tx_reward::GetVOJSON() {
  auto& reward = Hooks().Reward;
  return HexPayloadView(reward ? reward(*this) : 0);
}

std::string Tx_reward::ToJSON() const {
  utils::JsonWriter w;
  w.BeginObject();
  WriteJsonBase(w);
  w.Key("bloom").String(protort::Base64(Bloom));
  w.EndObject();
  return w.Take();
}

// ---- deposit and delayed

void Tx_l2deposit::BuildHash() {
  // Tested before Serialize runs, so an id that is already set costs no hashing. The first 8 bytes
  // of a new id carry the class number.
  if (!Hash.empty()) return;
  Hash = utils::Uint64ToBytes(cfg::Wallet_tx_type_deposit) + utils::Hash_SHA3_256(Serialize());
}

Status Tx_l2deposit::CheckSign() {
  if (auto s = L2SelfSignedCheck(*this, [this](std::string_view m) { return VerifyFirstInput(m); }); !s) return s;
  return L2AmountsFit(L2Sum(0, Vout));
}

std::optional<TxItemCountMap> Tx_l2deposit::CountTxItemsNew(uint64_t) {
  TxItemCountMap m;
  if (L2Counted(L2Sum(0, Vout))) L2Credit(m, Vout);
  return m;
}

std::string Tx_l2deposit::GetVOJSON() { return HexPayloadView(0); }

std::string Tx_l2deposit::ToJSON() const {
  utils::JsonWriter w;
  w.BeginObject();
  WriteJsonBase(w);
  w.Key("bloom").String(protort::Base64(Bloom));
  w.EndObject();
  return w.Take();
}

void Tx_l2delayed::BuildHash() {
  if (!Hash.empty()) return;
  Hash = utils::Uint64ToBytes(cfg::Wallet_tx_type_delayed) + utils::Hash_SHA3_256(Serialize());
}

std::string Tx_l2delayed::GetVOJSON() { return HexPayloadView(0); }

std::string Tx_l2delayed::ToJSON() const {
  utils::JsonWriter w;
  w.BeginObject();
  WriteJsonBase(w);
  w.Key("bloom").String(protort::Base64(Bloom));
  w.EndObject();
  return w.Take();
}

// ---- NFT

std::string Tx_nft::OwnBytes() const {
  std::string out;
  out.reserve(NFT_ID.size() + NFT_Owner.Bytes().size() + NFT_name.size() + NFT_symbol.size() + NFT_resources.size());
  // Serialize and GetWaitSign both append these bytes, so a field added or moved here changes the
  // id and the signed message together, and earlier signatures stop matching.
  out.append(NFT_ID).append(NFT_Owner.Bytes()).append(NFT_name).append(NFT_symbol).append(NFT_resources);
  return out;
}

std::string Tx_nft::Serialize() { return TxBase::Serialize() + OwnBytes(); }

void Tx_nft::BuildHash() { BuildHashOf(cfg::Wallet_tx_type_nft, Serialize()); }

std::optional<std::string> Tx_nft::GetWaitSign(uint64_t i) const {
  auto b = GetSignSerialize(std::nullopt, i);
  if (b) b->append(OwnBytes());
  return b;
}

std::optional<std::string> Tx_nft::GetSign(std::string_view prk, uint64_t i) { return SignBytes(prk, GetWaitSign(i)); }

Status Tx_nft::CheckSign() {
  if (Vin.size() != 1) return std::unexpected(cfg::ERROR_pay_vin_too_much);
  if (Vin[0].Nonce.is_zero()) return std::unexpected(cfg::ERROR_pay_nonce_is_nil);
  if (Vout_total != 0) return std::unexpected(cfg::ERROR_pay_vout_too_much);
  // CheckBase is not used, because its bytes lack the NFT fields and would not match what GetSign
  // signed.
  if (auto s = VerifyFirstInput(*GetWaitSign(0)); !s) return s;
  return L2AmountsFit(Gas);
}

bool Tx_nft::CheckRepeatedTx(const std::vector<TxItrPtr>& list) {
  // True means no clash. A transaction without an NFT id cannot be compared and passes at once.
  // The list must not hold this transaction itself, since it would match its own id.
  if (NFT_ID.empty()) return true;
  for (const auto& p : list) {
    if (!p) continue;
    const uint64_t c = p->Class();
    if (c == cfg::Wallet_tx_type_nft) {
      auto* n = dynamic_cast<const Tx_nft*>(p.get());
      if (n && !n->NFT_ID.empty() && n->NFT_ID == NFT_ID) return false;
    } else if (c == cfg::Wallet_tx_type_nft_exchange) {
      auto* e = dynamic_cast<const Tx_nft_exchange*>(p.get());
      // An exchange names two NFTs, and a match with either one is a clash.
      if (e && (e->NFT_ID_Sponsor == NFT_ID || e->NFT_ID_Recipient == NFT_ID)) return false;
    } else if (c == cfg::Wallet_tx_type_nft_destroy) {
      auto* d = dynamic_cast<const Tx_nft_destroy*>(p.get());
      if (d && d->NFT_ID == NFT_ID) return false;
    }
  }
  return true;
}

std::optional<TxItemCountMap> Tx_nft::CountTxItemsNew(uint64_t) {
  TxItemCountMap m;
  if (Vin.empty() || !L2Counted(Gas)) return m;
  const std::string& from = Vin[0].GetPukToAddr().Bytes();
  m.Nonce[from] = Vin[0].Nonce;
  // Assigned rather than added, because nothing has been credited before it. Gas 7 gives -7 at
  // frozen height 0.
  m.AddItems[from] = {{0, -static_cast<int64_t>(Gas)}};
  return m;
}

std::string Tx_nft::GetVOJSON() {
  utils::JsonWriter w;
  w.BeginObject();
  ConversionVO().Write(w);
  w.Key("NFT_ID").String(utils::HexEncode(NFT_ID));
  w.Key("NFT_Owner").String(NFT_Owner.empty() ? std::string() : NFT_Owner.B58String());
  w.Key("NFT_name").String(NFT_name);
  w.Key("NFT_symbol").String(NFT_symbol);
  w.Key("NFT_resources").String(NFT_resources);
  w.EndObject();
  return w.Take();
}

Result<std::string> Tx_nft::Proto() {
  go_protos::TxNFTL2 rec;
  go_protos::TxBaseL2 base = ToProtoBase();
  // The base is a copy, so the transaction keeps its own gas used and domains. Only the record
  // loses them, and an NFT read back from it comes without them.
  base.GasUsed = 0;
  for (auto& v : base.Vout) {
    v.Domain.reset();
    v.DomainType = 0;
  }
  rec.TxBase = std::move(base);
  rec.ID = L2ClassOpt(NFT_ID);
  rec.Owner = L2ClassOpt(NFT_Owner.Bytes());
  rec.Name = L2ClassOpt(NFT_name);
  rec.Symbol = L2ClassOpt(NFT_symbol);
  rec.Resources = L2ClassOpt(NFT_resources);
  return rec.Marshal();
}

std::string Tx_nft::ToJSON() const {
  utils::JsonWriter w;
  w.BeginObject();
  WriteJsonBase(w);
  w.Key("NFT_ID").String(protort::Base64(NFT_ID));
  w.Key("NFT_Owner").String(protort::Base64(NFT_Owner.Bytes()));
  w.Key("NFT_name").String(NFT_name);
  w.Key("NFT_symbol").String(NFT_symbol);
  w.Key("NFT_resources").String(NFT_resources);
  w.EndObject();
  return w.Take();
}

// Refused whatever the transaction holds, although Tx_nft::CheckRepeatedTx still looks for this
// class in a list.
Status Tx_nft_exchange::CheckSign() { return std::unexpected(kErrNftExchangeUnsupported); }
Status Tx_nft_destroy::CheckSign() { return std::unexpected(kErrNftDestroyUnsupported); }

// ---- contract

std::string Tx_Contract::Serialize() {
  std::string out = TxBase::Serialize();
  out.append(Action).append(GzipSource);
  out.append(utils::Uint64ToBytes(ContractClass)).append(utils::Uint64ToBytes(GasPrice));
  return out;
}

void Tx_Contract::BuildHash() { BuildHashOf(cfg::Wallet_tx_type_contract, Serialize()); }

std::optional<std::string> Tx_Contract::ContractSignBytes(uint64_t i) const {
  auto b = GetSignSerialize(std::nullopt, i);
  if (!b) return b;
  // GzipAbi is signed but is not part of Serialize, so these bytes cannot stand in for the id's.
  // GetSign and CheckSign both come here and must stay on the same bytes.
  b->append(Action).append(GzipSource).append(GzipAbi);
  b->append(utils::Uint64ToBytes(ContractClass)).append(utils::Uint64ToBytes(GasPrice));
  return b;
}

std::optional<std::string> Tx_Contract::GetSign(std::string_view prk, uint64_t i) {
  return SignBytes(prk, ContractSignBytes(i));
}

Status Tx_Contract::CheckSign() {
  if (Vin.size() != 1) return std::unexpected(cfg::ERROR_pay_vin_too_much);
  if (Vin[0].Nonce.is_zero()) return std::unexpected(cfg::ERROR_pay_nonce_is_nil);
  if (Vout_total > cfg::Mining_pay_vout_max) return std::unexpected(cfg::ERROR_pay_vout_too_much);
  // CheckBase would verify the shorter common bytes and refuse a zero output after the first,
  // which this check lets through.
  if (auto s = VerifyFirstInput(*ContractSignBytes(0)); !s) return s;
  return L2AmountsFit(L2ContractSum(*this));
}

uint64_t Tx_Contract::GetSpend() {
  uint64_t total = GetGas();
  for (const auto& v : Vout) total += v.Value;
  return total;
}

bool Tx_Contract::CheckRepeatedTx(const std::vector<TxItrPtr>& list) {
  // A transaction without a sender cannot be told apart from others: refused.
  if (Vin.empty()) return false;
  const mining::Vin& mine = Vin[0];
  for (const auto& p : list) {
    if (!p || p->Class() != cfg::Wallet_tx_type_contract) continue;
    auto* c = dynamic_cast<const Tx_Contract*>(p.get());
    if (!c || c->Vin.empty()) continue;
    const mining::Vin& theirs = c->Vin[0];
    // Nonces are compared first, so addresses are needed only for a matching nonce. Sender A at
    // nonce 4 clashes with another A at 4, but not with A at 5 or B at 4.
    if (theirs.Nonce == mine.Nonce && theirs.GetPukToAddr().Bytes() == mine.GetPukToAddr().Bytes()) return false;
  }
  return true;
}

std::pair<const Vin*, const Vout*> Tx_Contract::GetContractInfo() const {
  // Null stands for a missing input or output. The pointers lead into the vectors, so a later
  // MergeVout or other change to the lists can leave them dangling.
  return {Vin.empty() ? nullptr : &Vin[0], Vout.empty() ? nullptr : &Vout[0]};
}

std::optional<TxItemCountMap> Tx_Contract::CountTxItemsNew(uint64_t) {
  TxItemCountMap m;
  // The same bound as the check's: the fee and the value the machine moves.
  if (Vin.empty() || !L2Counted(L2ContractSum(*this))) return m;
  const std::string& from = Vin[0].GetPukToAddr().Bytes();
  m.Nonce[from] = Vin[0].Nonce;
  // Only GetGas() is debited; the outputs count towards the bound above but make no entry here.
  m.AddItems[from] = {{0, -static_cast<int64_t>(GetGas())}};
  return m;
}

std::string Tx_Contract::GetBloom() { return L2StoredBloom(Hash); }
void Tx_Contract::SetBloom(std::string bloom) { L2StoreBloom(Hash, bloom); }

std::string Tx_Contract::GetVOJSON() {
  TxBaseVO vo = ConversionVO();
  vo.Payload = utils::HexEncode(Payload);
  auto& used = Hooks().GasUsed;
  utils::JsonWriter w;
  w.BeginObject();
  vo.Write(w);
  w.Key("action").String(Action);
  // A hook that is set replaces the field, so the view can show another figure than ToJSON does.
  w.Key("gas_used").Uint(used ? used(*this) : GasUsed);
  w.Key("gas_price").Uint(GasPrice);
  w.EndObject();
  return w.Take();
}

Result<std::string> Tx_Contract::Proto() {
  go_protos::TxContractL2 rec;
  rec.TxBase = ToProtoBase();
  rec.Action = Action;
  rec.GzipSource = L2ClassOpt(GzipSource);
  rec.ContractClass = ContractClass;
  rec.GasPrice = GasPrice;
  rec.GzipAbi = L2ClassOpt(GzipAbi);
  return rec.Marshal();
}

std::string Tx_Contract::ToJSON() const {
  utils::JsonWriter w;
  w.BeginObject();
  WriteJsonBase(w);
  w.Key("action").String(Action);
  w.Key("GzipSource").String(protort::Base64(GzipSource));
  w.Key("GzipAbi").String(protort::Base64(GzipAbi));
  w.Key("contract_class").Uint(ContractClass);
  w.Key("gas_price").Uint(GasPrice);
  w.Key("bloom").String(protort::Base64(Bloom));
  w.EndObject();
  return w.Take();
}

// ---- figures

bool SpendOverflows(TxItr& tx) {
  const uint64_t c = tx.Class();
  // Both the type and the class number have to match. No sum means it overflowed, hence the
  // negation. For other transactions the answer is false without a look at their amounts.
  if (auto* k = dynamic_cast<Tx_Contract*>(&tx); k && c == cfg::Wallet_tx_type_contract) return !L2ContractSum(*k);
  if (dynamic_cast<Tx_Pay*>(&tx) && c == cfg::Wallet_tx_type_pay) return !L2Sum(tx.GetGas(), tx.GetVout());
  return false;
}

}  // namespace zelb_l2::l2_chain::mining
