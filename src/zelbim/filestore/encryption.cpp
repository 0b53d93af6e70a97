// Encryption at rest: the store key in "meta.key" that seals "meta.inf" and
// "index.db", the key of each block in "msgs/%d.key", and the conversions of
// block files found without a key file or under another generator or cipher.
#include "utils/hex.h"
#include "zelbim/filestore/buffers.h"
#include "zelbim/filestore/cipher.h"
#include "zelbim/filestore/compress.h"
#include "zelbim/filestore/store.h"
#include "zelbim/filestore/store_block.h"

#include <fmt/format.h>
#include <leveldb/env.h>

#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

namespace zelbim::filestore {

namespace encryption_internal {

namespace fs = std::filesystem;
using store_internal::Block;

std::size_t NonceSizeOf(StoreCipher kind) { return kind == StoreCipher::ChaCha ? 24 : 16; }

StoreCipher OtherCipher(StoreCipher kind) {
  return kind == StoreCipher::ChaCha ? StoreCipher::AES : StoreCipher::ChaCha;
}

// Whether a block file's bytes, deciphered as far as they are, hold the
// block's records once any compression is undone: none at all, or whole
// ones under their checksums from offset 0 on. Bytes still enciphered under
// another key fail at once. A torn or damaged record after whole ones is the
// rebuild's to cut, as in any block. A compressed file that does not
// decompress gives the error of that.
utils::Result<bool> ReadsAsRecords(std::string_view file, const BlockHash& hh) {
  auto content = decompressIfNeeded(file);
  if (!content) return utils::Fail(content.error());
  return content->empty() || WalkRecords(*content, &hh, [](std::size_t, std::uint32_t) {}) > 0;
}

bool Reads(std::string_view file, const BlockHash& hh) {
  auto r = ReadsAsRecords(file, hh);
  return r && *r;
}

// A missing file is the one failure of a look-up that is no error here.
utils::Status CheckPath(const std::string& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return utils::Fail(ec.message());
  return {};
}

struct Pooled {
  std::string& s;
  ~Pooled() { recycleMsgBlockBuf(std::move(s)); }
};

}  // namespace encryption_internal

namespace ei = encryption_internal;

std::string FileStore::keyFileName(std::uint32_t index) const {
  return (ei::fs::path(msgs_dir_) / fmt::format("{}.key", index)).string();
}

utils::Result<KeySet> FileStore::genEncryptionKeys(std::string_view context) {
  if (!prf_) return utils::Fail(errNoEncryption);
  return MakeKeySet(fcfg_.Cipher, prf_, context, random_);
}

// ---------------------------------------------------------------------------
// The store key

utils::Status FileStore::setupAEK(bool* made) {
  if (!prf_ || aek_) return {};
  // A store key that still opens stays: "meta.inf" was sealed with it.
  if (recoverAEK()) return {};
  auto ks = genEncryptionKeys(cfg_.Config.Name);
  if (!ks) return utils::Fail(ks.error());
  const std::string path = (ei::fs::path(fcfg_.StoreDir) / "meta.key").string();
  if (auto r = ei::CheckPath(path); !r) return r;
  // Synced, and in place whole or not at all: the store's files cannot be
  // read without it, and the old one stays until the new one is whole.
  const std::string tmp = path + ".tmp";
  if (auto r = writeFileSynced(tmp, ks->sealed); !r) {
    removeFileQuietly(tmp);
    return r;
  }
  if (auto r = renameSynced(tmp, path); !r) {
    removeFileQuietly(tmp);
    return r;
  }
  aek_ = std::move(ks->key);
  if (made) *made = true;
  return {};
}

bool FileStore::streamMetaOpens() {
  if (!recoverAEK()) return false;
  const ei::fs::path dir(fcfg_.StoreDir);
  auto data = readFileIfExists((dir / "meta.inf").string());
  auto sum = readFileIfExists((dir / "meta.sum").string());
  if (!data || !*data || !sum || !*sum) return false;
  const std::string& sealed = **data;
  char digest[8];
  PutU64(digest, hh_.Sum(sealed));
  if (**sum != utils::HexEncode(std::string_view(digest, 8))) return false;
  const std::size_t ns = aek_->NonceSize();
  return sealed.size() >= ns && aek_->Open(std::string_view(sealed).substr(0, ns), std::string_view(sealed).substr(ns));
}

utils::Status FileStore::recoverAEK() {
  if (!prf_ || aek_) return {};
  std::string file;
  {
    DiskOpToken tok;
    const std::string path = (ei::fs::path(fcfg_.StoreDir) / "meta.key").string();
    if (auto s = leveldb::ReadFileToString(env_, path, &file); !s.ok())
      return utils::Fail(store_internal::EnvError(s));
  }
  auto seed = OpenKeyFile(fcfg_.Cipher, prf_, cfg_.Config.Name, file);
  if (!seed) return utils::Fail(seed.error());
  auto key = genEncryptionKey(fcfg_.Cipher, *seed);
  WipeBytes(*seed);
  if (!key) return utils::Fail(key.error());
  aek_ = std::move(*key);
  return {};
}

utils::Result<std::string> FileStore::sealWithStoreKey(std::string_view plain) {
  const std::size_t ns = aek_->NonceSize();
  std::string out(ns, '\0');
  auto got = random_(out);
  if (!got) return utils::Fail(got.error());
  if (*got != ns) return utils::Fail(fmt::format("not enough nonce bytes read ({} != {})", *got, ns));
  out += aek_->Seal(std::string_view(out).substr(0, ns), plain);
  return out;
}

// ---------------------------------------------------------------------------
// Block keys

utils::Status FileStore::genEncryptionKeysForBlock(Block& b, bool pending) {
  auto ks = genEncryptionKeys(fmt::format("{}:{}", cfg_.Config.Name, b.index));
  if (!ks) return utils::Fail(ks.error());
  const std::string kfn = keyFileName(b.index);
  const std::string path = pending ? kfn + ".tmp" : kfn;
  if (auto r = ei::CheckPath(path); !r) return r;
  // Durable with its name before any byte under it is written: a block
  // file that reaches the disk without its key reads as nothing.
  if (auto r = writeFileSynced(path, ks->sealed); !r) return r;
  b.aek = std::move(ks->key);
  b.bek = std::move(ks->stream);
  WipeBytes(b.seed);
  b.seed = std::move(ks->seed);
  b.nonce = ks->sealed.substr(0, ks->sealed.size() - kSeedSize - AuthCipher::kOverhead);
  b.kfn = kfn;
  return {};
}

void FileStore::dropBlockKeys(Block& b) {
  b.aek.reset();
  b.bek.reset();
  WipeBytes(b.seed);
  b.nonce.clear();
  b.kfn.clear();
}

utils::Status FileStore::placeKeyFile(std::uint32_t index) {
  const std::string kfn = keyFileName(index);
  return renameSynced(kfn + ".tmp", kfn);
}

utils::Status FileStore::ensureBlockKeys(Block& b) {
  if (!prf_ || b.bek) return {};
  return loadEncryptionForMsgBlock(b);
}

utils::Status FileStore::loadEncryptionForMsgBlock(Block& b) {
  if (!prf_) return {};
  const std::string kfn = keyFileName(b.index);
  auto file = readFileIfExists(kfn);
  // Only a missing key file means a plain block: a key file that cannot be
  // read now may still hold the only copy of the block's seed.
  if (!file) return utils::Fail(file.error());
  // An empty block file holds nothing under any key: one that is missing,
  // short or not its own (a crash while the block was made) is replaced.
  bool empty = false;
  {
    DiskOpToken tok;
    std::uint64_t size = 0;
    empty = env_->GetFileSize(b.mfn, &size).ok() && size == 0;
  }
  if (!*file) return empty ? genEncryptionKeysForBlock(b) : convertToEncrypted(b);
  const std::string& key_file = **file;
  if (key_file.size() < minBlkKeySize) return empty ? genEncryptionKeysForBlock(b) : utils::Fail(errBadKeySize);
  auto kek = KeyEncryptionCipher(fcfg_.Cipher, prf_, fmt::format("{}:{}", cfg_.Config.Name, b.index));
  if (!kek) return utils::Fail(kek.error());
  const std::size_t ns = (*kek)->NonceSize();
  auto seed = (*kek)->Open(std::string_view(key_file).substr(0, ns), std::string_view(key_file).substr(ns));
  if (!seed || seed->size() != kSeedSize) {
    if (seed) WipeBytes(*seed);
    return empty ? genEncryptionKeysForBlock(b) : convertCipher(b);
  }
  WipeBytes(b.seed);
  b.seed = std::move(*seed);
  b.nonce = key_file.substr(0, ns);
  auto aek = genEncryptionKey(fcfg_.Cipher, b.seed);
  if (!aek) return utils::Fail(aek.error());
  b.aek = std::move(*aek);
  auto bek = genBlockEncryptionKey(fcfg_.Cipher, b.seed, b.nonce);
  if (!bek) return utils::Fail(bek.error());
  b.bek = std::move(*bek);
  b.kfn = kfn;
  return {};
}

utils::Status FileStore::convertToEncrypted(Block& b) {
  auto raw = loadBlock(b);
  if (!raw) return utils::Fail(raw.error());
  ei::Pooled give{*raw};
  auto plain = ei::ReadsAsRecords(*raw, b.hh);
  if (!plain || !*plain) {
    // No plain records: enciphered already, perhaps by a conversion that
    // did not get to put its key file in place.
    auto done = finishInterruptedConversion(b, false);
    if (!done) return utils::Fail(done.error());
    if (*done) return {};
    return utils::Fail(plain ? errCorruptState : plain.error());
  }
  // The file's bytes as they were, still compressed when they were.
  return rekeyBlock(b, *raw);
}

std::vector<std::pair<const KeyGen*, StoreCipher>> FileStore::keyCandidates() const {
  const StoreCipher other = ei::OtherCipher(fcfg_.Cipher);
  std::vector<std::pair<const KeyGen*, StoreCipher>> out;
  for (const KeyGen* gen : {&prf_, &oldprf_})
    if (*gen) out.insert(out.end(), {{gen, fcfg_.Cipher}, {gen, other}});
  return out;
}

utils::Status FileStore::convertCipher(Block& b) {
  const std::string kfn = keyFileName(b.index);
  std::string old_file;
  {
    DiskOpToken tok;
    if (auto s = leveldb::ReadFileToString(env_, kfn, &old_file); !s.ok())
      return utils::Fail(store_internal::EnvError(s));
  }
  if (old_file.size() < minBlkKeySize) return utils::Fail(errBadKeySize);
  const std::string context = fmt::format("{}:{}", cfg_.Config.Name, b.index);
  for (const auto& [gen, kind] : keyCandidates()) {
    auto seed = OpenKeyFile(kind, *gen, context, old_file);
    if (!seed) continue;
    if (seed->size() != kSeedSize) {
      WipeBytes(*seed);
      continue;
    }
    auto old = genBlockEncryptionKey(kind, *seed, std::string_view(old_file).substr(0, ei::NonceSizeOf(kind)));
    WipeBytes(*seed);
    if (!old) return utils::Fail(old.error());
    auto raw = loadBlock(b);
    if (!raw) return utils::Fail(raw.error());
    ei::Pooled give{*raw};
    (*old)->XORKeyStream(*raw);
    auto reads = ei::ReadsAsRecords(*raw, b.hh);
    if (!reads || !*reads) {
      // Not under its old key: perhaps a re-keying that did not get to
      // replace the key file.
      auto done = finishInterruptedConversion(b, false);
      if (!done) return utils::Fail(done.error());
      if (*done) return {};
      return utils::Fail(reads ? errCorruptState : reads.error());
    }
    return rekeyBlock(b, *raw);
  }
  // The key of an interrupted re-keying may be the one the block is under.
  auto done = finishInterruptedConversion(b, false);
  if (!done) return utils::Fail(done.error());
  if (*done) return {};
  return utils::Fail(errUnableToRecoverKeys);
}

utils::Status FileStore::rekeyBlock(Block& b, std::string_view file) {
  const std::string pending = keyFileName(b.index) + ".tmp";
  if (auto r = genEncryptionKeysForBlock(b, true); !r) {
    removeFileQuietly(pending);
    dropBlockKeys(b);
    return r;
  }
  bool placed = false;
  auto written = writeBlockFile(b, file, &placed);
  if (!written && !placed) {
    // Nothing on disk is under the new key yet.
    removeFileQuietly(pending);
    dropBlockKeys(b);
    return utils::Fail(written.error());
  }
  // The block file is under the new key from here on, and so is the block;
  // a key file that cannot be put in place now is found at the next open.
  if (auto r = placeKeyFile(b.index); !r) return r;
  if (!written) return utils::Fail(written.error());
  return {};
}

utils::Result<bool> FileStore::finishInterruptedConversion(Block& b, bool try_plain) {
  auto raw = loadBlock(b);
  if (!raw) return utils::Fail(raw.error());
  ei::Pooled give{*raw};
  const std::string kfn = keyFileName(b.index);
  auto pending = readFileIfExists(kfn + ".tmp");
  if (!pending) return utils::Fail(pending.error());
  if (*pending) {
    const std::string& key_file = **pending;
    const std::string context = fmt::format("{}:{}", cfg_.Config.Name, b.index);
    for (const auto& [gen, kind] : keyCandidates()) {
      auto seed = OpenKeyFile(kind, *gen, context, key_file);
      if (!seed) continue;
      bool under = false;
      if (seed->size() == kSeedSize) {
        const std::string_view nonce = std::string_view(key_file).substr(0, ei::NonceSizeOf(kind));
        if (auto stream = genBlockEncryptionKey(kind, *seed, nonce)) {
          std::string bytes(*raw);
          (*stream)->XORKeyStream(bytes);
          under = ei::Reads(bytes, b.hh);
        }
      }
      WipeBytes(*seed);
      if (!under) continue;
      // The block file is under this key: it becomes the block's key file,
      // and the block is keyed from it as from any other.
      if (auto r = placeKeyFile(b.index); !r) return utils::Fail(r.error());
      dropBlockKeys(b);
      if (auto r = loadEncryptionForMsgBlock(b); !r) return utils::Fail(r.error());
      return true;
    }
  }
  if (try_plain && ei::Reads(*raw, b.hh)) {
    dropBlockKeys(b);
    if (auto r = rekeyBlock(b, *raw); !r) return utils::Fail(r.error());
    return true;
  }
  // A key that nothing here opens may be the one the file is under: the
  // file is not taken for damage.
  if (*pending) return utils::Fail(errUnableToRecoverKeys);
  return false;
}

// ---------------------------------------------------------------------------
// Block files

utils::Status FileStore::decipherBlockBytes(Block& b, std::string& buf) {
  if (!b.bek) return {};
  if (buf.empty()) {
    b.bek->Seek(0);
    return {};
  }
  auto fresh = genBlockEncryptionKey(fcfg_.Cipher, b.seed, b.nonce);
  if (!fresh) return utils::Fail(fresh.error());
  (*fresh)->XORKeyStream(buf);
  b.bek = std::move(*fresh);
  return {};
}

std::optional<std::uint64_t> FileStore::readLastSum(Block& b, std::uint64_t size) {
  if (size < 8) return std::uint64_t{0};
  char tail[8];
  leveldb::Slice got;
  {
    DiskOpToken tok;
    leveldb::RandomAccessFile* raw = nullptr;
    if (!env_->NewRandomAccessFile(b.mfn, &raw).ok()) return std::nullopt;
    std::unique_ptr<leveldb::RandomAccessFile> f(raw);
    if (!f->Read(size - 8, 8, &got, tail).ok() || got.size() != 8) return std::nullopt;
    // The bytes may lie in the file's mapping, which goes with the file.
    if (got.data() != tail) std::memcpy(tail, got.data(), 8);
  }
  if (!b.bek) return GetU64(tail);
  // The stream is positional: the last 8 bytes decipher on their own, and
  // the stream is left at the file's end.
  auto fresh = genBlockEncryptionKey(fcfg_.Cipher, b.seed, b.nonce);
  if (!fresh) return std::nullopt;
  char plain[8];
  (*fresh)->Seek(size - 8);
  (*fresh)->XORKeyStream(plain, tail, 8);
  b.bek = std::move(*fresh);
  return GetU64(plain);
}

utils::Status FileStore::writeNewBlockFile(std::uint32_t index, std::string_view records) {
  const std::string path = (ei::fs::path(msgs_dir_) / fmt::format("{}.blk", index)).string();
  if (!prf_) return writeFileSynced(path, records);
  BlockPtr nb = initMsgBlock(index);
  utils::WriterLock nl(nb->mu);  // never shared: taken for the fields' rule
  if (auto r = genEncryptionKeysForBlock(*nb); !r) return r;
  std::string enc(records);
  nb->bek->XORKeyStream(enc);
  return writeFileSynced(path, enc);
}

}  // namespace zelbim::filestore
