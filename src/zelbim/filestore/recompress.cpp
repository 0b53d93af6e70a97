// Compressed block files: reading them back, and the background rewrite of
// each block that has filled up.
#include "zelbim/filestore/buffers.h"
#include "zelbim/filestore/compress.h"
#include "zelbim/filestore/store.h"
#include "zelbim/filestore/store_block.h"

#include <leveldb/env.h>

#include <cstring>
#include <filesystem>
#include <mutex>

namespace zelbim::filestore {
namespace {

utils::Error Wrap(const char* what, const utils::Error& cause) {
  return utils::Error(std::string(what) + ": " + cause.message(), cause);
}

}  // namespace

utils::Result<std::string> FileStore::loadBlockContent(Block& b, StoreCompression* stored, Undecoded* salvage) {
  if (auto r = ensureBlockKeys(b); !r) return utils::Fail(r.error());
  auto raw = loadBlock(b);
  if (!raw) return utils::Fail(raw.error());
  if (auto r = decipherBlockBytes(b, *raw); !r) {
    recycleMsgBlockBuf(std::move(*raw));
    return utils::Fail(r.error());
  }
  // A plain block is the loaded buffer itself: no copy of it.
  CompressionInfo meta;
  auto n = meta.UnmarshalMetadata(*raw);
  if (n && *n == 0) {
    if (stored) *stored = StoreCompression::NoCompression;
    return std::move(*raw);
  }
  StoreCompression how = StoreCompression::NoCompression;
  auto content = decompressIfNeeded(*raw, how);
  if (!content && salvage) {
    SalvagedContent kept = salvageCompressed(*raw);
    recycleMsgBlockBuf(std::move(*raw));
    salvage->err = content.error();
    salvage->size = kept.size;
    // Only S2 content is salvaged: broken metadata leaves nothing.
    if (stored) *stored = kept.content.empty() ? StoreCompression::NoCompression : StoreCompression::S2Compression;
    return std::move(kept.content);
  }
  if (!content) {
    recycleMsgBlockBuf(std::move(*raw));
    return utils::Fail(content.error());
  }
  if (stored) *stored = how;
  if (how == StoreCompression::NoCompression) return std::move(*raw);  // the pooled buffer, not a copy
  recycleMsgBlockBuf(std::move(*raw));
  return content;
}

void FileStore::startRecompression(const BlockPtr& b) {
  // Stopping waits for the group, so the store outlives the task; the task
  // holds no reference that could make it the store's last owner.
  cmp_tasks_.Go([this, b] { (void)recompressOnDiskIfNeeded(*b); });
}

utils::Status FileStore::recompressOnDiskIfNeeded(Block& b) {
  utils::WriterLock bl(b.mu);
  if (b.closed || b.mfn.empty()) return {};
  const StoreCompression alg = fcfg_.Compression;
  // The file must hold every record before it is rewritten: with
  // asynchronous flushing the last ones may still wait in the cache.
  if (b.mfd && b.Pending() > 0) {
    std::optional<LostStreamData> lost;
    auto r = flushPendingMsgsLocked(b, lost);
    if (lost) rebuildStateInBackground(lost);
    if (!r) return r;
  }
  if (auto r = ensureBlockKeys(b); !r) return r;
  auto raw = loadBlock(b);
  if (!raw) return utils::Fail(Wrap("failed to read original block from disk", raw.error()));
  struct Give {
    std::string& s;
    ~Give() { recycleMsgBlockBuf(std::move(s)); }
  } give{*raw};
  if (auto r = decipherBlockBytes(b, *raw); !r) return r;
  CompressionInfo meta;
  auto n = meta.UnmarshalMetadata(*raw);
  if (!n) return utils::Fail(Wrap("failed to read existing metadata header", n.error()));
  if (*n > 0 && meta.Algorithm == alg) return {};
  auto plain = Decompress(*n > 0 ? meta.Algorithm : StoreCompression::NoCompression, std::string_view(*raw).substr(*n));
  if (!plain) return utils::Fail(Wrap("failed to decompress original block", plain.error()));

  const std::string tmp = b.mfn + ".tmp";
  std::unique_ptr<leveldb::WritableFile> f;
  {
    DiskOpToken tok;
    leveldb::WritableFile* wf = nullptr;
    if (auto s = env_->NewWritableFile(tmp, &wf); !s.ok())
      return utils::Fail(Wrap("failed to create temporary file", store_internal::EnvError(s)));
    f.reset(wf);
  }
  store_internal::SetMode(tmp, store_internal::kFilePerms);
  const auto discard = [&](const utils::Error& e) {
    f->Close();
    f.reset();
    env_->RemoveFile(tmp);
    return utils::Fail(e);
  };
  auto packed = Compress(alg, *plain);
  if (!packed) return discard(Wrap("failed to compress block", packed.error()));
  std::string out;
  out.reserve(kMaxMetadataLen + packed->size());
  CompressionInfo{alg, plain->size()}.MarshalMetadata(out);
  out.append(*packed);
  if (b.bek && !out.empty()) {
    // Compressed first, then enciphered from offset 0 by a fresh stream.
    auto fresh = genBlockEncryptionKey(fcfg_.Cipher, b.seed, b.nonce);
    if (!fresh) return discard(fresh.error());
    (*fresh)->XORKeyStream(out);
    b.bek = std::move(*fresh);
  }
  if (auto s = f->Append(leveldb::Slice(out.data(), out.size())); !s.ok())
    return discard(Wrap("failed to write to temporary file", store_internal::EnvError(s)));
  if (auto s = f->Sync(); !s.ok()) return discard(Wrap("failed to sync temporary file", store_internal::EnvError(s)));
  if (auto s = f->Close(); !s.ok()) {
    f.reset();
    env_->RemoveFile(tmp);
    return utils::Fail(Wrap("failed to close temporary file", store_internal::EnvError(s)));
  }
  f.reset();
  // An append handle would keep writing to the replaced file.
  if (b.mfd) {
    b.mfd->Close();
    b.mfd.reset();
  }
  if (auto s = env_->RenameFile(tmp, b.mfn); !s.ok())
    return utils::Fail(Wrap("failed to move temporary file into place", store_internal::EnvError(s)));
  b.cmp = alg;
  b.rbytes = out.size();
  return {};
}

utils::Result<std::string> FileStore::keepDamagedFile(Block& b) {
  // "<n>.blk.damaged", then "-2", "-3"...: an earlier copy stays too. Not
  // a block or key file name, so no listing of the store takes it.
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string to;
  for (int k = 1;; ++k) {
    to = b.mfn + ".damaged" + (k == 1 ? std::string() : "-" + std::to_string(k));
    if (!fs::exists(to, ec) && !ec) break;
    if (ec) return utils::Fail(utils::Error("could not keep damaged block file: " + ec.message()));
    // Kept already, by a rebuild whose rewrite then failed.
    if (fs::equivalent(b.mfn, to, ec)) return to;
    ec.clear();
  }
  DiskOpToken tok;
  // A second name for the same bytes, so the block file can be replaced
  // at once; a copy where links are not had.
  fs::create_hard_link(b.mfn, to, ec);
  if (ec) {
    ec.clear();
    fs::copy_file(b.mfn, to, ec);
  }
  if (ec) {
    utils::Error e("could not keep damaged block file: " + ec.message());
    fs::remove(to, ec);
    return utils::Fail(std::move(e));
  }
  if (!b.kfn.empty() && fs::exists(b.kfn, ec)) {
    // Its key reads it after the block has gone.
    const std::string key = b.kfn + to.substr(b.mfn.size());
    fs::copy_file(b.kfn, key, fs::copy_options::overwrite_existing, ec);
  }
  return to;
}

bool FileStore::fileLooksCompressed(Block& b) {
  // An enciphered file whose keys do not load is as unreadable as one that
  // does not decompress.
  if (!ensureBlockKeys(b)) return true;
  char head[kMaxMetadataLen];
  leveldb::Slice got;
  {
    DiskOpToken tok;
    leveldb::RandomAccessFile* raw = nullptr;
    if (!env_->NewRandomAccessFile(b.mfn, &raw).ok()) return false;  // a new file
    std::unique_ptr<leveldb::RandomAccessFile> f(raw);
    if (!f->Read(0, sizeof(head), &got, head).ok()) return false;
    // The bytes may lie in the file's mapping, which goes with the file.
    if (got.data() != head) std::memcpy(head, got.data(), got.size());
    got = leveldb::Slice(head, got.size());
  }
  char plain[kMaxMetadataLen];
  if (b.bek) {
    // A stream of its own: the block's stays where it stands.
    auto fresh = genBlockEncryptionKey(fcfg_.Cipher, b.seed, b.nonce);
    if (!fresh) return true;
    (*fresh)->XORKeyStream(plain, got.data(), got.size());
    got = leveldb::Slice(plain, got.size());
  }
  CompressionInfo meta;
  auto n = meta.UnmarshalMetadata(std::string_view(got.data(), got.size()));
  return !n || *n > 0;
}

utils::Status FileStore::ensurePlainForAppend(Block& b) {
  if (!fileLooksCompressed(b)) return {};
  StoreCompression stored = StoreCompression::NoCompression;
  auto content = loadBlockContent(b, &stored);
  if (!content) return utils::Fail(content.error());
  struct Give {
    std::string& s;
    ~Give() { recycleMsgBlockBuf(std::move(s)); }
  } give{*content};
  if (stored == StoreCompression::NoCompression) return {};
  auto written = rewriteBlockFile(b, *content, StoreCompression::NoCompression);
  if (!written) return utils::Fail(written.error());
  b.cmp = StoreCompression::NoCompression;
  b.rbytes = *written;
  return {};
}

}  // namespace zelbim::filestore
