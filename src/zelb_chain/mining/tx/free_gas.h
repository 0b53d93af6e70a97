// Free-gas deposits: the ledger's record of an address's deposit and uses
// left, and what the class-47 check reads of the ledger and the chain.
//
// A FreeGasEntry is shared between the pool, which reads it, and block
// counting, which lowers its count: the count is atomic and the other fields
// never change; an entry is otherwise replaced whole. A chain's lookup is
// made with the chain and only read afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "zelb_chain/mining/tx/tx_base.h"

namespace zelb_chain::mining {

// A free-gas deposit of the ledger, as a copy.
struct DepositFreeGasItem {
  AddressCoin Owner;
  uint64_t Deposit = 0;
  uint64_t DepositHeight = 0;
  uint64_t LimitCount = 0;
};

class FreeGasEntry {
 public:
  explicit FreeGasEntry(const DepositFreeGasItem& item)
      : Owner(item.Owner), Deposit(item.Deposit), DepositHeight(item.DepositHeight), LimitCount_(item.LimitCount) {}

  const AddressCoin Owner;
  const uint64_t Deposit;
  const uint64_t DepositHeight;

  uint64_t LimitCount() const { return LimitCount_.load(std::memory_order_acquire); }
  // One use: the count goes down by one unless it is 0 already. True when
  // it went down.
  bool Use() {
    uint64_t cur = LimitCount_.load(std::memory_order_acquire);
    while (cur > 0) {
      if (LimitCount_.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel)) return true;
    }
    return false;
  }
  void Reset(uint64_t n) { LimitCount_.store(n, std::memory_order_release); }
  DepositFreeGasItem Copy() const { return {Owner, Deposit, DepositHeight, LimitCount()}; }

 private:
  std::atomic<uint64_t> LimitCount_;
};

// What the class-47 check reads: the ledger's deposit of an address and the
// height of the chain (its TxContext's FreeGas). Unset: no deposit, height 0.
struct FreeGasLookup {
  std::function<std::optional<DepositFreeGasItem>(const AddressCoin&)> Item;
  std::function<uint64_t()> CurrentHeight;
};

}  // namespace zelb_chain::mining
