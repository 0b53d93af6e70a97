// The chain's database package: a chain's two stores and the accessors of
// the record families (config/db_keys.h gives their prefixes and stores),
// each handed the stores it reads or writes. Writes land in the store's
// overlay unless said otherwise.
//
// The stores are set by the host before any chain operation and are then
// read without locks. The accessors take no lock of their own; the
// read-modify-write ones rely on the ledger counting one block at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "zelb_chain/db/big.h"
#include "zelb_chain/db/leveldb/leveldb.h"
#include "zelb_chain/protos/go_protos/blockhead.pb.h"
#include "zelb_chain/protos/go_protos/tx_swap.pb.h"

namespace zelb_chain::db {

using utils::Error;
using utils::Result;
using utils::Status;

// What the accessors answer while a handle is not set (or log, for those
// that fall back to an empty result).
inline const Error& kErrStoreNotOpen = ::utils::ErrorConstant("chain store not open");

// A chain's two stores: the main store (blocks, contracts, orders) and the
// state store. The host opens them and keeps them open while the chain
// lives; the chain hands them to what reads or writes a record.
struct Stores {
  leveldb::LevelDB* main = nullptr;
  leveldb::LevelDB* state = nullptr;
};

// The process-wide handles, kept only for the code not yet handed a chain's
// Stores; ProcessStores() gives them as one.
inline leveldb::LevelDB* LevelDB = nullptr;
inline leveldb::LevelDB* LevelTempDB = nullptr;
inline Stores ProcessStores() { return {LevelDB, LevelTempDB}; }

// The writes that the calling thread makes to the overlays of both stores
// while it is open: undone when it ends, unless kept. A store that has one
// open already (or is not set) takes no part.
class OverlayUndo {
 public:
  explicit OverlayUndo(const Stores& s);
  ~OverlayUndo() { (void)Undo(); }
  OverlayUndo(const OverlayUndo&) = delete;
  OverlayUndo& operator=(const OverlayUndo&) = delete;
  // Keeps the writes made so far and ends it.
  void Keep();
  // Puts both overlays back and ends it; the first error of the two.
  Status Undo();

 private:
  leveldb::LevelDB* main_ = nullptr;
  leveldb::LevelDB* state_ = nullptr;
};

// What a helper task takes along to have its overlay writes noted by the
// undo its starter has open (the starter waits for it): taken on the
// starter's thread, joined on the helper's for the scope of a JoinUndo.
struct UndoToken {
  leveldb::LevelDB* main = nullptr;
  uint64_t mainId = 0;
  leveldb::LevelDB* state = nullptr;
  uint64_t stateId = 0;
};
UndoToken CurrentUndo(const Stores& s);
class JoinUndo {
 public:
  explicit JoinUndo(const UndoToken& t);
  ~JoinUndo();
  JoinUndo(const JoinUndo&) = delete;
  JoinUndo& operator=(const JoinUndo&) = delete;

