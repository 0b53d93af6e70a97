// The settings of a log store, the stream configuration it records in
// "meta.inf", and the records its queries return.
//
// Plain values: copy them freely; share a value between threads read-only.
#pragma once

#include "zelbim/filestore/record.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace leveldb {
class Env;
}
namespace utils {
class Clock;
}

namespace zelbim::filestore {

class StoreTimers;

using Nanos = std::chrono::nanoseconds;

enum class StoreCipher : int { ChaCha = 0, AES = 1, NoCipher = 2 };
enum class StoreCompression : std::uint8_t { NoCompression = 0, S2Compression = 1 };
enum class DiscardPolicy : int { DiscardOld = 0, DiscardNew = 1 };
enum class StorageType : int { FileStorage = 22, MemoryStorage = 33, AnyStorage = 44 };

inline constexpr Nanos defaultCacheBufferExpiration = std::chrono::seconds(10);
inline constexpr Nanos defaultFssExpiration = std::chrono::seconds(120);
inline constexpr Nanos defaultSyncInterval = std::chrono::seconds(120);

struct FileStoreConfig {
  std::string StoreDir;
  std::uint64_t BlockSize = 0;
  Nanos CacheExpire{0};
  Nanos SubjectStateExpire{0};
  Nanos SyncInterval{0};
  bool SyncAlways = false;
  bool AsyncFlush = false;
  StoreCipher Cipher = StoreCipher::ChaCha;
  StoreCompression Compression = StoreCompression::NoCompression;
  // The file layer; none means the platform's.
  leveldb::Env* env = nullptr;
  // Wall-clock time of appends, ages and TTL expiry; none means the real
  // clock.
  const utils::Clock* clock = nullptr;
  // Where the age timer is armed; none means the process's shared timers.
  StoreTimers* timers = nullptr;
};

struct StreamSource {
  std::string Name;
  std::uint64_t OptStartSeq = 0;
  std::optional<std::int64_t> OptStartTime;  // Unix ns, UTC
  std::string FilterSubject;
};

struct StreamConfig {
  std::string Name;
  std::string Description;
  std::vector<std::string> Subjects;
  RetentionPolicy Retention = RetentionPolicy::LimitsPolicy;
  int MaxConsumers = 0;
  std::int64_t MaxMsgs = 0;
  std::int64_t MaxBytes = 0;
  Nanos MaxAge{0};
  std::int64_t MaxMsgsPer = 0;
  std::int32_t MaxMsgSize = 0;
  DiscardPolicy Discard = DiscardPolicy::DiscardOld;
  StorageType Storage = StorageType::FileStorage;
  int Replicas = 0;
  bool NoAck = false;
  std::string Template;
  Nanos Duplicates{0};
  std::optional<StreamSource> Mirror;
  std::vector<StreamSource> Sources;
  std::uint64_t FirstSeq = 0;
  bool AllowDirect = false;
  bool MirrorDirect = false;
  bool DiscardNewPer = false;
  bool Sealed = false;
  bool DenyDelete = false;
  bool DenyPurge = false;
  bool AllowRollup = false;
  bool AllowMsgTTL = false;
  Nanos SubjectDeleteMarkerTTL{0};
  std::map<std::string, std::string> Metadata;
};

// A point in time with the zone offset it was taken in.
struct CreatedTime {
  std::int64_t unix_nanos = 0;
  int utc_offset_seconds = 0;
};

struct FileStreamInfo {
  CreatedTime Created;
  StreamConfig Config;
};

// "Created" in RFC 3339 (fraction without trailing zeros, the time's own
// offset), then the stream settings; "<", ">" and "&" escaped.
std::string EncodeStreamMeta(const FileStreamInfo& info);

struct LostStreamData {
  std::vector<std::uint64_t> Msgs;
  std::uint64_t Bytes = 0;
  bool operator==(const LostStreamData&) const = default;
};

struct StreamState {
  std::uint64_t Msgs = 0;
  std::uint64_t Bytes = 0;
  std::uint64_t FirstSeq = 0;
  std::int64_t FirstTime = 0;  // Unix ns, UTC
  std::uint64_t LastSeq = 0;
  std::int64_t LastTime = 0;
  int NumSubjects = 0;
  int NumDeleted = 0;
  std::vector<std::uint64_t> Deleted;
  std::optional<LostStreamData> Lost;
  int Consumers = 0;
};

// One loaded message; pass the same record to the next load to reuse its
// storage.
struct StoreMsg {
  std::string Subj;
  std::string hdr;
  std::string Msg;
  std::uint64_t Seq = 0;
  std::int64_t ts = 0;
};

}  // namespace zelbim::filestore
