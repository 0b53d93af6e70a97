#include "rive2duraz/virtual_node/vnodeinfo.h"

#include "keystore/adapter/base58/base58.h"
#include "protort/message.h"
#include "utils/codec.h"
#include "utils/hash.h"

namespace rive2duraz::virtual_node {

std::string B58String(const AddressNetExtend& id) { return keystore::adapter::base58::Encode(id); }

std::optional<AddressNetExtend> VnodeId(uint64_t index, const AddressNet& addrNet) {
  if (index > max_vnode_index) return std::nullopt;
  if (index == 0) return addrNet;
  return utils::Hash_SHA3_256(utils::Uint64ToBytes(index) + addrNet);
}

std::optional<Vnodeinfo> BuildNodeinfo(uint64_t index, const AddressNet& addrNet) {
  auto vid = VnodeId(index, addrNet);
  if (!vid) return std::nullopt;
  return Vnodeinfo{addrNet, index, *std::move(vid)};
}

bool Vnodeinfo::Check() const {
  auto want = VnodeId(Index, Nid);
  return want && *want == Vid;
}

namespace {

// Absent and empty byte fields are the same to us; absent keeps the field
// off the wire either way.
std::optional<std::string> Bytes(const std::string& b) {
  if (b.empty()) return std::nullopt;
  return b;
}

}  // namespace

go_protos::Vnodeinfo Vnodeinfo::ToWire() const {
  go_protos::Vnodeinfo w;
  w.Nid = Bytes(Nid);
  w.Index = Index;
  w.Vid = Bytes(Vid);
  return w;
}

std::string Vnodeinfo::Proto() const { return ToWire().Marshal(); }

Vnodeinfo VnodeinfoFromWire(const go_protos::Vnodeinfo& wire) {
  return Vnodeinfo{wire.GetNid(), wire.GetIndex(), wire.GetVid()};
}

utils::Result<Vnodeinfo> ParseVnodeinfo(std::string_view bytes) {
  go_protos::Vnodeinfo wire;
  if (auto st = protort::Unmarshal(bytes, wire); !st) return std::unexpected(st.error());
  return VnodeinfoFromWire(wire);
}

go_protos::VnodeinfoS VnodeinfoS::ToWire() const {
  go_protos::VnodeinfoS w;
  w.Nid = Bytes(Nid);
  w.Index = Index;
  w.Vid = Bytes(Vid);
  w.Addr = Addr;
  w.TcpPort = TcpPort;
  w.QuicPort = QuicPort;
  w.WsPort = WsPort;
  return w;
}

VnodeinfoS VnodeinfoSFromWire(const go_protos::VnodeinfoS& wire) {
  VnodeinfoS s;
  s.Nid = wire.GetNid();
  s.Index = wire.GetIndex();
  s.Vid = wire.GetVid();
  s.Addr = wire.GetAddr();
  s.TcpPort = wire.GetTcpPort();
  s.QuicPort = wire.GetQuicPort();
  s.WsPort = wire.GetWsPort();
  return s;
}

std::string FindVnodeVO::Proto() const {
  go_protos::FindVnodeVO w;
  w.Self = Self.ToWire();
  w.Target = Target.ToWire();
  return w.Marshal();
}

utils::Result<FindVnodeVO> ParseFindVnodeVO(std::string_view bytes) {
  go_protos::FindVnodeVO wire;
  if (auto st = protort::Unmarshal(bytes, wire); !st) return std::unexpected(st.error());
  return FindVnodeVO{VnodeinfoFromWire(wire.GetSelf()), VnodeinfoFromWire(wire.GetTarget())};
}

namespace {

class RealMono final : public MonoClock {
 public:
  std::chrono::steady_clock::time_point Now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const MonoClock& RealMonoClock() {
  static const RealMono clock;
  return clock;
}

}  // namespace rive2duraz::virtual_node
