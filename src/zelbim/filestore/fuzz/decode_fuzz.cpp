// Fuzz target: bytes of a block file or a state file through the decoders
// of the log store: the deleted-sequence set, the record reader walking a
// block with the checksum check, the TTL wheel's "thw.db", the "Log-TTL"
// header and the compression metadata of a compressed block.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zelbim/filestore/avl/seqset.h"
#include "zelbim/filestore/compress.h"
#include "zelbim/filestore/record.h"
#include "zelbim/filestore/ttl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelbim::filestore;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto d = avl::SequenceSet::Decode(in)) {
    int n = 0;
    d->set.Range([&n](std::uint64_t) { return ++n < 10000; });
    const std::string enc = d->set.Encode();
    if (static_cast<std::int64_t>(enc.size()) != d->set.EncodeLen()) __builtin_trap();
    d->set.Insert(12345);
    d->set.Delete(12345);
    d->set.Exists(0);
  }
  HashWheel w;
  if (auto high = w.Decode(in)) {
    // What decoded encodes to the same count of entries.
    HashWheel again;
    if (!again.Decode(w.Encode(*high)) || again.Count() != w.Count()) __builtin_trap();
  }
  if (const MessageTTL t = getMessageTTL(in); t.err && t.ttl != 0) __builtin_trap();
  // What decompresses keeps the raw tail; plain bytes come back as they are.
  // A salvage reads all of a sound compressed block whose size is right.
  const SalvagedContent kept = salvageCompressed(in);
  if (auto c = decompressIfNeeded(in)) {
    if (c->size() >= 8 && in.size() >= 8 && c->substr(c->size() - 8) != in.substr(in.size() - 8)) __builtin_trap();
    CompressionInfo ci;
    const std::size_t meta = ci.UnmarshalMetadata(in).value();
    if (meta == 0 && *c != in) __builtin_trap();
    if (meta > 0 && ci.Algorithm == StoreCompression::S2Compression && ci.OriginalSize == c->size() &&
        kept.content != *c)
      __builtin_trap();
  }
  static const BlockHash hh(HashKeyForBlock("fuzz", 1));
  std::string_view rest = in;
  while (!rest.empty()) {
    auto r = ParseRecord(rest);
    if (!r) break;
    if (r->subj.size() + r->hdr.size() + r->msg.size() + 30 > r->rl) __builtin_trap();
    VerifyRecord(*r, rest.substr(0, r->rl), hh);
    rest.remove_prefix(r->rl);
  }
  return 0;
}
