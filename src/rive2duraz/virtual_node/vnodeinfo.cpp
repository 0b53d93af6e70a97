/*
 * Derives virtual node ids and carries the records that hold them to and from protobuf bytes and
 * JSON text. VnodeId is the one source of an id: BuildNodeinfo stores its result, and Check
 * computes it again to compare. The wire path runs through the generated message types in both
 * directions, while the JSON path uses a shared member writer and a table-driven reader. The
 * parsers verify no ids, so a caller that needs a record whose id fits its owner must call Check
 * on what it gets.
 */
#include "rive2duraz/virtual_node/vnodeinfo.h"

#include <span>

#include "keystore/adapter/base58/base58.h"
#include "protort/forms.h"
#include "protort/json_read.h"
#include "protort/message.h"
#include "utils/codec.h"
#include "utils/hash.h"

namespace rive2duraz::virtual_node {

std::string B58String(const AddressNetExtend& id) { return keystore::adapter::base58::Encode(id); }

std::optional<AddressNetExtend> VnodeId(uint64_t index, const AddressNet& addrNet) {
  if (index > max_vnode_index) return std::nullopt;
  if (index == 0) return addrNet;
  // The index takes a fixed eight bytes, so an owner of any length cannot blur where one part ends
  // and the other begins. Index 256 is hashed as 00 01 00 00 00 00 00 00, then the address.
  return utils::Hash_SHA3_256(utils::Uint64ToBytes(index) + addrNet);
}

std::optional<Vnodeinfo> BuildNodeinfo(uint64_t index, const AddressNet& addrNet) {
  auto vid = VnodeId(index, addrNet);
  if (!vid) return std::nullopt;
  return Vnodeinfo{addrNet, index, *std::move(vid)};
}

bool Vnodeinfo::Check() const {
  auto want = VnodeId(Index, Nid);
  // An index above the limit has no id and fails whatever Vid holds. An all-empty record passes,
  // because index 0 gives back the empty Nid, which equals the empty Vid; callers must test for
  // empty ids themselves.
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
  // The getters turn absent fields into empty strings and 0, so a message without Index reads as
  // index 0.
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

void WriteInfoMembers(utils::JsonWriter& w, const AddressNet& nid, uint64_t index, const AddressNetExtend& vid) {
  w.Key("nid").String(protort::Base64(nid));
  w.Key("index").Uint(index);
  w.Key("vid").String(protort::Base64(vid));
}

// One JSON member and where it goes: exactly one of the three is set.
struct JsonMember {
  std::string_view name;
  std::string* bytes = nullptr;  // standard Base64
  std::string* text = nullptr;
  uint64_t* number = nullptr;
};

// Fills the fields behind members in place and stops at the first bad value, so a failure can
// leave some of them already set. The callers drop that record and return only the error.
utils::Status ReadJsonObject(std::string_view text, std::string_view record, std::span<const JsonMember> members) {
  // Without exceptions, bad syntax comes back as a discarded value, which has to be tested before
  // j is used.
  protort::Json j = protort::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return utils::Fail(protort::kErrJsonSyntax);
  if (!j.is_object()) {
    return utils::Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into record " + std::string(record));
  }
  for (const auto& [key, value] : j.items()) {
    // Has to come before the typed readers, which would otherwise be handed the null; the field
    // keeps its default.
    if (value.is_null()) continue;
    for (const JsonMember& m : members) {
      if (!protort::JsonKeyIs(key, m.name)) continue;
      // Errors use the table's spelling: a bad value under "INDEX" is reported as Vnodeinfo.index.
      const std::string where = std::string(record) + "." + std::string(m.name);
      utils::Status st = m.bytes  ? protort::JsonReadBytes(value, *m.bytes, where)
                         : m.text ? protort::JsonRead(value, *m.text, where)
                                  : protort::JsonRead(value, *m.number, where);
      if (!st) return st;
      break;
    }
  }
  return {};
}

}  // namespace

void Vnodeinfo::WriteJson(utils::JsonWriter& w) const {
  w.BeginObject();
  WriteInfoMembers(w, Nid, Index, Vid);
  w.EndObject();
}

std::string Vnodeinfo::Json() const {
  utils::JsonWriter w;
  WriteJson(w);
  return w.Take();
}

utils::Result<Vnodeinfo> ParseVnodeinfoJson(std::string_view text) {
  Vnodeinfo v;
  // The table points into v, so v must stay in place until the read is done.
  const JsonMember members[] = {
      {.name = "nid", .bytes = &v.Nid},
      {.name = "index", .number = &v.Index},
      {.name = "vid", .bytes = &v.Vid},
  };
  if (auto st = ReadJsonObject(text, "Vnodeinfo", members); !st) return std::unexpected(st.error());
  return v;
}

void VnodeinfoS::WriteJson(utils::JsonWriter& w) const {
  w.BeginObject();
  WriteInfoMembers(w, Nid, Index, Vid);
  w.Key("addr").String(Addr);
  w.Key("tcpport").Uint(TcpPort);
  w.Key("quicport").Uint(QuicPort);
  w.Key("wsport").Uint(WsPort);
  w.EndObject();
}

std::string VnodeinfoS::Json() const {
  utils::JsonWriter w;
  WriteJson(w);
  return w.Take();
}

utils::Result<VnodeinfoS> ParseVnodeinfoSJson(std::string_view text) {
  VnodeinfoS s;
  const JsonMember members[] = {
      {.name = "nid", .bytes = &s.Nid},          {.name = "index", .number = &s.Index},
      {.name = "vid", .bytes = &s.Vid},          {.name = "addr", .text = &s.Addr},
      {.name = "tcpport", .number = &s.TcpPort}, {.name = "quicport", .number = &s.QuicPort},
      {.name = "wsport", .number = &s.WsPort},
  };
  if (auto st = ReadJsonObject(text, "VnodeinfoS", members); !st) return std::unexpected(st.error());
  return s;
}

}  // namespace rive2duraz::virtual_node
