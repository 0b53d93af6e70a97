#include "zelbstorage/kvcenter/records.h"

#include <nlohmann/json.hpp>

#include <climits>

#include "keystore/adapter/base58/base58.h"
#include "protort/forms.h"
#include "protort/json_read.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "zelbstorage/comm/cipher.h"
#include "zelbstorage/filecenter/json_in.h"
#include "zelbstorage/filecenter/msgpack.h"

namespace zelbstorage::kvcenter {

namespace mp = filecenter::msgpack;
using filecenter::JsonIn;
using filecenter::kErrJsonType;
using json = nlohmann::json;

namespace {

const utils::Error& kErrNotObject = ::utils::ErrorConstant("json: not an object");
const utils::Error& kErrNotArray = ::utils::ErrorConstant("json: not an array");
const utils::Error& kErrJsonText = ::utils::ErrorConstant("json: invalid text");

utils::Result<json> ParseJson(std::string_view text) {
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return utils::Fail(kErrJsonText);
  return j;
}

// MessagePack fields: nil gives the zero value.
struct PackIn {
  const mp::Value& v;
  utils::Status err;
  const mp::Value& Get(std::string_view k) {
    static const mp::Value nil;
    const mp::Value* f = v.Find(k);
    return f ? *f : nil;
  }
  template <typename T>
  T Take(utils::Result<T> r) {
    if (!r) {
      if (err) err = utils::Fail(r.error());
      return T{};
    }
    return std::move(*r);
  }
  std::string Bytes(std::string_view k) { return Take(mp::AsBytes(Get(k))); }
  int64_t Int(std::string_view k) { return Take(mp::AsInt(Get(k), INT64_MIN, INT64_MAX)); }
  bool Bool(std::string_view k) { return Take(mp::AsBool(Get(k))); }
  std::vector<std::string> List(std::string_view k) {
    const mp::Value& l = Get(k);
    std::vector<std::string> out;
    if (l.IsNil()) return out;
    if (l.kind != mp::Value::Kind::kArray) {
      if (err) err = utils::Fail(mp::kErrWrongType);
      return out;
    }
    for (const auto& e : l.items) out.push_back(Take(mp::AsBytes(e)));
    return out;
  }
};

utils::Result<mp::Value> ParseMap(std::string_view in) {
  auto v = mp::Parse(in);
  if (!v) return utils::Fail(v.error());
  if (v->kind != mp::Value::Kind::kMap) return utils::Fail(mp::kErrWrongType);
  return std::move(*v);
}

// Empty lists travel as nil.
void BinList(mp::Writer& w, const std::vector<std::string>& l) {
  if (l.empty()) {
    w.Nil();
    return;
  }
  w.ArrayHeader(static_cast<uint32_t>(l.size()));
  for (const auto& b : l) w.Bin(b);
}
void StrList(mp::Writer& w, const std::vector<std::string>& l) {
  if (l.empty()) {
    w.Nil();
    return;
  }
  w.ArrayHeader(static_cast<uint32_t>(l.size()));
  for (const auto& s : l) w.Str(s);
}

void PackRecord(mp::Writer& w, const KvRecord& r) {
  w.MapHeader(13);
  w.Str("Category").Str(r.Category);
  w.Str("Key").Str(r.Key);
  w.Str("Unique").Str(r.Unique);
  w.Str("UniqueV1").Str(r.UniqueV1);
  w.Str("Content").Bin(r.Content);
  w.Str("Name").Str(r.Name);
  w.Str("SortFd").Int64(r.SortFd);
  w.Str("Hash").Str(r.Hash);
  w.Str("TimeStamp").Int64(r.TimeStamp);
  w.Str("Size").Int64(r.Size);
  w.Str("Sign").Bin(r.Sign);
  w.Str("PubKey").Bin(r.PubKey);
  w.Str("PubKeys");
  BinList(w, r.PubKeys);
}

KvRecord UnpackRecord(const mp::Value& v, utils::Status& err) {
  PackIn in{v, {}};
  if (!v.IsNil() && v.kind != mp::Value::Kind::kMap) in.err = utils::Fail(mp::kErrWrongType);
  KvRecord r;
  r.Category = in.Bytes("Category");
  r.Key = in.Bytes("Key");
  r.Unique = in.Bytes("Unique");
  r.UniqueV1 = in.Bytes("UniqueV1");
  r.Content = in.Bytes("Content");
  r.Name = in.Bytes("Name");
  r.SortFd = in.Int("SortFd");
  r.Hash = in.Bytes("Hash");
  r.TimeStamp = in.Int("TimeStamp");
  r.Size = in.Int("Size");
  r.Sign = in.Bytes("Sign");
  r.PubKey = in.Bytes("PubKey");
  r.PubKeys = in.List("PubKeys");
  if (!in.err && err) err = in.err;
  return r;
}

std::string KeyOf(std::string_view joined) {
  return std::to_string(comm::MurmurHash64A(utils::Hash_SHA3_256(joined), kKeySeed));
}

}  // namespace

// ---- FileInfoV1 ----

std::string JSON(const FileInfoV1& f) {
  utils::JsonWriter w;
  w.BeginObject();
  w.Key("parent").String(f.Parent);
  w.Key("name").String(f.Name);
  w.Key("ext").String(f.Ext);
  w.Key("size").Uint(f.Size);
  w.Key("hash").String(f.Hash);
  w.Key("time").Int(f.Time);
  w.Key("is_dir").Bool(f.IsDir);
  w.Key("unique").String(f.Unique);
  w.Key("isCrypt").Bool(f.IsCrypt);
  w.Key("platform").Int(f.Platform);
  w.Key("describe").String(f.Describe);
  w.EndObject();
  return w.Take();
}

utils::Result<FileInfoV1> ParseFileInfoV1(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) return utils::Fail(j.error());
  if (!j->is_object()) return utils::Fail(kErrNotObject);
  JsonIn in{*j, {}};
  FileInfoV1 f;
  f.Parent = in.Str("parent");
  f.Name = in.Str("name");
  f.Ext = in.Str("ext");
  f.Size = in.Uint("size");
  f.Hash = in.Str("hash");
  f.Time = in.Int("time", INT64_MIN, INT64_MAX);
  f.IsDir = in.Bool("is_dir");
  f.Unique = in.Str("unique");
  f.IsCrypt = in.Bool("isCrypt");
  f.Platform = static_cast<int8_t>(in.Int("platform", INT8_MIN, INT8_MAX));
  f.Describe = in.Str("describe");
  if (!in.err) return utils::Fail(in.err.error());
  return f;
}

