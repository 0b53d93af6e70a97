#include "zelbstorage/filecenter/file_index.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "keystore/adapter/base58/base58.h"
#include "protort/forms.h"
#include "protort/json_read.h"
#include "rive2duraz/area.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/rand.h"
#include "zelbstorage/areaspace/handles.h"
#include "zelbstorage/comm/cipher.h"
#include "zelbstorage/config/settings.h"
#include "zelbstorage/docdb/file_chunk.h"
#include "zelbstorage/filecenter/json_in.h"
#include "zelbstorage/filecenter/msgpack.h"
#include "zelbstorage/global/cloud_log.h"
#include "zelbstorage/p2p/msgid.h"

namespace zelbstorage::filecenter {
namespace {

namespace b58 = keystore::adapter::base58;
using global::Log;
using nlohmann::json;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string OwnAddress() {
  auto area = areaspace::Area();
  return area ? area->GetNetId() : std::string();
}

// ---- JSON ----

void Bytes(utils::JsonWriter& w, std::string_view k, std::string_view b) { w.Key(k).String(protort::Base64(b)); }

void WriteNode(utils::JsonWriter& w, const ChunkNode& n) {
  w.BeginObject();
  Bytes(w, "RealId", n.RealId);
  Bytes(w, "Vid", n.Vid);
  w.Key("UpdateTime").Int(n.UpdateTime);
  w.EndObject();
}

void WriteNodes(utils::JsonWriter& w, std::string_view k, const std::map<std::string, ChunkNode>& m) {
  w.Key(k);
  if (m.empty()) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [key, n] : m) {
    w.Key(key);
    WriteNode(w, n);
  }
  w.EndObject();
}

void WriteChunk(utils::JsonWriter& w, const FileChunk& c) {
  w.BeginObject();
  w.Key("No").Uint(c.No);
  w.Key("Size").Uint(c.Size);
  Bytes(w, "Hash", c.Hash);
  Bytes(w, "FileHash", c.FileHash);
  WriteNodes(w, "ShareNodes", c.ShareNodes);
  WriteNodes(w, "StorageNodes", c.StorageNodes);
  w.EndObject();
}

void WriteOwner(utils::JsonWriter& w, const FileOwner& o) {
  w.BeginObject();
  Bytes(w, "Address", o.Address);
  Bytes(w, "PubKey", o.PubKey);
  Bytes(w, "PriPwd", o.PriPwd);
  Bytes(w, "PassWord", o.PassWord);
  w.Key("AllPassWord");
  if (o.AllPassWord.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& p : o.AllPassWord) w.String(protort::Base64(p));
    w.EndArray();
  }
  w.Key("FileSource").Int(o.FileSource);
  w.EndObject();
}

void WriteIndex(utils::JsonWriter& w, const FileIndex& fi) {
  w.BeginObject();
  w.Key("Name").String(fi.Name);
  Bytes(w, "Hash", fi.Hash);
  w.Key("Size").Uint(fi.Size);
  w.Key("Time").Int(fi.Time);
  w.Key("FileChunk");
  if (fi.FileChunk.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& c : fi.FileChunk) {
      if (c) {
        WriteChunk(w, *c);
      } else {
        w.Null();
      }
    }
    w.EndArray();
  }
  w.Key("FileOwner");
  if (fi.FileOwner.empty()) {
    w.Null();
  } else {
    w.BeginObject();
    for (const auto& [k, o] : fi.FileOwner) {
      w.Key(k);
      WriteOwner(w, o);
    }
    w.EndObject();
  }
  w.Key("ChunkCount").Uint(fi.ChunkCount);
  w.Key("DataShards").Int(fi.DataShards);
  w.Key("ParityShards").Int(fi.ParityShards);
  w.Key("IsCrypt").Bool(fi.IsCrypt);
  w.Key("Ext").String(fi.Ext);
  w.Key("Thumbnail").String(fi.Thumbnail);
  w.Key("IsThumbnail").Uint(fi.IsThumbnail);
  w.Key("Extend").String(fi.Extend);
  Bytes(w, "Validate", fi.Validate);
  w.EndObject();
}

