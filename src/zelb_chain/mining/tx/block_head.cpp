/*
 * Turns a block head into the byte string its hash and signatures are made from and checked
 * against, and converts heads and whole blocks to and from protobuf and to JSON. Serialize is the
 * base: signing, hashing and the checks all work on its bytes, so the fields it covers must be
 * settled before a head is signed or hashed. Records are parsed through FromRecord, which pairs
 * each transaction with the id at the same position in the head, and BlockHeadVO::Verify relies on
 * the same pairing. Contract events are folded into a bloom filter separately from the head.
 */
#include "zelb_chain/mining/tx/block_head.h"

#include <utility>

#include "keystore/adapter/sign.h"
#include "keystore/v1/crypto/hash.h"
#include "protort/forms.h"
#include "rive2duraz/engine/log.h"
#include "utils/codec.h"
#include "utils/hash.h"
#include "utils/hex.h"
#include "utils/merkle.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/tx/spread.h"
#include "zelb_chain/mining/tx/tx_decode.h"
#include "zelb_chain/protos/go_protos/blockheadandtxs.pb.h"
#include "zelb_chain/protos/go_protos/blockheadandtxs_repeated.pb.h"

namespace zelb_chain::mining {
namespace {

using rive2duraz::engine::Log;
namespace cfg = zelb_chain::config;

// Writes the least significant byte first whatever the machine's own byte order: 258 becomes 02 01
// and six zero bytes.
void AppendLe64(std::string& out, uint64_t v) {
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<char>(v >> (8 * k)));
}

// An empty string becomes an absent field, not a present one of length zero.
std::optional<std::string> OptBytes(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

}  // namespace

// The field order is part of what gets hashed and signed. Hash, Sign and Nextblockhash are left
// out, so setting them does not change the bytes. ExtSign has to stay last, because CheckExtSign
// cuts it off the end.
std::string BlockHead::Serialize() const {
  // Five 8-byte integers make 40, or 32 when GroupHeightGrowth is zero; the sum only sizes the
  // reservation.
  size_t n = 40 - (GroupHeightGrowth == 0 ? 8 : 0) + Previousblockhash.size() + MerkleRoot.size() +
             Witness.Bytes().size();
  for (const auto& t : Tx) n += t.size();
  for (const auto& s : ExtSign) n += s.size();
  std::string out;
  out.reserve(n);
  AppendLe64(out, Height);
  AppendLe64(out, GroupHeight);
  // A zero growth adds no bytes at all. Writing eight zeros instead would change the hash and
  // signature of every such head.
  if (GroupHeightGrowth != 0) AppendLe64(out, GroupHeightGrowth);
  out.append(Previousblockhash);
  AppendLe64(out, NTx);
  out.append(MerkleRoot);
  for (const auto& t : Tx) out.append(t);
  AppendLe64(out, static_cast<uint64_t>(Time));
  out.append(Witness.Bytes());
  for (const auto& s : ExtSign) out.append(s);
  return out;
}

// A hash already present is kept, even if fields have changed since; ComputedHash works it out
// afresh and ignores the stored one.
void BlockHead::BuildBlockHash() {
  if (Hash.empty()) Hash = utils::Hash_SHA3_256(Serialize());
}

std::string ComputedHash(const BlockHead& bh) { return utils::Hash_SHA3_256(bh.Serialize()); }

// MerkleRoot is among the serialised fields, so this has to run before the head is signed or
// hashed.
void BlockHead::BuildMerkleRoot() {
  // Ten thousand ids take thousands of digests: the levels' nodes go side by
  // side, in runs (the root's builder decides when a level is worth it).
  MerkleRoot = utils::BuildMerkleRoot(
      Tx, [](size_t n, const std::function<void(size_t)>& fn) { internal::SpreadOverCpus(n, 1, fn); });
}

namespace {

// Below this many bytes of head the digest is made after the signature on
// the same thread.
constexpr size_t kHashAsideLeast = size_t{64} << 10;

// Sign is assigned only after every step has succeeded; on an error the head keeps its earlier
// signature.
Status SignHeadBytes(BlockHead& h, std::string_view bytes, const AddressCoin& witness,
                     keystore::adapter::KeystoreInterface& ks) {
  auto pwd = cfg::WitnessKeystorePassword();
  if (!pwd) return std::unexpected(pwd.error());
  auto keys = ks.GetKeyByAddr(witness, *pwd);
  if (!keys) return std::unexpected(keys.error());
  std::string sig = keystore::adapter::Sign(keys->prk, bytes);
  if (sig.empty()) return std::unexpected(kErrBlockSignNoKey);
  h.Sign = std::move(sig);
  return {};
}

}  // namespace

Status BlockHead::BuildSign(const AddressCoin& witness, keystore::adapter::KeystoreInterface& ks) {
  return SignHeadBytes(*this, Serialize(), witness, ks);
}

Status BlockHead::BuildSignAndHash(const AddressCoin& witness, keystore::adapter::KeystoreInterface& ks) {
  // One serialisation serves both the signature and the digest. It is a separate copy, so writing
  // Sign into the head while the digest is being made does not disturb it.
  const std::string bytes = Serialize();
  if (!Hash.empty() || bytes.size() < kHashAsideLeast) {
    if (auto s = SignHeadBytes(*this, bytes, witness, ks); !s) return s;
    if (Hash.empty()) Hash = utils::Hash_SHA3_256(bytes);
    return {};
  }
  // A block's worth of ids: the digest goes beside the signature, and is
  // kept only when the signature is made.
  Status signedHead;
  std::string hash;
  // The two tasks share only the constant bytes and write to different variables, so they need no
  // lock. Both must have ended before signedHead is read.
  internal::HereAndAside([&] { signedHead = SignHeadBytes(*this, bytes, witness, ks); },
               [&] { hash = utils::Hash_SHA3_256(bytes); });
  if (!signedHead) return signedHead;
  Hash = std::move(hash);
  return {};
}

// Sign and Hash are both checked over the full serialisation, extra signatures included. A head
// with an empty Hash fails.
bool BlockHead::CheckBlockHead(std::string_view puk) const {
  std::string bs = Serialize();
  if (!VerifyChainSign(puk, bs, Sign)) return false;
  return !Hash.empty() && utils::Hash_SHA3_256(bs) == Hash;
}

// Without a main store the answer is false, not an error.
Result<bool> BlockHead::CheckHashExist(const db::Stores& stores) const {
  if (stores.main == nullptr) return false;
  std::string key(cfg::DBKEY_BlockHead);
  key.append(Hash);
  auto r = stores.main->Exists(key);
  if (!r) return std::unexpected(r.error());
  return *r > 0;
}

bool BlockHead::IsExistSign(std::string_view sign) const {
  for (const auto& s : ExtSign) {
    if (s == sign) return true;
  }
  return false;
}

// Returns false for a duplicate. An added signature lengthens the serialisation, and so changes
// what Sign and Hash are checked against.
bool BlockHead::SetExtSign(std::string sign) {
  if (IsExistSign(sign)) return false;
  ExtSign.push_back(std::move(sign));
  return true;
}

bool BlockHead::CheckExtSign(std::span<const std::string> slotPuks) const {
  const size_t e = ExtSign.size();
  // The countersigned bytes are the head's without its extra signatures,
  // which end the serialisation.
  std::string msg;
  if (e > 0) {
    msg = Serialize();
    size_t ext = 0;
    for (const auto& s : ExtSign) ext += s.size();
    msg.resize(msg.size() - ext);
  }
  const size_t n = slotPuks.size();
  // Integer division rounds down: 4 witnesses need 2 signatures, 5 need 3.
  const size_t min = 2 * n / 3;
  size_t k = 0;  // entries that verified, in witness order
  // Each witness is tried against the current signature only, and k moves on when it verifies.
  // Witnesses may be missing, but signatures must follow the order of slotPuks: with witnesses A,
  // B, C, the list A, C gives k = 2, while C, A stops at 1.
  for (const auto& puk : slotPuks) {
    if (k >= e) break;
    if (VerifyChainSign(puk, msg, ExtSign[k])) ++k;
  }
  // Without any extra signature a group of at most two stands alone.
  bool ok = e == 0 ? n <= 2 : k >= min;
  if (!ok) Log().Info("导入区块签名个数量错误：签名总个数:{} 成功:{} 最少:{}", e, k, min);
  return ok;
}

bool BlockHead::CheckExtSignOne(std::string_view puk, std::string_view sign) const {
  return VerifyChainSign(puk, Serialize(), sign);
}

go_protos::BlockHead BlockHead::ToProto() const {
  go_protos::BlockHead p;
  p.Hash = OptBytes(Hash);
  p.Height = Height;
  p.GroupHeight = GroupHeight;
  p.GroupHeightGrowth = GroupHeightGrowth;
  p.Previousblockhash = OptBytes(Previousblockhash);
  p.Nextblockhash = OptBytes(Nextblockhash);
  p.NTx = NTx;
  p.MerkleRoot = OptBytes(MerkleRoot);
  p.Tx = Tx;
  p.Time = Time;
  p.Witness = OptBytes(Witness.Bytes());
  p.Sign = OptBytes(Sign);
  p.ExtSign = ExtSign;
  return p;
}

Result<std::string> BlockHead::Proto() const { return ToProto().Marshal(); }

// Lends the id list to the message instead of copying it. Tx is empty until Marshal returns, so
// nothing else may read the head meanwhile; the list is moved back even when Marshal fails.
Result<std::string> BlockHead::ProtoLendingIds() {
  std::vector<std::string> ids = std::move(Tx);
  Tx.clear();
  go_protos::BlockHead p = ToProto();
  p.Tx = std::move(ids);
  auto bs = p.Marshal();
  Tx = std::move(p.Tx);
  return bs;
}

void BlockHead::WriteJSON(utils::JsonWriter& w) const {
  auto b64 = [&](std::string_view k, std::string_view v) { w.Key(k).String(protort::Base64(v)); };
  auto list = [&](std::string_view k, const std::vector<std::string>& l) {
    w.Key(k).BeginArray();
    for (const auto& v : l) w.String(protort::Base64(v));
    w.EndArray();
  };
  w.BeginObject();
  b64("H", Hash);
  w.Key("Ht").Uint(Height);
  w.Key("GH").Uint(GroupHeight);
  w.Key("GHG").Uint(GroupHeightGrowth);
  b64("Pbh", Previousblockhash);
  b64("Nbh", Nextblockhash);
  w.Key("NTx").Uint(NTx);
  b64("M", MerkleRoot);
  list("Tx", Tx);
  w.Key("T").Int(Time);
  b64("W", Witness.Bytes());
  b64("s", Sign);
  list("Es", ExtSign);
  w.EndObject();
}

std::string BlockHead::JSON() const {
  utils::JsonWriter w;
  WriteJSON(w);
  return w.Take();
}

std::string BlockHeadVO::JSON() const {
  utils::JsonWriter w;
  w.BeginObject();
  w.Key("sbh").String(protort::Base64(StaretBlockHash));
  w.Key("bh");
  BH.WriteJSON(w);
  w.Key("txs").BeginArray();
  for (const auto& tx : Txs) {
    // Null transactions are skipped, so the array can be shorter than Txs.
    if (tx) w.RawValue(tx->GetVOJSON());
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

BlockHead BlockHeadFromProto(const go_protos::BlockHead& p) {
  BlockHead h;
  h.Hash = p.GetHash();
  h.Height = p.Height;
  h.GroupHeight = p.GroupHeight;
  h.GroupHeightGrowth = p.GroupHeightGrowth;
  h.Previousblockhash = p.GetPreviousblockhash();
  h.Nextblockhash = p.GetNextblockhash();
  h.NTx = p.NTx;
  h.MerkleRoot = p.GetMerkleRoot();
  h.Tx = p.Tx;
  h.Time = p.Time;
  h.Witness = AddressCoin(p.GetWitness());
  h.Sign = p.GetSign();
  h.ExtSign = p.ExtSign;
  return h;
}

// Both lists are taken out first, so the copying overload called below copies only empty ones.
BlockHead BlockHeadFromProto(go_protos::BlockHead&& p) {
  std::vector<std::string> tx = std::move(p.Tx);
  std::vector<std::string> ext = std::move(p.ExtSign);
  p.Tx.clear();
  p.ExtSign.clear();
  BlockHead h = BlockHeadFromProto(std::as_const(p));
  h.Tx = std::move(tx);
  h.ExtSign = std::move(ext);
  return h;
}

Result<BlockHead> ParseBlockHeadProto(const std::string* bs) {
  // A null input gives a default head, not an error.
  if (!bs) return BlockHead{};
  go_protos::BlockHead p;
  if (auto s = p.Unmarshal(*bs); !s) return std::unexpected(s.error());
  return BlockHeadFromProto(std::move(p));
}

Result<std::string> BlockHeadVO::Proto() const {
  go_protos::BlockHeadAndTxs rec;
  rec.StaretBlockHash = OptBytes(StaretBlockHash);
  rec.Bh = BH.ToProto();
  rec.TxBs.reserve(Txs.size());
  for (const auto& tx : Txs) {
    auto b = tx->Proto();
    if (!b) return std::unexpected(b.error());
    rec.TxBs.push_back(std::move(*b));
  }
  return rec.Marshal();
}

// Checks the chain's start hash and the transactions' ids; the head's own signature and hash are
// left to CheckBlockHead.
bool BlockHeadVO::Verify(std::string_view startBlockHash) const {
  if (startBlockHash.size() <= 5) {
    Log().Info("Illegal block start block hash");
    return false;
  }
  if (startBlockHash != cfg::Settings().StartBlockHash) {
    Log().Info("Illegal block start block hash {}", utils::HexEncode(startBlockHash.substr(0, 6)));
    return false;
  }
  // Txs may be shorter than the head's id list but not longer, and each hash must equal the id at
  // its own position.
  for (size_t i = 0; i < Txs.size(); ++i) {
    Txs[i]->BuildHash();
    if (i >= BH.Tx.size() || Txs[i]->GetHash() != BH.Tx[i]) {
      Log().Info("Illegal block");
      return false;
    }
  }
  return true;
}

namespace {

// Takes the head's id lists out of rec.
Result<BlockHeadVO> FromRecord(go_protos::BlockHeadAndTxs& rec, bool fromPeer) {
  // This bound keeps the index into vo.BH.Tx below within range.
  if (!rec.Bh || rec.TxBs.size() > rec.Bh->Tx.size()) return std::unexpected(kErrBlockRecord);
  BlockHeadVO vo;
  vo.StaretBlockHash = rec.GetStaretBlockHash();
  vo.BH = BlockHeadFromProto(std::move(*rec.Bh));
  vo.Txs.reserve(rec.TxBs.size());
  for (size_t i = 0; i < rec.TxBs.size(); ++i) {
    const std::string& id = vo.BH.Tx[i];
    // A 64-bit number for ParseTxBaseProto is read from the id, which therefore needs at least
    // eight bytes.
    if (id.size() < 8) return std::unexpected(kErrBlockRecord);
    auto tx = ParseTxBaseProto(utils::BytesToUint64(id), &rec.TxBs[i]);
    if (!tx) return std::unexpected(tx.error());
    if (!*tx) return std::unexpected(kErrUnknownTxType);
    // For a peer's record the hash it carried is dropped and built again, so that Verify does not
    // compare the ids with a value the sender supplied.
    if (fromPeer) {
      (*tx)->GetHash().clear();
      (*tx)->BuildHash();
    }
    vo.Txs.push_back(std::move(*tx));
  }
  return vo;
}

}  // namespace

// A null input gives an empty optional, which callers must tell apart from an error.
Result<std::optional<BlockHeadVO>> ParseBlockHeadVOProto(const std::string* bs, bool fromPeer) {
  if (!bs) return std::optional<BlockHeadVO>{};
  go_protos::BlockHeadAndTxs rec;
  if (auto s = rec.Unmarshal(*bs); !s) return std::unexpected(s.error());
  auto vo = FromRecord(rec, fromPeer);
  if (!vo) return std::unexpected(vo.error());
  return std::optional<BlockHeadVO>(std::move(*vo));
}

Result<std::vector<BlockHeadVO>> ParseBlockHeadVOProtoMore(const std::string& bs, bool fromPeer) {
  go_protos::RepeatedBlockHeadAndTxs rec;
  if (auto s = rec.Unmarshal(bs); !s) return std::unexpected(s.error());
  std::vector<BlockHeadVO> out;
  out.reserve(rec.Bhat.size());
  // One bad record fails the whole batch; the blocks parsed before it are discarded.
  for (auto& item : rec.Bhat) {
    auto vo = FromRecord(item, fromPeer);
    if (!vo) return std::unexpected(vo.error());
    out.push_back(std::move(*vo));
  }
  return out;
}

// Sets up to three bits, one for each of the first three byte pairs of the digest; pairs may fall
// on the same bit.
void BloomAdd(Bloom& b, std::string_view value) {
  std::string h = keystore::v1::crypto::Keccak256(value);
  for (int k = 0; k < 6; k += 2) {
    // The low 11 bits pick one of 2048 positions, counted from the end of the array. Bytes 0A 1B
    // give 2587, masked to 539, which is bit 3 of byte 255 - 67 = 188. The casts stop a signed
    // char from spreading its sign bit.
    unsigned bit = ((static_cast<uint8_t>(h[k]) << 8) | static_cast<uint8_t>(h[k + 1])) & 2047;
    b[255 - bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
  }
}

Bloom CreateBloom(const std::vector<go_protos::ContractEventInfo>& events) {
  Bloom b{};
  for (const auto& ev : events) {
    BloomAdd(b, keystore::v2::coin_address::AddressFromB58String(ev.ContractAddress).Bytes());
    BloomAdd(b, ev.Topic);
    // The last EventData entry is left out. Writing i + 1 < size, not i < size - 1, keeps an empty
    // list from wrapping round.
    for (size_t i = 0; i + 1 < ev.EventData.size(); ++i) BloomAdd(b, ev.EventData[i]);
  }
  return b;
}

}  // namespace zelb_chain::mining
