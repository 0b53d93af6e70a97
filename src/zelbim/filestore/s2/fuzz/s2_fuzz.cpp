// Fuzz target: bytes as an S2 stream and as an S2 block through our
// decoders, which must refuse or decode without touching memory outside the
// input, and through the salvage of a damaged stream; what decodes must survive our encoder, whose blocks libsnappy must
// read too; and every block libsnappy reads must decode the same in ours.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <snappy.h>

#include "zelbim/filestore/s2/block.h"
#include "zelbim/filestore/s2/stream.h"

namespace {

void CheckEncodes(std::string_view data) {
  namespace s2 = zelbim::filestore::s2;
  std::string block;
  s2::AppendBlock(block, data);
  if (block.size() > s2::MaxEncodedLen(data.size())) __builtin_trap();
  auto back = s2::DecodeBlock(block, data.size());
  if (!back || *back != data) __builtin_trap();
  std::string theirs;
  if (!snappy::Uncompress(block.data(), block.size(), &theirs) || theirs != data) __builtin_trap();
  auto stream = s2::DecodeStream(s2::EncodeStream(data));
  if (!stream || *stream != data) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace s2 = zelbim::filestore::s2;
  // Outputs up to 128 KiB (a code-7 repeat fits): larger ones only slow the
  // runs down.
  constexpr std::size_t kLimit = 128 << 10;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto out = s2::DecodeStream(in, kLimit);
  if (out) CheckEncodes(*out);
  // A salvage reads what a sound stream holds, and of any other no more
  // than the limit.
  const s2::Salvaged kept = s2::SalvageStream(in, kLimit);
  if (out && (kept.fault || *out != kept.data)) __builtin_trap();
  if (kept.data.size() > kLimit) __builtin_trap();
  auto ours = s2::DecodeBlock(in, kLimit);
  if (ours) CheckEncodes(*ours);
  std::size_t n = 0;
  if (snappy::GetUncompressedLength(in.data(), in.size(), &n) && n <= kLimit) {
    std::string theirs;
    // libsnappy's one known leniency: a literal whose 4-byte length-1 is
    // 0xffffffff wraps to length 0 in its 32-bit sum; S2 refuses it.
    const bool wraps = in.find("\xfc\xff\xff\xff\xff") != std::string_view::npos;
    if (snappy::Uncompress(in.data(), in.size(), &theirs) && (ours ? *ours != theirs : !wraps)) __builtin_trap();
  }
  CheckEncodes(in);
  return 0;
}
