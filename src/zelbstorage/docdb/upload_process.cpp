/*
 * Stores upload records as JSON documents found by hash, with the two passwords sealed on the way
 * out and opened on the way in. JSON builds the stored text for Insert, UpdateByHash and
 * InsertOrUpdate; Decode and FromObject turn it back into a record. Most writes look up the
 * document id first, with 0 meaning no match. UpdateStatusByHash and GetReUploadData work without
 * opening secrets, so they need no table key. A new field has to be added to UploadFields, JSON
 * and FromObject together.
 */
#include "zelbstorage/docdb/upload_process.h"

#include <tuple>

#include "docstore/dberr/dberr.h"
#include "docstore/db/doc.h"
#include "protort/forms.h"
#include "utils/json_writer.h"
#include "zelbstorage/config/codes.h"
#include "zelbstorage/docdb/record_fields.h"
#include "zelbstorage/docdb/secret.h"

namespace zelbstorage::docdb {

namespace db = docstore::db;

namespace {

const std::vector<std::string> kUploadIndex{"hash"};
// These names are both the JSON keys and the field names bound into the sealed values, so renaming
// one makes stored passwords unreadable.
constexpr std::string_view kPasswordKey = "password";
constexpr std::string_view kUPasswordKey = "u_password";

// Tells a secret that could not be opened from an ordinary decoding failure. The record then has
// empty passwords, and writing it back would replace the sealed ones.
bool SecretFailure(const utils::Error& e) { return e == kErrTableKeyNotSet || e == kErrSecretDamaged; }

utils::Status DecodeNode(const Value& v, p2p::Node& out) {
  const Object* o = v.object();
  if (!o) return utils::Fail(kErrStorageNodeNotObject);
  if (auto st = fields::Bytes(*o, "RealId", out.RealId); !st) return st;
  return fields::Bytes(*o, "VId", out.VId);
}

// Fills out in place and stops at the first failure, so the fields read before it stay set.
utils::Status DecodeChunk(const Value& v, UpChunkInfo& out) {
  const Object* o = v.object();
  if (!o) return utils::Fail(kErrChunkNotObject);
  if (auto st = fields::Uint(*o, "no", out.No); !st) return st;
  if (auto st = fields::Text(*o, "hash", out.Hash); !st) return st;
  if (auto it = o->find("storage_nodes"); it != o->end() && !it->second.is_null()) {
    const List* nodes = it->second.list();
    if (!nodes) return utils::Fail(kErrStorageNodesNotList);
    // An empty list clears the nodes, while an absent or null one never gets here and leaves them
    // alone.
    out.StorageNodes.clear();
    for (const Value& n : *nodes) {
      out.StorageNodes.emplace_back();
      if (auto st = DecodeNode(n, out.StorageNodes.back()); !st) return st;
    }
  }
  if (auto st = fields::Text(*o, "vnode", out.Vnode); !st) return st;
  if (auto st = fields::Uint(*o, "size", out.Size); !st) return st;
  return fields::Uint(*o, "downloadSize", out.DownloadSize);
}

// A tuple of references, so nothing is copied, but it must not outlive r. The Base part is left
// out of the comparison.
auto UploadFields(const Uploadprocess& r) {
  return std::tie(r.Hash, r.Name, r.Password, r.UPassword, r.Path, r.Size, r.ChunkNum, r.DataShards, r.ParityShards,
                  r.UploadDir, r.Thumbnail, r.IsCompress, r.Status, r.FileHash, r.ChunkInfo, r.Chunks, r.Time,
                  r.Speed, r.Process, r.Err, r.FileSource, r.Platform, r.UserData, r.Message, r.Describe);
}

}  // namespace

bool Uploadprocess::SameRecord(const Uploadprocess& o) const { return UploadFields(*this) == UploadFields(o); }

utils::Result<Uploadprocess> NewUploadprocess() {
  Uploadprocess t;
  t.SetTable(std::string(kUploadprocessTable), kUploadIndex);
  if (auto st = t.Open(EngineDB()); !st) return utils::Fail(st.error());
  return t;
}

utils::Status Uploadprocess::Init() {
  if (!Engine) return utils::Fail(kErrConnectionNotInit);
  SetTable(std::string(kUploadprocessTable), kUploadIndex);
  return CreateAndIndex();
}

// Both passwords are sealed before any text is built, so a missing key costs nothing more. The
// random nonce makes two calls on a record with a password give different text; compare records
// with SameRecord instead.
utils::Result<std::string> Uploadprocess::JSON() const {
  auto password = SealSecret(kPasswordKey, Password);
  if (!password) return password;
  auto uPassword = SealSecret(kUPasswordKey, UPassword);
  if (!uPassword) return uPassword;
  utils::JsonWriter w;
  w.BeginObject();
  w.Key("hash").String(Hash);
  w.Key("name").String(Name);
  // Sealed values are raw bytes, which JSON text cannot carry, hence Base64. An empty password
  // stays an empty string.
  w.Key(kPasswordKey).String(protort::Base64(*password));
  w.Key(kUPasswordKey).String(protort::Base64(*uPassword));
  w.Key("path").String(Path);
  w.Key("size").Uint(Size);
  w.Key("chunk_num").Int(ChunkNum);
  w.Key("data_shards").Int(DataShards);
  w.Key("parity_shards").Int(ParityShards);
  w.Key("upload_dir").String(UploadDir);
  w.Key("thumbnail").String(Thumbnail);
  // The stored key differs from the member's name; FromObject reads the same key.
  w.Key("is_thumbnail").Uint(IsCompress);
  w.Key("status").Int(Status);
  w.Key("file_hash").String(FileHash);
  w.Key("chunkinfo").String(protort::Base64(ChunkInfo));
  w.Key("chunks").BeginArray();
  for (const UpChunkInfo& c : Chunks) {
    w.BeginObject();
    w.Key("no").Uint(c.No);
    w.Key("hash").String(c.Hash);
    w.Key("storage_nodes").BeginArray();
    for (const p2p::Node& n : c.StorageNodes) {
      w.BeginObject().Key("RealId").String(protort::Base64(n.RealId)).Key("VId").String(protort::Base64(n.VId));
      w.EndObject();
    }
    w.EndArray();
    w.Key("vnode").String(c.Vnode);
    w.Key("size").Uint(c.Size);
    w.Key("downloadSize").Uint(c.DownloadSize);
    w.EndObject();
  }
  w.EndArray();
  w.Key("time").Int(Time);
  w.Key("speed").Int(Speed);
  w.Key("process").Double(Process);
  w.Key("error").Int(Err);
  w.Key("file_source").Int(FileSource);
  w.Key("platform").Int(Platform);
  w.Key("user_data").String(UserData);
  w.Key("message").String(Message);
  w.Key("describe").String(Describe);
  w.EndObject();
  // JSON has no form for NaN or infinity, and Process is the one floating-point value written, so
  // a failed writer is reported as bad progress.
  if (!w.ok()) return utils::Fail(kErrProgressNotFinite);
  return w.Take();
}

utils::Status Uploadprocess::Decode(std::string_view json, Uploadprocess& r, bool openSecrets) {
  auto decoded = db::DecodeObject(json, true);
  if (!decoded) return utils::Fail(decoded.error());
  // A document without an object, such as JSON null, succeeds and leaves r as it was.
  if (!decoded->has_value()) return {};
  return FromObject(**decoded, r, openSecrets);
}

utils::Status Uploadprocess::FromObject(const Object& doc, Uploadprocess& r, bool openSecrets) {
  // The sealed bytes wait in locals, so r.Password and r.UPassword never hold cipher text.
  std::string password, uPassword;
  // The whole group is read before the first failure is returned. With a bad "size", the name and
  // path are still filled, but chunks and everything after them are not.
  for (auto st : {fields::Text(doc, "hash", r.Hash), fields::Text(doc, "name", r.Name),
                  fields::Bytes(doc, kPasswordKey, password), fields::Bytes(doc, kUPasswordKey, uPassword),
                  fields::Text(doc, "path", r.Path), fields::Uint(doc, "size", r.Size),
                  fields::Int(doc, "chunk_num", r.ChunkNum), fields::Int(doc, "data_shards", r.DataShards),
                  fields::Int(doc, "parity_shards", r.ParityShards), fields::Text(doc, "upload_dir", r.UploadDir),
                  fields::Text(doc, "thumbnail", r.Thumbnail), fields::SmallUint(doc, "is_thumbnail", r.IsCompress),
                  fields::Int(doc, "status", r.Status), fields::Text(doc, "file_hash", r.FileHash),
                  fields::Bytes(doc, "chunkinfo", r.ChunkInfo)}) {
    if (!st) return st;
  }
  if (auto it = doc.find("chunks"); it != doc.end() && !it->second.is_null()) {
    const List* chunks = it->second.list();
    if (!chunks) return utils::Fail(kErrChunksNotList);
    r.Chunks.clear();
    for (const Value& c : *chunks) {
      // The chunk is added before it is decoded, so a failure leaves the partly filled one at the
      // end of the list.
      r.Chunks.emplace_back();
      if (auto st = DecodeChunk(c, r.Chunks.back()); !st) return st;
    }
  }
  for (auto st : {fields::Int(doc, "time", r.Time), fields::Int(doc, "speed", r.Speed),
                  fields::Float(doc, "process", r.Process), fields::Int(doc, "error", r.Err),
                  fields::SmallInt(doc, "file_source", r.FileSource), fields::SmallInt(doc, "platform", r.Platform),
                  fields::Text(doc, "user_data", r.UserData), fields::Text(doc, "message", r.Message),
                  fields::Text(doc, "describe", r.Describe)}) {
    if (!st) return st;
  }
  // Without opening, the passwords in r keep their earlier values and the call succeeds.
  if (!openSecrets) return {};
  auto p = OpenSecret(kPasswordKey, password);
  if (!p) return utils::Fail(p.error());
  auto u = OpenSecret(kUPasswordKey, uPassword);
  if (!u) return utils::Fail(u.error());
  // Both are assigned only after both have opened, so r never gets just one of them.
  r.Password = std::move(*p);
  r.UPassword = std::move(*u);
  return {};
}

utils::Status Uploadprocess::Del(const std::string& hash) {
  auto id = FindDocId("hash", Value(hash));
  if (!id) return utils::Fail(id.error());
  if (*id == 0) return {};
  return DeleteByDocId(*id);
}

utils::Status Uploadprocess::Insert(const Uploadprocess& r) {
  auto id = FindDocId("hash", Value(r.Hash));
  if (!id) return utils::Fail(id.error());
  // An existing record is left unchanged and the call still reports success; InsertOrUpdate is the
  // one that overwrites.
  if (*id != 0) return {};
  auto json = r.JSON();
  if (!json) return utils::Fail(json.error());
  auto ins = Col->InsertBytes(*json);
  if (!ins.ok()) return utils::Fail(*ins.err);
  return {};
}

// The document is found by the hash argument, but r's own Hash is what gets stored, so the two may
// differ when a record takes a new hash.
utils::Status Uploadprocess::UpdateByHash(const std::string& hash, const Uploadprocess& r) {
  auto id = FindDocId("hash", Value(hash));
  if (!id) return utils::Fail(id.error());
  // This comes before sealing, so an unknown hash succeeds even when no table key is set.
  if (*id == 0) return {};
  auto json = r.JSON();
  if (!json) return utils::Fail(json.error());
  return UpdateByDocId(*id, *json);
}

utils::Status Uploadprocess::UpdateStatusByHash(const std::string& hash) {
  auto id = FindDocId("hash", Value(hash));
  if (!id) return utils::Fail(id.error());
  if (*id == 0) return {};
  // The stored map is changed in place, so the sealed secrets stay as they
  // are and no table key is needed.
  return Col->UpdateBytesFunc(*id, [](std::string_view text) -> utils::Result<std::string> {
    auto doc = db::DecodeObject(text, true);
    if (!doc) return utils::Fail(doc.error());
    // Keys other than the three below are carried over as stored. A document without an object
    // starts empty and ends up with just these three.
    Object changed = doc->value_or(Object{});
    changed.insert_or_assign("status", IntValue(ModelUploadProcessFail));
    changed.insert_or_assign("error", IntValue(config::ProcessCodeNetExceptional));
    changed.insert_or_assign("speed", IntValue(0));
    return db::Encode(changed);
  });
}

utils::Status Uploadprocess::InsertOrUpdate(const Uploadprocess& r) {
  // Encoding comes first because it can fail on the key or the progress value, and by then no
  // duplicate has been deleted.
  auto json = r.JSON();
  if (!json) return utils::Fail(json.error());
  auto ids = FindDocIds("hash", Value(r.Hash));
  if (!ids) return utils::Fail(ids.error());
  if (ids->empty()) {
    auto ins = Col->InsertBytes(*json);
    if (!ins.ok()) return utils::Fail(*ins.err);
    return {};
  }
  // Leaves one document per hash: with ids 4, 9 and 12, it deletes 9 and 12 and overwrites 4. A
  // failed delete returns before the kept document is updated.
  int64_t kept = ids->front();
  for (size_t i = 1; i < ids->size(); ++i) {
    if (auto st = DeleteByDocId((*ids)[i]); !st) return st;
  }
  return UpdateByDocId(kept, *json);
}

utils::Result<std::pair<int64_t, std::optional<Uploadprocess>>> Uploadprocess::FindByHashWithDocId(
    const std::string& hash) {
  using Answer = std::pair<int64_t, std::optional<Uploadprocess>>;
  // The document the lookup read to compare its hash is the one decoded.
  auto found = FindDoc("hash", Value(hash));
  if (!found) return utils::Fail(found.error());
  if (!*found) return Answer{0, std::nullopt};
  Uploadprocess r;
  // A record that does not decode is given as far as it was filled, but a
  // secret that does not open fails the read.
  if (auto st = FromObject((*found)->second, r); !st && SecretFailure(st.error())) return utils::Fail(st.error());
  return Answer{(*found)->first, std::move(r)};
}

utils::Result<std::optional<Uploadprocess>> Uploadprocess::FindByHash(const std::string& hash) {
  auto found = FindByHashWithDocId(hash);
  if (!found) return utils::Fail(found.error());
  return std::move(found->second);
}

utils::Result<Uploadprocess> Uploadprocess::FindByDocId(int64_t id) {
  if (auto st = NeedCol(); !st) return utils::Fail(st.error());
  auto text = Col->ReadByte(id);
  if (!text) return utils::Fail(text.error());
  Uploadprocess r;
  // Stricter than FindByHash: any decoding failure fails the read, and no partly filled record is
  // returned.
  if (auto st = Decode(*text, r); !st) return utils::Fail(st.error());
  return r;
}

// Collects the hashes of records still waiting or uploading. With no collection open the list is
// empty, not an error.
std::vector<std::string> Uploadprocess::GetReUploadData() {
  std::vector<std::string> out;
  if (!Col) return out;
  Col->ForEachDoc([&](int64_t, std::string_view text) {
    Uploadprocess r;
    // Skipping the secrets lets this run without a table key. A document that does not decode is
    // passed over and the visit goes on.
    if (Decode(text, r, false) &&
        (r.Status == ModelUploadProcessWaiting || r.Status == ModelUploadProcessUploading)) {
      out.push_back(std::move(r.Hash));
    }
    return true;
  });
  return out;
}

}  // namespace zelbstorage::docdb
