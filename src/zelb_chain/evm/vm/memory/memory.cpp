/*
 * Keeps a frame's bytes in the string cell_, whose length is the memory size. An instruction first
 * asks WillIncrease how far its 256-bit range reaches, which changes nothing, and then calls
 * Malloc to grow. Map, Store, StoreNBytes, Set and Copy do not grow: they refuse a range that is
 * not wholly inside the present size, so growth must come first.
 */
#include "zelb_chain/evm/vm/memory/memory.h"

#include <cstring>
#include <new>

#include "zelb_chain/evm/vm/errors.h"

namespace zelb_chain::evm::vm::memory {

utils::Result<Increase> Memory::WillIncrease(const Int& offset, const Int& size) const {
  // Tested before the sum, so an oversized size is a gas overflow even when offset + size would
  // also pass 64 bits.
  if (!size.IsUint64()) return utils::Fail(ErrGasUintOverFlow);
  Int bound = offset;
  bound.Add(size);
  if (bound.LT(offset)) return utils::Fail(ErrGasUintOverFlow);
  if (!bound.IsUint64()) return utils::Fail(ErrOutOfMemory);
  // The end did not wrap and fits 64 bits, so offset, which is no larger, fits too and its
  // narrowing below is exact.
  const uint64_t end = bound.Uint64();
  return Increase{offset.Uint64(), size.Uint64(), end > cell_.size() ? end - cell_.size() : 0};
}

utils::Result<std::span<uint8_t>> Memory::Malloc(uint64_t offset, uint64_t size) {
  // Compares by subtraction because offset + size could wrap: for offset 2^64 - 1 and size 1 the
  // room left is 0, and 1 is refused.
  if (size > UINT64_MAX - offset) return utils::Fail(ErrOutOfMemory);
  const uint64_t end = offset + size;
  if (end > cell_.size()) {
    if (end > cell_.max_size()) return utils::Fail(ErrOutOfMemory);
    try {
      // May move the bytes, so spans handed out earlier must not be used after a call that grows.
      cell_.resize(end, '\0');
    } catch (const std::bad_alloc&) {
      return utils::Fail(ErrOutOfMemory);
    } catch (const std::length_error&) {
      return utils::Fail(ErrOutOfMemory);
    }
  }
  return std::span<uint8_t>(data() + offset, size);
}

utils::Result<std::span<uint8_t>> Memory::Map(uint64_t offset, uint64_t length) {
  if (!InRange(offset, length)) return utils::Fail(ErrOutOfMemory);
  return std::span<uint8_t>(data() + offset, length);
}

utils::Status Memory::Store(uint64_t offset, std::string_view d) {
  if (!InRange(offset, d.size())) return utils::Fail(ErrOutOfMemory);
  if (!d.empty()) std::memcpy(data() + offset, d.data(), d.size());
  return {};
}

utils::Status Memory::StoreNBytes(uint64_t offset, uint64_t n, std::string_view d) {
  if (!InRange(offset, n)) return utils::Fail(ErrOutOfMemory);
  // The whole n-byte range must fit, but only the bytes d has are written: n = 4 with a one-byte d
  // changes one byte and leaves three as they were.
  const size_t k = std::min<uint64_t>(n, d.size());
  if (k) std::memcpy(data() + offset, d.data(), k);
  return {};
}

utils::Status Memory::Set(uint64_t idx, uint8_t b) {
  if (idx >= cell_.size()) return utils::Fail(ErrOutOfMemory);
  cell_[idx] = static_cast<char>(b);
  return {};
}

utils::Result<std::string> Memory::Copy(uint64_t offset, uint64_t length) const {
  if (!InRange(offset, length)) return utils::Fail(ErrOutOfMemory);
  // The range test comes first because substr throws for an offset past the end and silently
  // shortens a length that reaches beyond it.
  return cell_.substr(offset, length);
}

}  // namespace zelb_chain::evm::vm::memory
