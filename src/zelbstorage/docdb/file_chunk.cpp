/*
 * Stores chunk records as documents of one table and finds them again by hash. Writes first look
 * up the document id with FindDocId, where 0 means that no document matched, and then insert,
 * replace or delete by that id. Reads take the opposite path: a stored document is decoded to an
 * object and FromMap turns it into a record. NewFileChunk opens the table before handing the
 * object out, while Init works on an object whose Engine is already set. JSON is a separate binary
 * form that the table methods here do not use.
 */
#include "zelbstorage/docdb/file_chunk.h"

#include "docstore/db/doc.h"
#include "zelbstorage/docdb/record_fields.h"

namespace zelbstorage::docdb {

namespace db = docstore::db;

namespace {

// MessagePack in its shortest forms.
void PackUint(std::string& out, uint64_t v) {
  // MessagePack wants the high byte first: 300 is 0x012c and goes out as cd 01 2c.
  auto be = [&](int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  if (v < 0x80) {
    out.push_back(static_cast<char>(v));
  } else if (v <= 0xff) {
    out.push_back(static_cast<char>(0xcc));
    be(1);
  } else if (v <= 0xffff) {
    out.push_back(static_cast<char>(0xcd));
    be(2);
  } else if (v <= 0xffffffffu) {
    out.push_back(static_cast<char>(0xce));
    be(4);
  } else {
    out.push_back(static_cast<char>(0xcf));
    be(8);
  }
}

// Values from 0 up take the unsigned forms, so 200 is cc c8. Negative ones are cut from their
// two's complement bits: -33 becomes d0 df.
void PackInt(std::string& out, int64_t v) {
  if (v >= 0) return PackUint(out, static_cast<uint64_t>(v));
  auto u = static_cast<uint64_t>(v);
  auto be = [&](int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
  };
  // The low byte of -32 to -1 is e0 to ff, which is itself the one-byte form, so no prefix is
  // needed.
  if (v >= -32) {
    out.push_back(static_cast<char>(v));
  } else if (v >= INT8_MIN) {
    out.push_back(static_cast<char>(0xd0));
    be(1);
  } else if (v >= INT16_MIN) {
    out.push_back(static_cast<char>(0xd1));
    be(2);
  } else if (v >= INT32_MIN) {
    out.push_back(static_cast<char>(0xd2));
    be(4);
  } else {
    out.push_back(static_cast<char>(0xd3));
    be(8);
  }
}

// The length counts bytes, not characters. "Hash" is written as a4 and its four bytes.
void PackStr(std::string& out, std::string_view s) {
  size_t n = s.size();
  if (n < 32) {
    out.push_back(static_cast<char>(0xa0 | n));
  } else if (n <= 0xff) {
    out.push_back(static_cast<char>(0xd9));
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(0xda));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(0xdb));
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
  out.append(s);
}

}  // namespace

// Only the record's own fields count. The Base part is left out, so records held by different
// table objects can be equal.
bool operator==(const FileChunk& a, const FileChunk& b) {
  return a.Id == b.Id && a.No == b.No && a.Hash == b.Hash && a.FileHash == b.FileHash && a.Size == b.Size &&
         a.Type == b.Type && a.CheckTime == b.CheckTime;
}

utils::Result<FileChunk> NewFileChunk(std::shared_ptr<db::DB> d) {
  FileChunk t;
  t.SetTable(std::string(kFileChunkTable), {"hash"});
  if (auto st = t.Open(std::move(d)); !st) return utils::Fail(st.error());
  return t;
}

utils::Status FileChunk::Init() {
  if (!Engine) return utils::Fail(kErrConnectionNotInit);
  SetTable(std::string(kFileChunkTable), {"hash"});
  return CreateAndIndex();
}

// FromMap reads these same keys, so a renamed key has to change in both.
Object FileChunk::ToMap() const {
  return Object{{"id", UintValue(Id)},     {"no", UintValue(No)},         {"hash", Hash},
                {"filehash", FileHash},    {"size", UintValue(Size)},     {"type", IntValue(Type)},
                {"checktime", IntValue(CheckTime)}};
}

utils::Result<FileChunk> FileChunk::FromMap(const Object& doc) {
  FileChunk r;
  // Every read runs before the first check, and the first failure in list order is returned. An
  // absent field keeps its default in r, so an empty object gives a blank record, not an error.
  for (auto st : {fields::Uint(doc, "id", r.Id), fields::Uint(doc, "no", r.No), fields::Text(doc, "hash", r.Hash),
                  fields::Text(doc, "filehash", r.FileHash), fields::Uint(doc, "size", r.Size),
                  fields::Int(doc, "type", r.Type), fields::Int(doc, "checktime", r.CheckTime)}) {
    if (!st) return utils::Fail(st.error());
  }
  return r;
}

utils::Result<int64_t> FileChunk::Add(const FileChunk& r) {
  auto id = FindDocId("hash", Value(r.Hash));
  if (!id) return id;
  // The stored document wins: its other fields stay as they are even where r differs.
  if (*id != 0) return *id;
  auto ins = Col->Insert(StructToMap(r));
  if (!ins.ok()) return utils::Fail(*ins.err);
  return ins.id;
}

utils::Status FileChunk::Del() { return Delete(Hash); }

utils::Status FileChunk::Delete(const std::string& hash) {
  auto id = FindDocId("hash", Value(hash));
  if (!id) return utils::Fail(id.error());
  // A hash that is not stored counts as deleted, so a repeated call succeeds.
  if (*id == 0) return {};
  return DeleteByDocId(*id);
}

// The whole document is replaced, so fields this object never loaded overwrite the stored ones.
// FindSelfByHash can fill them first.
utils::Status FileChunk::Update() {
  auto id = FindDocId("hash", Value(Hash));
  if (!id) return utils::Fail(id.error());
  if (*id == 0) return {};
  return UpdateByDocId(*id, StructToMap(*this));
}

std::pair<std::vector<FileChunk>, std::optional<utils::Error>> FileChunk::GetAll(const Object&) {
  std::vector<FileChunk> out;
  std::optional<utils::Error> last;
  if (auto st = NeedCol(); !st) return {out, st.error()};
  Col->ForEachDoc([&](int64_t, std::string_view text) {
    auto doc = db::DecodeObject(text, true);
    if (!doc) {
      last = doc.error();
      return true;
    }
    auto r = FromMap(doc->value_or(Object{}));
    if (!r) {
      last = r.error();
      return true;
    }
    // A good document clears an earlier failure. Good, bad, good gives two records and no error;
    // good, bad gives one record and the error.
    last.reset();
    out.push_back(std::move(*r));
    return true;
  });
  return {std::move(out), last};
}

utils::Result<std::pair<std::optional<FileChunk>, int64_t>> FileChunk::GetByHash(const std::string& hash) {
  using Answer = std::pair<std::optional<FileChunk>, int64_t>;
  auto id = FindDocId("hash", Value(hash));
  if (!id) return utils::Fail(id.error());
  if (*id == 0) return Answer{std::nullopt, 0};
  auto r = FindByDocId(*id);
  if (!r) return utils::Fail(r.error());
  // The document can be gone by the time it is read, and then the id is 0 too. Moving from an
  // optional leaves it engaged, so testing *r here still works.
  return Answer{std::move(*r), *r ? *id : 0};
}

utils::Result<bool> FileChunk::FindSelfByHash() {
  auto found = GetByHash(Hash);
  if (!found) return utils::Fail(found.error());
  if (!found->first) return false;
  const FileChunk& r = *found->first;
  // Fields are copied one by one because r comes from FromMap without an open table; assigning it
  // whole would replace this object's Base part as well.
  Id = r.Id;
  No = r.No;
  FileHash = r.FileHash;
  Size = r.Size;
  Type = r.Type;
  CheckTime = r.CheckTime;
  return true;
}

// A hit also overwrites this object's fields with the stored ones.
utils::Result<bool> FileChunk::Exists() { return FindSelfByHash(); }

utils::Result<std::optional<FileChunk>> FileChunk::FindByDocId(int64_t id) {
  auto doc = Read(id);
  if (!doc) return utils::Fail(doc.error());
  if (!*doc) return std::optional<FileChunk>();
  auto r = FromMap(**doc);
  if (!r) return utils::Fail(r.error());
  return std::optional<FileChunk>(std::move(*r));
}

std::string FileChunk::JSON() const {
  std::string out;
  // 0x87 opens a map of exactly seven pairs. A field added below must raise this count, or readers
  // stop early.
  out.push_back(static_cast<char>(0x87));
  PackStr(out, "Id");
  PackUint(out, Id);
  PackStr(out, "No");
  PackUint(out, No);
  PackStr(out, "Hash");
  PackStr(out, Hash);
  PackStr(out, "FileHash");
  PackStr(out, FileHash);
  PackStr(out, "Size");
  PackUint(out, Size);
  PackStr(out, "Type");
  PackInt(out, Type);
  PackStr(out, "CheckTime");
  PackInt(out, CheckTime);
  return out;
}

}  // namespace zelbstorage::docdb
