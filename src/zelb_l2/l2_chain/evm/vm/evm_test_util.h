// Helpers of the L2 machine's tests: bytecode from hex, addresses, a frame
// over an external store.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zelb_l2/l2_chain/evm/common/evmutils/tools.h"
#include "zelb_l2/l2_chain/evm/common/types.h"
#include "zelb_l2/l2_chain/evm/vm/evm.h"

namespace zelb_l2::l2_chain::evm::vm::testutil {

namespace eu = common::evmutils;
using common::evmutils::AddressCoin;

// Hex with blanks allowed.
inline std::string H(std::string_view hex) {
  std::string s;
  for (char ch : hex) {
    // Only the space character is dropped; a tab or newline stays in s and reaches FromHex.
    if (ch != ' ') s += ch;
  }
  return common::FromHex(s);
}
inline Int W(std::string_view s) { return Int::FromString(s); }
inline std::string Dec(std::string_view hexOrDec) { return W(hexOrDec).String(); }

// The 20-byte core is 0x11, eighteen zero bytes, then the tag, so two addresses differ only in
// their last byte.
inline AddressCoin Addr(uint8_t tag) {
  std::string h(20, '\0');
  h[0] = '\x11';
  h[19] = static_cast<char>(tag);
  return eu::AddressToAddressCoin(h);
}
// The word a contract pushes to name Addr(tag).
inline std::string AddrWord(uint8_t tag) {
  // 2 + 36 + 2 hex digits make 40, the same 20 bytes as in Addr; a change to either layout must be
  // made in both.
  return "0x11" + std::string(36, '0') + common::Bytes2Hex(std::string(1, static_cast<char>(tag)));
}

// Code that hands back data through RETURN (0xF3) or REVERT (0xFD).
inline std::string Emit(std::string_view data, uint8_t op) {
  // Each chunk becomes PUSH32 chunk, PUSH2 offset, MSTORE. For 40 bytes of data that is two
  // stores, at 0 and 32, the second padded with 24 zeros; the closing PUSH2 still gives 40, so the
  // padding is not handed back. Offsets and size have two bytes each, so data must stay below
  // 65536 bytes.
  std::string c;
  for (size_t o = 0; o < data.size(); o += 32) {
    std::string chunk(data.substr(o, 32));
    chunk.resize(32, '\0');
    c += '\x7f' + chunk + '\x61' + static_cast<char>(o >> 8) + static_cast<char>(o & 0xff) + '\x52';
  }
  c += std::string{'\x61', static_cast<char>(data.size() >> 8), static_cast<char>(data.size() & 0xff)};
  c += std::string{'\x60', '\x00', static_cast<char>(op)};
  return c;
}

// The standard revert payload Error(reason).
inline std::string Reason(std::string_view text) {
  std::string r = H("08c379a0") + eu::EVMIntToHashBytes(Int::FromUint64(32)) +
                  eu::EVMIntToHashBytes(Int::FromUint64(text.size())) + std::string(text);
  // Pads the text to whole words after the 4-byte selector and two head words: "abc" gives 4 + 64
  // + 32 = 100 bytes, an empty text 68.
  r.resize(4 + 64 + (text.size() + 31) / 32 * 32, '\0');
  return r;
}

// PUSHn of the minimal bytes of v (PUSH1 00 for 0).
inline std::string Push(const Int& v) {
  std::string b = v.Bytes();
  // Zero has no minimal bytes; without this the opcode would be 0x5f with no operand. 256 gives 61
  // 01 00.
  if (b.empty()) b.assign(1, '\0');
  return static_cast<char>(0x5f + b.size()) + b;
}
inline std::string Push(uint64_t v) { return Push(Int::FromUint64(v)); }

// One top frame over store.
struct Frame {
  storage::IExternalStorage* store = nullptr;
  environment::Context ctx;
  std::unique_ptr<EVM> evm;
  ExecuteOutcome out;
  uint64_t gas = 0;

  // Measures against gas, not ctx.Transaction.GasLimit, so a test that changes one after NewFrame
  // must change the other.
  uint64_t GasUsed() const { return gas - out.result.GasLeft; }
  std::string Err() const { return out.err ? out.err->message() : ""; }
  // Needs an earlier Run, as evm is null until then.
  std::vector<std::string> StackTopFirst() const {
    std::vector<std::string> s;
    auto d = evm->Stack().GetData();
    for (auto it = d.rbegin(); it != d.rend(); ++it) s.push_back(it->String());
    return s;
  }
  // Each call builds a new EVM over the same store and context, so storage changes can carry over
  // while the stack does not. Read-only must be set between New and ExecuteContract.
  void Run(bool isCreate = false, bool readOnly = false) {
    evm = EVM::New({.MaxStackDepth = 1024, .ExternalStore = store, .ResultCallback = nullptr, .Context = &ctx});
    if (readOnly) evm->Instructions().SetReadOnly();
    out = evm->ExecuteContract(isCreate, opcodes::STOP);
  }
};

// Only prepares the frame; a test may still adjust ctx before Run. The frame is on the heap, so
// the address of ctx that Run hands to the EVM stays the same when the pointer is moved.
inline std::unique_ptr<Frame> NewFrame(storage::IExternalStorage* store, std::string code, uint64_t gas = 1'000'000,
                                       std::string data = "") {
  auto f = std::make_unique<Frame>();
  f->store = store;
  f->gas = gas;
  f->ctx.Contract.Address = Addr(0xAA);
  f->ctx.Contract.Code = std::move(code);
  f->ctx.Message.Caller = Addr(0xCC);
  f->ctx.Message.Data = std::move(data);
  f->ctx.Transaction.GasLimit = Int::FromUint64(gas);
  f->ctx.Transaction.TxHash = std::string(32, '\x01');
  f->ctx.Transaction.Origin = Addr(0xCC);
  f->ctx.Block.GasLimit = Int::FromUint64(12345);
  return f;
}

}  // namespace zelb_l2::l2_chain::evm::vm::testutil
