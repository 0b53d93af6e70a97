// The common part of every chain transaction: inputs, outputs, the bytes
// hashed into the id, the bytes each input signs, the basic checks, the
// protobuf form and the JSON view.
//
// A transaction is built or decoded by one thread, signed, given its id, and
// only then shared. The derived-value caches of inputs and outputs are the
// exception: pool and ledger fill them from several threads at once, so each
// is filled once under its own once-flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keystore/adapter/crypto/address_coin.h"
#include "keystore/adapter/keystore_interface.h"
#include "utils/json_writer.h"
#include "zelb_chain/mining/tx/tx_context.h"
#include "zelb_chain/mining/tx/tx_itr.h"
#include "zelb_chain/protos/go_protos/history_item.pb.h"
#include "zelb_chain/protos/go_protos/txbase.pb.h"

namespace zelb_chain::mining {

using keystore::adapter::crypto::AddressCoin;

// A value derived on first use and kept. Copies carry a filled value.
template <class T>
class OnceCache {
 public:
  OnceCache() = default;
  OnceCache(const OnceCache& o) {
    if (o.filled_.load(std::memory_order_acquire)) Set(o.value_);
  }
  OnceCache& operator=(const OnceCache& o) {
    if (this != &o) {
      std::destroy_at(this);
      std::construct_at(this, o);
    }
    return *this;
  }
  template <class F>
  const T& Get(F&& make) const {
    std::call_once(flag_, [&] {
      value_ = make();
      filled_.store(true, std::memory_order_release);
    });
    return value_;
  }

 private:
  void Set(const T& v) {
    std::call_once(flag_, [&] {
      value_ = v;
      filled_.store(true, std::memory_order_release);
    });
  }
  mutable std::once_flag flag_;
  mutable T value_{};
  mutable std::atomic<bool> filled_{false};
};

// What the transaction model asks of its neighbours: the node's key store,
// the ledger's balance history, the address-freeze records and the contract
// machine's domain checks. Each chain holds its own (the host's, given at
// its making, with the chain's own free-gas and freeze defaults) and hands
// them out in its TxContext; an unset entry answers "not ours", "not
// frozen", "no recipient", "resolves".
struct TxServices {
  std::shared_ptr<keystore::adapter::KeystoreInterface> Keystore;
  std::function<Status(go_protos::HistoryItem)> BalanceHistoryAdd;
  // Whether the address is frozen; a chain's default reads its own stores.
  std::function<bool(const AddressCoin&)> CheckAddressFrozenStatus;
  // The recipient of an ERC-20 transfer call, or nothing.
  std::function<std::optional<AddressCoin>(std::string_view payload)> UnpackErc20Payload;
  std::function<bool(std::string_view sender, std::string_view domain, std::string_view dest, uint64_t coinType)>
      CheckDomainResolve;
  // The contract class's pre-execution on the chain's contract machine: the
  // gas a contract transaction uses.
  std::function<Result<uint64_t>(TxItr&, const TxContext&)> PreExecNew;
  // The ledger's free-gas set: the transactions left to a sender, or nothing
  // when the sender holds no free-gas deposit; and the free-gas address.
  std::function<std::optional<uint64_t>(const AddressCoin&)> FreeGasLimitCount;
  std::function<AddressCoin()> GetFreeGasAddr;
  // The contract machine's test for an ERC-20 transfer or transferFrom call.
  std::function<bool(std::string_view payload)> IsErc20Transfer;
  // The contract class's action ("create" or "call").
  std::function<std::string(TxItr&)> ContractAction;
};
// Refusal of a contract transaction's gas while no contract class is wired.
inline const Error& kErrNoContractExec = ::utils::ErrorConstant("contract execution unavailable");
// The services of ctx's chain; none (every entry unset) without.
const TxServices& ServicesOf(const TxContext& ctx);

// A class record whose embedded common part names another class.
inline const Error& kErrTxTypeError = ::utils::ErrorConstant("tx type error");

// The one verifier of chain signatures: plain Ed25519 (no pre-hash, no
// context); a key that is not 32 bytes fails. Inside a ChainSignMemoScope
// of the calling thread it first looks in a memory of triples that
// verified (by a salted SHA3 digest of key, signature and message) and
// remembers those it verifies.
bool VerifyChainSign(std::string_view puk, std::string_view message, std::string_view sign);

// The signature by prk over msg; nothing without a key, bytes or signature.
std::optional<std::string> SignWith(std::string_view prk, const std::optional<std::string>& msg);

// While one lives, the thread's chain signature checks use the memory: a
// fetched batch's checks and the import of its blocks verify one triple
// once. Elsewhere every check verifies.
class ChainSignMemoScope {
 public:
  ChainSignMemoScope();
  ~ChainSignMemoScope();
  ChainSignMemoScope(const ChainSignMemoScope&) = delete;
  ChainSignMemoScope& operator=(const ChainSignMemoScope&) = delete;
  // Whether one lives on the calling thread (work it hands to other
  // threads opens one there too).
  static bool Open();
};

struct ChainSignCheck {
  std::string puk, message, sign;
};
// Verifies the triples side by side on the process's processors (the
// calling thread one of them) into the memory, for the checks of a
// ChainSignMemoScope: the owners' own checks still decide, and what failed
// here fails there. Does nothing on one processor; at most half the
// memory's size is taken.
void PreverifyChainSigns(const std::vector<ChainSignCheck>& checks);
// Empties the memory (a measurement starting cold).
void ForgetVerifiedChainSigns();
// Triples the memory holds at most.
inline constexpr size_t kVerifiedSignMemory = size_t{1} << 15;

// The processors this process may run on.
unsigned ChainCpuCount();

// Big-endian magnitude without leading zero bytes; empty for 0.
std::string NonceBytes(const BigNonce& n);
void AppendNonceBytes(std::string& out, const BigNonce& n);
BigNonce NonceFromBytes(std::string_view b);

class Vin {
 public:
  std::string Puk;
  BigNonce Nonce;
  std::string Sign;

