#include "zelb_chain/db/db.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "rive2duraz/engine/log.h"
#include "utils/codec.h"
#include "utils/hex.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/protos/go_protos/erc20.pb.h"

namespace zelb_chain::db {
namespace {

using rive2duraz::engine::Log;
namespace cfg = zelb_chain::config;

std::string Cat(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size());
  out.append(a);
  out.append(b);
  out.append(c);
  return out;
}

// Every accessor reaches a store through one of the two below, so a host
// that calls one before it opened the chain's stores gets an error (or the
// accessor's empty result with its log line), never a null dereference.
template <class F>
auto On(leveldb::LevelDB* db, F&& f) -> decltype(f(*db)) {
  if (db == nullptr) return std::unexpected(kErrStoreNotOpen);
  return f(*db);
}

// For the accessors that answer an empty result on a failed read.
bool Readable(leveldb::LevelDB* db) {
  if (db != nullptr) return true;
  Log().Error("chain store read failed: {}", kErrStoreNotOpen.message());
  return false;
}

// A read that falls back to "no value": a store error is logged at error
// level, not passed on.
std::optional<std::string> Read(leveldb::LevelDB* db, std::string_view key) {
  if (!Readable(db)) return std::nullopt;
  auto r = db->Get(key);
  if (!r) {
    Log().Error("chain store read failed: {}", r.error().message());
    return std::nullopt;
  }
  return *r;
}

// A read for counting: a failed read is an error, a key too long to be
// stored has no record.
Result<leveldb::Value> ReadRecord(leveldb::LevelDB* db, std::string_view key) {
  if (db == nullptr) return std::unexpected(kErrStoreNotOpen);
  auto r = db->Get(key);
  if (!r && r.error() == leveldb::errKeySize) return leveldb::Value();
  return r;
}

uint64_t ReadU64(leveldb::LevelDB* db, std::string_view key) {
  auto v = Read(db, key);
  return v ? utils::BytesToUint64(*v) : 0;
}

bool Present(leveldb::LevelDB* db, std::string_view key) {
  if (!Readable(db)) return false;
  auto r = db->Exists(key);
  if (!r) {
    Log().Error("chain store read failed: {}", r.error().message());
    return false;
  }
  return *r > 0;
}

std::string SupplyText(const std::optional<BigInt>& v) { return v ? v->str() : "<nil>"; }

BigInt ParseDecimal(const std::string& text) {
  if (text.empty()) return 0;
  std::size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  if (i == text.size() || !std::all_of(text.begin() + i, text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  return BigInt(text);
}

template <typename Record>
Status SaveTokenInfo(const Stores& s, std::string_view family, const std::string& address, const Record& rec,
                     std::string_view log_label) {
  auto st = On(s.main, [&](leveldb::LevelDB& db) { return db.HSet(family, address, rec.Marshal()); });
  if (!st) {
    Log().Error("{}{}", log_label, st.error().message());
    return utils::Fail(st.error());
  }
  return {};
}

}  // namespace

OverlayUndo::OverlayUndo(const Stores& s) {
  if (s.main && s.main->BeginUndo()) main_ = s.main;
  if (s.state && s.state != s.main && s.state->BeginUndo()) state_ = s.state;
}

void OverlayUndo::Keep() {
  for (auto* db : {std::exchange(main_, nullptr), std::exchange(state_, nullptr)}) {
    if (db) db->EndUndo();
  }
}

Status OverlayUndo::Undo() {
  Status first;
  for (auto* db : {std::exchange(main_, nullptr), std::exchange(state_, nullptr)}) {
    if (!db) continue;
    if (auto st = db->UndoWrites(); !st && first) first = st;
  }
  return first;
}

UndoToken CurrentUndo(const Stores& s) {
  UndoToken t;
  if (s.main) t = {.main = s.main, .mainId = s.main->UndoId()};
  if (s.state && s.state != s.main) {
    t.state = s.state;
    t.stateId = s.state->UndoId();
  }
  return t;
}

JoinUndo::JoinUndo(const UndoToken& t) : t_(t) {
  if (t_.main) t_.main->JoinUndo(t_.mainId);
  if (t_.state) t_.state->JoinUndo(t_.stateId);
}

JoinUndo::~JoinUndo() {
  if (t_.main) t_.main->LeaveUndo(t_.mainId);
  if (t_.state) t_.state->LeaveUndo(t_.stateId);
}

void Init() {
  static std::once_flag once;
  std::call_once(once, [] { swapPoolKey = std::string(cfg::DBKEY_swap_tx_pool); });
}

Status SaveAddressBind(const Stores& s, std::string_view addr1, std::string_view addr2) {
  return On(s.state, [&](leveldb::LevelDB& db) -> Status {
    if (auto st = db.HSet(addr1, addr2, std::string_view("\x01", 1)); !st) return utils::Fail(st.error());
    return db.Set(Cat(cfg::DBKEY_address_tx_bind, addr2), addr1);
  });
}

bool CheckAddressBind(const Stores& s, std::string_view addr1, std::string_view addr2) {
  if (!Readable(s.state)) return false;
  auto r = s.state->HGet(addr1, addr2);
  return r && r->has_value();
}

Status RemAddressBind(const Stores& s, std::string_view addr1, std::string_view addr2) {
  return On(s.state, [&](leveldb::LevelDB& db) -> Status {
    if (auto st = db.HDel(addr1, {std::string(addr2)}); !st) return st;
    return db.Del({Cat(cfg::DBKEY_address_tx_bind, addr2)});
  });
}

std::pair<std::optional<TxItem>, uint64_t> GetNotSpendBalance(const Stores& s, std::string_view addr) {
  if (!Readable(s.state)) return {std::nullopt, 0};
  auto r = ReadNotSpendBalance(s, addr);
  if (!r) {
    Log().Error("chain store read failed: {}", r.error().message());
    return {std::nullopt, 0};
  }
  return {TxItem{.Addr = std::string(addr), .Value = *r, .Name = {}}, *r};
}

Result<uint64_t> ReadNotSpendBalance(const Stores& s, std::string_view addr) {
  auto v = ReadRecord(s.state, leveldb::JoinedKey{cfg::DBKEY_addr_value, addr});
  if (!v) return utils::Fail(v.error());
  return *v ? utils::BytesToUint64(**v) : 0;
}

std::vector<TxItem> GetNotSpendBalances(const Stores& s, const std::vector<std::string>& addrs) {
  std::vector<TxItem> out;
  out.reserve(addrs.size());
  for (const auto& a : addrs) out.push_back(TxItem{.Addr = a, .Value = GetNotSpendBalance(s, a).second, .Name = {}});
  return out;
}

namespace {
// A balance above every coin there is is only marked, never stored.
bool MarkedBig(uint64_t value) {
  if (value <= cfg::Mining_coin_total) return false;
  Log().Info("大余额:{}", value);
  return true;
}
}  // namespace

Status SetNotSpendBalance(const Stores& s, std::string_view addr, uint64_t value) {
  return On(s.state, [&](leveldb::LevelDB& db) -> Status {
    if (MarkedBig(value)) {
      return db.Save(Cat(cfg::DBKEY_addr_value_big, addr), std::nullopt);
    }
    return db.Set(Cat(cfg::DBKEY_addr_value, addr), utils::Uint64ToBytes(value));
  });
}

namespace {
template <class Pairs>
Status SetBalancePairs(const Stores& s, const Pairs& balances) {
  return On(s.state, [&](leveldb::LevelDB& db) -> Status {
    if (balances.empty()) return {};
    std::vector<leveldb::KVPair> pairs;
    pairs.reserve(balances.size());
    for (const auto& [addr, value] : balances) {
      if (MarkedBig(value)) {
        pairs.push_back({Cat(cfg::DBKEY_addr_value_big, addr), std::nullopt});
      } else {
        pairs.push_back({Cat(cfg::DBKEY_addr_value, addr), utils::Uint64ToBytes(value)});
      }
    }
    return db.MSet(pairs);
  });
}
}  // namespace

Status SetNotSpendBalances(const Stores& s, const std::map<std::string, uint64_t>& balances) { return SetBalancePairs(s, balances); }
Status SetNotSpendBalanceList(const Stores& s, std::span<const std::pair<std::string_view, uint64_t>> balances) {
  return On(s.state, [&](leveldb::LevelDB& db) -> Status {
    // Eight bytes each: the encodings need no allocation. Reserved, so
    // that the views into them stay valid.
    std::vector<std::string> values;
    values.reserve(balances.size());
    std::vector<leveldb::KVView> plain;
    plain.reserve(balances.size());
    std::vector<leveldb::KVPair> big;
    for (const auto& [addr, value] : balances) {
      if (MarkedBig(value)) {
        big.push_back({Cat(cfg::DBKEY_addr_value_big, addr), std::nullopt});
      } else {
        values.push_back(utils::Uint64ToBytes(value));
        plain.push_back({addr, values.back()});
      }
    }
    Status st = db.SetJoined(cfg::DBKEY_addr_value, plain);
    if (big.empty()) return st;
    Status marked = db.MSet(big);
    return st ? marked : st;
  });
}

Status SaveHighstBlock(const Stores& s, uint64_t height) {
  return On(s.main, [&](leveldb::LevelDB& db) { return db.Save(cfg::Block_Highest, utils::Uint64ToBytes(height)); });
}

uint64_t GetHighstBlock(const Stores& s) { return ReadU64(s.main, cfg::Block_Highest); }

Result<std::optional<std::string>> GetTxToBlockHash(const Stores& s, std::string_view id) {
  return On(s.state, [&](leveldb::LevelDB& db) -> Result<std::optional<std::string>> {
    return db.Get(leveldb::JoinedKey{cfg::DBKEY_tx_blockhash, id});
  });
}

BigInt GetContractCount(const Stores& s) {
  auto v = Read(s.main, cfg::EFFECTIVE_contract_count);
  return v ? BytesToBig(*v) : BigInt(0);
}

Status SetContractCount(const Stores& s, const BigInt& count) {
  return On(s.main, [&](leveldb::LevelDB& db) -> Status {
    return db.Save(cfg::EFFECTIVE_contract_count, BigToBytes(count));
  });
}

Status IncContractCount(const Stores& s, const BigInt& value) { return SetContractCount(s, GetContractCount(s) + value); }

Status DecContractCount(const Stores& s, const BigInt& value) {
  // The count cannot fall below zero; storing the magnitude of a negative
  // result would turn 2 - 5 into 3.
  BigInt next = GetContractCount(s) - value;
  if (next < 0) next = 0;
  return SetContractCount(s, next);
}

Status SaveErc20Info(const Stores& s, const Erc20Info& info) {
  go_protos::Erc20 rec;
  rec.From = info.From;
  rec.Name = info.Name;
  rec.Symbol = info.Symbol;
  rec.Decimals = info.Decimals;
  rec.TotalSupply = SupplyText(info.TotalSupply);
  return SaveTokenInfo(s, cfg::DBKEY_ERC20_CONTRACT, info.Address, rec, "保存erc20合约失败：");
}

Erc20Info GetErc20Info(const Stores& s, std::string_view address) {
  if (!Readable(s.main)) return {};
  auto r = s.main->HGet(cfg::DBKEY_ERC20_CONTRACT, address);
  if (!r || !*r) return {};
  go_protos::Erc20 rec;
  if (!rec.Unmarshal(**r)) return {};
  Erc20Info out;
  out.Address = std::string(address);
  out.From = rec.From;
  out.Name = rec.Name;
  out.Symbol = rec.Symbol;
  out.Decimals = static_cast<uint8_t>(rec.Decimals & 0xff);
  out.TotalSupply = ParseDecimal(rec.TotalSupply);
  return out;
}

Status SaveErc721Info(const Stores& s, const Erc721Info& info) {
  go_protos::Erc721 rec;
  rec.From = info.From;
  rec.Name = info.Name;
  rec.Address = info.Address;
  rec.TotalSupply = SupplyText(info.TotalSupply);
  return SaveTokenInfo(s, cfg::DBKEY_ERC721_CONTRACT, info.Address, rec, "保存erc721合约失败：");
}

Status SaveErc1155Info(const Stores& s, const Erc1155Info& info) {
  go_protos::Erc1155 rec;
  rec.From = info.From;
  rec.Name = info.Name;
  rec.Address = info.Address;
  rec.TotalSupply = SupplyText(info.TotalSupply);
  return SaveTokenInfo(s, cfg::DBKEY_ERC1155_CONTRACT, info.Address, rec, "保存erc1155合约失败：");
}

Status SaveSwapTxProm(const Stores& s, const go_protos::TxSwap& tx) {
  return On(s.state, [&](leveldb::LevelDB& db) -> Status {
    const std::string& field = tx.GetTxBase().GetHash();
    std::string encoded = tx.Marshal();
    if (auto st = db.HSet(swapPoolKey, field, encoded); !st) {
      Log().Error("保存swap发单失败：{} {}", utils::HexEncode(field), st.error().message());
      return utils::Fail(st.error());
    }
    return db.CommitPrefix({}, {leveldb::EncodeHashKey(swapPoolKey, field)});
  });
}

std::vector<go_protos::TxSwap> LoadSwapTxPromPool(const Stores& s) {
  std::vector<go_protos::TxSwap> out;
  if (!Readable(s.state)) return out;
  auto all = s.state->HGetAll(swapPoolKey);
  if (!all) return out;
  for (const auto& p : *all) {
    go_protos::TxSwap tx;
    if (tx.Unmarshal(p.Value)) out.push_back(std::move(tx));
  }
  return out;
}

Result<go_protos::BlockHead> LoadBlockHeadByHash(const Stores& s, std::string_view hash) {
  return On(s.main, [&](leveldb::LevelDB& db) -> Result<go_protos::BlockHead> {
    auto r = db.Get(Cat(cfg::DBKEY_BlockHead, hash));
    if (!r) return utils::Fail(r.error());
    if (!*r || (*r)->empty()) return utils::Fail(cfg::ERROR_db_not_exist);
    go_protos::BlockHead head;
    if (auto st = head.Unmarshal(**r); !st) return utils::Fail(st.error());
    return head;
  });
}

bool ExistCommunityVoteRewardFrozen(const Stores& s, std::string_view addr) {
  return Present(s.state, Cat(cfg::DBKEY_community_reward, addr));
}
uint64_t GetCommunityVoteRewardFrozen(const Stores& s, std::string_view addr) {
  return ReadU64(s.state, leveldb::JoinedKey{cfg::DBKEY_community_reward, addr});
}
void SetCommunityVoteRewardFrozen(const Stores& s, std::string_view addr, uint64_t value) {
  (void)On(s.state, [&](leveldb::LevelDB& db) {
    return db.Set(Cat(cfg::DBKEY_community_reward, addr), utils::Uint64ToBytes(value));
  });
}
bool ExistCommunityAddr(const Stores& s, std::string_view addr) { return Present(s.state, Cat(cfg::DBKEY_community_addr, addr)); }
Result<std::optional<uint64_t>> ReadCommunityVoteRewardFrozen(const Stores& s, std::string_view addr) {
  auto v = ReadRecord(s.state, Cat(cfg::DBKEY_community_reward, addr));
  if (!v) return utils::Fail(v.error());
  if (!*v) return std::optional<uint64_t>();
  return std::optional<uint64_t>(utils::BytesToUint64(**v));
}
Result<bool> HasCommunityAddr(const Stores& s, std::string_view addr) {
  auto v = ReadRecord(s.state, Cat(cfg::DBKEY_community_addr, addr));
  if (!v) return utils::Fail(v.error());
  return v->has_value();
}
void SetCommunityAddr(const Stores& s, std::string_view addr) {
  (void)On(s.state, [&](leveldb::LevelDB& db) { return db.Set(Cat(cfg::DBKEY_community_addr, addr), {}); });
}
void RemoveCommunityAddr(const Stores& s, std::string_view addr) {
  (void)On(s.state, [&](leveldb::LevelDB& db) { return db.Remove(Cat(cfg::DBKEY_community_addr, addr)); });
}

std::optional<std::string> GetVoteAddr(const Stores& s, std::string_view addr) {
  auto v = Read(s.state, Cat(cfg::DBKEY_vote_addr, addr));
  if (!v || v->empty()) return std::nullopt;
  return v;
}

uint64_t GetDepositWitnessAddr(const Stores& s, std::string_view addr) {
  return ReadU64(s.state, Cat(cfg::DBKEY_deposit_witness_addr, addr));
}
uint64_t GetDepositLightAddr(const Stores& s, std::string_view addr) {
  return ReadU64(s.state, Cat(cfg::DBKEY_deposit_light_addr, addr));
}
uint64_t GetDepositCommunityAddr(const Stores& s, std::string_view addr) {
  return ReadU64(s.state, Cat(cfg::DBKEY_deposit_community_addr, addr));
}
Status SetDepositWitnessAddr(const Stores& s, std::string_view addr, uint64_t value) {
  return On(s.state, [&](leveldb::LevelDB& db) -> Status {
    return db.Set(Cat(cfg::DBKEY_deposit_witness_addr, addr), utils::Uint64ToBytes(value));
  });
}
Status SetDepositLightAddr(const Stores& s, std::string_view addr, uint64_t value) {
  return On(s.state, [&](leveldb::LevelDB& db) -> Status {
    return db.Set(Cat(cfg::DBKEY_deposit_light_addr, addr), utils::Uint64ToBytes(value));
  });
}
Status SetDepositCommunityAddr(const Stores& s, std::string_view addr, uint64_t value) {
  return On(s.state, [&](leveldb::LevelDB& db) -> Status {
    return db.Set(Cat(cfg::DBKEY_deposit_community_addr, addr), utils::Uint64ToBytes(value));
  });
}
Status RemoveDepositWitnessAddr(const Stores& s, std::string_view addr) {
  return On(s.state, [&](leveldb::LevelDB& db) -> Status {
    return db.Remove(Cat(cfg::DBKEY_deposit_witness_addr, addr));
  });
}
Status RemoveDepositLightAddr(const Stores& s, std::string_view addr) {
  return On(s.state, [&](leveldb::LevelDB& db) -> Status {
    return db.Remove(Cat(cfg::DBKEY_deposit_light_addr, addr));
  });
}
Status RemoveDepositCommunityAddr(const Stores& s, std::string_view addr) {
  return On(s.state, [&](leveldb::LevelDB& db) -> Status {
    return db.Remove(Cat(cfg::DBKEY_deposit_community_addr, addr));
  });
}
uint64_t GetDepositLightVoteValue(const Stores& s, std::string_view light, std::string_view community) {
  return ReadU64(s.state, Cat(cfg::DBKEY_deposit_light_vote_value, light, community));
}
Status SetDepositLightVoteValue(const Stores& s, std::string_view light, std::string_view community, uint64_t value) {
  return On(s.state, [&](leveldb::LevelDB& db) -> Status {
    return db.Set(Cat(cfg::DBKEY_deposit_light_vote_value, light, community), utils::Uint64ToBytes(value));
  });
}

Result<BigInt> GetAddrNonce(const Stores& s, std::string_view addr) {
  return On(s.state, [&](leveldb::LevelDB& db) -> Result<BigInt> {
    auto r = db.Get(leveldb::JoinedKey{cfg::DBKEY_addr_nonce, addr});
    if (!r) return utils::Fail(r.error());
    return *r ? BytesToBig(**r) : BigInt(0);
  });
}
namespace {
Status setAddrNonceBytes(const Stores& s, std::string_view addr, std::string_view value) {
  return On(s.state,
            [&](leveldb::LevelDB& db) -> Status { return db.Set(Cat(cfg::DBKEY_addr_nonce, addr), value); });
}
}  // namespace
Status SetAddrNonce(const Stores& s, std::string_view addr, const BigInt& nonce) { return setAddrNonceBytes(s, addr, BigToBytes(nonce)); }
std::vector<Error> SetAddrNonces(const Stores& s, std::span<const std::pair<std::string_view, const BigInt*>> nonces) {
  // Mostly a byte or two: the encodings need no allocation.
  std::vector<std::string> values;
  values.reserve(nonces.size());
  std::vector<leveldb::KVView> pairs;
  pairs.reserve(nonces.size());
  for (const auto& [addr, nonce] : nonces) values.push_back(BigToBytes(*nonce));
  for (size_t i = 0; i < nonces.size(); ++i) pairs.push_back({nonces[i].first, values[i]});
  return SetAddrNonceBytes(s, pairs);
}
std::vector<Error> SetAddrNonceBytes(const Stores& s, std::span<const leveldb::KVView> nonces) {
  std::vector<Error> failed;
  if (nonces.empty()) return failed;
  if (s.state != nullptr && s.state->SetJoined(cfg::DBKEY_addr_nonce, nonces)) return failed;
  // Some pair was refused: each again on its own (setting the same value
  // twice changes nothing), so that every refused one gives its error.
  for (const auto& [addr, value] : nonces) {
    if (auto st = setAddrNonceBytes(s, addr, value); !st) failed.push_back(st.error());
  }
  return failed;
}
Status SetTokenNotSpendBalance(const Stores& s, std::string_view token, std::string_view addr, const BigInt& balance) {
  return On(s.state, [&](leveldb::LevelDB& db) -> Status {
    return db.Set(Cat(cfg::DBKEY_token_addr_value, token, addr), BigToBytes(balance));
  });
}
BigInt getTokenNotSpendBalance(const Stores& s, std::string_view token, std::string_view addr) {
  auto r = ReadTokenNotSpendBalance(s, token, addr);
  if (!r) {
    Log().Error("chain store read failed: {}", r.error().message());
    return 0;
  }
  return *r;
}
Result<BigInt> ReadTokenNotSpendBalance(const Stores& s, std::string_view token, std::string_view addr) {
  auto v = ReadRecord(s.state, Cat(cfg::DBKEY_token_addr_value, token, addr));
  if (!v) return utils::Fail(v.error());
  return *v ? BytesToBig(**v) : BigInt(0);
}
Status updateTokenNotSpendBalance(const Stores& s, std::string_view key, const BigInt& change) {
  return On(s.state, [&](leveldb::LevelDB& db) -> Status {
    auto v = Read(s.state, key);
    BigInt sum = (v ? BytesToBig(*v) : BigInt(0)) + change;
    return db.Set(key, BigToBytes(sum));
  });
}

uint64_t GetAddrFrozenValue(const Stores& s, std::string_view addr) {
  return ReadU64(s.state, leveldb::JoinedKey{cfg::DBKEY_addr_frozen_value, addr});
}

bool GetAddrValueBig(const Stores& s, std::string_view addr) {
  if (!Readable(s.state)) return true;
  auto r = s.state->Exists(leveldb::JoinedKey{cfg::DBKEY_addr_value_big, addr});
  // A store that cannot answer counts as marked, so no balance is trusted.
  if (!r) return true;
  return *r > 0;
}

bool StateMayHold(const Stores& s, std::string_view family) {
  if (s.state == nullptr) return true;
  auto r = s.state->MayHoldPrefix(family);
  return !r || *r;
}

Result<std::vector<std::optional<std::string>>> GetStateFamily(const Stores& s, std::string_view family,
                                                               std::span<const std::string_view> keys) {
  return On(s.state, [&](leveldb::LevelDB& db) { return db.GetJoined(family, keys); });
}

Status AddAddrNFT(const Stores& s, std::string_view owner, std::string_view nft) {
  return On(s.state, [&](leveldb::LevelDB& db) -> Status {
    auto r = db.HSet(Cat(cfg::DBKEY_hash_key_addr_nft, owner), nft, {});
    if (!r) return utils::Fail(r.error());
    return {};
  });
}
Status RemoveAddrNFT(const Stores& s, std::string_view owner, std::string_view nft) {
  return On(s.state, [&](leveldb::LevelDB& db) -> Status {
    return db.HDel(Cat(cfg::DBKEY_hash_key_addr_nft, owner), {std::string(nft)});
  });
}
Result<std::string> FindNFTOwner(const Stores& s, std::string_view nft) {
  auto r = ReadRecord(s.state, Cat(cfg::DBKEY_hash_key_nft_owner, nft));
  if (!r) return utils::Fail(r.error());
  return r->value_or(std::string());
}
Status AddNFTOwner(const Stores& s, std::string_view nft, std::string_view owner) {
  return On(s.state, [&](leveldb::LevelDB& db) -> Status {
    return db.Set(Cat(cfg::DBKEY_hash_key_nft_owner, nft), owner);
  });
}

uint64_t GetContractTxGasUsed(const Stores& s, std::string_view hash) {
  return ReadU64(s.main, Cat(cfg::DBKEY_TxCONTRACT_GASUSED, hash));
}
Status SetSpecialContract(const Stores& s, std::string_view creator, std::string_view contract, uint64_t cls) {
  return On(s.main, [&](leveldb::LevelDB& db) -> Status {
    auto r = db.HSet(Cat(cfg::DBKEY_SPECIAL_CONTRACT, creator), utils::Uint64ToBytes(cls), contract);
    if (!r) return utils::Fail(r.error());
    return {};
  });
}
Status SetContractSource(const Stores& s, std::string_view bytes, std::string_view contract) {
  return On(s.main, [&](leveldb::LevelDB& db) -> Status {
    return db.Set(Cat(cfg::DBKEY_contract_source, contract), bytes);
  });
}
Status SetContractAbi(const Stores& s, std::string_view bytes, std::string_view contract) {
  return On(s.main, [&](leveldb::LevelDB& db) -> Status {
    return db.Set(Cat(cfg::DBKEY_contract_abi, contract), bytes);
  });
}
Status SetContractBin(const Stores& s, std::string_view bytes, std::string_view contract) {
  return On(s.main, [&](leveldb::LevelDB& db) -> Status {
    return db.Set(Cat(cfg::DBKEY_contract_bin, contract), bytes);
  });
}

Status SaveBlockHeadBloom(const Stores& s, uint64_t height, std::string_view bloom) {
  return On(s.main, [&](leveldb::LevelDB& db) -> Status {
    return db.Set(Cat(cfg::DBKEY_blockhead_bloom, db::Uint64ToBytes(height)), bloom);
  });
}

Result<std::vector<TxItem>> GetFrozenHeightForAddrValue(const Stores& s, uint64_t height) {
  return On(s.state, [&](leveldb::LevelDB& db) -> Result<std::vector<TxItem>> {
    auto all = db.HGetAll(Cat(cfg::DBKEY_hash_key_block_height, utils::Uint64ToBytes(height)));
    if (!all) return utils::Fail(all.error());
    std::vector<TxItem> out;
    out.reserve(all->size());
    for (const auto& p : *all) {
      out.push_back(TxItem{.Addr = p.Field, .Value = utils::BytesToUint64(p.Value), .Name = {}});
    }
    return out;
  });
}

Status RemoveFrozenHeightForAddrValue(const Stores& s, uint64_t height, int64_t /*time*/) {
  return On(s.state, [&](leveldb::LevelDB& db) -> Status {
    return db.HClear(Cat(cfg::DBKEY_hash_key_block_height, utils::Uint64ToBytes(height)));
  });
}

std::string GetFreeGasAddr(const Stores& s) { return Read(s.main, cfg::DBKEY_address_free_gas_deposit).value_or(std::string()); }

Result<std::string> ReadFreeGasAddr(const Stores& s) {
  auto r = ReadRecord(s.main, cfg::DBKEY_address_free_gas_deposit);
  if (!r) return utils::Fail(r.error());
  return r->value_or(std::string());
}

std::string Uint64ToBytes(uint64_t v) { return utils::Uint64ToBytesByBigEndian(v); }

std::string HistoryRecordKey(std::string_view prefix, std::string_view b58) {
  std::string out = Cat(prefix, "_", b58);
  std::transform(out.begin() + prefix.size(), out.end(), out.begin() + prefix.size(),
                 [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace zelb_chain::db