ChunkNode ReadNode(const json& j, utils::Status& err) {
  JsonIn in{j, {}};
  ChunkNode n;
  if (!j.is_null() && !j.is_object()) in.Fail();
  n.RealId = in.Bytes("RealId");
  n.Vid = in.Bytes("Vid");
  n.UpdateTime = in.Int("UpdateTime", INT64_MIN, INT64_MAX);
  if (!in.err && err) err = in.err;
  return n;
}

std::map<std::string, ChunkNode> ReadNodes(JsonIn& parent, std::string_view k) {
  std::map<std::string, ChunkNode> out;
  const json* v = parent.Field(k);
  if (!v) return out;
  if (!v->is_object()) return parent.Fail(), out;
  for (auto it = v->begin(); it != v->end(); ++it) out[it.key()] = ReadNode(it.value(), parent.err);
  return out;
}

FileChunk ReadChunk(const json& j, utils::Status& err) {
  JsonIn in{j, {}};
  if (!j.is_object()) in.Fail();
  FileChunk c;
  c.No = in.Uint("No", UINT64_MAX);
  c.Size = in.Uint("Size", UINT64_MAX);
  c.Hash = in.Bytes("Hash");
  c.FileHash = in.Bytes("FileHash");
  c.ShareNodes = ReadNodes(in, "ShareNodes");
  c.StorageNodes = ReadNodes(in, "StorageNodes");
  if (!in.err && err) err = in.err;
  return c;
}

FileOwner ReadOwner(const json& j, utils::Status& err) {
  JsonIn in{j, {}};
  if (!j.is_null() && !j.is_object()) in.Fail();
  FileOwner o;
  o.Address = in.Bytes("Address");
  o.PubKey = in.Bytes("PubKey");
  o.PriPwd = in.Bytes("PriPwd");
  o.PassWord = in.Bytes("PassWord");
  if (const json* all = in.Field("AllPassWord")) {
    if (!all->is_array()) {
      in.Fail();
    } else {
      for (const auto& e : *all) {
        if (e.is_null()) {
          o.AllPassWord.emplace_back();
          continue;
        }
        auto b = e.is_string() ? protort::FromBase64(e.get_ref<const std::string&>()) : std::nullopt;
        if (!b) {
          in.Fail();
          break;
        }
        o.AllPassWord.push_back(*b);
      }
    }
  }
  o.FileSource = static_cast<int8_t>(in.Int("FileSource", INT8_MIN, INT8_MAX));
  if (!in.err && err) err = in.err;
  return o;
}

utils::Result<FileIndex> ReadIndex(const json& j) {
  if (!j.is_object()) return utils::Fail(kErrJsonType);
  JsonIn in{j, {}};
  FileIndex fi;
  fi.Name = in.Str("Name");
  fi.Hash = in.Bytes("Hash");
  fi.Size = in.Uint("Size", UINT64_MAX);
  fi.Time = in.Int("Time", INT64_MIN, INT64_MAX);
  if (const json* chunks = in.Field("FileChunk")) {
    if (!chunks->is_array()) {
      in.Fail();
    } else {
      for (const auto& c : *chunks) {
        if (c.is_null()) {
          fi.FileChunk.emplace_back();
        } else {
          fi.FileChunk.emplace_back(ReadChunk(c, in.err));
        }
      }
    }
  }
  if (const json* owners = in.Field("FileOwner")) {
    if (!owners->is_object()) {
      in.Fail();
    } else {
      for (auto it = owners->begin(); it != owners->end(); ++it) fi.FileOwner[it.key()] = ReadOwner(it.value(), in.err);
    }
  }
  fi.ChunkCount = in.Uint("ChunkCount", UINT64_MAX);
  fi.DataShards = in.Int("DataShards", INT64_MIN, INT64_MAX);
  fi.ParityShards = in.Int("ParityShards", INT64_MIN, INT64_MAX);
  fi.IsCrypt = in.Bool("IsCrypt");
  fi.Ext = in.Str("Ext");
  fi.Thumbnail = in.Str("Thumbnail");
  fi.IsThumbnail = static_cast<uint8_t>(in.Uint("IsThumbnail", UINT8_MAX));
  fi.Extend = in.Str("Extend");
  fi.Validate = in.Bytes("Validate");
  if (!in.err) return utils::Fail(in.err.error());
  return fi;
}

// ---- MessagePack ----

void PackNode(msgpack::Writer& w, const ChunkNode& n) {
  w.MapHeader(3);
  w.Str("RealId").Bin(n.RealId);
  w.Str("Vid").Bin(n.Vid);
  w.Str("UpdateTime").Int64(n.UpdateTime);
}

