// Block heads: their bytes (input of the hash and of every signature), the
// producer's and the group's signatures, the protobuf forms, the block
// record with its transactions, and the 2048-bit event bloom.
//
// Heads and records are plain values owned by their caller.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keystore/adapter/keystore_interface.h"
#include "zelb_chain/mining/tx/tx_base.h"
#include "zelb_chain/protos/go_protos/blockhead.pb.h"
#include "zelb_chain/protos/go_protos/subscribe.pb.h"

namespace zelb_chain::mining {

// BuildSign's refusals: the key store refused, or gave no key.
inline const Error& kErrBlockSignNoKey = ::utils::ErrorConstant("block sign: no private key for the witness");
// A block record the decoder refuses: no head, or transactions without ids.
inline const Error& kErrBlockRecord = ::utils::ErrorConstant("block record: head missing or transaction ids short");

struct BlockHead {
  std::string Hash;
  uint64_t Height = 0;
  uint64_t GroupHeight = 0;
  uint64_t GroupHeightGrowth = 0;
  std::string Previousblockhash;
  std::string Nextblockhash;
  uint64_t NTx = 0;
  std::string MerkleRoot;
  std::vector<std::string> Tx;
  int64_t Time = 0;
  AddressCoin Witness;
  std::string Sign;
  std::vector<std::string> ExtSign;

  std::string Serialize() const;
  void BuildBlockHash();
  void BuildMerkleRoot();
  // Signs the serialisation with the witness's key; on any refusal Sign
  // stays as it was and the error is returned.
  Status BuildSign(const AddressCoin& witness, keystore::adapter::KeystoreInterface& ks);
  // BuildSign, then BuildBlockHash once it signed: the signature is no part
  // of the bytes, so one serialisation serves both.
  Status BuildSignAndHash(const AddressCoin& witness, keystore::adapter::KeystoreInterface& ks);
  // The producer's signature first, then a fresh hash equal to Hash.
  bool CheckBlockHead(std::string_view puk) const;
  Result<bool> CheckHashExist(const db::Stores& stores) const;
  void InitExtSign() { ExtSign.clear(); }
  bool IsExistSign(std::string_view sign) const;
  bool SetExtSign(std::string sign);
  // The group's signatures, given the public keys of the producer's group in
  // witness order: entries must follow that order; only entries that verify
  // count.
  bool CheckExtSign(std::span<const std::string> slotPuks) const;
  bool CheckExtSignOne(std::string_view puk, std::string_view sign) const;

  go_protos::BlockHead ToProto() const;
  Result<std::string> Proto() const;
  // The same bytes, the id list lent to the encoder instead of copied; the
  // head must not be read meanwhile.
  Result<std::string> ProtoLendingIds();

  // The head's JSON form under its short keys ("H", "Ht", ...): byte strings
  // in standard Base64, lists always as arrays.
  void WriteJSON(utils::JsonWriter& w) const;
  std::string JSON() const;
};

// The hash of the head's content, whatever its Hash holds.
std::string ComputedHash(const BlockHead& bh);

BlockHead BlockHeadFromProto(const go_protos::BlockHead& p);
// The same, taking the record's id lists instead of copying them.
BlockHead BlockHeadFromProto(go_protos::BlockHead&& p);
// No bytes: an empty head and no error.
Result<BlockHead> ParseBlockHeadProto(const std::string* bs);

struct BlockHeadVO {
  bool FromBroadcast = false;
  std::string StaretBlockHash;
  BlockHead BH;
  std::vector<TxItrPtr> Txs;

  Result<std::string> Proto() const;
  // {"sbh", "bh", "txs"}: the start block in Base64, the head's JSON form and
  // each transaction's JSON view; FromBroadcast is not shown.
  std::string JSON() const;
  // The sender's start block, then every transaction's id against the head's.
  bool Verify(std::string_view startBlockHash) const;
};

// Records from peers have each carried transaction id dropped and rebuilt,
// so that Verify compares what was sent, not what it claimed to be; stored
// records keep theirs. No bytes: no record and no error.
Result<std::optional<BlockHeadVO>> ParseBlockHeadVOProto(const std::string* bs, bool fromPeer);
Result<std::vector<BlockHeadVO>> ParseBlockHeadVOProtoMore(const std::string& bs, bool fromPeer);

using Bloom = std::array<uint8_t, 256>;
void BloomAdd(Bloom& b, std::string_view value);
// The contract address, the topic and every event_data entry but the last.
Bloom CreateBloom(const std::vector<go_protos::ContractEventInfo>& events);

}  // namespace zelb_chain::mining
