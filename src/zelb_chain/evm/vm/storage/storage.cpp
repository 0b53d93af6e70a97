/*
 * Stands between a running frame and the external store. Writes to slots, balances and code go to
 * external_ at once and are also recorded: result_ collects the run's effects, and readOnlyCache_
 * keeps code, code sizes and hashes, and block hashes. Reads of slots and code look in these
 * caches first and fall back to external_. SLoad reports a missing external store as an error; the
 * other methods that use it need it set. The merge functions fold one run's ResultCache into
 * another.
 */
#include "zelb_chain/evm/vm/storage/storage.h"

#include "utils/json_writer.h"
#include "zelb_chain/config/reward.h"
#include "zelb_chain/evm/common/bytes.h"
#include "zelb_chain/evm/vm/errors.h"

namespace zelb_chain::evm::vm::storage {

// An absent slot gives nullopt, which differs from a stored zero; SLoad relies on this to know
// when to ask the external store.
std::optional<Int> CacheUnderAddress::Get(const std::string& address, const std::string& slot) const {
  auto a = m_.find(address);
  if (a == m_.end()) return std::nullopt;
  auto s = a->second.find(slot);
  if (s == a->second.end()) return std::nullopt;
  return s->second;
}

void CacheUnderAddress::Set(const std::string& address, const std::string& slot, const Int& value) {
  m_[address][slot] = value;
}

std::string InternalTx::ToJson() const {
  utils::JsonWriter w;
  w.BeginObject()
      .Key("txHash")
      .String(TxHash)
      .Key("contract")
      .String(Contract)
      .Key("from")
      .String(From)
      .Key("to")
      .String(To)
      .Key("value")
      .String(Value ? Value->String() : "<nil>")
      .EndObject();
  return w.Take();
}

// The single way a word becomes a map key; SLoad and SStore must both use it or a written slot
// would not be found again.
std::string SlotKey(const Int& v) { return common::Bytes2Hex(v.Bytes()); }

namespace {

// Folds in everything but the slots. Balances of an address present in both are added, so 10 in
// dst and 5 in src give 15, and logs are appended. Merging the same src twice would therefore
// count it twice, and src and dst must be different objects.
void MergeRest(const ResultCache& src, ResultCache& dst) {
  for (const auto& [k, b] : src.Balance) {
    auto it = dst.Balance.find(k);
    if (it != dst.Balance.end()) {
      it->second.Balance.Add(b.Balance);
    } else {
      dst.Balance.emplace(k, b);
    }
  }
  for (const auto& [k, logs] : src.Logs) {
    auto& to = dst.Logs[k];
    // Appended after those already in dst, so the order of merges is the order of the logs.
    to.insert(to.end(), logs.begin(), logs.end());
  }
  // For an address in both, the entry from src wins.
  for (const auto& [k, v] : src.Destructs) dst.Destructs[k] = v;
  for (const auto& [k, txs] : src.InternalTxs) {
    auto& to = dst.InternalTxs[k];
    to.insert(to.end(), txs.begin(), txs.end());
  }
}

}  // namespace

void MergeResultCache(const ResultCache& src, ResultCache& dst) {
  // Replaces an address's whole slot map: if dst has slots 1 and 2 and src only slot 1, slot 2 is
  // gone from dst afterwards.
  for (const auto& [addr, slots] : src.CachedData.raw()) dst.CachedData.raw()[addr] = slots;
  MergeRest(src, dst);
}

void MergeResultCache2211(const ResultCache& src, ResultCache& dst) {
  for (const auto& [addr, slots] : src.CachedData.raw()) {
    auto& to = dst.CachedData.raw()[addr];
    // Works slot by slot, unlike MergeResultCache: slots found only in dst stay, and those in both
    // take the value from src.
    for (const auto& [slot, v] : slots) to[slot] = v;
  }
  MergeRest(src, dst);
}

utils::Result<Int> Storage::SLoad(const AddressCoin& address, const Int& slot) {
  if (external_ == nullptr) return utils::Fail(ErrStorageNotInitialized);
  std::string a = address.B58String();
  std::string s = SlotKey(slot);
  // A slot written or cached earlier in the run is answered here, so a load after SStore sees the
  // new value at any block version.
  if (auto v = result_.CachedData.Get(a, s)) return *v;
  auto v = external_->Load(address, s);
  if (!v) return utils::Fail("no such data in the storage: " + v.error().message());
  // At block version 220 a value merely read stays out of result_, so its cached slots are only
  // written ones. At other versions reads are recorded too and take part in merges.
  if (external_->GetCurrentBlockVersion() != 220) result_.CachedData.Set(a, s, *v);
  return *v;
}

void Storage::SStore(const AddressCoin& address, const Int& slot, const Int& value) {
  std::string s = SlotKey(slot);
  result_.CachedData.Set(address.B58String(), s, value);
  external_->Store(address, s, value);
}

void Storage::BalanceModify(const AddressCoin& address, const Int& value, bool neg) {
  // A new entry starts at zero, not at the account's balance, so with this method alone it holds
  // the net change: adding 7 and taking 3 leaves 4. An existing entry is kept and adjusted.
  auto [it, _] = result_.Balance.try_emplace(address.B58String(), BalanceEntry{address, Int()});
  if (neg) {
    it->second.Balance.Sub(value);
    external_->SubBalance(address, value);
  } else {
    it->second.Balance.Add(value);
    external_->AddBalance(address, value);
  }
}

void Storage::SubBalance(const AddressCoin& address, const Int& value) {
  // Read before the external store is told of the change, or the amount would be counted twice.
  // The entry then holds the resulting balance, not a change as in BalanceModify.
  Int now = external_->GetBalance(address).value_or(Int());
  now.Sub(value);
  result_.Balance.insert_or_assign(address.B58String(), BalanceEntry{address, now});
  external_->SubBalance(address, value);
}

void Storage::AddBalance(const AddressCoin& address, const Int& value) {
  Int now = external_->GetBalance(address).value_or(Int());
  now.Add(value);
  // Overwrites any earlier entry for the address, since the new figure comes from the external
  // balance and already includes earlier changes made there.
  result_.Balance.insert_or_assign(address.B58String(), BalanceEntry{address, now});
  external_->AddBalance(address, value);
}

// Does not test the funds; CanTransfer is the separate question to ask first. The debit comes
// before the credit reads its balance, which matters when both addresses are the same.
void Storage::Transfer(const AddressCoin& from, const AddressCoin& to, const Int& amount) {
  SubBalance(from, amount);
  AddBalance(to, amount);
}

bool Storage::CanTransfer(const AddressCoin& from, const AddressCoin& to, const Int& amount) {
  return external_->CanTransfer(from, to, amount);
}

// Asks the external store and passes its failure on, without using the entries in result_, which
// may hold a net change.
utils::Result<Int> Storage::Balance(const AddressCoin& address) { return external_->GetBalance(address); }

void Storage::Log(const AddressCoin& address, std::vector<std::string> topics, std::string data, const Context& ctx) {
  // The qualified name is needed: inside the class, Log means this method and not the record type.
  result_.Logs[address.B58String()].push_back(storage::Log{std::move(topics), std::move(data), ctx});
}

void Storage::Destruct(const AddressCoin& address) {
  const std::string& pre = config::ChainAddrPreOrDefault();
  const std::string& b = address.Bytes();
  Int v;
  // Takes the 20 bytes that follow the chain prefix; with a 2-byte prefix these are bytes 2 to 21.
  // An address too short for that is recorded with the word zero.
  if (b.size() >= pre.size() + 20) v = Int::FromBytes(std::string_view(b).substr(pre.size(), 20));
  result_.Destructs[address.B58String()] = v;
  external_->Suicide(address);
}

void Storage::InternalTx(const AddressCoin& contract, std::string_view txHash, const AddressCoin& from,
                         const AddressCoin& to, const std::optional<Int>& amount) {
  std::string c = contract.B58String();
  // Filed under the contract, in call order; the hash arrives as raw bytes and is kept as hex.
  result_.InternalTxs[c].push_back(
      storage::InternalTx{common::Bytes2Hex(txHash), c, from.B58String(), to.B58String(), amount});
}

void Storage::SetCode(const AddressCoin& address, std::string_view code) {
  // Updates the cache as well, so a later GetCode does not return code cached before. Cached size
  // and hash are separate and stay as they are.
  readOnlyCache_.Code[address.B58String()] = std::string(code);
  external_->SetCode(address, code);
}

utils::Result<std::string> Storage::GetCode(const AddressCoin& address) {
  std::string a = address.B58String();
  if (auto it = readOnlyCache_.Code.find(a); it != readOnlyCache_.Code.end()) return it->second;
  auto r = external_->GetCode(address);
  // Only a success is kept, so a failed load is tried again on the next call.
  if (r) readOnlyCache_.Code.emplace(std::move(a), *r);
  return r;
}

namespace {

// Shared lookup for sizes and hashes: load runs only on a miss, and its failure is returned but
// not stored. The key is moved only after the search has finished with it.
template <typename F>
utils::Result<Int> Cached(std::map<std::string, Int>& cache, std::string key, F&& load) {
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  utils::Result<Int> r = load();
  if (r) cache.emplace(std::move(key), *r);
  return r;
}

}  // namespace

utils::Result<Int> Storage::GetCodeSize(const AddressCoin& address) {
  return Cached(readOnlyCache_.CodeSize, address.B58String(), [&] { return external_->GetCodeSize(address); });
}

utils::Result<Int> Storage::GetCodeHash(const AddressCoin& address) {
  return Cached(readOnlyCache_.CodeHash, address.B58String(), [&] { return external_->GetCodeHash(address); });
}

void Storage::SetCodeSize(const AddressCoin& address, const Int& size) {
  // Changes only the cache; later GetCodeSize calls return this value without asking the external
  // store.
  readOnlyCache_.CodeSize[address.B58String()] = size;
}

void Storage::SetCodeHash(const AddressCoin& address, const Int& hash) {
  readOnlyCache_.CodeHash[address.B58String()] = hash;
}

utils::Result<Int> Storage::GetBlockHash(const Int& number) {
  // Keyed by the block number in the same hex form as slots, in a map of its own, so the two
  // cannot collide.
  return Cached(readOnlyCache_.BlockHash, SlotKey(number), [&] { return external_->GetBlockHash(number); });
}

}  // namespace zelb_chain::evm::vm::storage