void PackNodes(msgpack::Writer& w, const std::map<std::string, ChunkNode>& m) {
  if (m.empty()) {
    w.Nil();
    return;
  }
  w.MapHeader(static_cast<uint32_t>(m.size()));
  for (const auto& [k, n] : m) {
    w.Str(k);
    PackNode(w, n);
  }
}

void PackChunk(msgpack::Writer& w, const FileChunk& c) {
  w.MapHeader(6);
  w.Str("No").Uint64(c.No);
  w.Str("Size").Uint64(c.Size);
  w.Str("Hash").Bin(c.Hash);
  w.Str("FileHash").Bin(c.FileHash);
  w.Str("ShareNodes");
  PackNodes(w, c.ShareNodes);
  w.Str("StorageNodes");
  PackNodes(w, c.StorageNodes);
}

void PackOwner(msgpack::Writer& w, const FileOwner& o) {
  w.MapHeader(6);
  w.Str("Address").Bin(o.Address);
  w.Str("PubKey").Bin(o.PubKey);
  w.Str("PriPwd").Bin(o.PriPwd);
  w.Str("PassWord").Bin(o.PassWord);
  w.Str("AllPassWord");
  if (o.AllPassWord.empty()) {
    w.Nil();
  } else {
    w.ArrayHeader(static_cast<uint32_t>(o.AllPassWord.size()));
    for (const auto& p : o.AllPassWord) w.Bin(p);
  }
  w.Str("FileSource").Int8(o.FileSource);
}

void PackIndex(msgpack::Writer& w, const FileIndex& fi) {
  w.MapHeader(15);
  w.Str("Name").Str(fi.Name);
  w.Str("Hash").Bin(fi.Hash);
  w.Str("Size").Uint64(fi.Size);
  w.Str("Time").Int64(fi.Time);
  w.Str("FileChunk");
  if (fi.FileChunk.empty()) {
    w.Nil();
  } else {
    w.ArrayHeader(static_cast<uint32_t>(fi.FileChunk.size()));
    for (const auto& c : fi.FileChunk) {
      if (c) {
        PackChunk(w, *c);
      } else {
        w.Nil();
      }
    }
  }
  w.Str("FileOwner");
  if (fi.FileOwner.empty()) {
    w.Nil();
  } else {
    w.MapHeader(static_cast<uint32_t>(fi.FileOwner.size()));
    for (const auto& [k, o] : fi.FileOwner) {
      w.Str(k);
      PackOwner(w, o);
    }
  }
  w.Str("ChunkCount").Uint64(fi.ChunkCount);
  w.Str("DataShards").Int64(fi.DataShards);
  w.Str("ParityShards").Int64(fi.ParityShards);
  w.Str("IsCrypt").Bool(fi.IsCrypt);
  w.Str("Ext").Str(fi.Ext);
  w.Str("Thumbnail").Str(fi.Thumbnail);
  w.Str("IsThumbnail").Uint8(fi.IsThumbnail);
  w.Str("Extend").Str(fi.Extend);
  w.Str("Validate").Bin(fi.Validate);
}

// Readers of MessagePack maps; the first failure sticks.
struct PackIn {
  const msgpack::Value& v;
  utils::Status err;
  const msgpack::Value& Get(std::string_view k) {
    static const msgpack::Value nil;
    const msgpack::Value* f = v.Find(k);
    return f ? *f : nil;
  }
  template <typename T>
  T Take(utils::Result<T> r) {
    if (!r) {
      if (err) err = utils::Fail(r.error());
      return T{};
    }
    return *r;
  }
  std::string Bytes(std::string_view k) { return Take(msgpack::AsBytes(Get(k))); }
  int64_t Int(std::string_view k, int64_t min, int64_t max) { return Take(msgpack::AsInt(Get(k), min, max)); }
  uint64_t Uint(std::string_view k, uint64_t max) { return Take(msgpack::AsUint(Get(k), max)); }
  bool Bool(std::string_view k) { return Take(msgpack::AsBool(Get(k))); }
  void Want(const msgpack::Value& x, msgpack::Value::Kind kind) {
    if (!x.IsNil() && x.kind != kind && err) err = utils::Fail(msgpack::kErrWrongType);
  }
};

