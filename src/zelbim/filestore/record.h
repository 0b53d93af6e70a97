// The byte layout of a log store record, its per-block checksum, the block
// size rule and the process-wide bound on concurrent disk operations.
//
// A record, all integers little-endian:
//   [0,4)   length word: total length rl in bits 0-30, bit 31 = has headers
//   [4,12)  sequence word: bit 62 tombstone, bit 63 erased
//   [12,20) timestamp, ns since the Unix epoch
//   [20,22) subject length
//   subject, [4-byte header length, header block], payload, 8-byte checksum
//
// The checksum is HighwayHash-64 keyed per block, fed bytes 4-19, the
// subject, the header block and the payload.
//
// BlockHash and the free functions are safe to share between threads; the
// semaphore is shared by design.
#pragma once

#include "utils/error.h"
#include "utils/thread_annotations.h"

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace zelbim::filestore {

inline constexpr std::size_t msgHdrSize = 22;
inline constexpr std::size_t checksumSize = 8;
inline constexpr std::size_t emptyRecordLen = 30;
inline constexpr std::uint64_t rlBadThresh = 32 * 1024 * 1024;
inline constexpr std::uint32_t hbit = 0x80000000u;
inline constexpr std::uint64_t tbit = 0x4000000000000000ull;
inline constexpr std::uint64_t xbit = 0x8000000000000000ull;
inline constexpr std::uint32_t cbit = 0x80000000u;
inline constexpr std::uint32_t dbit = 0x40000000u;
inline constexpr std::uint64_t defaultLargeBlockSize = 8 * 1024 * 1024;
inline constexpr std::uint64_t defaultMediumBlockSize = 4 * 1024 * 1024;
inline constexpr std::uint64_t defaultSmallBlockSize = 1024 * 1024;
inline constexpr std::uint64_t maximumEncryptedBlockSize = 2 * 1024 * 1024;
inline constexpr std::uint64_t FileStoreMinBlkSize = 32000;
inline constexpr std::uint64_t FileStoreMaxBlkSize = 8 * 1024 * 1024;

// The record length of a message; headers count only when non-empty.
inline std::uint64_t RecordLen(std::size_t slen, std::size_t hlen, std::size_t mlen) {
  return hlen > 0 ? 34 + slen + hlen + mlen : 30 + slen + mlen;
}

// The 32-byte SHA-256 digest of `text` as four little-endian words.
std::array<std::uint64_t, 4> HashKey(std::string_view text);
// The key of block `index` of stream `name`: from "name-index".
std::array<std::uint64_t, 4> HashKeyForBlock(std::string_view name, std::uint32_t index);

// A keyed HighwayHash-64.
class BlockHash {
 public:
  BlockHash() = default;
  explicit BlockHash(const std::array<std::uint64_t, 4>& key) : key_(key) {}
  std::uint64_t Sum(std::string_view b) const;
  // The checksum of a record's covered parts, in their order.
  std::uint64_t Record(std::string_view seq_ts, std::string_view subj, std::string_view hdr,
                       std::string_view msg) const;

 private:
  std::array<std::uint64_t, 4> key_{};
};

// Appends one record to `out`; returns its checksum. `seq` is the sequence
// word as stored, flags included.
std::uint64_t AppendRecord(std::string& out, const BlockHash& hh, std::uint64_t seq, std::int64_t ts,
                           std::string_view subj, std::string_view hdr, std::string_view msg);

struct RecordView {
  std::uint32_t rl = 0;  // length without hbit
  bool has_hdr = false;
  std::uint64_t seq = 0;  // sequence word, flags included
  std::int64_t ts = 0;
  std::string_view subj, hdr, msg;
  std::uint64_t checksum = 0;
};

// The record at the start of `buf` under the readers' length rules; errBadMsg
// when it breaks them. The checksum is not verified here.
utils::Result<RecordView> ParseRecord(std::string_view buf);
// True when the record's stored checksum matches its bytes.
bool VerifyRecord(const RecordView& r, std::string_view raw, const BlockHash& hh);

std::uint32_t GetU32(const char* p);
std::uint64_t GetU64(const char* p);
void PutU32(char* p, std::uint32_t v);
void PutU64(char* p, std::uint64_t v);

// Walks the whole records at the start of `buf` under the length rules of
// the cache index, with `hh` also checking each record's checksum, and calls
// `each(at, rl)` for every record taken. Returns the offset where the walk
// stopped: the size of `buf` when every byte belongs to a record.
template <class Each>
std::size_t WalkRecords(std::string_view buf, const BlockHash* hh, Each&& each) {
  std::size_t at = 0;
  while (buf.size() - at >= msgHdrSize) {
    const std::uint32_t rl = GetU32(buf.data() + at) & ~hbit;
    const std::int64_t slen =
        static_cast<unsigned char>(buf[at + 20]) | (static_cast<unsigned char>(buf[at + 21]) << 8);
    if (rl < msgHdrSize || slen > std::int64_t{rl} - 30 || rl > buf.size() - at || rl > rlBadThresh) break;
    if (hh) {
      const std::string_view raw = buf.substr(at, rl);
      auto r = ParseRecord(raw);
      if (!r || !VerifyRecord(*r, raw, *hh)) break;
    }
    each(at, rl);
    at += rl;
  }
  return at;
}

// Retention policies of the stream configuration.
enum class RetentionPolicy : int { LimitsPolicy = 0, InterestPolicy = 1, WorkQueuePolicy = 2 };

// The block size the store picks when none is configured.
std::uint64_t DynBlkSize(RetentionPolicy retention, std::int64_t max_bytes, bool encrypted);

// The size of the disk operation semaphore for P usable processors.
int DiskOpTokens(int p);
// P from the process's CPU affinity.
int UsableProcessors();

// The process-wide disk operation semaphore: every file system call of the
// store holds one token, never while waiting for a store or block lock.
class DiskOps {
 public:
  explicit DiskOps(int tokens) : free_(tokens) {}
  void Acquire();
  void Release();
  static DiskOps& Global();

 private:
  utils::Mutex mu_;
  std::condition_variable cv_;
  int free_ GUARDED_BY(mu_);
};

// Holds one token for its scope.
class DiskOpToken {
 public:
  DiskOpToken() { DiskOps::Global().Acquire(); }
  ~DiskOpToken() { DiskOps::Global().Release(); }
  DiskOpToken(const DiskOpToken&) = delete;
  DiskOpToken& operator=(const DiskOpToken&) = delete;
};

}  // namespace zelbim::filestore
