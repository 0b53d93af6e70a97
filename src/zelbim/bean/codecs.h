// Small codecs of the data model: 8-byte integers, the packed client
// version of an area ("a.b.c.d" in four bytes), CRC-64, and the area-version
// table the client version check reads.
//
// The codecs are pure functions; the area-version table is safe to share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/codec.h"
#include "zelbim/tools/concurrency_map.h"

namespace zelbim::bean {

// Little-endian; fewer than 8 bytes read as 0.
using ::utils::BytesToInt64;
using ::utils::Int64ToBytes;

// Each "."-separated part as a decimal number (0 when it does not parse),
// its low 8 bits shifted in from the right: "1.2.3.4" is 0x01020304; with
// more than four parts only the last four remain.
uint32_t EncodeAreaVersion(std::string_view text);
// The four bytes, highest first, in decimal joined by ".".
std::string DecodeAreaVersion(uint32_t v);

// CRC-64/XZ: the ECMA-182 polynomial reflected, all-ones start, complemented.
uint64_t Crc64(std::string_view data);

// An area's client version entry.
struct AreaVer {
  std::string AreaType;
  uint32_t AreaVersionUint32 = 0;  // EncodeAreaVersion of AreaVersion
  std::string AreaVersion;
  std::string AreaDownload;
};

// Client type text -> its version entry. Nothing in the service fills it.
tools::ConcurrencyMap<std::string, AreaVer>& ChacheAreaContent();

}  // namespace zelbim::bean