ChunkNode UnpackNode(const msgpack::Value& v, utils::Status& err) {
  PackIn in{v, {}};
  in.Want(v, msgpack::Value::Kind::kMap);
  ChunkNode n;
  n.RealId = in.Bytes("RealId");
  n.Vid = in.Bytes("Vid");
  n.UpdateTime = in.Int("UpdateTime", INT64_MIN, INT64_MAX);
  if (!in.err && err) err = in.err;
  return n;
}

std::map<std::string, ChunkNode> UnpackNodes(PackIn& in, std::string_view k) {
  std::map<std::string, ChunkNode> out;
  const auto& m = in.Get(k);
  in.Want(m, msgpack::Value::Kind::kMap);
  for (size_t i = 0; i < m.keys.size(); ++i) out[m.keys[i].s] = UnpackNode(m.values[i], in.err);
  return out;
}

FileOwner UnpackOwner(const msgpack::Value& v, utils::Status& err) {
  PackIn in{v, {}};
  in.Want(v, msgpack::Value::Kind::kMap);
  FileOwner o;
  o.Address = in.Bytes("Address");
  o.PubKey = in.Bytes("PubKey");
  o.PriPwd = in.Bytes("PriPwd");
  o.PassWord = in.Bytes("PassWord");
  const auto& all = in.Get("AllPassWord");
  in.Want(all, msgpack::Value::Kind::kArray);
  for (const auto& e : all.items) o.AllPassWord.push_back(in.Take(msgpack::AsBytes(e)));
  o.FileSource = static_cast<int8_t>(in.Int("FileSource", INT8_MIN, INT8_MAX));
  if (!in.err && err) err = in.err;
  return o;
}

utils::Result<FileIndex> UnpackIndex(const msgpack::Value& v) {
  if (v.kind != msgpack::Value::Kind::kMap) return utils::Fail(msgpack::kErrWrongType);
  PackIn in{v, {}};
  FileIndex fi;
  fi.Name = in.Bytes("Name");
  fi.Hash = in.Bytes("Hash");
  fi.Size = in.Uint("Size", UINT64_MAX);
  fi.Time = in.Int("Time", INT64_MIN, INT64_MAX);
  const auto& chunks = in.Get("FileChunk");
  in.Want(chunks, msgpack::Value::Kind::kArray);
  for (const auto& c : chunks.items) {
    if (c.IsNil()) {
      fi.FileChunk.emplace_back();
      continue;
    }
    PackIn ci{c, {}};
    ci.Want(c, msgpack::Value::Kind::kMap);
    FileChunk fc;
    fc.No = ci.Uint("No", UINT64_MAX);
    fc.Size = ci.Uint("Size", UINT64_MAX);
    fc.Hash = ci.Bytes("Hash");
    fc.FileHash = ci.Bytes("FileHash");
    fc.ShareNodes = UnpackNodes(ci, "ShareNodes");
    fc.StorageNodes = UnpackNodes(ci, "StorageNodes");
    if (!ci.err && in.err) in.err = ci.err;
    fi.FileChunk.emplace_back(std::move(fc));
  }
  const auto& owners = in.Get("FileOwner");
  in.Want(owners, msgpack::Value::Kind::kMap);
  for (size_t i = 0; i < owners.keys.size(); ++i) fi.FileOwner[owners.keys[i].s] = UnpackOwner(owners.values[i], in.err);
  fi.ChunkCount = in.Uint("ChunkCount", UINT64_MAX);
  fi.DataShards = in.Int("DataShards", INT64_MIN, INT64_MAX);
  fi.ParityShards = in.Int("ParityShards", INT64_MIN, INT64_MAX);
  fi.IsCrypt = in.Bool("IsCrypt");
  fi.Ext = in.Bytes("Ext");
  fi.Thumbnail = in.Bytes("Thumbnail");
  fi.IsThumbnail = static_cast<uint8_t>(in.Uint("IsThumbnail", UINT8_MAX));
  fi.Extend = in.Bytes("Extend");
  fi.Validate = in.Bytes("Validate");
  if (!in.err) return utils::Fail(in.err.error());
  return fi;
}

bool ChunkHeld(const std::optional<FileChunk>& c) { return c && !c->StorageNodes.empty(); }

}  // namespace

// ---- encodings ----

