// Encode and decode of two media records with our generated code and with
// libprotobuf's generated code for the same schemas (texts declared as
// bytes, since ours are not checked for UTF-8): an offer from one node to
// seven others (eight node records, each with a session description) with
// its room, and a page of 20 lives, each with its owner. Both sides
// allocate a fresh output string or record per iteration, and both must
// give the same bytes. Repetitions run in random order.
#include <benchmark/benchmark.h>

#include <string>

#include "chain_record_bench.h"
#include "interleaved_main.h"
#include "media_live.pb.h"
#include "media_negotiation.pb.h"
#include "zelb_media/protos/media_live.pb.h"
#include "zelb_media/protos/media_negotiation.pb.h"

namespace {

using zelb_bench::Bytes;

std::string Text(size_t n, uint32_t seed) {
  std::string s = Bytes(n, seed);
  for (char& c : s) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
  return s;
}

go_protos::NodeData Node(uint32_t seed, size_t sdp) {
  go_protos::NodeData n;
  n.Addr = Text(44, seed);
  n.CurPuk = Text(44, seed + 1);
  n.Sdp = Text(sdp, seed + 2);
  n.Status = static_cast<int32_t>(seed % 3);
  n.MachineId = Text(36, seed + 3);
  n.Extra = {Text(8, seed + 4), Text(16, seed + 5)};
  return n;
}

go_protos::RequestOffer Offer() {
  go_protos::RequestOffer o;
  o.From = Node(1, 1200);
  for (uint32_t i = 0; i < 7; ++i) o.ToList.push_back(Node(10 + 10 * i, 1200));
  go_protos::RoomInfo room;
  room.Type = "video";
  room.Rid = Text(32, 100);
  room.Gid = Text(32, 101);
  room.ProxyAddr = "127.0.0.1:3478";
  room.Turn = "turn:127.0.0.1:3478?transport=udp";
  room.TurnUserName = "1700000000:" + Text(20, 102);
  room.TurnPassword = Text(28, 103);
  room.StartTime = 1700000000000;
  room.Nickname = Text(12, 104);
  o.RoomInfo = std::move(room);
  o.OfferState = 2;
  o.Time = 1700000000123;
  o.BitRate = 1500000;
  o.Width = 1280;
  o.CandiInits = Text(300, 105);
  return o;
}

go_protos::ResponseLiveList LiveList() {
  go_protos::ResponseLiveList l;
  for (uint32_t i = 0; i < 20; ++i) {
    go_protos::LiveInfo v;
    v.Type = "live";
    v.Rid = Text(32, 200 + i);
    v.Gid = Text(32, 300 + i);
    v.PublicType = "public";
    v.PublicData = {Text(24, 400 + i), Text(24, 500 + i), Text(24, 600 + i)};
    v.StartTime = 1700000000000 + i;
    v.Owner = Node(700 + i, 0);
    v.Proxy = "127.0.0.1:8443";
    v.Extra = {Text(10, 800 + i), ""};
    v.AudienceNum = static_cast<int32_t>(1000 * i);
    v.Status = 1;
    l.Data.push_back(std::move(v));
  }
  l.Page = 3;
  l.TotalPage = 12;
  l.Code = 0;
  l.Reason = "ok";
  l.Time = 1700000000456;
  return l;
}

struct OfferCase {
  using Ours = go_protos::RequestOffer;
  using Theirs = mediapb::RequestOffer;
  static Ours Make() { return Offer(); }
};
struct LiveListCase {
  using Ours = go_protos::ResponseLiveList;
  using Theirs = mediapb::ResponseLiveList;
  static Ours Make() { return LiveList(); }
};

using zelb_bench::BM_DecodeLibprotobuf;
using zelb_bench::BM_DecodeOurs;
using zelb_bench::BM_EncodeLibprotobuf;
using zelb_bench::BM_EncodeOurs;

}  // namespace

BENCHMARK_TEMPLATE(BM_EncodeOurs, OfferCase);
BENCHMARK_TEMPLATE(BM_EncodeLibprotobuf, OfferCase);
BENCHMARK_TEMPLATE(BM_DecodeOurs, OfferCase);
BENCHMARK_TEMPLATE(BM_DecodeLibprotobuf, OfferCase);
BENCHMARK_TEMPLATE(BM_EncodeOurs, LiveListCase);
BENCHMARK_TEMPLATE(BM_EncodeLibprotobuf, LiveListCase);
BENCHMARK_TEMPLATE(BM_DecodeOurs, LiveListCase);
BENCHMARK_TEMPLATE(BM_DecodeLibprotobuf, LiveListCase);

int main(int argc, char** argv) {
  return zelb_bench::RunInterleaved(argc, argv,
                                    {"--benchmark_repetitions=12", "--benchmark_report_aggregates_only=true"});
}
