// The records that name virtual nodes. A virtual id is derived from the
// owner's address and a small index, so any node can recompute and check it
// without asking anyone; index 0 is the owner's discovery virtual node, whose
// id is the owner's address itself.
//
// Every type here is a plain value; the functions are pure and safe from any
// thread. `RealMonoClock` is safe to share.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/protos/vnode.pb.h"
#include "utils/clock.h"
#include "utils/error.h"
#include "utils/json_writer.h"

namespace rive2duraz::virtual_node {

using nodestore::address::AddressNet;

// A virtual id: 32 bytes for every id this system makes.
using AddressNetExtend = std::string;

inline constexpr uint64_t max_vnode_index = 100'000'000;

// Base58 text of an id, not cached (unlike node addresses); empty for empty.
std::string B58String(const AddressNetExtend& id);

struct Vnodeinfo {
  AddressNet Nid;        // the owner's address
  uint64_t Index = 0;    // 0 .. max_vnode_index
  AddressNetExtend Vid;  // the virtual id

  // Whether Vid is the id that Nid and Index give; an owner of any length.
  bool Check() const;
  go_protos::Vnodeinfo ToWire() const;
  std::string Proto() const;  // encoding never fails
  // {"nid":..,"index":..,"vid":..}: every member always written, ids as
  // standard Base64 (an empty id as "").
  void WriteJson(utils::JsonWriter& w) const;
  std::string Json() const;

  friend bool operator==(const Vnodeinfo&, const Vnodeinfo&) = default;
};

// SHA3-256 of the index as 8 little-endian bytes followed by the owner's
// address; the address itself for index 0; none above max_vnode_index.
std::optional<AddressNetExtend> VnodeId(uint64_t index, const AddressNet& addrNet);
// The record of virtual node index of owner addrNet; none above
// max_vnode_index.
std::optional<Vnodeinfo> BuildNodeinfo(uint64_t index, const AddressNet& addrNet);

Vnodeinfo VnodeinfoFromWire(const go_protos::Vnodeinfo& wire);
// Decoding errors come back unchanged, with no record.
utils::Result<Vnodeinfo> ParseVnodeinfo(std::string_view bytes);

// Reads the JSON form into a fresh record: keys match without regard to
// letter case, unknown keys are skipped, null leaves a field empty. Text that
// is not such an object, or a member of the wrong kind, is an error.
utils::Result<Vnodeinfo> ParseVnodeinfoJson(std::string_view text);

// A virtual node with its owner's reachability, for ring neighbours. Made
// from a bare record it has an empty host and zero ports.
struct VnodeinfoS {
  AddressNet Nid;
  uint64_t Index = 0;
  AddressNetExtend Vid;
  std::string Addr;
  uint64_t TcpPort = 0;
  uint64_t QuicPort = 0;
  uint64_t WsPort = 0;

  VnodeinfoS() = default;
  explicit VnodeinfoS(const Vnodeinfo& v) : Nid(v.Nid), Index(v.Index), Vid(v.Vid) {}
  Vnodeinfo Info() const { return {Nid, Index, Vid}; }
  go_protos::VnodeinfoS ToWire() const;
  // The record's JSON members, then "addr", "tcpport", "quicport", "wsport".
  void WriteJson(utils::JsonWriter& w) const;
  std::string Json() const;

  friend bool operator==(const VnodeinfoS&, const VnodeinfoS&) = default;
};

VnodeinfoS VnodeinfoSFromWire(const go_protos::VnodeinfoS& wire);
// As ParseVnodeinfoJson, with the host and the three ports.
utils::Result<VnodeinfoS> ParseVnodeinfoSJson(std::string_view text);

// One neighbour request: the asking virtual node and the known one asked; an
// empty Target sends the request to the asker's own logic nodes instead.
struct FindVnodeVO {
  Vnodeinfo Self;
  Vnodeinfo Target;

  // Both records are written, an empty Target too (as 12 00): peers expect
  // the field.
  std::string Proto() const;

  friend bool operator==(const FindVnodeVO&, const FindVnodeVO&) = default;
};

// An absent Self or Target decodes as an empty record; no sender omits one.
utils::Result<FindVnodeVO> ParseFindVnodeVO(std::string_view bytes);

// Monotonic time for the ages of records, so that a wall-clock step neither
// keeps nor drops them; tests move a fake one by hand.
using utils::MonoClock;
using utils::RealMonoClock;

// A record with the time it was last refreshed (a client virtual node).
struct VnodeinfoTimeout {
  Vnodeinfo info;
  std::chrono::steady_clock::time_point timeout;

  VnodeinfoTimeout(Vnodeinfo v, std::chrono::steady_clock::time_point now) : info(std::move(v)), timeout(now) {}
  bool Check() const { return info.Check(); }
  std::string Proto() const { return info.Proto(); }
  void FlashTime(std::chrono::steady_clock::time_point now) { timeout = now; }
  // At least outtime has passed since the last refresh.
  bool CheckTimeout(std::chrono::nanoseconds outtime, std::chrono::steady_clock::time_point now) const {
    return now - timeout >= outtime;
  }
};

}  // namespace rive2duraz::virtual_node
