// Random bytes into the storage client's readers of backup listings, as
// storage nodes answer them: a stored record and a listing reply
// (MessagePack), a listing entry, used sizes and user lists (JSON), chosen
// by the first byte. What reads must encode and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zelbstorage/kvcenter/records.h"

using namespace zelbstorage::kvcenter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto r = ParseKvRecord(in);
      if (!r) return 0;
      (void)r->GenHash();
      (void)r->Verify();
      auto back = ParseKvRecord(MsgPack(*r));
      if (!back || !(*back == *r)) std::abort();
      break;
    }
    case 1: {
      auto r = ParseResponseKeyValues(in);
      if (!r) return 0;
      auto back = ParseResponseKeyValues(JSON(*r));
      if (!back || back->Total != r->Total || back->Data != r->Data) std::abort();
      break;
    }
    case 2: {
      auto f = ParseFileInfoV1(in);
      if (!f) return 0;
      auto back = ParseFileInfoV1(JSON(*f));
      if (!back || !(*back == *f)) std::abort();
      break;
    }
    default: {
      (void)ParseUsedSizes(in);
      auto u = ParseBackupUserInfos(in);
      if (!u) return 0;
      auto back = ParseBackupUserInfos(JSON(*u));
      if (!back || !(*back == *u)) std::abort();
    }
  }
  return 0;
}
