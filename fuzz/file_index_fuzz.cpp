// Random bytes into the storage client's readers of file indexes, as
// storage nodes answer them: JSON (the first value, whatever follows) and
// MessagePack, chosen by the first byte. What reads must encode and read
// back to the same index.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zelbstorage/filecenter/file_index.h"

using namespace zelbstorage::filecenter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto fi = ParseJsonFileindex(in);
    (void)FileIndexGenCheckKey(in);
    if (!fi) return 0;
    auto back = ParseJsonFileindex(JSON(*fi));
    if (!back || !(*back == *fi)) std::abort();
  } else {
    auto fi = ParseMsgPackFileIndex(in);
    (void)ParseMsgPackRequestAddFileOwnerV1(in);
    if (!fi) return 0;
    auto back = ParseMsgPackFileIndex(MsgPack(*fi));
    if (!back || !(*back == *fi)) std::abort();
  }
  return 0;
}