 private:
  UndoToken t_;
};

// The swap promoter pool's record key, set by Init.
inline std::string swapPoolKey;

// The package start: sets swapPoolKey. Once per process.
void Init();

struct TxItem {
  std::string Addr;
  uint64_t Value = 0;
  std::string Name;
  uint16_t VoteType = 0;
  uint64_t LockupHeight = 0;
  friend bool operator==(const TxItem&, const TxItem&) = default;
};

struct Erc20Info {
  std::string From, Address, Name, Symbol;
  uint8_t Decimals = 0;
  std::optional<BigInt> TotalSupply;
  int Sort = 0;  // not stored
};
struct Erc721Info {
  std::string From, Name, Address;
  std::optional<BigInt> TotalSupply;
};
using Erc1155Info = Erc721Info;

// Address binding (state store); the binding set of M is the hash record
// named by M's bytes.
Status SaveAddressBind(const Stores& s, std::string_view addr1, std::string_view addr2);
bool CheckAddressBind(const Stores& s, std::string_view addr1, std::string_view addr2);
Status RemAddressBind(const Stores& s, std::string_view addr1, std::string_view addr2);

// Spendable balances (state store). A balance above Mining_coin_total is
// refused: it is logged, the address is marked under DBKEY_addr_value_big,
// and the call succeeds.
std::pair<std::optional<TxItem>, uint64_t> GetNotSpendBalance(const Stores& s, std::string_view addr);
// For counting: 0 for an absent record (or a key the store cannot hold);
// a failed read is an error, never 0.
Result<uint64_t> ReadNotSpendBalance(const Stores& s, std::string_view addr);
std::vector<TxItem> GetNotSpendBalances(const Stores& s, const std::vector<std::string>& addrs);
Status SetNotSpendBalance(const Stores& s, std::string_view addr, uint64_t value);
Status SetNotSpendBalances(const Stores& s, const std::map<std::string, uint64_t>& balances);
// The same for pairs in any order (a block's merged changes), the overlay's
// lock taken once and no key string per address: an address the store
// refuses as a key is not set, the others are, and the first error is
// returned.
Status SetNotSpendBalanceList(const Stores& s, std::span<const std::pair<std::string_view, uint64_t>> balances);

Status SaveHighstBlock(const Stores& s, uint64_t height);
uint64_t GetHighstBlock(const Stores& s);
Result<std::optional<std::string>> GetTxToBlockHash(const Stores& s, std::string_view id);

BigInt GetContractCount(const Stores& s);
Status SetContractCount(const Stores& s, const BigInt& count);
Status IncContractCount(const Stores& s, const BigInt& value);
// Subtracts value; a count below zero is stored as 0. The argument is not
// changed.
Status DecContractCount(const Stores& s, const BigInt& value);

Status SaveErc20Info(const Stores& s, const Erc20Info& info);
Erc20Info GetErc20Info(const Stores& s, std::string_view address);
Status SaveErc721Info(const Stores& s, const Erc721Info& info);
Status SaveErc1155Info(const Stores& s, const Erc1155Info& info);

// Stores the promoter transaction and writes that one field out at once.
Status SaveSwapTxProm(const Stores& s, const go_protos::TxSwap& tx);
// In ascending order of transaction hash; undecodable values are skipped.
std::vector<go_protos::TxSwap> LoadSwapTxPromPool(const Stores& s);

// Ledger state accessors.
Result<go_protos::BlockHead> LoadBlockHeadByHash(const Stores& s, std::string_view hash);
bool ExistCommunityVoteRewardFrozen(const Stores& s, std::string_view addr);
uint64_t GetCommunityVoteRewardFrozen(const Stores& s, std::string_view addr);
void SetCommunityVoteRewardFrozen(const Stores& s, std::string_view addr, uint64_t value);
bool ExistCommunityAddr(const Stores& s, std::string_view addr);
// For counting, the two above with a failed read as an error: the frozen
// reward, none when absent; whether the community is registered.
Result<std::optional<uint64_t>> ReadCommunityVoteRewardFrozen(const Stores& s, std::string_view addr);
Result<bool> HasCommunityAddr(const Stores& s, std::string_view addr);
void SetCommunityAddr(const Stores& s, std::string_view addr);
void RemoveCommunityAddr(const Stores& s, std::string_view addr);
std::optional<std::string> GetVoteAddr(const Stores& s, std::string_view addr);
uint64_t GetDepositWitnessAddr(const Stores& s, std::string_view addr);
uint64_t GetDepositLightAddr(const Stores& s, std::string_view addr);
uint64_t GetDepositCommunityAddr(const Stores& s, std::string_view addr);
Status SetDepositWitnessAddr(const Stores& s, std::string_view addr, uint64_t value);
Status SetDepositLightAddr(const Stores& s, std::string_view addr, uint64_t value);
Status SetDepositCommunityAddr(const Stores& s, std::string_view addr, uint64_t value);
Status RemoveDepositWitnessAddr(const Stores& s, std::string_view addr);
Status RemoveDepositLightAddr(const Stores& s, std::string_view addr);
Status RemoveDepositCommunityAddr(const Stores& s, std::string_view addr);
uint64_t GetDepositLightVoteValue(const Stores& s, std::string_view light, std::string_view community);
Status SetDepositLightVoteValue(const Stores& s, std::string_view light, std::string_view community, uint64_t value);
Result<BigInt> GetAddrNonce(const Stores& s, std::string_view addr);
Status SetAddrNonce(const Stores& s, std::string_view addr, const BigInt& nonce);
// SetAddrNonce of each pair, the overlay's lock taken once; the errors of
// the pairs not set, in their order.
std::vector<Error> SetAddrNonces(const Stores& s, std::span<const std::pair<std::string_view, const BigInt*>> nonces);
// As SetAddrNonces, with each nonce encoded already (BigToBytes).
std::vector<Error> SetAddrNonceBytes(const Stores& s, std::span<const leveldb::KVView> nonces);
Status SetTokenNotSpendBalance(const Stores& s, std::string_view token, std::string_view addr, const BigInt& balance);
// A failed read logged and taken as 0: for queries only.
BigInt getTokenNotSpendBalance(const Stores& s, std::string_view token, std::string_view addr);
// As ReadNotSpendBalance, for a token balance.
Result<BigInt> ReadTokenNotSpendBalance(const Stores& s, std::string_view token, std::string_view addr);
// key is DBKEY_token_addr_value + token id + address.
Status updateTokenNotSpendBalance(const Stores& s, std::string_view key, const BigInt& change);
uint64_t GetAddrFrozenValue(const Stores& s, std::string_view addr);
// True also when the store fails.
bool GetAddrValueBig(const Stores& s, std::string_view addr);
// False only when the state store holds no record of the family (a key
// head such as DBKEY_addr_value_big), pending writes included; true also
// when it is not open or fails, so that the caller then reads per key.
bool StateMayHold(const Stores& s, std::string_view family);
// The state store's values of family ‖ key for each key, a missing one as
// none; fails as a whole when the store is not open or a read fails.
Result<std::vector<std::optional<std::string>>> GetStateFamily(const Stores& s, std::string_view family,
                                                               std::span<const std::string_view> keys);
Status AddAddrNFT(const Stores& s, std::string_view owner, std::string_view nft);
Status RemoveAddrNFT(const Stores& s, std::string_view owner, std::string_view nft);
// Empty when absent (or for an id too long to be a key).
Result<std::string> FindNFTOwner(const Stores& s, std::string_view nft);
Status AddNFTOwner(const Stores& s, std::string_view nft, std::string_view owner);
uint64_t GetContractTxGasUsed(const Stores& s, std::string_view hash);
Status SetSpecialContract(const Stores& s, std::string_view creator, std::string_view contract, uint64_t cls);
Status SetContractSource(const Stores& s, std::string_view bytes, std::string_view contract);
Status SetContractAbi(const Stores& s, std::string_view bytes, std::string_view contract);
Status SetContractBin(const Stores& s, std::string_view bytes, std::string_view contract);
Status SaveBlockHeadBloom(const Stores& s, uint64_t height, std::string_view bloom);
Result<std::vector<TxItem>> GetFrozenHeightForAddrValue(const Stores& s, uint64_t height);
Status RemoveFrozenHeightForAddrValue(const Stores& s, uint64_t height, int64_t time);
std::string GetFreeGasAddr(const Stores& s);
// The same with a failed read as an error (empty when none is stored).
Result<std::string> ReadFreeGasAddr(const Stores& s);

// The package's own: 8 bytes big-endian (the block-bloom key only).
std::string Uint64ToBytes(uint64_t v);

// Record key of a per-address history (prefix Address_history_tx or
// Miner_history_tx): the prefix, "_" and the address's Base58 text
// in lower case.
std::string HistoryRecordKey(std::string_view prefix, std::string_view b58);

}  // namespace zelb_chain::db
