// The L2 machine's rules over the shared actions (the chain machine's
// actions_impl.h): its address words, flat dynamic charges, SDIV and SMOD
// on the stored (unsigned) words, its own SIGNEXTEND, BYTE and
// RETURNDATACOPY, no collision check on creation, and timeUsed on the
// monotonic clock.
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>

#include "zelb_chain/evm/vm/instructions/actions_impl.h"
#include "zelb_l2/l2_chain/evm/common/evmutils/tools.h"
#include "zelb_l2/l2_chain/evm/vm/errors.h"
#include "zelb_l2/l2_chain/evm/vm/instructions/instructions.h"

namespace zelb_l2::l2_chain::evm::vm::instructions {
namespace {

namespace eu = common::evmutils;

struct L2Rules {
  using Ctx = InstructionsContext;
  using Words = ::zelb_chain::evm::vm::stack::Stack;

  static Int AddressWord(const AddressCoin& a) { return instructions::AddressWord(a); }
  static AddressCoin WordAddress(const Int& w) { return instructions::WordAddress(w); }
  // Every dynamic charge is one flat amount per use.
  static uint64_t Charge(uint64_t, uint64_t perUse) { return perUse; }
  static Int PrecompiledCodeHash() { return Int::FromBytes(eu::ZeroHash.Bytes()); }
  // The L2 network divides the stored (unsigned) words: DIV and MOD.
  static constexpr Int& (Int::*SDiv)(const Int&) = &Int::Div;
  static constexpr Int& (Int::*SMod)(const Int&) = &Int::Mod;
  // In a read-only frame only the writers are refused; STATICCALL reaches
  // its direct child alone.
  static constexpr bool kValueCallWriteProtected = false;
  static constexpr bool kCreateCollisionCheck = false;
  // Out of gas or stack right after a CALL still ends with the call's data.
  static constexpr bool kEarlyFailureKeepsData = true;
  // The network time is the local clock plus an offset that a time sync
  // may step mid-run; the span is taken on the monotonic clock, which the
  // offset does not touch, so it is never negative.
  static auto Now() { return std::chrono::steady_clock::now(); }

  // The value on top, the byte index below it.
  static bool signExtendAction(Ctx& c) {
    Words& s = c.stack;
    Int a = s.Pop();
    Int& b = s.Back();
    a.SignExtend(b);
    b = a;
    return true;
  }
  // Position 0 is the most significant non-zero byte; 0 is the one byte 00;
  // a position at or past the length gives 0.
  static bool byteAction(Ctx& c) {
    Words& s = c.stack;
    const uint64_t i = s.Pop().Uint64();
    Int& x = s.Back();
    const uint64_t len = x.IsZero() ? 1 : (static_cast<uint64_t>(x.BitLen()) + 7) / 8;
    x.SetUint64(i < len ? x.ByteAt(static_cast<int64_t>(len - 1 - i)) : 0);
    return true;
  }
  // Copies lastReturn[d, s) to m: s - d bytes into the charged range of s.
  // An offset past the size is out of bounds.
  static bool returnDataCopyAction(Ctx& c) {
    Words& st = c.stack;
    Int m = st.Pop(), d = st.Pop(), s = st.Pop();
    Int end = d;
    end.Add(s);
    if (end.LT(d) || !end.IsUint64() || end.Uint64() > c.lastReturn.size() || d.GT(s)) {
      return c.Fail(ErrReturnDataCopyOutOfBounds);
    }
    auto r = c.memoryGasCostAndMalloc(m, s);
    if (!r) return c.Fail(r.error());
    const uint64_t from = d.Uint64(), k = s.Uint64() - from;
    if (k) std::memcpy(c.memory.data() + r->offset, c.lastReturn.data() + from, k);
    return true;
  }
};

using Machine = ::zelb_chain::evm::vm::instructions::Actions<L2Rules>;

std::once_flag loaded;

}  // namespace

std::array<opCodeInstruction, 256> instructionTable;

Int AddressWord(const AddressCoin& a) { return storage::AddressCore(a); }
AddressCoin WordAddress(const Int& w) { return eu::AddressToAddressCoin(eu::BigToAddress(w).Bytes()); }

void Load() {
  std::call_once(loaded, [] { Machine::Fill(instructionTable); });
}

void InstructionsContext::Run(bool isCreate, ExecuteOutput& out) {
  Machine::Run(*this, instructionTable, isCreate, out);
}

}  // namespace zelb_l2::l2_chain::evm::vm::instructions
