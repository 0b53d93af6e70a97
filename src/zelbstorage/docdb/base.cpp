#include "zelbstorage/docdb/base.h"

#include <atomic>
#include <cstdio>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <mutex>

#include "docstore/dberr/dberr.h"
#include "utils/json_log.h"
#include "utils/json_writer.h"
#include "zelbstorage/global/cloud_log.h"

namespace zelbstorage::docdb {

namespace db = docstore::db;
using zelbstorage::global::Log;

namespace {

// Lives for the process: requests may still reach the store while it exits.
std::atomic<std::shared_ptr<db::DB>>& EngineSlot() {
  static auto* const slot = new std::atomic<std::shared_ptr<db::DB>>();
  return *slot;
}

// One lock per table (its database's directory and its name), so objects
// made apart still exclude each other while they pick counter ids.
std::shared_ptr<std::shared_mutex> TableLock(const db::DB& d, const std::string& table) {
  static std::mutex mu;
  static auto* const locks = new std::map<std::string, std::weak_ptr<std::shared_mutex>>();  // lives for the process
  std::string key = d.path() + '\0' + table;
  std::lock_guard g(mu);
  auto& slot = (*locks)[key];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<std::shared_mutex>();
    slot = lock;
  }
  return lock;
}

std::string CounterName(const std::optional<std::string>& counter) {
  return counter ? *counter : std::string(kMaxIdField);
}

}  // namespace

void SetEngineDB(std::shared_ptr<db::DB> d) { EngineSlot().store(std::move(d)); }
std::shared_ptr<db::DB> EngineDB() { return EngineSlot().load(); }

Value IntValue(int64_t n) { return Value(db::Number{static_cast<double>(n), std::to_string(n)}); }
Value UintValue(uint64_t n) { return Value(db::Number{static_cast<double>(n), std::to_string(n)}); }

