#include "zelb_l2/l2_chain/mining/balance_history.h"

#include <charconv>

#include "rive2duraz/engine/log.h"
#include "utils/hex.h"
#include "zelb_l2/l2_chain/config/config.h"
#include "zelb_l2/l2_chain/db/db.h"
#include "zelb_l2/l2_chain/evm/vm_run.h"
#include "zelb_l2/l2_chain/mining/lookup.h"
#include "zelb_l2/proto/go_protos/L2history_item.pb.h"

namespace zelb_l2::l2_chain::mining {
namespace {

using rive2duraz::engine::Log;
namespace cfg = config;

bool IsRewardContract(const AddressCoin& a) { return a.Bytes() == evm::RewardContract().Bytes(); }

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string MagnitudeBE(const BigInt& v) {
  std::string out;
  BigInt m = v < 0 ? BigInt(-v) : v;
  while (m > 0) {
    out.insert(out.begin(), static_cast<char>(static_cast<uint8_t>(m & 0xff)));
    m >>= 8;
  }
  return out;
}

std::string FieldLE(uint64_t n) {
  std::string f(8, '\0');
  for (int i = 0; i < 8; ++i) f[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return f;
}

}  // namespace

Result<std::string> HistoryItem::Proto() const {
  go_protos::HistoryItemL2 p;
  p.GenerateId = GenerateId ? MagnitudeBE(*GenerateId) : std::string();
  p.IsIn = IsIn;
  p.Type = Type;
  for (const auto& a : InAddr) p.InAddr.push_back(a.Bytes());
  for (const auto& a : OutAddr) p.OutAddr.push_back(a.Bytes());
  p.Value = Value;
  p.Txid = Txid;
  p.Height = Height;
  p.Payload = Payload;
  return p.Marshal();
}

BalanceHistory& balanceHistoryManager() {
  static BalanceHistory* h = new BalanceHistory;
  return *h;
}

std::string BalanceHistory::ItemKey(const BigInt& id) const {
  return std::string(cfg::LEVELDB_Head_history_balance) + std::to_string(forkNo_) + "_" + id.str();
}

std::string BalanceHistory::AccountKey(const AddressCoin& addr) {
  return std::string(cfg::Address_history_tx) + "_" + Lower(addr.B58String());
}

BigInt BalanceHistory::GenerateMaxId() {
  std::lock_guard lock(mu_);
  if (auto st = recover(); !st) Log().Error("balance history unreadable: {}", st.error().message());
  return generateMaxId_;
}

// The highest stored item number + 1; the per-address numbers are read
// when an address is first used.
Status BalanceHistory::recover() {
  if (recovered_ || db::LevelTempDB == nullptr) return {};
  const std::string prefix = std::string(cfg::LEVELDB_Head_history_balance) + std::to_string(forkNo_) + "_";
  auto it = db::LevelTempDB->NewIterator(prefix, "");
  BigInt next = generateMaxId_;
  for (bool ok = it.First(); ok; ok = it.Next()) {
    const std::string_view k = it.Key();
    if (k.substr(0, prefix.size()) != prefix) break;
    const std::string_view digits = k.substr(prefix.size());
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const BigInt n{std::string(digits)};
    if (n + 1 > next) next = n + 1;
  }
  // A scan cut short by a read error would number over stored items.
  if (auto st = it.Error(); !st) return st;
  generateMaxId_ = next;
  recovered_ = true;
  return {};
}

Status BalanceHistory::Add(HistoryItem item) {
  std::lock_guard lock(mu_);
  if (auto st = recover(); !st) return st;
  const bool eligible = item.Height > 1 || item.OutAddr.empty() || !IsRewardContract(item.OutAddr.front());
  if (eligible) {
    FoundTx found = FindTx(item.Txid);
    if (item.isCustomTx) {
      if (!item.InAddr.empty()) {
        if (auto st = addAccountTxToDb(item.InAddr.front(), item.Txid); !st) {
          Log().Warn("add vin custom tx err: {}", st.error().message());
        }
      }
      if (!item.OutAddr.empty()) {
        if (auto st = addAccountTxToDb(item.OutAddr.front(), item.Txid); !st) {
          Log().Warn("add vout custom tx err: {}", st.error().message());
        }
      }
    } else if (auto st = addTx(found.tx); !st) {
      Log().Warn("add tx err: {}", st.error().message());
    }
  }
  if (item.Type == 1 && !item.OutAddr.empty() && IsRewardContract(item.OutAddr.front())) return {};
  if (!item.GenerateId) {
    item.GenerateId = generateMaxId_;
    if (eligible) generateMaxId_ += 1;
  } else if (*item.GenerateId == generateMaxId_ && eligible) {
    generateMaxId_ += 1;
  }
  auto bytes = item.Proto();
  if (!bytes) return utils::Fail(bytes.error());
  if (db::LevelTempDB == nullptr) return utils::Fail(cfg::ERROR_db_not_exist);
  return db::LevelTempDB->Put(ItemKey(*item.GenerateId), *bytes);
}

Status BalanceHistory::addTx(const TxItrPtr& tx) {
  if (!tx) return utils::Fail(ErrNilTxItr);
  auto& vin = tx->GetVin();
  if (vin.empty()) return utils::Fail("vin error" + utils::HexEncode(tx->GetHash()));
  const AddressCoin& sender = vin.front().GetPukToAddr();
  auto& vout = tx->GetVout();
  const bool rewardOut = tx->Class() == 1 && !vout.empty() && IsRewardContract(vout.front().Address);
  if (!rewardOut) {
    if (auto st = addAccountTxToDb(sender, tx->GetHash()); !st) return st;
  }
  const std::string senderText = Lower(sender.B58String());
  for (const auto& o : vout) {
    if (Lower(o.Address.B58String()) == senderText) continue;
    if (auto st = addAccountTxToDb(o.Address, tx->GetHash()); !st) {
      Log().Warn("add tx to db err: {}", st.error().message());
    }
  }
  return {};
}

Status BalanceHistory::addAccountTxToDb(const AddressCoin& addr, std::string_view id) {
  if (db::LevelTempDB == nullptr) return utils::Fail(cfg::ERROR_db_not_exist);
  const std::string key = AccountKey(addr);
  const std::string text = key.substr(cfg::Address_history_tx.size() + 1);
  auto it = maxIdForAccount_.find(text);
  if (it == maxIdForAccount_.end()) {
    // First use since start: the highest stored field. A list that cannot
    // be read is not numbered from 1 again over its entries.
    uint64_t highest = 0;
    auto all = db::LevelTempDB->HGetAll(key);
    if (!all) return utils::Fail(all.error());
    for (const auto& fv : *all) {
      if (fv.Field.size() != 8) continue;
      uint64_t n = 0;
      for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>(fv.Field[i]);
      highest = std::max(highest, n);
    }
    it = maxIdForAccount_.emplace(text, highest).first;
  }
  const uint64_t n = ++it->second;
  auto r = db::LevelTempDB->HSet(key, FieldLE(n), id);
  if (!r) return utils::Fail(r.error());
  return {};
}

}  // namespace zelb_l2::l2_chain::mining
