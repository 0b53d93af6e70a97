#include "zelb_l2/l2_chain/db/db.h"

#include <mutex>

#include "zelb_l2/l2_chain/config/config.h"

namespace zelb_l2::l2_chain::db {
namespace cfg = config;
namespace {

std::mutex& CountMu() {
  static std::mutex mu;
  return mu;
}

Result<BigInt> ReadCount() {
  auto v = Database->Find(cfg::EFFECTIVE_contract_count);
  if (!v) return utils::Fail(v.error());
  if (!*v) return BigInt(0);
  return ::zelb_chain::db::BytesToBig(**v);
}

Status AddCount(const BigInt& delta) {
  std::lock_guard lock(CountMu());
  // A count that cannot be read is not 0: writing delta would replace it.
  auto count = ReadCount();
  if (!count) return utils::Fail(count.error());
  BigInt next = *count + delta;
  // The count of live contracts cannot be negative; storing the magnitude
  // of a negative total would make 0 - 2 read back as 2.
  if (next < 0) next = 0;
  return SetContractCount(next);
}

}  // namespace

uint64_t GetHighstBlock() {
  auto v = Database->Find(cfg::Block_Highest);
  if (!v || !*v || (*v)->size() != 8) return 0;
  uint64_t h = 0;
  for (int i = 7; i >= 0; --i) h = h << 8 | static_cast<uint8_t>((**v)[i]);
  return h;
}

std::string BuildTxToBlockHash(std::string_view id) {
  std::string key(cfg::DBKEY_tx_blockhash);
  key.append(id);
  return key;
}

Result<std::string> GetTxToBlockHash(std::string_view id) {
  auto v = LevelTempDB->Find(BuildTxToBlockHash(id));
  if (!v) return utils::Fail(v.error());
  return v->value_or(std::string());
}

BigInt GetContractCount() { return ReadCount().value_or(0); }

Status SetContractCount(const BigInt& count) {
  return Database->Put(cfg::EFFECTIVE_contract_count, ::zelb_chain::db::BigToBytes(count));
}

Status IncContractCount(const BigInt& amount) { return AddCount(amount); }

Status DecContractCount(const BigInt& amount) { return AddCount(-amount); }

}  // namespace zelb_l2::l2_chain::db
