#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "protort/registry.h"
#include "protort/testing/gunzip.h"
#include "protort/testing/record_tables.h"
#include "rive2duraz/protos/message.pb.h"
#include "rive2duraz/protos/message_multicast.pb.h"
#include "rive2duraz/protos/multicastmsg.pb.h"
#include "rive2duraz/protos/node.pb.h"
#include "rive2duraz/protos/proxyinfo.pb.h"
#include "rive2duraz/protos/searchnodeinfo.pb.h"
#include "rive2duraz/protos/vnode.pb.h"
#include "utils/hex.h"

namespace go_protos {
namespace {

// Hex of a table, spaces allowed.
std::string Unhex(std::string_view h) { return utils::HexDecode(protort::testing::Hex(h)).value(); }

// Package order of registration: files, and their records in declaration order.
const std::vector<std::string> kFiles = {"message.proto",   "message_multicast.proto", "multicastmsg.proto",
                                         "node.proto",      "proxyinfo.proto",         "searchnodeinfo.proto",
                                         "vnode.proto"};
const std::vector<std::vector<std::string>> kRecords = {
    {"Message", "MessageHead", "MessageBody"},
    {"MessageMulticast"},
    {"MulticastMsg", "NodeInfo"},
    {"NodeRepeated", "Node", "IdInfo", "NodeSyncInfo", "NodeSyncMessage"},
    {"ProxyRepeated", "ProxyInfo"},
    {"SearchNodeInfo", "ShareKey"},
    {"Vnodeinfo", "Addr", "VnodeinfoS", "FindVnodeVO", "VnodeinfoRepeated", "VnodeinfoSRepeated", "NodeAddrRepeated"},
};

std::unique_ptr<protort::Message> New(std::string_view record) {
  return protort::GlobalRegistry().New("go_protos." + std::string(record));
}

Vnodeinfo Vn(std::string nid, uint64_t index, std::string vid) {
  Vnodeinfo v;
  v.Nid = std::move(nid);
  v.Index = index;
  v.Vid = std::move(vid);
  return v;
}

TEST(WireRecords, Encodings) {
  NodeRepeated same;
  same.Hash = 1;
  same.IsSame = true;
  Node port;
  port.TcpPort = 5000;
  Node empty_id;
  empty_id.IdInfo = IdInfo();
  Node full;
  full.IdInfo = IdInfo();
  full.IdInfo->Id = std::string(32, '\x01');
  full.IdInfo->EPuk = std::string(32, '\x02');
  full.IdInfo->CPuk = std::string(32, '\x03');
  full.IdInfo->V = 7;
  full.IdInfo->Sign = std::string(64, '\x04');
  full.IsSuper = true;
  full.Addr = "10.0.0.1";
  full.TcpPort = 5000;
  full.IsApp = true;
  full.MachineID = -1;
  full.Version = 1;
  full.SetGod = true;
  full.MachineIDStr = "m1";
  full.SetGodTime = -2;
  full.QuicPort = 5001;
  full.DevName = "dev";
  full.ConnVer = -3;
  full.WsPort = 5002;
  NodeRepeated two;
  two.Nodes.resize(2);
  two.Nodes[0].TcpPort = 1;
  two.Hash = UINT64_MAX;
  NodeSyncInfo negative;
  negative.Type = -1;

  MessageHead head;
  head.Accurate = true;
  head.SenderMachineID = "m1";
  MessageBody body;
  body.MessageId = 1000;
  body.Content = "abc";
  Message both;
  both.Head = MessageHead();
  both.Body = MessageBody();
  Message head_only;
  head_only.Head = MessageHead();
  MessageMulticast mm;
  mm.Head = Unhex("38 01");
  mm.Body = Unhex("08 e8 07");
  MulticastMsg multi;
  multi.Nodes.resize(2);
  multi.Nodes[1].Id = std::string("\x01", 1);
  multi.MsgID = 5;

  ShareKey share;
  share.Idinfo = IdInfo();
  share.Idinfo->Id = std::string("\x01", 1);
  share.Idinfo->V = 1;
  share.A_DH_PUK = std::string(32, '\xaa');
  share.B_DH_PUK = std::string(32, '\xbb');
  ProxyRepeated proxies;
  proxies.Proxys.resize(1);
  proxies.Proxys[0].Id = std::string("\x01", 1);
  proxies.Proxys[0].ProxyId = std::string("\x02", 1);
  proxies.Proxys[0].MachineID = "m";
  proxies.Proxys[0].Version = -1;

  FindVnodeVO find;
  find.Self = Vn("\x01", 0, "\x01");
  find.Target = Vnodeinfo();
  VnodeinfoS vs;
  vs.Nid = std::string("\x01", 1);
  vs.Index = 100000000;
  vs.Vid = std::string("\x02", 1);
  vs.Addr = "h";
  vs.TcpPort = 1;
  vs.QuicPort = 2;
  vs.WsPort = 3;
  Vnodeinfo index0 = Vn("\x01", 0, "\x01");
  VnodeinfoRepeated empty_element;
  empty_element.Vnodes.resize(1);

  // Long vectors come from wire_vectors.py.
  struct Case {
    const char* name;
    const protort::Message& record;
    std::string want_hex;
  } cases[] = {
      {"hash and same", same, "10011801"},
      {"tcp port", port, "208827"},
      {"empty identity", empty_id, "0a00"},
      {"full node",
       full,
       "0aaa010a200101010101010101010101010101010101010101010101010101010101010101122002020202020202020202020202020202"
       "020202020202020202020202020202021a2003030303030303030303030303030303030303030303030303030303030303032007"
       "2a400404040404040404040404040404040404040404040404040404040404040404040404040404040404040404040404040404"
       "040404040404040404040404040410011a0831302e302e302e31208827280130ffffffffffffffffff01380140014a026d3150fe"
       "ffffffffffffffff01588927620364657668fdffffffffffffffff01708a27"},
      {"two nodes", two, "0a0220010a0010ffffffffffffffffff01"},
      {"negative int32", negative, "20ffffffffffffffffff01"},
      {"head", head, "380162026d31"},
      {"body", body, "08e8074203616263"},
      {"empty head and body", both, "0a001200"},
      {"head only", head_only, "0a00"},
      {"multicast store", mm, "0a02380112" "0308e807"},
      {"multicast msg", multi, "0a000a030a01011005"},
      {"share key",
       share,
       "0a050a010120011220aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1a20bbbbbbbbbbbbbbbbbbbbbbbb"
       "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},
      {"proxies", proxies, "0a140a01011201021a016d20ffffffffffffffffff01"},
      {"find with empty target", find, "0a060a01011a0101" "1200"},
      {"vnode index 0", index0, "0a01011a0101"},
      {"vnode with address", vs, "0a01011080c2d72f1a0102220168280130023803"},
      {"empty element", empty_element, "0a00"},
  };
  for (const auto& c : cases) {
    std::string got = c.record.Marshal();
    EXPECT_EQ(utils::HexEncode(got), c.want_hex) << c.name;
    EXPECT_EQ(got.size(), c.record.Size()) << c.name;
    // Decoding gives back a record that encodes to the same bytes.
    auto back = c.record.New();
    ASSERT_TRUE(back->Unmarshal(got)) << c.name;
    EXPECT_EQ(utils::HexEncode(back->Marshal()), c.want_hex) << c.name;
  }
}

TEST(WireRecords, DecodedValues) {
  Node full;
  ASSERT_TRUE(full.Unmarshal(Unhex("30ffffffffffffffffff01 50feffffffffffffffff01 68fdffffffffffffffff01")));
  EXPECT_EQ(full.MachineID, -1);
  EXPECT_EQ(full.SetGodTime, -2);
  EXPECT_EQ(full.ConnVer, -3);
  EXPECT_FALSE(full.IdInfo);

  Node empty_id;
  ASSERT_TRUE(empty_id.Unmarshal(Unhex("0a00")));
  ASSERT_TRUE(empty_id.IdInfo);
  EXPECT_EQ(*empty_id.IdInfo, IdInfo());

  FindVnodeVO find;
  ASSERT_TRUE(find.Unmarshal(Unhex("0a060a01011a01011200")));
  ASSERT_TRUE(find.Target);
  EXPECT_EQ(*find.Target, Vnodeinfo());
  EXPECT_EQ(find.GetSelf().GetIndex(), 0u);

  MulticastMsg multi;
  ASSERT_TRUE(multi.Unmarshal(Unhex("0a000a030a01011005")));
  ASSERT_EQ(multi.Nodes.size(), 2u);
  EXPECT_FALSE(multi.Nodes[0].Id);
  EXPECT_EQ(multi.Nodes[1].GetId(), std::string("\x01", 1));

  SearchNodeInfo found;
  ASSERT_TRUE(found.Unmarshal(Unhex("0a0101 1a0103")));
  EXPECT_FALSE(found.SuperId);
  EXPECT_EQ(found.GetCPuk(), std::string("\x03", 1));

  NodeRepeated lists;
  ASSERT_TRUE(lists.Unmarshal(Unhex("0a00 0a00")));
  EXPECT_EQ(lists.Nodes.size(), 2u);

  // Zero bytes give a record at its zero values; getters read through absent records.
  for (size_t f = 0; f < kFiles.size(); ++f) {
    for (const std::string& name : kRecords[f]) {
      auto m = New(name);
      ASSERT_NE(m, nullptr) << name;
      ASSERT_TRUE(protort::Unmarshal("", *m)) << name;
      EXPECT_EQ(m->Marshal(), "") << name;
    }
  }
  ShareKey none;
  EXPECT_EQ(none.GetIdinfo().GetCPuk(), "");
  EXPECT_EQ(Message().GetHead().GetRecvMachineID(), "");
}

TEST(WireRecords, ReEncoding) {
  // Input bytes, and what the decoded record encodes to: last occurrence wins,
  // nested records merge, unknown fields follow the known ones.
  struct Case {
    const char* record;
    const char* in;
    const char* want;
  } cases[] = {
      {"Node", "10 02", "1001"},
      {"Node", "20 85 80 80 80 10", "2005"},
      {"Node", "78 05 20 01", "2001" "7805"},
      {"Node", "80 01 07 20 01", "2001" "800107"},
      {"Node", "7b 08 01 12 01 61 7c 20 01", "2001" "7b08011201617c"},
      {"Node", "7b 7b 7c 7c", "7b7b7c7c"},
      {"Node", "0a 02 20 07 0a 03 1a 01 03", "0a051a01032007"},
      {"NodeRepeated", "10 01 10 02", "1002"},
      {"MessageHead", "0a 01 01 0a 01 02", "0a0102"},
      {"MessageHead", "38 02", "3801"},
      {"MessageHead", "72 01 78 38 01", "3801" "720178"},
      {"Vnodeinfo", "48 01 0a 01 01", "0a0101" "4801"},
      {"VnodeinfoRepeated", "0a 00", "0a00"},
      {"NodeInfo", "12 01 61 12 01 62", "120162"},
      {"MessageMulticast", "0a 01 ff 12 01 02", "0a01ff120102"},
  };
  for (const auto& c : cases) {
    auto m = New(c.record);
    ASSERT_NE(m, nullptr) << c.record;
    ASSERT_TRUE(protort::Unmarshal(Unhex(c.in), *m)) << c.record << " " << c.in;
    EXPECT_EQ(utils::HexEncode(m->Marshal()), c.want) << c.record << " " << c.in;
  }
}

TEST(WireRecords, DecoderTexts) {
  struct Case {
    const char* record;
    const char* in;
    const char* want;
  } cases[] = {
      {"Node", "02", "proto: Node: illegal tag 0 (wire type 2)"},
      {"Node", "0c", "proto: Node: wiretype end group for non-group"},
      {"Node", "08", "proto: wrong wireType = 0 for field IdInfo"},
      {"Node", "0a 01 02", "proto: IdInfo: illegal tag 0 (wire type 2)"},
      {"Node", "1a 05 61", "unexpected EOF"},
      {"Node", "1a", "unexpected EOF"},
      {"Node", "20 80", "unexpected EOF"},
      {"Node", "1a 80 80 80 80 80 80 80 80 80 01", "proto: negative length found during unmarshaling"},
      {"Node", "20 ff ff ff ff ff ff ff ff ff ff 01", "proto: integer overflow"},
      {"Node", "20 ff ff ff ff ff ff ff ff ff ff", "proto: integer overflow"},
      {"Node", "7b 08 01", "unexpected EOF"},
      {"Node", "7e", "proto: illegal wireType 6"},
      {"Node", "7b 0f 7c", "proto: illegal wireType 7"},
      {"NodeRepeated", "08", "proto: wrong wireType = 0 for field Nodes"},
      {"NodeSyncInfo", "22 00", "proto: wrong wireType = 2 for field Type"},
      {"NodeSyncMessage", "08", "proto: wrong wireType = 0 for field Data"},
      {"IdInfo", "24", "proto: IdInfo: wiretype end group for non-group"},
      {"MessageHead", "3a 00", "proto: wrong wireType = 2 for field Accurate"},
      {"MessageBody", "40", "proto: wrong wireType = 0 for field Content"},
      {"MessageBody", "02", "proto: MessageBody: illegal tag 0 (wire type 2)"},
      {"Message", "0c", "proto: Message: wiretype end group for non-group"},
      {"Message", "12 01 02", "proto: MessageBody: illegal tag 0 (wire type 2)"},
      {"MessageMulticast", "08", "proto: wrong wireType = 0 for field Head"},
      {"MessageMulticast", "10", "proto: wrong wireType = 0 for field Body"},
      {"MulticastMsg", "08", "proto: wrong wireType = 0 for field Nodes"},
      {"MulticastMsg", "12 00", "proto: wrong wireType = 2 for field MsgID"},
      {"MulticastMsg", "18", "proto: wrong wireType = 0 for field Content"},
      {"NodeInfo", "08", "proto: wrong wireType = 0 for field Id"},
      {"NodeInfo", "10", "proto: wrong wireType = 0 for field MachineID"},
      {"ProxyRepeated", "08", "proto: wrong wireType = 0 for field Proxys"},
      {"ProxyInfo", "22 00", "proto: wrong wireType = 2 for field Version"},
      {"ShareKey", "10", "proto: wrong wireType = 0 for field A_DH_PUK"},
      {"ShareKey", "0a 01 0c", "proto: IdInfo: wiretype end group for non-group"},
      {"SearchNodeInfo", "02", "proto: SearchNodeInfo: illegal tag 0 (wire type 2)"},
      {"Vnodeinfo", "12 00", "proto: wrong wireType = 2 for field Index"},
      {"Addr", "0c", "proto: Addr: wiretype end group for non-group"},
      {"VnodeinfoS", "3a 00", "proto: wrong wireType = 2 for field WsPort"},
      {"FindVnodeVO", "08", "proto: wrong wireType = 0 for field Self"},
      {"FindVnodeVO", "10", "proto: wrong wireType = 0 for field Target"},
      {"VnodeinfoRepeated", "08", "proto: wrong wireType = 0 for field Vnodes"},
      {"VnodeinfoSRepeated", "02", "proto: VnodeinfoSRepeated: illegal tag 0 (wire type 2)"},
      {"NodeAddrRepeated", "08", "proto: wrong wireType = 0 for field Nodes"},
  };
  for (const auto& c : cases) {
    auto m = New(c.record);
    ASSERT_NE(m, nullptr) << c.record;
    auto st = protort::Unmarshal(Unhex(c.in), *m);
    ASSERT_FALSE(st) << c.record << " " << c.in;
    EXPECT_EQ(st.error().message(), c.want) << c.record << " " << c.in;
  }
}

TEST(WireRecords, ErrorValuesPerFile) {
  Node n;
  auto overflow = n.Unmarshal(Unhex("20 ff ff ff ff ff ff ff ff ff ff 01"));
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error(), ErrIntOverflowNode);
  EXPECT_NE(overflow.error(), ErrIntOverflowVnode);
  Vnodeinfo v;
  auto length = v.Unmarshal(Unhex("0a 80 80 80 80 80 80 80 80 80 01"));
  ASSERT_FALSE(length);
  EXPECT_EQ(length.error(), ErrInvalidLengthVnode);
  MessageHead h;
  auto eof = h.Unmarshal(Unhex("0a 05"));
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error(), protort::kErrUnexpectedEOF);
}

TEST(WireRecords, RegisteredInPackageOrder) {
  const protort::Registry& r = protort::GlobalRegistry();
  std::vector<std::string> want_types;
  for (const auto& file : kRecords) {
    for (const auto& name : file) want_types.push_back("go_protos." + name);
  }
  std::vector<std::string> got_types;
  for (const auto& n : r.TypeNames()) {
    if (std::find(want_types.begin(), want_types.end(), n) != want_types.end()) got_types.push_back(n);
  }
  EXPECT_EQ(got_types, want_types);
  std::vector<std::string> got_files;
  for (const auto& f : r.FileNames()) {
    if (std::find(kFiles.begin(), kFiles.end(), f) != kFiles.end()) got_files.push_back(f);
  }
  EXPECT_EQ(got_files, kFiles);

  // Each record names its file and its place there; the schema keeps the
  // field names as written.
  for (size_t f = 0; f < kFiles.size(); ++f) {
    const protort::FileInfo* file = r.FindFile(kFiles[f]);
    ASSERT_NE(file, nullptr) << kFiles[f];
    google::protobuf::FileDescriptorProto proto;
    const auto raw = protort::test_support::Gunzip(file->gz_descriptor);
    ASSERT_TRUE(raw) << kFiles[f];
    ASSERT_TRUE(proto.ParseFromString(*raw)) << kFiles[f];
    EXPECT_EQ(proto.package(), "go_protos");
    EXPECT_EQ(proto.syntax(), "proto3");
    ASSERT_EQ(proto.message_type_size(), static_cast<int>(kRecords[f].size()));
    for (size_t i = 0; i < kRecords[f].size(); ++i) {
      EXPECT_EQ(proto.message_type(static_cast<int>(i)).name(), kRecords[f][i]);
      auto m = New(kRecords[f][i]);
      auto [gz, path] = m->Descriptor();
      EXPECT_EQ(gz, file->gz_descriptor);
      EXPECT_EQ(path, std::vector<int>{static_cast<int>(i)});
    }
    if (kFiles[f] == "multicastmsg.proto") {
      EXPECT_EQ(proto.message_type(0).field(0).name(), "nodes");
      EXPECT_EQ(proto.message_type(0).field(2).name(), "content");
    }
  }
}

}  // namespace
}  // namespace go_protos