std::optional<int64_t> WholeNumber(const Value& v) {
  const db::Number* n = v.number();
  if (!n) return std::nullopt;
  if (!n->digits.empty()) {
    int64_t out = 0;
    auto [p, ec] = std::from_chars(n->digits.data(), n->digits.data() + n->digits.size(), out);
    if (ec == std::errc() && p == n->digits.data() + n->digits.size()) return out;
    uint64_t u = 0;
    auto [pu, ecu] = std::from_chars(n->digits.data(), n->digits.data() + n->digits.size(), u);
    if (ecu == std::errc() && pu == n->digits.data() + n->digits.size()) return static_cast<int64_t>(u);
  }
  double d = std::trunc(n->value);
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

void Base::SetTable(std::string table, std::vector<std::string> index) {
  Table = std::move(table);
  Index = std::move(index);
  if (Engine) lock = TableLock(*Engine, Table);
}

utils::Status Base::Open(std::shared_ptr<db::DB> d) {
  if (!d) return utils::Fail(kErrConnectionNotInit);
  Engine = std::move(d);
  if (!Table.empty()) lock = TableLock(*Engine, Table);
  Use();
  return {};
}

utils::Status Base::NeedCol() const {
  if (!Engine) return utils::Fail(kErrConnectionNotInit);
  if (!Col) return utils::Fail(docstore::dberr::New(db::kErrColMissing, {Table}));
  return {};
}

Value Base::EqQuery(const std::string& field, const Value& value, int64_t limit) {
  Object q{{"eq", value}, {"in", List{Value(field)}}};
  if (limit > 0) q.emplace("limit", db::QueryInt(limit));
  return Value(std::move(q));
}

utils::Status Base::CreateAndIndex() {
  if (!Engine) return utils::Fail(kErrConnectionNotInit);
  // Two first uses at once would both create the collection or an index,
  // and the second would fail on "exists".
  std::unique_lock g(*TableLock(*Engine, Table));
  if (!Engine->ColExists(Table)) {
    if (auto st = Engine->Create(Table); !st) {
      Log().Info("{}", st.error().message());
      return st;
    }
  }
  Use();
  if (!Col) return NeedCol();
  auto existing = Col->AllIndexes();
  for (const std::string& name : Index) {
    bool have = false;
    for (const auto& path : existing) {
      if (!path.empty() && path[0] == name) have = true;
    }
    if (have) continue;
    if (auto st = Col->Index({name}); !st) {
      Log().Info("{}", st.error().message());
      return st;
    }
  }
  return {};
}

utils::Status Base::CreateAndIndexAutoId() {
  if (auto st = CreateAndIndex(); !st) return st;
  std::unique_lock g(*TableLock(*Engine, Table));
  std::string counters = Table + std::string(kMaxIdSuffix);
  if (!Engine->ColExists(counters)) {
    if (auto st = Engine->Create(counters); !st) {
      Log().Info("{}", st.error().message());
      return st;
    }
  }
  ColIndexMaxId = Engine->Use(counters);
  if (!ColIndexMaxId) return utils::Fail(docstore::dberr::New(db::kErrColMissing, {counters}));
  for (const auto& path : ColIndexMaxId->AllIndexes()) {
    if (!path.empty() && path[0] == kMaxIdField) return {};
  }
  if (auto st = ColIndexMaxId->Index({std::string(kMaxIdField)}); !st) {
    Log().Info("{}", st.error().message());
    return st;
  }
  return {};
}

void Base::Use() {
  if (Engine) Col = Engine->Use(Table);
}

utils::Status Base::DropTable() {
  if (!Engine) return utils::Fail(kErrConnectionNotInit);
  return Engine->Drop(Table);
}

utils::Result<int64_t> Base::FindDocId(const std::string& field, const Value& value) {
  if (auto st = NeedCol(); !st) return utils::Fail(st.error());
  auto ids = RunMapQuery(EqQuery(field, value, 1), *Col);
  if (!ids) return utils::Fail(ids.error());
  return ids->empty() ? 0 : *ids->begin();
}

utils::Result<std::vector<int64_t>> Base::FindDocIds(const std::string& field, const Value& value) {
  if (auto st = NeedCol(); !st) return utils::Fail(st.error());
  auto ids = RunMapQuery(EqQuery(field, value), *Col);
  if (!ids) return utils::Fail(ids.error());
  return std::vector<int64_t>(ids->begin(), ids->end());
}

utils::Result<std::optional<std::pair<int64_t, Object>>> Base::FindDoc(const std::string& field,
                                                                       const Value& value) {
  using Found = std::optional<std::pair<int64_t, Object>>;
  if (auto st = NeedCol(); !st) return utils::Fail(st.error());
  Value q = EqQuery(field, value, 1);
  Found out;
  try {
    auto st = db::EvalLookupDocs(*q.object(), *Col, [&](int64_t id, Object&& doc) {
      if (!out) out.emplace(id, std::move(doc));
    });
    if (!st) return utils::Fail(st.error());
  } catch (const std::exception& e) {
    return utils::Fail(std::string(e.what()));
  }
  return out;
}

utils::Result<IdSet> Base::FindKvDocIds(const std::string& category, const std::string& key) {
  if (auto st = NeedCol(); !st) return utils::Fail(st.error());
  Value q(Object{{"n", List{EqQuery("category", Value(category)), EqQuery("key", Value(key))}}});
  return RunMapQuery(q, *Col);
}

utils::Result<int64_t> Base::FindKvDocId(const std::string& category, const std::string& key) {
  auto ids = FindKvDocIds(category, key);
  if (!ids) return utils::Fail(ids.error());
  return ids->empty() ? 0 : *ids->begin();
}

utils::Result<std::optional<std::string>> Base::ReadByte(int64_t id) {
  if (auto st = NeedCol(); !st) return utils::Fail(st.error());
  auto bytes = Col->ReadByte(id);
  if (!bytes) {
    if (bytes.error().Is(docstore::dberr::ErrorNoDoc)) return std::optional<std::string>();
    return utils::Fail(bytes.error());
  }
  return std::optional<std::string>(std::move(*bytes));
}

utils::Result<std::optional<Object>> Base::Read(int64_t id) {
  auto bytes = ReadByte(id);
  if (!bytes) return utils::Fail(bytes.error());
  if (!*bytes) return std::optional<Object>();
  // Numbers keep their digits, so 64-bit fields read back whole.
  auto doc = db::DecodeObject(**bytes, true);
  if (!doc) return utils::Fail(doc.error());
  return std::optional<Object>(doc->has_value() ? std::move(**doc) : Object{});
}

utils::Status Base::UpdateByDocId(int64_t id, const Object& record) {
  if (auto st = NeedCol(); !st) return st;
  return Col->Update(id, &record);
}

utils::Status Base::UpdateByDocId(int64_t id, std::string_view recordJson) {
  if (auto st = NeedCol(); !st) return st;
  return Col->UpdateBytes(id, recordJson);
}

utils::Status Base::DeleteByDocId(int64_t id) {
  if (auto st = NeedCol(); !st) return st;
  return Col->Delete(id);
}

utils::Result<std::vector<int64_t>> Base::GetDocIds() {
  if (auto st = NeedCol(); !st) return utils::Fail(st.error());
  return Col->GetAllDocIds();
}

int64_t Base::Count() { return Col ? Col->Count() : 0; }

IdResult Base::InertAutoId(Object doc, std::optional<std::string> counter) {
  if (auto st = NeedCol(); !st) return IdResult{0, st.error()};
  if (!ColIndexMaxId) return IdResult{0, docstore::dberr::New(db::kErrColMissing, {Table + std::string(kMaxIdSuffix)})};
  auto tableLock = lock ? lock : TableLock(*Engine, Table);
  std::unique_lock g(*tableLock);
  std::string name = CounterName(counter);
  utils::JsonWriter w;
  w.BeginObject().Key("eq").String(name).Key("in").BeginArray().String(kMaxIdField).EndArray().EndObject();
  auto found = RunJsonQuery(w.str(), *ColIndexMaxId);
  int64_t newId = 0;
  bool counted = false;
  std::optional<utils::Error> updateErr;
  if (found && !found->empty()) {
    for (int64_t counterDoc : *found) {
      int64_t next = 0;
      auto st = ColIndexMaxId->UpdateFunc(counterDoc, [&](const Object& old) -> utils::Result<Object> {
        Object changed = old;
        auto it = old.find(kIdField);
        int64_t last = it == old.end() ? 0 : WholeNumber(it->second).value_or(0);
        next = last + 1;
        changed.insert_or_assign(std::string(kIdField), IntValue(next));
        return changed;
      });
      if (!st) {
        utils::StdLog().Println("update " + st.error().message());
        updateErr = st.error();
        continue;
      }
      newId = next;
      counted = true;
    }
  }
  // Counters that exist but could not be advanced give no id: a fresh
  // counter beside them would hand out ids again.
  if (!counted && updateErr) return IdResult{0, updateErr};
  if (!counted) {
    newId = 1;
    Object c{{std::string(kIdField), IntValue(1)}, {std::string(kMaxIdField), Value(name)}};
    if (auto r = ColIndexMaxId->Insert(c); !r.ok()) return IdResult{0, r.err};
  }
  doc.insert_or_assign(std::string(kIdField), IntValue(newId));
  return Col->Insert(doc);
}

int64_t Base::GetMaxId(std::optional<std::string> counter) {
  if (!Engine || !ColIndexMaxId) {
    Log().Error("getmax err:{}", kErrConnectionNotInit.message());
    return 0;
  }
  auto tableLock = lock ? lock : TableLock(*Engine, Table);
  std::unique_lock g(*tableLock);
  std::string name = CounterName(counter);
  utils::JsonWriter w;
  w.BeginObject().Key("eq").String(name).Key("in").BeginArray().String(kMaxIdField).EndArray().EndObject();
  auto found = RunJsonQuery(w.str(), *ColIndexMaxId);
  if (!found) {
    Log().Error("getmax err:{}", found.error().message());
    return 0;
  }
  if (found->empty()) return 1;
  int64_t id = 1;
  for (int64_t counterDoc : *found) {
    auto doc = ColIndexMaxId->Read(counterDoc);
    if (!doc) {
      Log().Info("getmaxtid {}", doc.error().message());
      return 1;
    }
    auto it = doc->find(kIdField);
    id = it == doc->end() ? 0 : WholeNumber(it->second).value_or(0);
  }
  return id;
}

std::pair<int64_t, std::optional<utils::Error>> Base::GetCount(const std::string& counter) {
  if (!ColIndexMaxId) return {0, kErrConnectionNotInit};
  auto found = RunMapQuery(EqQuery(std::string(kMaxIdField), Value(counter)), *ColIndexMaxId);
  if (!found) return {0, found.error()};
  if (found->empty()) return {0, std::nullopt};
  auto doc = ColIndexMaxId->Read(*found->begin());
  if (!doc) return {0, std::nullopt};
  auto it = doc->find(kIdField);
  return {it == doc->end() ? 0 : WholeNumber(it->second).value_or(0), std::nullopt};
}

std::pair<std::string, std::string> Base::GetFields() const {
  return {std::string(kMaxIdField), std::string(kIdField)};
}

std::vector<Object> Base::GetMaxFields() {
  std::vector<Object> out;
  if (!ColIndexMaxId) return out;
  ColIndexMaxId->ForEachDoc([&](int64_t, std::string_view text) {
    auto doc = db::DecodeObject(text, true);
    if (doc && doc->has_value()) out.push_back(std::move(**doc));
    return true;
  });
  return out;
}

utils::Result<IdSet> Base::RunJsonQuery(std::string_view query, db::Col& col) {
  auto q = db::DecodeValue(query, true);
  if (!q) {
    std::fputs((q.error().message() + "\n").c_str(), stdout);
    return utils::Fail(q.error());
  }
  return RunMapQuery(*q, col);
}

utils::Result<IdSet> Base::RunMapQuery(const Value& query, db::Col& col) {
  try {
    return RunMapQueryOld(query, col);
  } catch (const std::exception& e) {
    return utils::Fail(std::string(e.what()));
  }
}

utils::Result<IdSet> Base::RunMapQueryOld(const Value& query, db::Col& col) {
  IdSet ids;
  if (auto st = db::EvalQuery(query, col, ids); !st) return utils::Fail(st.error());
  return ids;
}

}  // namespace zelbstorage::docdb
