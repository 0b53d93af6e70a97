#include "zelbstorage/docdb/user_deposit.h"

#include <charconv>
#include <tuple>

#include "zelbstorage/comm/cipher.h"
#include "zelbstorage/docdb/local_key_value.h"
#include "zelbstorage/docdb/record_fields.h"

namespace zelbstorage::docdb {

namespace {

const std::vector<std::string> kDepositIndex{"node", "tx_id", "wallet_address"};

auto DepositFields(const UserDeposit& r) {
  return std::tie(r.TxId, r.Method, r.Node, r.WalletAddress, r.Amount, r.Count, r.Timestamp, r.Height, r.Gas,
                  r.StartTime, r.EndTime);
}

utils::Result<int64_t> ParseSetting(std::string_view name, const std::string& text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) {
    return utils::Fail("setting " + std::string(name) + " is not a decimal integer: \"" + text + "\"");
  }
  return v;
}

}  // namespace

bool UserDeposit::SameRecord(const UserDeposit& o) const { return DepositFields(*this) == DepositFields(o); }

utils::Result<UserDeposit> NewUserDeposit() {
  UserDeposit t;
  t.SetTable(std::string(kUserDepositTable), kDepositIndex);
  if (auto st = t.Open(EngineDB()); !st) return utils::Fail(st.error());
  return t;
}

utils::Status UserDeposit::Init() {
  if (!Engine) return utils::Fail(kErrConnectionNotInit);
  SetTable(std::string(kUserDepositTable), kDepositIndex);
  return CreateAndIndex();
}

Object UserDeposit::ToMap() const {
  return Object{{"tx_id", TxId},
                {"method", Method},
                {"node", Node},
                {"wallet_address", WalletAddress},
                {"amount", UintValue(Amount)},
                {"count", UintValue(Count)},
                {"timestamp", UintValue(Timestamp)},
                {"height", UintValue(Height)},
                {"gas", UintValue(Gas)},
                {"start_time", IntValue(StartTime)},
                {"end_time", IntValue(EndTime)}};
}

utils::Result<UserDeposit> UserDeposit::FromMap(const Object& doc) {
  UserDeposit r;
  for (auto st : {fields::Text(doc, "tx_id", r.TxId), fields::Text(doc, "method", r.Method),
                  fields::Text(doc, "node", r.Node), fields::Text(doc, "wallet_address", r.WalletAddress),
                  fields::Uint(doc, "amount", r.Amount), fields::Uint(doc, "count", r.Count),
                  fields::Uint(doc, "timestamp", r.Timestamp), fields::Uint(doc, "height", r.Height),
                  fields::Uint(doc, "gas", r.Gas), fields::Int(doc, "start_time", r.StartTime),
                  fields::Int(doc, "end_time", r.EndTime)}) {
    if (!st) return utils::Fail(st.error());
  }
  return r;
}

utils::Result<int64_t> UserDeposit::Insert(const UserDeposit& r) {
  auto id = FindDocId("tx_id", Value(r.TxId));
  if (!id) return id;
  if (*id != 0) {
    if (auto st = UpdateByDocId(*id, StructToMap(r)); !st) return utils::Fail(st.error());
    return 0;
  }
  auto ins = Col->Insert(StructToMap(r));
  if (!ins.ok()) return utils::Fail(*ins.err);
  return ins.id;
}

utils::Status UserDeposit::AddOrUpdate(const UserDeposit& r) {
  auto id = Insert(r);
  if (!id) return utils::Fail(id.error());
  return {};
}

std::pair<std::vector<UserDeposit>, std::optional<utils::Error>> UserDeposit::findAllBy(const std::string& field,
                                                                                        const std::string& value) {
  std::vector<UserDeposit> out;
  auto ids = FindDocIds(field, Value(value));
  if (!ids) return {{}, ids.error()};
  for (int64_t id : *ids) {
    auto doc = Read(id);
    if (!doc) return {{}, doc.error()};
    if (!*doc || (*doc)->empty()) return {std::move(out), ErrNotFound};
    auto r = FromMap(**doc);
    if (!r) return {{}, r.error()};
    out.push_back(std::move(*r));
  }
  return {std::move(out), std::nullopt};
}

std::pair<std::vector<UserDeposit>, std::optional<utils::Error>> UserDeposit::FindByNode(const std::string& id) {
  return findAllBy("node", id);
}

std::pair<std::vector<UserDeposit>, std::optional<utils::Error>> UserDeposit::FindAllByWallet(
    const std::string& address) {
  return findAllBy("wallet_address", address);
}

utils::Result<UserDeposit> UserDeposit::FindByWallet(const std::string& address) {
  auto id = FindDocId("wallet_address", Value(address));
  if (!id) return utils::Fail(id.error());
  if (*id == 0) return utils::Fail(ErrNotFound);
  auto doc = Read(*id);
  if (!doc) return utils::Fail(doc.error());
  if (!*doc) return utils::Fail(ErrNotFound);
  return FromMap(**doc);
}

std::vector<UserDeposit> UserDeposit::All() {
  std::vector<UserDeposit> out;
  if (!Col) return out;
  Col->ForEachDoc([&](int64_t, std::string_view text) {
    auto doc = docstore::db::DecodeObject(text, true);
    if (doc && doc->has_value()) {
      if (auto r = FromMap(**doc)) out.push_back(std::move(*r));
    }
    return true;
  });
  return out;
}

utils::Result<int64_t> GetSpaceFreeGSize() {
  auto table = NewLocalKeyValue();
  if (!table) return utils::Fail(table.error());
  auto found = table->FindByKey(std::string(StorageFreeSpaceGSize));
  if (!found) return utils::Fail(found.error());
  if (!*found) return kDefaultFreeSpaceGSize;
  return ParseSetting(StorageFreeSpaceGSize, (*found)->Value);
}

std::pair<int64_t, std::optional<utils::Error>> GetUserSpaceFreeGSize(const std::string& id) {
  auto table = NewLocalKeyValue();
  if (!table) return {0, table.error()};
  auto found = table->FindByKey(comm::GetUniqueKey({StorageUserFreeSpaceGSize, id}));
  if (!found) return {0, found.error()};
  if (!*found) return {0, std::nullopt};
  auto v = ParseSetting(StorageUserFreeSpaceGSize, (*found)->Value);
  if (!v) return {0, v.error()};
  return {*v, std::nullopt};
}

int64_t GetUserSpace(const std::string& id, const utils::Clock& clock) {
  uint64_t deposited = 0, released = 0, bought = 0;
  if (auto table = NewUserDeposit()) {
    auto [deposits, err] = table->FindByNode(id);
    if (!err) {
      int64_t now = utils::UnixSeconds(clock);
      for (const UserDeposit& d : deposits) {
        if (d.Method == kMethodDepositSpace) {
          deposited += d.Count;
        } else if (d.Method == kMethodReleaseDepositSpace) {
          released += d.Count;
        } else if (d.Method == kMethodBuySpace && d.StartTime <= now && now <= d.EndTime) {
          bought += d.Count;
        }
      }
    }
  }
  int64_t free = GetUserSpaceFreeGSize(id).first;
  if (free <= 0) free = GetSpaceFreeGSize().value_or(0);
  // Wrapping, as signed 64-bit arithmetic that must not be undefined.
  uint64_t gib = static_cast<uint64_t>(free) + deposited + bought - released;
  return static_cast<int64_t>(gib << 30);
}

}  // namespace zelbstorage::docdb