// ---- KvRecord ----

std::string KvRecord::GenHash() const {
  const std::string sortFd = std::to_string(SortFd);
  std::string all;
  all.reserve(Category.size() + Key.size() + sortFd.size() + Content.size());
  all += Category;
  all += Key;
  all += sortFd;
  all += Content;
  return KeyOf(all);
}

bool KvRecord::Verify() const { return comm::Verify(PubKey, Content, Sign); }

std::string MsgPack(const KvRecord& r) {
  mp::Writer w;
  PackRecord(w, r);
  return w.Take();
}

std::string JSON(const KvRecord& r) {
  utils::JsonWriter w;
  w.BeginObject();
  w.Key("category").String(r.Category);
  w.Key("key").String(r.Key);
  w.Key("unique").String(r.Unique);
  w.Key("unique_v1").String(r.UniqueV1);
  w.Key("content").String(protort::Base64(r.Content));
  w.Key("name").String(r.Name);
  w.Key("sort_fd").Int(r.SortFd);
  w.Key("hash").String(r.Hash);
  w.Key("time_stamp").Int(r.TimeStamp);
  w.Key("size").Int(r.Size);
  w.Key("sign").String(protort::Base64(r.Sign));
  w.Key("pub_key").String(protort::Base64(r.PubKey));
  w.Key("pub_keys");
  if (r.PubKeys.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& k : r.PubKeys) w.String(protort::Base64(k));
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

utils::Result<KvRecord> ParseKvRecord(std::string_view in) {
  auto v = ParseMap(in);
  if (!v) return utils::Fail(v.error());
  utils::Status err;
  KvRecord r = UnpackRecord(*v, err);
  if (!err) return utils::Fail(err.error());
  return r;
}

// ---- listing replies ----

std::string JSON(const KeyValue& kv) {
  utils::JsonWriter w;
  w.BeginObject();
  w.Key("key").String(kv.Key);
  w.Key("content").String(protort::Base64(kv.Content));
  w.Key("hash").String(kv.Hash);
  w.Key("time").Int(kv.Time);
  w.EndObject();
  return w.Take();
}

std::string JSON(const ResponseKeyValues& r) {
  mp::Writer w;
  w.MapHeader(2);
  w.Str("Total").Int64(r.Total);
  w.Str("Data");
  if (r.Data.empty()) {
    w.Nil();
  } else {
    w.ArrayHeader(static_cast<uint32_t>(r.Data.size()));
    for (const auto& kv : r.Data) {
      w.MapHeader(4);
      w.Str("Key").Str(kv.Key);
      w.Str("Content").Bin(kv.Content);
      w.Str("Hash").Str(kv.Hash);
      w.Str("Time").Int64(kv.Time);
    }
  }
  return w.Take();
}

utils::Result<ResponseKeyValues> ParseResponseKeyValues(std::string_view bytes) {
  auto v = ParseMap(bytes);
  if (!v) return utils::Fail(v.error());
  PackIn in{*v, {}};
  ResponseKeyValues r;
  r.Total = in.Int("Total");
  const mp::Value& data = in.Get("Data");
  if (!data.IsNil() && data.kind != mp::Value::Kind::kArray) return utils::Fail(mp::kErrWrongType);
  for (const auto& e : data.items) {
    // An absent entry lists nothing.
    if (e.IsNil()) continue;
    if (e.kind != mp::Value::Kind::kMap) return utils::Fail(mp::kErrWrongType);
    PackIn kin{e, {}};
    KeyValue kv;
    kv.Key = kin.Bytes("Key");
    kv.Content = kin.Bytes("Content");
    kv.Hash = kin.Bytes("Hash");
    kv.Time = kin.Int("Time");
    if (!kin.err) return utils::Fail(kin.err.error());
    r.Data.push_back(std::move(kv));
  }
  if (!in.err) return utils::Fail(in.err.error());
  return r;
}

// ---- users and used sizes ----

utils::Result<std::vector<BackupUserInfo>> ParseBackupUserInfos(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) return utils::Fail(j.error());
  std::vector<BackupUserInfo> out;
  if (j->is_null()) return out;
  if (!j->is_array()) return utils::Fail(kErrNotArray);
  for (const auto& e : *j) {
    if (!e.is_null() && !e.is_object()) return utils::Fail(kErrJsonType);
    JsonIn in{e, {}};
    BackupUserInfo u{in.Str("NetId"), in.Bytes("PubK")};
    if (!in.err) return utils::Fail(in.err.error());
    out.push_back(std::move(u));
  }
  return out;
}

