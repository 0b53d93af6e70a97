// Keeps the overlay white list of the chain's area in step with the elected
// witnesses: the coin addresses of a new election are queued for lookup,
// asked for by multicast (10216), and witnesses that left the election come
// off the white list once the groups already scheduled have passed. A
// ticker repeats the lookups while the chain is synchronised.
//
// A lookup answer carries, per coin address, the witness node's overlay
// address and an Ed25519 signature by the coin address's key over coin
// address ‖ overlay address; the intake takes an entry only when that
// signature verifies under the candidate's registered key, since the white
// list is where countersignature requests go.
//
// `WitnessWhitelist` is safe to share between threads: its tables are
// concurrent tables, and `AddWitnessAddrNets` and the ticker may run the
// lookup at the same time (which can send one request twice).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keystore/adapter/keystore_interface.h"
#include "utils/backoff_timer.h"
#include "utils/error.h"
#include "zelb_chain/mining/ledger/sharded_map.h"
#include "zelb_chain/mining/tx/tx_base.h"

namespace rive2duraz {
class Area;
}
namespace go_protos {
class RepeatedBytes;
}

namespace zelb_chain::mining {

inline const Error& kErrWhitelistNoArea = ::utils::ErrorConstant("whitelist: the chain's area is gone");

// The parts of the chain's overlay area the whitelist uses.
class WhitelistNet {
 public:
  virtual ~WhitelistNet() = default;
  virtual Status SendMulticastMsg(uint64_t id, std::string_view content) = 0;
  virtual bool AddWhiteList(const std::string& addrNet) = 0;
  virtual bool DelWhiteList(const std::string& addrNet) = 0;
};
std::shared_ptr<WhitelistNet> AreaWhitelistNet(std::shared_ptr<rive2duraz::Area> area);

struct WhitelistLinks {
  std::shared_ptr<WhitelistNet> Net;
  // The node's coinbase address; none: every address is another node's.
  std::shared_ptr<keystore::adapter::KeystoreInterface> Keystore;
  // The leading chain's SyncBlockFinish; unset: no chain.
  std::function<bool()> SyncBlockFinish;
  // The current group's height and the height of the group before the last
  // one (the current one's when it is the last); none without a group.
  std::function<std::optional<std::pair<uint64_t, uint64_t>>()> GroupHeights;
  // A witness candidate's registered public key.
  std::function<std::optional<std::string>(const AddressCoin&)> CandidatePuk;
};

class WitnessWhitelist {
 public:
  explicit WitnessWhitelist(WhitelistLinks links);
  ~WitnessWhitelist();
  WitnessWhitelist(const WitnessWhitelist&) = delete;
  WitnessWhitelist& operator=(const WitnessWhitelist&) = delete;

  WhitelistLinks& Links() { return links_; }

  void AddWitnessAddrNets(const std::vector<AddressCoin>& addrs);
  void loopAddWitness();
  std::optional<std::string> findWitnessAddrNet(const AddressCoin& addrCoin) const;
  void delayRemoveWhitelist(const std::string& key);
  void LookupWitnessAddrNet(const go_protos::RepeatedBytes* lookupAddrs);
  // The ticker's loop: runs until stop is requested.
  void loopAddWitnessTicker(std::stop_token stop);
  // Starts the loop in a pool task; the destructor stops it.
  void StartTicker();
  // Takes an answer to the lookup; returns the number of entries taken.
  size_t OnFindWitnessReply(std::string_view content);

  // Keyed by the coin address's bytes.
  ShardedMap<std::string, const AddressCoin> newWitnessAddrNetMap;
  ShardedMap<std::string, const std::string> addrnetWhilelist;  // overlay addresses
  ShardedMap<std::string, const uint64_t> delayRemoveWhitelistNetMap;

  utils::BackoffTimerChan& Timer() { return *timer_; }

 private:
  std::optional<AddressCoin> Coinbase() const;

  WhitelistLinks links_;
  std::unique_ptr<utils::BackoffTimerChan> timer_;
  std::stop_source stop_;
  struct TickerDone;
  std::shared_ptr<TickerDone> tickerDone_;
};

// The bytes a witness signs for its answer: coin address ‖ overlay address.
std::string FindWitnessSignBytes(const AddressCoin& coin, std::string_view addrNet);
// The answer of a node whose coin address is among those asked for: the
// entries [coin address, overlay address, signature]; none when it is not
// asked for, or its key cannot be had.
std::optional<std::string> FindWitnessAnswer(std::string_view request, keystore::adapter::KeystoreInterface& ks,
                                             std::string_view password, std::string_view selfAddrNet);

// Registers, on the chain's area, the answer to 10216 (sent back as 10217)
// and the intake of 10217 into the whitelist.
void RegisterFindWitness(rive2duraz::Area& area, std::shared_ptr<WitnessWhitelist> wl,
                         std::shared_ptr<keystore::adapter::KeystoreInterface> ks, std::string password);

}  // namespace zelb_chain::mining
