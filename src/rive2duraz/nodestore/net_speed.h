// How long each node last took to answer, process-wide, so that a caller
// with several nodes to ask can try the fastest first. Safe to use from any
// thread; a sorted list is a snapshot of the table when it was built.
#pragma once

#include <chrono>
#include <vector>

#include "rive2duraz/nodestore/address/address.h"

namespace rive2duraz::nodestore {

struct AddrNetSpeedInfo {
  address::AddressNet AddrNet;
  std::chrono::nanoseconds Speed{0};  // 0: never measured
};

class AddrNetSpeedASC {
 public:
  explicit AddrNetSpeedASC(std::vector<AddrNetSpeedInfo> addrs) : addrs_(std::move(addrs)) {}
  size_t Len() const { return addrs_.size(); }
  bool Less(size_t i, size_t j) const { return addrs_[i].Speed < addrs_[j].Speed; }
  void Swap(size_t i, size_t j) { std::swap(addrs_[i], addrs_[j]); }
  // Stable: equal speeds keep the order of first appearance.
  const std::vector<AddrNetSpeedInfo>& Sort();
  const std::vector<AddrNetSpeedInfo>& Rows() const { return addrs_; }

 private:
  std::vector<AddrNetSpeedInfo> addrs_;
};

void AddNodeAddrSpeed(const address::AddressNet& addr, std::chrono::nanoseconds speed);
void DelNodeAddrSpeed(const address::AddressNet& addr);
// Each distinct address once, in order of first appearance, with its speed.
AddrNetSpeedASC NewAddrNetSpeedASC(const std::vector<address::AddressNet>& addrs);
std::vector<AddrNetSpeedInfo> SortNetAddrForSpeed(const std::vector<address::AddressNet>& netAddrs);

}  // namespace rive2duraz::nodestore
