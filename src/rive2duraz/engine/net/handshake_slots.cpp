#include "rive2duraz/engine/net/handshake_slots.h"

#include <algorithm>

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
  return std::string(bytes.begin(), bytes.begin() + 8);
}

std::optional<HandshakeSlots::Admission> HandshakeSlots::Admit(const std::string& host) {
  const size_t held = HostCount(host);
  if (held >= limits_.per_host || limits_.total == 0) return std::nullopt;
  Admission admission{next_, std::nullopt};
  if (owner_.size() >= limits_.total) {
    auto busiest = Busiest();
    // Giving a slot of the busiest host to one holding as many would only
    // trade places.
    if (busiest == hosts_.end() || busiest->second.size() <= held) return std::nullopt;
    const Id victim = busiest->second.front();
    Release(victim);
    admission.evicted = victim;
  }
  ++next_;
  hosts_[host].push_back(admission.id);
  owner_.emplace(admission.id, host);
  return admission;
}

void HandshakeSlots::Release(Id id) {
  auto owner = owner_.find(id);
  if (owner == owner_.end()) return;
  auto host = hosts_.find(owner->second);
  owner_.erase(owner);
  if (host == hosts_.end()) return;
  auto& ids = host->second;
  if (auto at = std::find(ids.begin(), ids.end(), id); at != ids.end()) ids.erase(at);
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

}  // namespace rive2duraz::engine