std::string JSON(const FileIndex& fi) {
  utils::JsonWriter w;
  WriteIndex(w, fi);
  return w.Take();
}

std::string JSON(const FileChunk& c) {
  utils::JsonWriter w;
  WriteChunk(w, c);
  return w.Take();
}

std::string JSON(const FileIndexData& d) {
  utils::JsonWriter w;
  w.BeginObject();
  w.Key("FileIndex");
  WriteIndex(w, d.FileIndex);
  w.Key("Platform").Int(d.Platform);
  w.Key("Unique").String(d.Unique);
  w.Key("Dir").String(d.Dir);
  w.Key("UserNetId").String(d.UserNetId);
  Bytes(w, "UserPubKey", d.UserPubKey);
  w.Key("Describe").String(d.Describe);
  Bytes(w, "Sign", d.Sign);
  w.Key("UserCategory").String(d.UserCategory);
  w.EndObject();
  return w.Take();
}

std::string MsgPack(const FileIndex& fi) {
  msgpack::Writer w;
  PackIndex(w, fi);
  return w.Take();
}

std::string MsgPack(const RequestFileIndex& r) {
  msgpack::Writer w;
  w.MapHeader(2).Str("Hash").Bin(r.Hash).Str("NoThumbnail").Bool(r.NoThumbnail);
  return w.Take();
}

std::string MsgPack(const RequestAddFileOwnerV1& r) {
  msgpack::Writer w;
  w.MapHeader(2).Str("FileHash").Str(r.FileHash).Str("Owner");
  PackOwner(w, r.Owner);
  return w.Take();
}

utils::Result<FileIndex> ParseJsonFileindex(std::string_view in) {
  // A stream read stops after the first value and leaves what follows.
  std::istringstream is{std::string(in)};
  json j;
  try {
    is >> j;
  } catch (const json::exception& e) {
    return utils::Fail(utils::Error(e.what()));
  }
  return ReadIndex(j);
}

utils::Result<FileIndex> ParseMsgPackFileIndex(std::string_view in) {
  auto v = msgpack::Parse(in);
  if (!v) return utils::Fail(v.error());
  return UnpackIndex(*v);
}

utils::Result<RequestFileIndex> ParseMsgPackRequestFileIndex(std::string_view in) {
  auto v = msgpack::Parse(in);
  if (!v) return utils::Fail(v.error());
  if (v->kind != msgpack::Value::Kind::kMap) return utils::Fail(msgpack::kErrWrongType);
  PackIn p{*v, {}};
  RequestFileIndex r{p.Bytes("Hash"), p.Bool("NoThumbnail")};
  if (!p.err) return utils::Fail(p.err.error());
  return r;
}

utils::Result<RequestAddFileOwnerV1> ParseMsgPackRequestAddFileOwnerV1(std::string_view in) {
  auto v = msgpack::Parse(in);
  if (!v) return utils::Fail(v.error());
  if (v->kind != msgpack::Value::Kind::kMap) return utils::Fail(msgpack::kErrWrongType);
  PackIn p{*v, {}};
  RequestAddFileOwnerV1 r;
  r.FileHash = p.Bytes("FileHash");
  r.Owner = UnpackOwner(p.Get("Owner"), p.err);
  if (!p.err) return utils::Fail(p.err.error());
  return r;
}

std::string FileIndexGenCheckKey(std::string_view answer) {
  auto fi = ParseJsonFileindex(answer);
  if (!fi) return {};
  return fi->GenCheckChunkHash();
}

// ---- nodes and chunks ----

ChunkNode ChunkNode::NewChunkNode(std::string_view vid) {
  ChunkNode n;
  n.Vid = std::string(vid);
  n.UpdateTime = Now();
  return n;
}

bool ChunkNode::CheckOvertime(int64_t t) const { return Now() >= UpdateTime + t; }
bool ShareUser::CheckOvertime(int64_t t) const { return Now() >= UpdateTime + t; }

std::string FileChunk::GenUnique() const { return fmt::format("{}_{}", Hash, No); }

void FileChunk::AddUpdateShareUser(const ChunkNode& user) {
  const std::string key = b58::Encode(user.Vid);
  auto it = StorageNodes.find(key);
  if (it != StorageNodes.end()) {
    // Readers of the time may run beside this store.
    std::atomic_ref<int64_t>(it->second.UpdateTime).store(Now());
    return;
  }
  StorageNodes[key] = ChunkNode::NewChunkNode(user.Vid);
}

