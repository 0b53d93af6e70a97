// The chain machine's rules over the shared actions (actions_impl.h): its
// address words, charges by the byte, the public signed SDIV/SMOD, its own
// SIGNEXTEND, BYTE and RETURNDATACOPY, and the network time of timeUsed.
#include <array>
#include <cstring>
#include <mutex>

#include "rive2duraz/ntp/ntp.h"
#include "zelb_chain/evm/vm/instructions/actions_impl.h"

namespace zelb_chain::evm::vm::instructions {
namespace {

namespace eu = common::evmutils;

struct ChainRules {
  using Ctx = InstructionsContext;

  static Int AddressWord(const AddressCoin& a) { return instructions::AddressWord(a); }
  static AddressCoin WordAddress(const Int& w) { return instructions::WordAddress(w); }
  static unsigned __int128 Charge(uint64_t units, uint64_t perUnit) {
    return static_cast<unsigned __int128>(units) * perUnit;
  }
  static Int PrecompiledCodeHash() { return Int::FromBytes(eu::Keccak256("")); }
  static constexpr Int& (Int::*SDiv)(const Int&) = &Int::SDiv;
  static constexpr Int& (Int::*SMod)(const Int&) = &Int::SMod;
  static constexpr bool kValueCallWriteProtected = true;
  static constexpr bool kCreateCollisionCheck = true;
  static constexpr bool kEarlyFailureKeepsData = false;
  static auto Now() { return rive2duraz::ntp::GetNtpTime(); }

  // The byte index on top, the value below it.
  static bool signExtendAction(Ctx& c) {
    Int a = c.stack.Pop();
    c.stack.Back().SignExtend(a);
    return true;
  }
  // Byte n of the 32-byte word, 0 the most significant.
  static bool byteAction(Ctx& c) {
    const uint64_t n = c.stack.Pop().Uint64();
    Int& b = c.stack.Back();
    b.SetUint64(n < 32 ? b.ByteAt(static_cast<int64_t>(31 - n)) : 0);
    return true;
  }
  // size bytes of the last return data from offset b to memory a.
  static bool returnDataCopyAction(Ctx& c) {
    Int a = c.stack.Pop(), b = c.stack.Pop(), s = c.stack.Pop();
    Int end = b;
    end.Add(s);
    // Exact: a wrapped sum or one past 64 bits is out of bounds.
    if (end.LT(b) || !end.IsUint64() || end.Uint64() > c.lastReturn.size()) {
      return c.Fail(ErrReturnDataCopyOutOfBounds);
    }
    auto m = c.memoryGasCostAndMalloc(a, s);
    if (!m) return c.Fail(m.error());
    if (m->size) std::memcpy(c.memory.data() + m->offset, c.lastReturn.data() + b.Uint64(), m->size);
    return true;
  }
};

using Machine = Actions<ChainRules>;

std::once_flag loaded;

}  // namespace

std::array<opCodeInstruction, 256> instructionTable;

Int AddressWord(const AddressCoin& a) { return Int::FromBytes(eu::AddressCoinToAddress(a).Bytes()); }
AddressCoin WordAddress(const Int& w) { return eu::AddressToAddressCoin(eu::BigToAddress(w).Bytes()); }

void Load() {
  std::call_once(loaded, [] { Machine::Fill(instructionTable); });
}

void InstructionsContext::Run(bool isCreate, ExecuteOutput& out) {
  Machine::Run(*this, instructionTable, isCreate, out);
}

}  // namespace zelb_chain::evm::vm::instructions
