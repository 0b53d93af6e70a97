// A frame's byte-addressed memory: grows by appending zero bytes, by the
// byte (no rounding to words), and never shrinks.
//
// Belongs to the one task that runs its frame: no locks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "zelb_chain/evm/common/evmutils/evm_int256.h"

namespace zelb_chain::evm::vm::memory {

using Int = common::evmutils::Int;

struct Increase {
  uint64_t offset = 0;
  uint64_t size = 0;
  // Bytes the memory must grow by to hold offset + size.
  uint64_t grow = 0;
};

class Memory {
 public:
  // "gas uint64 overflow" for a size of 2^64 or more or a wrapped end;
  // "out of memory" for an end past 64 bits. Changes nothing.
  utils::Result<Increase> WillIncrease(const Int& offset, const Int& size) const;
  // Grows to at least offset + size; a failed allocation is "out of memory"
  // and leaves the memory as it was.
  utils::Result<std::span<uint8_t>> Malloc(uint64_t offset, uint64_t size);
  utils::Result<std::span<uint8_t>> Map(uint64_t offset, uint64_t length);
  utils::Status Store(uint64_t offset, std::string_view data);
  utils::Status StoreNBytes(uint64_t offset, uint64_t n, std::string_view data);
  utils::Status Set(uint64_t idx, uint8_t b);
  utils::Result<std::string> Copy(uint64_t offset, uint64_t length) const;
  uint64_t Size() const { return cell_.size(); }
  const std::string& All() const { return cell_; }
  uint8_t* data() { return reinterpret_cast<uint8_t*>(cell_.data()); }

 private:
  bool InRange(uint64_t offset, uint64_t length) const {
    return offset <= cell_.size() && length <= cell_.size() - offset;
  }
  std::string cell_;
};

}  // namespace zelb_chain::evm::vm::memory