std::vector<ChunkNode> FileChunk::GetUserOnline() const {
  std::vector<ChunkNode> out;
  for (const auto& [k, n] : StorageNodes) {
    if (!n.CheckOvertime(2 * config::TimeShareFile)) out.push_back(n);
  }
  return out;
}

std::vector<ChunkNode> FileChunk::GetShareUserAll() const {
  std::vector<ChunkNode> out;
  for (const auto& [k, n] : StorageNodes) out.push_back(n);
  return out;
}

utils::Status FileChunk::SaveChunk(std::shared_ptr<docstore::db::DB> vnodeDb) const {
  auto table = docdb::NewFileChunk(std::move(vnodeDb));
  if (!table) return utils::Fail(table.error());
  // A node's first chunk makes its table.
  if (auto s = table->Init(); !s) return s;
  docdb::FileChunk rec;
  rec.No = No;
  rec.Hash = b58::Encode(Hash);
  rec.FileHash = b58::Encode(FileHash);
  rec.Size = Size;
  rec.Type = config::TypeBackup;
  rec.CheckTime = Now();
  if (auto id = table->Add(rec); !id) {
    Log().Info("insert chunk info failed,err {}", id.error().message());
    return utils::Fail(id.error());
  }
  return {};
}

std::optional<ChunkNode> FileChunk::RandUser() const {
  auto pool = GetUserOnline();
  if (pool.empty()) pool = GetShareUserAll();
  if (pool.empty()) return std::nullopt;
  return pool[static_cast<size_t>(utils::GetRandNum(static_cast<int64_t>(pool.size())))];
}

// ---- owners ----

void FileOwner::MergePwd(FileOwner* f) {
  if (!f) return;
  if (!f->PassWord.empty()) f->AllPassWord.push_back(f->PassWord);
  for (const auto& p : f->AllPassWord) {
    if (std::find(AllPassWord.begin(), AllPassWord.end(), p) == AllPassWord.end()) AllPassWord.push_back(p);
  }
  if (FileSource < 2) FileSource = f->FileSource;
}

void FileOwner::OverwritePwd(const FileOwner* f) {
  if (!f) return;
  PriPwd = f->PriPwd;
  PassWord = f->PassWord;
  AllPassWord.clear();
}

void FileOwner::ChangePwd(std::string_view oldPwd, std::string_view newPwd) {
  if (oldPwd.empty() || newPwd.empty()) return;
  std::set<std::string> pwds;
  if (!PassWord.empty()) pwds.insert(PassWord);
  pwds.insert(AllPassWord.begin(), AllPassWord.end());
  if (!pwds.contains(std::string(oldPwd))) {
    Log().Error("ChangeOwnerPwd this.AllPassWord:{} ", fmt::join(AllPassWord, " "));
    return;
  }
  Log().Error("ChangeOwnerPwd pwdMap:{} ", fmt::join(pwds, " "));
  pwds.erase(std::string(oldPwd));
  pwds.insert(std::string(newPwd));
  PassWord.clear();
  AllPassWord.assign(pwds.begin(), pwds.end());
  Log().Error("ChangeOwnerPwd this.AllPassWord:{} ", fmt::join(AllPassWord, " "));
}

// ---- the index ----

std::string FileIndex::GenCheckChunkHash() const {
  std::string all;
  for (const auto& c : FileChunk) {
    if (c) all += c->Hash;
  }
  return utils::Hash_SHA3_256(all);
}

bool FileIndex::VerifyHash() const {
  if (FileChunk.empty()) return false;
  std::string h = GenCheckChunkHash();
  Log().Error("VerifyHash {}  --- {} ", b58::Encode(h), b58::Encode(Hash));
  return h == Hash;
}

uint64_t FileIndex::GetRealSize() const {
  if (FileChunk.empty() || !FileChunk.front()) return Size;
  return static_cast<uint64_t>(DataShards + ParityShards) * FileChunk.front()->Size;
}

std::optional<std::string> FileIndex::CheckPassword(std::string_view p) const {
  for (const auto& [k, o] : FileOwner) {
    if (auto key = comm::DecryptUserPwd(o.PassWord, p)) return *key;
    for (const auto& a : o.AllPassWord) {
      if (auto key = comm::DecryptUserPwd(a, p)) return *key;
    }
  }
  return std::nullopt;
}

