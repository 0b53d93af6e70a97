// The common part of every L2 transaction: inputs, outputs, the bytes hashed
// into the id, the bytes each input signs, the shared checks, the protobuf
// form, the record's JSON and the JSON view.
//
// A transaction belongs to one task at a time. The inputs' and outputs'
// derived values are filled once each (under a once-flag), so a record that
// is read from several tasks stays sound.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keystore/adapter/crypto/address_coin.h"
#include "keystore/adapter/keystore_interface.h"
#include "utils/json_writer.h"
#include "zelb_chain/mining/tx/tx_base.h"
#include "zelb_l2/l2_chain/mining/tx_itr.h"
#include "zelb_l2/proto/go_protos/L2txbase.pb.h"

namespace zelb_l2::l2_chain::mining {

using keystore::adapter::AddressInfo;
using keystore::adapter::crypto::AddressCoin;
using ::zelb_chain::mining::OnceCache;

// The host's key store as the transaction model asks it: which addresses
// and keys are the node's own.
class L2KeystoreInterface {
 public:
  virtual ~L2KeystoreInterface() = default;
  virtual std::optional<AddressInfo> FindAddress(const AddressCoin& addr) = 0;
  virtual std::optional<AddressInfo> FindPuk(std::string_view puk) = 0;
};

// The package's key-store handle: none until a host sets it; without it no
// key or address is the node's.
void SetKeystore(std::shared_ptr<L2KeystoreInterface> ks);
std::shared_ptr<L2KeystoreInterface> Keystore();

class TxItr;
// The operations that reach the balance history, the name resolver and the
// block look-ups; a host that builds the L2 chain over its stores sets them.
// Unset: a domain does not resolve, nothing is recorded, the reward figure
// is 0 and the gas used is the transaction's own field.
struct TxHooks {
  std::function<bool(TxItr&)> CheckDomain;
  std::function<void(TxItr&, uint64_t height)> CountTxHistory;
  std::function<uint64_t(TxItr&)> Reward;
  std::function<uint64_t(TxItr&)> GasUsed;
};
TxHooks& Hooks();

// The one verifier, big-endian nonce bytes: the chain's.
using ::zelb_chain::mining::NonceBytes;
using ::zelb_chain::mining::NonceFromBytes;
using ::zelb_chain::mining::VerifyChainSign;

// The L2 address of an Ed25519 key under the configured prefix.
AddressCoin L2Addr(std::string_view puk);

struct VinVO {
  std::string Addr;
  std::string Puk;
  std::string Nonce;
  std::string Sign;
};
struct VoutVO {
  uint64_t Value = 0;
  std::string Address;
  uint64_t FrozenHeight = 0;
};
struct TxBaseVO {
  std::string Hash;
  uint64_t Type = 0;
  uint64_t Vin_total = 0;
  std::vector<VinVO> Vin;
  uint64_t Vout_total = 0;
  std::vector<VoutVO> Vout;
  uint64_t Gas = 0;
  uint64_t LockHeight = 0;
  std::string Payload;
  std::string BlockHash;
  uint64_t Timestamp = 0;
  uint64_t Reward = 0;

  // The keys into an open object.
  void Write(utils::JsonWriter& w) const;
};

class Vin {
 public:
  std::string Puk;
  BigNonce Nonce;
  std::string Sign;

  std::string SerializeVin() const;
  const AddressCoin& GetPukToAddr() const;
  bool CheckIsSelf() const;
  std::pair<AddressCoin, bool> ValidateAddr() const;
  VinVO ConversionVO() const;
  // {"puk","n","sign"}: bytes as standard Base64, the nonce a bare number.
  void WriteJson(utils::JsonWriter& w) const;

 private:
  OnceCache<AddressCoin> pukToAddr_;
  OnceCache<bool> pukIsSelf_;
};

class Vout {
 public:
  uint64_t Value = 0;
  AddressCoin Address;
  uint64_t FrozenHeight = 0;
  std::string Domain;
  uint64_t DomainType = 0;

