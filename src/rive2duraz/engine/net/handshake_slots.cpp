/*
 * Turns a client's address into a byte key, counts handshakes per key, and decides whether a
 * newcomer gets in and which older handshake pays for it. HandshakeSlots keeps two maps in step,
 * the ids of each host and the host of each id, which Admit and Release change together.
 * HandshakeGate puts a mutex around it, stores an end callback per id, and hands out a hold whose
 * destruction frees the slot.
 */
#include "rive2duraz/engine/net/handshake_slots.h"

#include <algorithm>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "utils/thread_annotations.h"

namespace rive2duraz::engine {

std::string HandshakeHost(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return std::string(bytes.begin(), bytes.end());
  }
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    const auto bytes = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes();
    return std::string(bytes.begin(), bytes.end());
  }
  const auto bytes = v6.to_bytes();
  // 2001:db8:1:2::1 and 2001:db8:1:2:8000:: both give 20 01 0d b8 00 01 00 02. At 8 bytes the key
  // also never equals a 4-byte IPv4 one.
  return std::string(bytes.begin(), bytes.begin() + 8);
}

std::string HandshakeHostOf(std::string_view remote) {
  std::string_view ip = remote;
  // Only a lone colon is taken for the one before a port: a bare IPv6 address has at least two and
  // is parsed whole.
  if (size_t colon = ip.rfind(':'); colon != std::string_view::npos && ip.find(':') == colon) {
    ip = ip.substr(0, colon);  // IPv4 with its port
  } else if (!ip.empty() && ip.front() == '[') {
    ip = ip.substr(1, ip.find(']') - 1);
  }
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(ip), ec);
  if (ec) return std::string(remote);
  return HandshakeHost(address);
}

std::optional<HandshakeSlots::Admission> HandshakeSlots::Admit(const std::string& host) {
  const size_t held = HostCount(host);
  // With both caps at least 1, a host at its cap surely has an entry in hosts_, so the lookup of
  // its oldest id cannot miss.
  if (limits_.per_host == 0 || limits_.total == 0) return std::nullopt;
  Admission admission{next_, std::nullopt};
  if (held >= limits_.per_host) {
    // A full share renews: the host's oldest handshake makes way, so that
    // stalled ones of a host never keep out its peers whose handshakes are
    // quick (everyone behind one address).
    const Id victim = hosts_.find(host)->second.front();
    Release(victim);
    admission.evicted = victim;
  } else if (owner_.size() >= limits_.total) {
    auto busiest = Busiest();
    // Giving a slot of the busiest host to one holding as many would only
    // trade places.
    if (busiest == hosts_.end() || busiest->second.size() <= held) return std::nullopt;
    const Id victim = busiest->second.front();
    Release(victim);
    admission.evicted = victim;
  }
  ++next_;
  // Looked up afresh, as the Release above may have erased this host's entry: with a cap of 1 it
  // does so on each renewal.
  hosts_[host].push_back(admission.id);
  owner_.emplace(admission.id, host);
  return admission;
}

void HandshakeSlots::Release(Id id) {
  auto owner = owner_.find(id);
  if (owner == owner_.end()) return;
  // Found before owner_ loses the entry, because the host's name is stored there.
  auto host = hosts_.find(owner->second);
  owner_.erase(owner);
  if (host == hosts_.end()) return;
  auto& ids = host->second;
  if (auto at = std::find(ids.begin(), ids.end(), id); at != ids.end()) ids.erase(at);
  // No empty queue stays behind, so Admit and Busiest can read front() of whatever entry they
  // find.
  if (ids.empty()) hosts_.erase(host);
}

size_t HandshakeSlots::HostCount(const std::string& host) const {
  auto it = hosts_.find(host);
  return it == hosts_.end() ? 0 : it->second.size();
}

std::unordered_map<std::string, std::deque<HandshakeSlots::Id>>::iterator HandshakeSlots::Busiest() {
  auto best = hosts_.end();
  for (auto it = hosts_.begin(); it != hosts_.end(); ++it) {
    if (best == hosts_.end() || it->second.size() > best->second.size() ||
        (it->second.size() == best->second.size() && it->second.front() < best->second.front())) {
      best = it;
    }
  }
  return best;
}

HandshakeGate::HandshakeGate(HandshakeSlots::Limits limits) : state_(std::make_shared<State>(limits)) {}

HandshakeGate::Hold HandshakeGate::Enter(const std::string& host, std::function<void()> on_evict) {
  std::function<void()> evicted_end;
  HandshakeSlots::Id id = 0;
  {
    utils::MutexLock lock(state_->mu);
    auto admission = state_->slots.Admit(host);
    if (!admission) return nullptr;
    id = admission->id;
    if (admission->evicted) {
      if (auto it = state_->ends.find(*admission->evicted); it != state_->ends.end()) {
        evicted_end = std::move(it->second);
        state_->ends.erase(it);
      }
    }
    state_->ends.emplace(id, std::move(on_evict));
  }
  // Run after the lock is gone: the callback may drop the evicted handshake's hold, and ~Slot
  // takes the same mutex.
  if (evicted_end) evicted_end();
  return std::make_shared<Slot>(state_, id);
}

// Harmless for an id already evicted, as both calls ignore unknown ids. The lock ends with the
// body, before the state member is let go, so the mutex is unlocked before it can be destroyed.
HandshakeGate::Slot::~Slot() {
  utils::MutexLock lock(state->mu);
  state->slots.Release(id);
  state->ends.erase(id);
}

// Slots stay counted until their holders drop them. Since the callbacks are taken out of the
// shared map, a later eviction of the same handshake finds none and cannot end it twice.
void HandshakeGate::EndAll() {
  std::unordered_map<HandshakeSlots::Id, std::function<void()>> ends;
  {
    utils::MutexLock lock(state_->mu);
    ends.swap(state_->ends);
  }
  for (auto& [id, end] : ends) {
    if (end) end();
  }
}

size_t HandshakeGate::size() const {
  utils::MutexLock lock(state_->mu);
  return state_->slots.size();
}

}  // namespace rive2duraz::engine
