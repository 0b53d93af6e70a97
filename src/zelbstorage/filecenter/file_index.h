// File indexes: a stored file's name, size and hash, its chunks with the
// storage nodes that hold each one, and its owners with the encrypted
// passwords that open the chunk key. The records travel as JSON (field
// names as keys, bytes as standard Base64, absent lists and maps null,
// through the shared JsonWriter; map keys in byte order) and as
// MessagePack maps of the same names in field order (integers in the fixed
// width of their type).
//
// The records are plain values used by one task at a time; only a chunk
// node's UpdateTime is stored atomically (AddUpdateShareUser), the one
// concurrent access foreseen. The network operations block their caller
// for the majority request.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"
#include "zelbstorage/p2p/sender.h"

namespace docstore::db {
class DB;
}

namespace zelbstorage::filecenter {

struct ChunkNode {
  std::string RealId;  // the node's address
  std::string Vid;     // its 32-byte virtual id
  int64_t UpdateTime = 0;

  static ChunkNode NewChunkNode(std::string_view vid);
  // now >= UpdateTime + t, Unix seconds.
  bool CheckOvertime(int64_t t) const;
  void UpdateTimex(int64_t t) { UpdateTime = t; }
  bool operator==(const ChunkNode&) const = default;
};

struct ShareUser {
  std::string Vid;
  int64_t UpdateTime = 0;
  bool CheckOvertime(int64_t t) const;
  bool operator==(const ShareUser&) const = default;
};

struct FileChunk {
  uint64_t No = 0;
  uint64_t Size = 0;
  std::string Hash;      // 32 bytes
  std::string FileHash;  // 32 bytes
  std::map<std::string, ChunkNode> ShareNodes;
  std::map<std::string, ChunkNode> StorageNodes;  // by Base58 of Vid

  // The 32 hash bytes taken as text, "_", No.
  std::string GenUnique() const;
  void AddUpdateShareUser(const ChunkNode& user);
  std::vector<ChunkNode> GetUserOnline() const;
  std::vector<ChunkNode> GetShareUserAll() const;
  std::optional<ChunkNode> RandUser() const;
  // Adds this chunk (hashes in Base58, type backup, checked now) to the
  // chunk table of a virtual node's database unless one has its hash.
  utils::Status SaveChunk(std::shared_ptr<docstore::db::DB> vnodeDb) const;
  bool operator==(const FileChunk&) const = default;
};

struct FileOwner {
  std::string Address;
  std::string PubKey;
  std::string PriPwd;
  std::string PassWord;
  std::vector<std::string> AllPassWord;
  int8_t FileSource = 0;

  void MergePwd(FileOwner* f);
  void OverwritePwd(const FileOwner* f);
  void ChangePwd(std::string_view oldPwd, std::string_view newPwd);
  bool operator==(const FileOwner&) const = default;
};

struct FileIndex {
  std::string Name;
  std::string Hash;  // 32 bytes
  uint64_t Size = 0;
  int64_t Time = 0;
  std::vector<std::optional<filecenter::FileChunk>> FileChunk;  // an entry may be absent
  std::map<std::string, filecenter::FileOwner> FileOwner;  // by Base58 of Address
  uint64_t ChunkCount = 0;
  int64_t DataShards = 0;
  int64_t ParityShards = 0;
  bool IsCrypt = false;
  std::string Ext;
  std::string Thumbnail;
  uint8_t IsThumbnail = 0;
  std::string Extend;
  std::string Validate;

  bool VerifyHash() const;
  uint64_t GetRealSize() const;
  std::optional<std::string> CheckPassword(std::string_view p) const;
  // (an owner entry for this node, the chunk key when it opened)
  std::pair<bool, std::optional<std::string>> CheckPriPassword() const;
  std::pair<size_t, std::string> GetOwnerHashWithLen() const;
  void MergeChunkShareUser(const FileIndex& fi);
  bool MergeFileOwner(const FileIndex& fi);
  bool CheckFileOwnerEqual(const FileIndex& fi) const;
  void DeleteChunkShareUser(std::string_view chunkHash, const ChunkNode& user);
  bool CheckChunksHashEqual() const;
  bool AddShareUser(uint64_t no, const ChunkNode& user);
  void AddChunk(const filecenter::FileChunk& chunk);
  std::string GenCheckChunkHash() const;
  std::string GenCheckShareUserHash() const;
  filecenter::FileChunk* FindChunk(std::string_view hash);
  void UpdateChunkUpdateTime(std::string_view hash, std::string_view vid);
  void AddFileOwner(const filecenter::FileOwner& fo);
  bool CheckExists() const;
  bool CheckExistsV1() const;
  bool CheckExistsNew() const;
  bool AllChunkStorageDisable() const;
  bool CleanOfflineNodes();

  // The storage nodes' answer text, "0" on error or silence.
  std::string SendFileIndexToNetWithBackup(std::string_view userNetId, std::string_view userPubKey,
                                           std::string_view describe, std::string_view dir) const;
  // The answer text, empty on failure.
  std::string AddBackupFileOwner(std::string_view password) const;

  bool operator==(const FileIndex&) const = default;
};

struct FindFileIndex {
  std::string Hash;
  bool IsSave = false;
  // The index the storage nodes agree on; none for an empty answer or one
  // without chunks or with a chunk that no storage node holds.
  utils::Result<std::optional<FileIndex>> FindToNet() const;
};

struct RequestFileIndex {
  std::string Hash;
  bool NoThumbnail = false;
};

struct RequestAddFileOwnerV1 {
  std::string FileHash;  // Base58
  filecenter::FileOwner Owner;
};

struct FileIndexData {
  filecenter::FileIndex FileIndex;
  int8_t Platform = 0;
  std::string Unique;
  std::string Dir;
  std::string UserNetId;
  std::string UserPubKey;
  std::string Describe;
  std::string Sign;
  std::string UserCategory;
};

// Encodings.
std::string JSON(const FileIndex& fi);
std::string JSON(const FileChunk& c);
std::string JSON(const FileIndexData& d);
std::string MsgPack(const FileIndex& fi);
std::string MsgPack(const RequestFileIndex& r);
std::string MsgPack(const RequestAddFileOwnerV1& r);

// The first JSON value of in, whatever follows it.
utils::Result<FileIndex> ParseJsonFileindex(std::string_view in);
utils::Result<FileIndex> ParseMsgPackFileIndex(std::string_view in);
utils::Result<RequestFileIndex> ParseMsgPackRequestFileIndex(std::string_view in);
utils::Result<RequestAddFileOwnerV1> ParseMsgPackRequestAddFileOwnerV1(std::string_view in);

// The vote key of an answer: GenCheckChunkHash of the index it holds;
// empty (no vote) when it holds none.
std::string FileIndexGenCheckKey(std::string_view answer);

}  // namespace zelbstorage::filecenter
