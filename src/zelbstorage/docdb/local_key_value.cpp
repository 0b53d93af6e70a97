/*
 * Keeps text settings as documents of one table, with the key alone deciding which document is
 * meant. FindByKey and AddOrUpdate both start from FindDocId, whose 0 means no match.
 * NewLocalKeyValue opens the table over EngineDB, while Init needs Engine to be set beforehand.
 */
#include "zelbstorage/docdb/local_key_value.h"

#include "zelbstorage/docdb/record_fields.h"

namespace zelbstorage::docdb {

namespace {
const std::vector<std::string> kKvIndex{"key", "category"};
}

utils::Result<LocalKeyValue> NewLocalKeyValue() {
  LocalKeyValue t;
  t.SetTable(std::string(kLocalKeyValueTable), kKvIndex);
  if (auto st = t.Open(EngineDB()); !st) return utils::Fail(st.error());
  return t;
}

utils::Status LocalKeyValue::Init() {
  if (!Engine) return utils::Fail(kErrConnectionNotInit);
  SetTable(std::string(kLocalKeyValueTable), kKvIndex);
  return CreateAndIndex();
}

Object LocalKeyValue::ToMap() const { return Object{{"key", Key}, {"value", Value}, {"category", Category}}; }

utils::Result<LocalKeyValue> LocalKeyValue::FromMap(const Object& doc) {
  LocalKeyValue r;
  for (auto st : {fields::Text(doc, "key", r.Key), fields::Text(doc, "value", r.Value),
                  fields::Text(doc, "category", r.Category)}) {
    if (!st) return utils::Fail(st.error());
  }
  return r;
}

utils::Result<std::pair<int64_t, std::optional<LocalKeyValue>>> LocalKeyValue::FindByKeyWithDocId(
    const std::string& key) {
  using Answer = std::pair<int64_t, std::optional<LocalKeyValue>>;
  // The qualifier is needed because the member string Value hides the type of that name here.
  auto id = FindDocId("key", docdb::Value(key));
  if (!id) return utils::Fail(id.error());
  if (*id == 0) return Answer{0, std::nullopt};
  auto doc = Read(*id);
  if (!doc) return utils::Fail(doc.error());
  // A document that vanished between lookup and read is answered like an unknown key.
  if (!*doc) return Answer{0, std::nullopt};
  auto r = FromMap(**doc);
  if (!r) return utils::Fail(r.error());
  return Answer{*id, std::move(*r)};
}

utils::Result<std::optional<LocalKeyValue>> LocalKeyValue::FindByKey(const std::string& key) {
  auto found = FindByKeyWithDocId(key);
  if (!found) return utils::Fail(found.error());
  return std::move(found->second);
}

utils::Status LocalKeyValue::AddOrUpdate(const LocalKeyValue& r) {
  auto id = FindDocId("key", docdb::Value(r.Key));
  if (!id) return utils::Fail(id.error());
  // Category plays no part in the match: saving key "a" under another category replaces the
  // existing "a", category included.
  if (*id != 0) return UpdateByDocId(*id, StructToMap(r));
  auto ins = Col->Insert(StructToMap(r));
  if (!ins.ok()) return utils::Fail(*ins.err);
  return {};
}

utils::Status LocalKeyValue::Insert(const LocalKeyValue& r) { return AddOrUpdate(r); }

}  // namespace zelbstorage::docdb
