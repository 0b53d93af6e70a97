/*
 * Writes, parses and checksums message records, and also picks block sizes and limits concurrent
 * disk operations. A record is a 32-bit length word, sequence, timestamp, 16-bit subject length,
 * subject, an optional length-prefixed header, the message and a 64-bit checksum, with integers in
 * little-endian order. AppendRecord and ParseRecord must agree on that layout, and both
 * AppendRecord and VerifyRecord get the checksum from BlockHash::Record. Parsing does not check
 * the sum; that is a separate call to VerifyRecord.
 */
#include "zelbim/filestore/record.h"

#include "zelbim/filestore/errors.h"

#include <fmt/format.h>
#include <highwayhash/c_bindings.h>
#include <highwayhash/highwayhash_target.h>
#include <highwayhash/instruction_sets.h>
#include <openssl/sha.h>
#include <sched.h>

#include <algorithm>
#include <cstring>

namespace zelbim::filestore {

std::uint32_t GetU32(const char* p) {
  std::uint32_t v = 0;
  // Going byte by byte makes the result independent of host byte order and alignment. The unsigned
  // cast stops bytes of 0x80 and above from being sign-extended.
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return v;
}
std::uint64_t GetU64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return v;
}
void PutU32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
void PutU64(char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

// The 32-byte SHA-256 digest exactly fills the four 64-bit words of the key.
std::array<std::uint64_t, 4> HashKey(std::string_view text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  std::array<std::uint64_t, 4> key{};
  for (int i = 0; i < 4; ++i) key[i] = GetU64(reinterpret_cast<const char*>(d) + 8 * i);
  return key;
}

// Name "a" with index 7 hashes the text "a-7", so changing this format would make existing
// checksums fail.
std::array<std::uint64_t, 4> HashKeyForBlock(std::string_view name, std::uint32_t index) {
  return HashKey(fmt::format("{}-{}", name, index));
}

std::uint64_t BlockHash::Sum(std::string_view b) const {
  HHKey key;
  std::copy(key_.begin(), key_.end(), key);
  return HighwayHash64(key, b.data(), b.size());
}

std::uint64_t BlockHash::Record(std::string_view seq_ts, std::string_view subj, std::string_view hdr,
                                std::string_view msg) const {
  // The covered parts are not contiguous in a record: hashed as fragments,
  // which gives the hash of their concatenation without gathering them.
  HHKey key;
  std::copy(key_.begin(), key_.end(), key);
  highwayhash::StringView parts[4];
  std::size_t n = 0;
  for (std::string_view p : {seq_ts, subj, hdr, msg})
    if (!p.empty()) parts[n++] = {p.data(), p.size()};
  highwayhash::HHResult64 sum = 0;
  // Run picks an implementation suited to the CPU at run time; the hash is the same with each.
  highwayhash::InstructionSets::Run<highwayhash::HighwayHashCat>(key, static_cast<const highwayhash::StringView*>(parts),
                                                                 n, &sum);
  return sum;
}

std::uint64_t AppendRecord(std::string& out, const BlockHash& hh, std::uint64_t seq, std::int64_t ts,
                           std::string_view subj, std::string_view hdr, std::string_view msg) {
  const auto rl = static_cast<std::uint32_t>(RecordLen(subj.size(), hdr.size(), msg.size()));
  const std::size_t at = out.size();
  out.resize(at + msgHdrSize);
  char* p = out.data() + at;
  // The top-level length word doubles as the header flag: hbit is set only when a header, and so
  // its 4-byte length, is present.
  PutU32(p, hdr.empty() ? rl : (rl | hbit));
  PutU64(p + 4, seq);
  PutU64(p + 12, static_cast<std::uint64_t>(ts));
  // Low byte first: a 300-byte subject is stored as 44, 1. The subject length must fit in 16 bits.
  p[20] = static_cast<char>(subj.size() & 0xff);
  p[21] = static_cast<char>((subj.size() >> 8) & 0xff);
  out.append(subj);
  if (!hdr.empty()) {
    char hl[4];
    PutU32(hl, static_cast<std::uint32_t>(hdr.size()));
    out.append(hl, 4);
    out.append(hdr);
  }
  out.append(msg);
  // The address is taken from out again because the appends may have moved its storage, leaving p
  // dangling. The 16 bytes after the length word are the sequence and timestamp.
  const std::uint64_t sum = hh.Record(std::string_view(out.data() + at + 4, 16), subj, hdr, msg);
  char cs[8];
  PutU64(cs, sum);
  out.append(cs, 8);
  return sum;
}

// The returned subject, header and message are views into buf, which must outlive them. Bytes past
// the record's own length are ignored, so buf may hold further records.
utils::Result<RecordView> ParseRecord(std::string_view buf) {
  if (buf.size() < msgHdrSize) return utils::Fail(errBadMsg);
  RecordView r;
  const std::uint32_t word = GetU32(buf.data());
  r.has_hdr = (word & hbit) != 0;
  r.rl = word & ~hbit;
  const std::int64_t rl = r.rl;
  const std::int64_t slen = static_cast<unsigned char>(buf[20]) | (static_cast<unsigned char>(buf[21]) << 8);
  // The 30 is 22 fixed bytes plus the 8-byte checksum. Signed arithmetic matters here: a length of
  // 25 gives -5, which even an empty subject exceeds, so it is rejected instead of wrapping round.
  if (rl < 22 || slen > rl - 30 || static_cast<std::uint64_t>(rl) > buf.size() ||
      static_cast<std::uint64_t>(rl) > rlBadThresh)
    return utils::Fail(errBadMsg);
  r.seq = GetU64(buf.data() + 4);
  r.ts = static_cast<std::int64_t>(GetU64(buf.data() + 12));
  r.subj = buf.substr(msgHdrSize, static_cast<std::size_t>(slen));
  std::size_t pos = msgHdrSize + static_cast<std::size_t>(slen);
  const std::size_t end = static_cast<std::size_t>(rl) - checksumSize;
  if (r.has_hdr) {
    if (pos + 4 > end) return utils::Fail(errBadMsg);
    const std::uint64_t hlen = GetU32(buf.data() + pos);
    pos += 4;
    // Comparing with the space left keeps the header from running into the checksum, and keeps end
    // - pos below from underflowing.
    if (hlen > end - pos) return utils::Fail(errBadMsg);
    r.hdr = buf.substr(pos, hlen);
    pos += hlen;
  }
  r.msg = buf.substr(pos, end - pos);
  r.checksum = GetU64(buf.data() + end);
  return r;
}

// The raw bytes must start at the same record that r was parsed from, since the sequence and
// timestamp are hashed from there.
bool VerifyRecord(const RecordView& r, std::string_view raw, const BlockHash& hh) {
  return hh.Record(raw.substr(4, 16), r.subj, r.hdr, r.msg) == r.checksum;
}

std::uint64_t DynBlkSize(RetentionPolicy retention, std::int64_t max_bytes, bool encrypted) {
  if (max_bytes > 0) {
    std::uint64_t size = static_cast<std::uint64_t>(max_bytes) / 4 + 1;
    // Rounds up to a multiple of 100: a limit of 1000000 gives 250001, then 250100. The result
    // only selects a tier below; sizes strictly between the two bounds become the medium default.
    if (size % 100 != 0) size += 100 - size % 100;
    if (size <= FileStoreMinBlkSize)
      size = FileStoreMinBlkSize;
    else if (size >= FileStoreMaxBlkSize)
      size = FileStoreMaxBlkSize;
    else
      size = defaultMediumBlockSize;
    if (encrypted && size > maximumEncryptedBlockSize) size = maximumEncryptedBlockSize;
    return size;
  }
  if (encrypted) return maximumEncryptedBlockSize;
  return retention == RetentionPolicy::LimitsPolicy ? defaultLargeBlockSize : defaultMediumBlockSize;
}

// Up to 32 processors the count is held between 4 and 16, so 2 gives 4 and 24 gives 16. Above that
// it is half, so 40 gives 20.
int DiskOpTokens(int p) {
  if (p > 32) return std::max(16, p / 2);
  return std::min(16, std::max(4, p));
}

int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs this thread may run on, which can be fewer than the machine has. On failure it
  // falls back to 1.
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

void DiskOps::Acquire() {
  utils::MutexLock lk(mu_);
  // Rechecking free_ under the lock covers spurious wakeups and a token taken by another thread
  // first. Each Acquire needs a matching Release.
  cv_.wait(lk.Native(), [this]() REQUIRES(mu_) { return free_ > 0; });
  --free_;
}

void DiskOps::Release() {
  {
    utils::MutexLock lk(mu_);
    ++free_;
  }
  // Notifying after the lock is dropped lets the woken thread take it without waiting for this
  // one.
  cv_.notify_one();
}

DiskOps& DiskOps::Global() {
  // Built once, on first use, even with several threads calling; later affinity changes do not
  // alter the number of tokens.
  static DiskOps ops(DiskOpTokens(UsableProcessors()));
  return ops;
}

}  // namespace zelbim::filestore
