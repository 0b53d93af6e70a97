// Handshakes in progress on a listener, counted by the client's host: an
// IPv4 address, or the /64 of an IPv6 one (what one subscriber is usually
// given), since anyone may use every port of their own host. A total cap
// bounds the listener's work and a cap per host bounds one host's share;
// once every slot is taken, a client of a host holding fewer slots than the
// busiest host takes the place of that host's oldest handshake, so no host,
// whatever its ports, keeps the others out. A client of a host whose share
// is full takes the place of that host's own oldest handshake, so no client
// keeps out the others behind its address either.
//
// `HandshakeSlots` is not safe to share: the QUIC listener uses it on its
// own strand. `HandshakeGate` wraps it for stream listeners whose
// handshakes run anywhere, and is safe to share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "utils/thread_annotations.h"

// Declared, not included: this header reaches most of the tree through the
// engine's, and the address header would bring much of Asio with it.
namespace boost::asio::ip {
class address;
}

namespace rive2duraz::engine {

// The bytes handshakes are counted under: the 4 bytes of an IPv4 address
// (an IPv4-mapped IPv6 address counts as the IPv4 one), the first 8 bytes
// of any other IPv6 address.
std::string HandshakeHost(const boost::asio::ip::address& address);
// The same for a remote end as text ("ip:port", "[ipv6]:port"); text that
// is no address counts as a host of its own.
std::string HandshakeHostOf(std::string_view remote);

class HandshakeSlots {
 public:
  using Id = uint64_t;

  struct Limits {
    size_t total;
    size_t per_host;
  };

  struct Admission {
    Id id;                      // the new handshake's
    std::optional<Id> evicted;  // the handshake to end in its place, no longer counted
  };

  explicit HandshakeSlots(Limits limits) : limits_(limits) {}

  // Counts a new handshake of host (in place of its oldest when host holds
  // its cap), or nothing when every slot is taken by hosts holding no more
  // than host does.
  std::optional<Admission> Admit(const std::string& host);
  // Frees the slot of a handshake that finished or failed; an id no longer
  // counted (evicted or released before) is ignored.
  void Release(Id id);

  size_t size() const { return owner_.size(); }
  size_t HostCount(const std::string& host) const;

 private:
  // The oldest handshake of the host holding the most; ties go to the host
  // whose oldest handshake is older.
  std::unordered_map<std::string, std::deque<Id>>::iterator Busiest();

  const Limits limits_;
  Id next_ = 1;  // ids grow with arrival, so a smaller id is an older handshake
  std::unordered_map<std::string, std::deque<Id>> hosts_;  // each host's ids, oldest first
  std::unordered_map<Id, std::string> owner_;              // the host of each counted id
};

// Handshakes in progress, shared by the tasks that run them. A handshake
// holds its slot for as long as it keeps the returned hold; a newcomer that
// takes its place calls its on_evict (once, outside the gate's lock), which
// must end the handshake without blocking (close its connection).
class HandshakeGate {
 public:
  using Hold = std::shared_ptr<void>;

  explicit HandshakeGate(HandshakeSlots::Limits limits);

  // Null when host may not start one now: the caller closes at once.
  Hold Enter(const std::string& host, std::function<void()> on_evict);

  // Ends every handshake holding a slot now, as an eviction would; for a
  // shutdown.
  void EndAll();

  size_t size() const;

 private:
  struct State {
    explicit State(HandshakeSlots::Limits limits) : slots(limits) {}
    utils::Mutex mu;
    HandshakeSlots slots GUARDED_BY(mu);
    std::unordered_map<HandshakeSlots::Id, std::function<void()>> ends GUARDED_BY(mu);
  };
  // Frees its slot when dropped, even after the gate is gone.
  struct Slot {
    Slot(std::shared_ptr<State> s, HandshakeSlots::Id i) : state(std::move(s)), id(i) {}
    ~Slot();
    std::shared_ptr<State> state;
    HandshakeSlots::Id id;
  };
  std::shared_ptr<State> state_;
};

}  // namespace rive2duraz::engine