std::pair<bool, std::optional<std::string>> FileIndex::CheckPriPassword() const {
  auto it = FileOwner.find(b58::Encode(OwnAddress()));
  if (it == FileOwner.end()) return {false, std::nullopt};
  auto kp = comm::GetKeyDefaultPwd();
  if (!kp) return {true, std::nullopt};
  auto key = comm::DecryptUserPwd(it->second.PriPwd, utils::Hash_SHA3_256(kp->prk));
  if (!key) return {true, std::nullopt};
  return {true, *key};
}

std::pair<size_t, std::string> FileIndex::GetOwnerHashWithLen() const {
  if (FileOwner.empty()) return {0, {}};
  std::vector<std::string> keys;
  for (const auto& [k, o] : FileOwner) {
    if (!k.empty()) keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end());
  std::string all;
  for (const auto& k : keys) all += k;
  return {FileOwner.size(), utils::Hash_SHA3_256(all)};
}

void FileIndex::MergeChunkShareUser(const FileIndex& fi) {
  for (auto& c : FileChunk) {
    if (!c) continue;
    const std::string h = b58::Encode(c->Hash);
    for (const auto& o : fi.FileChunk) {
      if (!o || b58::Encode(o->Hash) != h) continue;
      for (const auto& [k, n] : o->StorageNodes) {
        auto it = c->StorageNodes.find(k);
        if (it == c->StorageNodes.end()) {
          c->StorageNodes[k] = n;
        } else if (n.UpdateTime > it->second.UpdateTime) {
          it->second.UpdateTime = n.UpdateTime;
        }
      }
      break;
    }
  }
}

bool FileIndex::MergeFileOwner(const FileIndex& fi) {
  bool added = false;
  for (const auto& [k, o] : fi.FileOwner) {
    auto it = FileOwner.find(k);
    if (it == FileOwner.end()) {
      FileOwner[k] = o;
      added = true;
    } else if (it->second.PassWord != o.PassWord) {
      it->second = o;
    }
  }
  return added;
}

bool FileIndex::CheckFileOwnerEqual(const FileIndex& fi) const {
  for (const auto& [k, o] : fi.FileOwner) {
    auto it = FileOwner.find(k);
    if (it == FileOwner.end() || it->second.PassWord != o.PassWord) return false;
  }
  return true;
}

void FileIndex::DeleteChunkShareUser(std::string_view chunkHash, const ChunkNode& user) {
  const std::string key = b58::Encode(user.Vid);
  for (auto& c : FileChunk) {
    if (c && c->Hash == chunkHash) c->StorageNodes.erase(key);
  }
}

bool FileIndex::CheckChunksHashEqual() const {
  if (FileChunk.size() < 2) return false;
  std::set<std::string> seen;
  for (const auto& c : FileChunk) {
    if (c && !seen.insert(c->Hash).second) return true;
  }
  return false;
}

bool FileIndex::AddShareUser(uint64_t no, const ChunkNode& user) {
  for (auto& c : FileChunk) {
    if (c && c->No == no) {
      c->AddUpdateShareUser(user);
      return true;
    }
  }
  return false;
}

void FileIndex::AddChunk(const filecenter::FileChunk& chunk) {
  if (chunk.No < ChunkCount && chunk.No == FileChunk.size()) FileChunk.emplace_back(chunk);
}

std::string FileIndex::GenCheckShareUserHash() const {
  std::string all;
  for (const auto& c : FileChunk) {
    if (!c) continue;
    for (const auto& [k, n] : c->StorageNodes) all += n.Vid;
  }
  return utils::Hash_SHA3_256(all);
}

filecenter::FileChunk* FileIndex::FindChunk(std::string_view hash) {
  for (auto& c : FileChunk) {
    if (c && b58::Encode(c->Hash) == hash) return &*c;
  }
  return nullptr;
}

void FileIndex::UpdateChunkUpdateTime(std::string_view hash, std::string_view vid) {
  for (auto& c : FileChunk) {
    if (c && b58::Encode(c->Hash) == hash) c->AddUpdateShareUser(ChunkNode::NewChunkNode(vid));
  }
}

void FileIndex::AddFileOwner(const filecenter::FileOwner& fo) { FileOwner[b58::Encode(fo.Address)] = fo; }