  std::string SerializeVin() const;
  // SerializeVin's bytes, appended.
  void AppendTo(std::string& out) const;
  const AddressCoin& GetPukToAddr() const;
  // Whether the key store of ctx's chain holds the key; the first answer
  // is kept.
  bool CheckIsSelf(const TxContext& ctx) const;
  std::pair<AddressCoin, bool> ValidateAddr(const TxContext& ctx) const;
  void ConversionVO(utils::JsonWriter& w) const;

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
  // In memory only, never serialised or hashed: the label of a labelled
  // reward output (a role name or "witness").
  std::string AddrStr;

  std::string Serialize() const;
  // Serialize's bytes, appended.
  void AppendTo(std::string& out) const;
  const std::string& GetAddrStr() const;
  bool CheckIsSelf(const TxContext& ctx) const;
  void ConversionVO(utils::JsonWriter& w) const;

 private:
  OnceCache<std::string> addrStr_;
  OnceCache<bool> addrIsSelf_;
};

// Outputs with value 0 dropped, the rest summed per address and frozen
// height, in order of each key's first appearance.
std::vector<Vout> MergeVouts(const std::vector<Vout>& vouts);

// The most a transaction may move in all: the ledger takes a transaction's
// balance changes as signed 64-bit values, and a total above this could
// not be charged to its sender as one (it would turn into a credit).
inline constexpr uint64_t kMaxTxAmount = static_cast<uint64_t>(INT64_MAX);

// start plus the values of outs, or nothing when the sum passes limit. The
// one checked sum of amounts: the classes' checks, spends and counts and
// the token rules all add through it, so a sum never wraps to a small one.
std::optional<uint64_t> SumAmounts(uint64_t start, std::span<const Vout> outs, uint64_t limit = kMaxTxAmount);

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
  std::string Comment;

  // The common check: one input at most, no zero amount after the first
  // output, the input's signature over its signed bytes.
  Status CheckBase();
  // The bytes input i signs, after the prefix; nothing for i > inputs.
  std::optional<std::string> GetSignSerialize(std::optional<std::string_view> prefix, uint64_t i) const;
  virtual std::optional<std::string> GetWaitSign(uint64_t i);
  void SetBlockHash(std::string h) { BlockHash = std::move(h); }
  void MergeVout();
  void CleanZeroVout();
  // The TxBaseVO keys, written into an open object.
  virtual void ConversionVO(utils::JsonWriter& w);
  // The record of field 1 of every class's protobuf form.
  go_protos::TxBase ToProtoBase() const;
  // The id of this transaction from its class serialisation.
  void BuildHashOf(std::string_view serialized);

  Status CheckAddressBind(const TxContext&) override { return {}; }
  bool CheckAddressFrozen(const TxContext& ctx) override;
  bool CheckDomain(const db::Stores& stores, const TxContext& ctx) override;
  bool CheckHashExist(const db::Stores& stores) override;
  Status CheckLockHeight(uint64_t height, const TxContext& ctx) override;
  uint64_t Class() override { return Type; }
  void CountTxHistory(uint64_t height, const TxContext& ctx) override;
  std::string& GetBlockHash() override { return BlockHash; }
  std::string GetBloom(const db::Stores&) override { return {}; }
  std::string GetComment() override { return Comment; }
  uint64_t GetGas() override { return Gas; }
  uint64_t GetGasUsed() override { return GasUsed; }
  std::string& GetHash() override { return Hash; }
  uint64_t GetLockHeight() override { return LockHeight; }
  std::string GetPayload() override { return Payload; }
  std::optional<std::string> GetSign(std::string_view prk, uint64_t i) override;
  std::vector<mining::Vin>& GetVin() override { return Vin; }
  std::vector<mining::Vout>& GetVout() override { return Vout; }
  std::optional<std::string> GetVoutSignSerialize(uint64_t j) override;
  Result<std::string> Proto() override;
  std::string Serialize() override;
  void SetBloom(const db::Stores&, std::string) override {}
  void SetClass(uint64_t c) override { Type = c; }
  void SetComment(std::string c) override { Comment = std::move(c); }
  void SetGasUsed(uint64_t g) override { GasUsed = g; }
  void SetPayload(std::string p) override { Payload = std::move(p); }
  bool SetSign(uint64_t i, std::string sign) override;

 protected:
  // The view's "reward": 0 but for the reward class.
  virtual uint64_t VOReward() const { return 0; }
  // The view's "payload": the bytes as text.
  virtual std::string PayloadVO() const { return Payload; }
  // Verifies every input over its signed bytes followed by `own` (the
  // class's fields), logging them when the configuration asks.
  Status VerifyInputs(std::string_view own);
};

// Fills the common part from its record (the carried id kept as it is).
void TxBaseFromProto(const go_protos::TxBase& p, TxBase& tx);

// The gas a transaction will use: the default token count for every class
// but contracts, which the contract class computes on the chain's machine.
Result<uint64_t> GetTxGasUsed(TxItr& tx, const TxContext& ctx);

}  // namespace zelb_chain::mining
