#include "zelb_chain/db/leveldb/snap.h"

#include <leveldb/db.h>
#include <leveldb/iterator.h>

#include <mutex>

namespace zelb_chain::db::leveldb {

Status LeveldbSnap::Put(std::string stored, leveldb::Value value) {
  std::unique_lock lock(mu_);
  if (!rem_.empty()) rem_.erase(stored);
  keys_.insert_or_assign(std::move(stored), std::move(value));
  return {};
}

Result<leveldb::Value> LeveldbSnap::Get(std::string_view stored) {
  std::shared_lock lock(mu_);
  if (!rem_.empty() && rem_.contains(stored)) return std::nullopt;
  if (!keys_.empty()) {
    if (auto it = keys_.find(stored); it != keys_.end()) return it->second;
  }
  std::string value;
  auto s = db_->Get(::leveldb::ReadOptions(), ::leveldb::Slice(stored.data(), stored.size()), &value);
  if (!s.ok()) return utils::Fail(FromStatus(s));
  return value;
}

Result<std::vector<leveldb::Value>> LeveldbSnap::MGet(const std::vector<std::string>& stored) {
  std::shared_lock lock(mu_);
  std::vector<leveldb::Value> out;
  out.reserve(stored.size());
  std::optional<Iterator> it;
  for (const auto& k : stored) {
    if (rem_.contains(k)) {
      out.emplace_back();
    } else if (auto p = keys_.find(k); p != keys_.end()) {
      out.push_back(p->second);
    } else {
      if (!it) it.emplace(std::unique_ptr<::leveldb::Iterator>(db_->NewIterator(::leveldb::ReadOptions())));
      auto v = it->Find(k);
      out.push_back(v ? std::move(v) : std::string());
    }
  }
  return out;
}

void LeveldbSnap::Del(const std::vector<std::string>& stored) {
  std::unique_lock lock(mu_);
  for (const auto& k : stored) {
    if (auto it = keys_.find(k); it != keys_.end()) keys_.erase(it);
    rem_.insert(k);
  }
}

void LeveldbSnap::DelInRange(std::string_view start, std::string_view stop) {
  std::unique_lock lock(mu_);
  std::vector<std::string> found;
  {
    Iterator it(std::unique_ptr<::leveldb::Iterator>(db_->NewIterator(::leveldb::ReadOptions())),
                std::string(start), std::string(stop));
    for (bool ok = it.First(); ok; ok = it.Next()) found.emplace_back(it.Key());
  }
  for (const auto& [k, v] : keys_) {
    if (checkKeyInRange(k, start, stop)) found.push_back(k);
  }
  for (auto& k : found) {
    keys_.erase(k);
    rem_.insert(std::move(k));
  }
}

std::map<std::string, leveldb::Value> LeveldbSnap::GetInRange(std::string_view start, std::string_view stop) {
  std::shared_lock lock(mu_);
  std::map<std::string, leveldb::Value> out;
  {
    Iterator it(std::unique_ptr<::leveldb::Iterator>(db_->NewIterator(::leveldb::ReadOptions())),
                std::string(start), std::string(stop));
    for (bool ok = it.First(); ok; ok = it.Next()) out.emplace(std::string(it.Key()), std::string(it.Value()));
  }
  for (const auto& k : rem_) {
    if (checkKeyInRange(k, start, stop)) out.erase(k);
  }
  for (const auto& [k, v] : keys_) {
    if (checkKeyInRange(k, start, stop)) out.insert_or_assign(k, v);
  }
  return out;
}

PendingMap LeveldbSnap::GetKeys() const {
  std::shared_lock lock(mu_);
  return keys_;
}

RemovedSet LeveldbSnap::GetRem() const {
  std::shared_lock lock(mu_);
  return rem_;
}

uint64_t LeveldbSnap::seq() const {
  std::shared_lock lock(mu_);
  return seq_;
}

}  // namespace zelb_chain::db::leveldb