bool FileIndex::CheckExists() const {
  if (FileChunk.empty()) return false;
  return std::all_of(FileChunk.begin(), FileChunk.end(), ChunkHeld);
}

bool FileIndex::CheckExistsV1() const { return std::all_of(FileChunk.begin(), FileChunk.end(), ChunkHeld); }

bool FileIndex::CheckExistsNew() const {
  if (FileChunk.empty()) return false;
  int64_t missing = std::count_if(FileChunk.begin(), FileChunk.end(), [](const auto& c) { return !ChunkHeld(c); });
  return missing < ParityShards;
}

bool FileIndex::AllChunkStorageDisable() const { return std::none_of(FileChunk.begin(), FileChunk.end(), ChunkHeld); }

bool FileIndex::CleanOfflineNodes() {
  const int64_t limit = Now() - config::NodeOfflineTime;
  bool removed = false;
  for (auto& c : FileChunk) {
    if (!c) continue;
    for (auto it = c->StorageNodes.begin(); it != c->StorageNodes.end();) {
      if (it->second.UpdateTime < limit) {
        it = c->StorageNodes.erase(it);
        removed = true;
      } else {
        ++it;
      }
    }
  }
  return removed;
}

// ---- requests ----

utils::Result<std::optional<FileIndex>> FindFileIndex::FindToNet() const {
  auto content = std::make_shared<const std::string>(MsgPack(RequestFileIndex{Hash, false}));
  auto s = p2p::NewSender(p2p::filecenter::MSGID_store_getFileInfo, content,
                          {p2p::WithNums(p2p::KvNodeCount), p2p::WithGenCheckKey(FileIndexGenCheckKey)});
  auto r = s.SendAndGetByMajor(Hash, std::chrono::seconds(10), "FindToNet");
  if (!r) return utils::Fail(r.error());
  if (!*r || (*r)->empty()) return std::nullopt;
  auto fi = ParseJsonFileindex(**r);
  if (!fi) return utils::Fail(fi.error());
  if (fi->FileChunk.empty() || !std::all_of(fi->FileChunk.begin(), fi->FileChunk.end(), ChunkHeld)) {
    return std::nullopt;
  }
  return std::optional<FileIndex>(std::move(*fi));
}

std::string FileIndex::SendFileIndexToNetWithBackup(std::string_view userNetId, std::string_view userPubKey,
                                                    std::string_view describe, std::string_view dir) const {
  FileIndexData d;
  d.FileIndex = *this;
  d.UserNetId = std::string(userNetId);
  d.UserPubKey = std::string(userPubKey);
  d.Describe = std::string(describe);
  d.Dir = std::string(dir);
  auto s = p2p::NewSender(p2p::filecenter::MSGID_store_saveBackupFileInfo,
                          std::make_shared<const std::string>(JSON(d)), {p2p::WithNums(p2p::KvNodeCount)});
  auto r = s.SendAndGetByMajor(Hash, std::chrono::seconds(10), "SendFileIndexToNet");
  if (!r) {
    Log().Info("SendFileIndexToNet error={}", r.error().message());
    return "0";
  }
  if (!*r) return "0";
  return **r;
}

std::string FileIndex::AddBackupFileOwner(std::string_view password) const {
  auto kp = comm::GetKeyDefaultPwd();
  if (!kp) {
    Log().Error("Get public key Error：{}", kp.error().message());
    return {};
  }
  RequestAddFileOwnerV1 req;
  req.FileHash = b58::Encode(Hash);
  req.Owner.Address = OwnAddress();
  req.Owner.PubKey = kp->puk;
  req.Owner.FileSource = static_cast<int8_t>(config::TypeBackup);
  if (!password.empty()) {
    req.Owner.PassWord = std::string(password);
    req.Owner.AllPassWord = {std::string(password)};
  }
  auto s = p2p::NewSender(p2p::filecenter::MSGID_store_addBackupFileOwner,
                          std::make_shared<const std::string>(MsgPack(req)), {p2p::WithNums(p2p::KvNodeCount)});
  auto r = s.SendAndGetByMajor(Hash, std::chrono::seconds(10), "AddOwner");
  if (!r) {
    Log().Error("AddFileOwnerToNet {}  {}", "", r.error().message());
    return {};
  }
  return r->value_or("");
}

}  // namespace zelbstorage::filecenter