  std::string Serialize() const;
  const std::string& GetAddrStr() const;
  bool CheckIsSelf() const;
  VoutVO ConversionVO() const;
  // {"value","address","frozen_height","domain","domain_type"}.
  void WriteJson(utils::JsonWriter& w) const;

 private:
  OnceCache<std::string> addrStr_;
  OnceCache<bool> addrIsSelf_;
};

// Outputs of value 0 dropped; the rest grouped by address and frozen height
// (read as signed), each group's first output carrying the group's sum
// (wrapping); groups in order of first appearance.
std::vector<Vout> MergeVouts(std::vector<Vout> list);

class TxBase : public TxItr {
 public:
  std::string Hash;
  uint64_t Type = 0;
  uint64_t Vin_total = 0;
  std::vector<mining::Vin> Vin;
  uint64_t Vout_total = 0;
  std::vector<mining::Vout> Vout;
  uint64_t Gas = 0;
  uint64_t LockHeight = 0;
  std::string Payload;
  std::string BlockHash;
  uint64_t GasUsed = 0;

  // None of these dispatches to the class.
  TxBaseVO ConversionVO() const;
  void SetBlockHash(std::string h) { BlockHash = std::move(h); }
  // The bytes input i signs (after the prefix); none for i > inputs.
  std::optional<std::string> GetSignSerialize(std::optional<std::string_view> prefix, uint64_t i) const;
  std::optional<std::string> GetWaitSign(uint64_t i) const { return GetSignSerialize(std::nullopt, i); }
  // At most one input, no zero value after the first output, the input's
  // signature over its bytes.
  Status CheckBase() const;
  void MergeVout();
  void CleanZeroVout();
  // The common part as field 1 of every class's record.
  go_protos::TxBaseL2 ToProtoBase() const;
  // The record's JSON; the classes append their own keys.
  std::string ToJSON() const;

  // Slots the classes take over unchanged, unless their own say otherwise.
  bool CheckDomain() override;
  bool CheckHashExist() override;
  Status CheckLockHeight(uint64_t height) override;
  uint64_t Class() override { return Type; }
  void CountTxHistory(uint64_t height) override;
  std::string& GetBlockHash() override { return BlockHash; }
  std::string GetBloom() override { return {}; }
  uint64_t GetGas() override { return Gas; }
  uint64_t GetGasUsed() override { return GasUsed; }
  std::string& GetHash() override { return Hash; }
  uint64_t GetLockHeight() override { return LockHeight; }
  std::string GetPayload() override { return Payload; }
  std::optional<std::string> GetSign(std::string_view prk, uint64_t i) override;
  std::vector<mining::Vin>& GetVin() override { return Vin; }
  std::vector<mining::Vout>& GetVout() override { return Vout; }
  std::optional<std::string> GetVoutSignSerialize(uint64_t j) override;
  std::string HexHash() override;
  Result<std::string> Proto() override;
  std::string Serialize() override;
  void SetBloom(std::string) override {}
  void SetGasUsed(uint64_t g) override { GasUsed = g; }
  void SetPayload(std::string p) override { Payload = std::move(p); }
  bool SetSign(uint64_t i, std::string sign) override;
  Result<std::string> ToBase64() override;

 protected:
  // The id rule: kept when set, else the class as 8 bytes and the SHA3-256
  // of `serialized`.
  void BuildHashOf(uint64_t cls, std::string_view serialized);
  // Input 0's signature over `msg`, the bytes logged first when the
  // configuration asks.
  Status VerifyFirstInput(std::string_view msg) const;
  // The Ed25519 signature of `msg` under prk; none for no key or no bytes.
  static std::optional<std::string> SignBytes(std::string_view prk, const std::optional<std::string>& msg);
  // The record's common keys into an open object.
  void WriteJsonBase(utils::JsonWriter& w) const;
  // The view as text with its payload shown as lower-case hex.
  std::string HexPayloadView(uint64_t reward) const;
};

// Fills the common part from its record; the carried id kept as it is.
void TxBaseFromProto(const go_protos::TxBaseL2& p, TxBase& tx);

}  // namespace zelb_l2::l2_chain::mining