std::string JSON(const std::vector<BackupUserInfo>& users) {
  utils::JsonWriter w;
  w.BeginArray();
  for (const auto& u : users) {
    w.BeginObject();
    w.Key("NetId").String(u.NetId);
    w.Key("PubK").String(protort::Base64(u.PubK));
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

utils::Result<std::vector<UsedSize>> ParseUsedSizes(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) return utils::Fail(j.error());
  std::vector<UsedSize> out;
  if (j->is_null()) return out;
  if (!j->is_array()) return utils::Fail(kErrNotArray);
  for (const auto& e : *j) {
    if (!e.is_null() && !e.is_object()) return utils::Fail(kErrJsonType);
    JsonIn in{e, {}};
    UsedSize u{static_cast<int8_t>(in.Int("Platform", INT8_MIN, INT8_MAX)), in.Int("Size", INT64_MIN, INT64_MAX)};
    if (!in.err) return utils::Fail(in.err.error());
    out.push_back(u);
  }
  return out;
}

// ---- requests ----

std::string JSON(const RequestBatchCreateDir& r) {
  mp::Writer w;
  // The request is mostly its records' texts: room for them at once.
  size_t size = 64 + r.Category.size() + r.PubKey.size();
  for (const auto& rec : r.Data) {
    size += 160 + rec.Category.size() + rec.Key.size() + rec.Unique.size() + rec.UniqueV1.size() +
            rec.Content.size() + rec.Name.size() + rec.Hash.size() + rec.Sign.size() + rec.PubKey.size();
    for (const auto& k : rec.PubKeys) size += 5 + k.size();
  }
  w.Reserve(size);
  w.MapHeader(3);
  w.Str("Category").Str(r.Category);
  w.Str("Data");
  if (r.Data.empty()) {
    w.Nil();
  } else {
    w.ArrayHeader(static_cast<uint32_t>(r.Data.size()));
    for (const auto& rec : r.Data) PackRecord(w, rec);
  }
  w.Str("PubKey").Bin(r.PubKey);
  return w.Take();
}

std::string JSON(const RequestGetKeyValue& r) {
  mp::Writer w;
  w.MapHeader(6);
  w.Str("Category").Str(r.Category);
  w.Str("Key").Str(r.Key);
  w.Str("PubKey").Bin(r.PubKey);
  w.Str("Manager");
  BinList(w, r.Manager);
  w.Str("Auth");
  StrList(w, r.Auth);
  w.Str("Len").Int64(r.Len);
  return w.Take();
}

std::string JSON(const RequestFileDirList& r) {
  mp::Writer w;
  w.MapHeader(5);
  w.Str("Category").Str(r.Category);
  w.Str("NetId").Str(r.NetId);
  w.Str("Dir").Str(r.Dir);
  w.Str("PubKey").Bin(r.PubKey);
  w.Str("Sign").Bin(r.Sign);
  return w.Take();
}

std::string JSON(const RequestDelFileDir& r) {
  mp::Writer w;
  w.MapHeader(7);
  w.Str("Category").Str(r.Category);
  w.Str("Key").Str(r.Key);
  w.Str("Loop").Bool(r.Loop);
  w.Str("NetID").Str(r.NetID);
  w.Str("PubKey").Bin(r.PubKey);
  w.Str("Sign").Bin(r.Sign);
  w.Str("Auth");
  StrList(w, r.Auth);
  return w.Take();
}

utils::Result<RequestBatchCreateDir> ParseRequestBatchCreateDir(std::string_view bytes) {
  auto v = ParseMap(bytes);
  if (!v) return utils::Fail(v.error());
  PackIn in{*v, {}};
  RequestBatchCreateDir r;
  r.Category = in.Bytes("Category");
  const mp::Value& data = in.Get("Data");
  if (!data.IsNil() && data.kind != mp::Value::Kind::kArray) return utils::Fail(mp::kErrWrongType);
  for (const auto& e : data.items) r.Data.push_back(UnpackRecord(e, in.err));
  r.PubKey = in.Bytes("PubKey");
  if (!in.err) return utils::Fail(in.err.error());
  return r;
}

utils::Result<RequestGetKeyValue> ParseRequestGetKeyValue(std::string_view bytes) {
  auto v = ParseMap(bytes);
  if (!v) return utils::Fail(v.error());
  PackIn in{*v, {}};
  RequestGetKeyValue r;
  r.Category = in.Bytes("Category");
  r.Key = in.Bytes("Key");
  r.PubKey = in.Bytes("PubKey");
  r.Manager = in.List("Manager");
  r.Auth = in.List("Auth");
  r.Len = in.Int("Len");
  if (!in.err) return utils::Fail(in.err.error());
  return r;
}

utils::Result<RequestFileDirList> ParseRequestFileDirList(std::string_view bytes) {
  auto v = ParseMap(bytes);
  if (!v) return utils::Fail(v.error());
  PackIn in{*v, {}};
  RequestFileDirList r{in.Bytes("Category"), in.Bytes("NetId"), in.Bytes("Dir"), in.Bytes("PubKey"),
                       in.Bytes("Sign")};
  if (!in.err) return utils::Fail(in.err.error());
  return r;
}

utils::Result<RequestDelFileDir> ParseRequestDelFileDir(std::string_view bytes) {
  auto v = ParseMap(bytes);
  if (!v) return utils::Fail(v.error());
  PackIn in{*v, {}};
  RequestDelFileDir r;
  r.Category = in.Bytes("Category");
  r.Key = in.Bytes("Key");
  r.Loop = in.Bool("Loop");
  r.NetID = in.Bytes("NetID");
  r.PubKey = in.Bytes("PubKey");
  r.Sign = in.Bytes("Sign");
  r.Auth = in.List("Auth");
  if (!in.err) return utils::Fail(in.err.error());
  return r;
}

// ---- keys ----

namespace {
template <typename Range>
std::string JoinedKey(const Range& parts) {
  std::string joined;
  bool first = true;
  for (const auto& p : parts) {
    if (!first) joined += '-';
    first = false;
    joined.append(p);
  }
  return KeyOf(joined);
}
}  // namespace

std::string GenParentDirKeyV1(std::span<const std::string> parts) { return JoinedKey(parts); }
std::string GenParentDirKeyV1(std::initializer_list<std::string_view> parts) { return JoinedKey(parts); }

std::string CategoryOf(std::string_view ident, std::string_view userId) {
  std::string text = "fileManger-";
  text.append(ident);
  text += '-';
  text.append(userId);
  return utils::Hash_SHA3_256(text);
}

std::string UsedSizeCategory(std::string_view netId) {
  std::string b = netId.empty() ? std::string() : keystore::adapter::base58::Decode(netId);
  b.append(ImpawnNodeSuffix);
  return utils::Hash_SHA3_256(b);
}

}  // namespace zelbstorage::kvcenter
