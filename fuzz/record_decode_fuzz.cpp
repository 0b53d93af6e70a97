// Random bytes into the record decoders: the binary and JSON readers of a
// record with every field kind (nested in itself, lists, maps, unknown
// fields), and the binary readers of the overlay's routed-message and
// proxy-binding records, which come from peers, of the chain's pay, swap
// and multi-signature name transactions, of the blocks and runs of blocks
// that neighbours send, of the stored chain snapshot and contract state,
// whose tables are written in key order, of the L2 transactions that the
// social-finance check reads (pay, reward, NFT and contract), of the L2
// chain snapshot and contract state (the state's stored copy without its
// slot table), and of the
// media service's room, offer, live list and command envelope records.
// Whatever decodes must re-encode to bytes that decode
// again and give the same bytes (an empty byte string read as present is
// written as absent, so records are compared by their encodings).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protort/test_protos/everything.pb.h"
#include "rive2duraz/protos/message.pb.h"
#include "rive2duraz/protos/message_hash.h"
#include "rive2duraz/protos/message_multicast.pb.h"
#include "rive2duraz/protos/node.pb.h"
#include "rive2duraz/protos/proxyinfo.pb.h"
#include "rive2duraz/protos/vnode.pb.h"
#include "socialfi_server/protos/go_proto_server/socialfi_data.pb.h"
#include "zelb_chain/protos/go_protos/blockheadandtxs.pb.h"
#include "zelb_chain/protos/go_protos/blockheadandtxs_repeated.pb.h"
#include "zelb_chain/protos/go_protos/snapshotchain.pb.h"
#include "zelb_chain/protos/go_protos/state_object.pb.h"
#include "zelb_chain/protos/go_protos/tx_multsign.pb.h"
#include "zelb_chain/protos/go_protos/tx_pay.pb.h"
#include "zelb_chain/protos/go_protos/tx_swap.pb.h"
#include "zelb_l2/proto/go_protos/L2snapshotchain.pb.h"
#include "zelb_l2/proto/go_protos/stored_state.h"
#include "zelb_l2/proto/go_protos/tx_read.h"
#include "zelb_media/protos/media_agent.pb.h"
#include "zelb_media/protos/media_live.pb.h"
#include "zelb_media/protos/media_negotiation.pb.h"

namespace {

template <typename T>
const T* RoundTrip(std::string_view input, T& first) {
  if (!first.Unmarshal(input)) return nullptr;
  std::string once = first.Marshal();
  if (once.size() != first.Size()) __builtin_trap();
  T second;
  if (!second.Unmarshal(once)) __builtin_trap();
  if (second.Marshal() != once) __builtin_trap();
  (void)second.String();
  return &first;
}

template <typename T>
void Check(std::string_view input) {
  T record;
  (void)RoundTrip(input, record);
}

template <typename... T>
void Overlay(std::string_view input) {
  (Check<T>(input), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // A routed message: head and body as they arrive in one packet, then the
  // hash that the receiver computes over them.
  go_protos::MessageHead head;
  go_protos::MessageBody body;
  if (RoundTrip(input, head) && RoundTrip(input.substr(input.size() / 2), body)) {
    if (go_protos::MessageHash(head, body).size() != 32) __builtin_trap();
  }
  Overlay<go_protos::Message, go_protos::MessageMulticast, go_protos::Node, go_protos::NodeRepeated,
          go_protos::FindVnodeVO, go_protos::VnodeinfoSRepeated, go_protos::ProxyInfo, go_protos::ProxyRepeated,
          go_protos::TxPay>(input);
  // A chain transaction's encoding reads as a pay, which writes it back
  // byte for byte, the class's own fields kept as unknown bytes.
  std::vector<std::string> transactions;
  go_protos::TxSwap swap;
  if (RoundTrip(input, swap)) transactions.push_back(swap.Marshal());
  go_protos::TxMultsignName name;
  if (RoundTrip(input, name)) transactions.push_back(name.Marshal());
  for (const std::string& once : transactions) {
    go_protos::TxPay pay;
    if (!pay.Unmarshal(once) || pay.Marshal() != once) __builtin_trap();
  }
  // A block, and a run of blocks as the chain core reads one: each element
  // encoded again reads as a single block that writes the same bytes.
  Check<go_protos::BlockHeadAndTxs>(input);
  go_protos::RepeatedBlockHeadAndTxs run;
  if (RoundTrip(input, run)) {
    for (const go_protos::BlockHeadAndTxs& element : run.GetBhat()) {
      const std::string once = element.Marshal();
      go_protos::BlockHeadAndTxs block;
      if (!block.Unmarshal(once) || block.Marshal() != once) __builtin_trap();
    }
  }
  Overlay<go_protos::SnapshotChain, go_protos::StateObject>(input);
  // The L2 reader: each class's record writes back what it read, and reads
  // as a pay that writes the same bytes.
  Overlay<go_protos::TxPayL2, go_protos::TxRewardL2>(input);
  std::vector<std::string> l2;
  go_protos::TxNFTL2 nft;
  if (RoundTrip(input, nft)) l2.push_back(nft.Marshal());
  go_protos::TxContractL2 contract;
  if (RoundTrip(input, contract)) l2.push_back(contract.Marshal());
  for (const std::string& once : l2) {
    go_protos::TxPayL2 pay;
    if (!pay.Unmarshal(once) || pay.Marshal() != once) __builtin_trap();
    // Another class's record may refuse a field of another kind; what it
    // reads it writes back.
    auto read = go_protos::ReadL2Tx(once);
    if (read && std::visit([](const auto& r) { return r.Marshal(); }, read->record) != once) __builtin_trap();
  }
  (void)go_protos::ReadL2Tx(input);
  Check<go_protos::SnapshotChainL2>(input);
  go_protos::StateObjectL2 state;
  if (RoundTrip(input, state)) {
    go_protos::StateObjectL2 stored;
    if (!stored.Unmarshal(go_protos::CopyWithoutCacheStorage(state).Marshal()) || !stored.GetCacheStorage().empty()) {
      __builtin_trap();
    }
  }
  // Media records. The encoding of an agent record reads as the command
  // envelope, which writes it back byte for byte.
  Overlay<go_protos::RoomInfo, go_protos::RequestOffer, go_protos::ResponseLiveList, go_protos::MediaAgentMsg>(input);
  go_protos::RequestTransitV2 relay;
  if (RoundTrip(input, relay)) {
    const std::string once = relay.Marshal();
    go_protos::MediaAgentMsg envelope;
    if (!envelope.Unmarshal(once) || envelope.Marshal() != once || envelope.Cmd != relay.Cmd) __builtin_trap();
  }
  // Social-finance records; a batch also goes through the JSON form the
  // task queue keeps it in, which reads back. Texts that are no UTF-8 change
  // on the first writing (each bad byte becomes U+FFFD); from then on the
  // record and its JSON stay as they are.
  Overlay<go_proto_server::UserTweets, go_proto_server::CommentList>(input);
  go_proto_server::SDKData batch;
  if (RoundTrip(input, batch)) {
    go_proto_server::SDKData queued;
    if (!queued.FromJson(batch.ToJson())) __builtin_trap();
    const std::string json = queued.ToJson();
    go_proto_server::SDKData again;
    if (!again.FromJson(json) || again.ToJson() != json || again.Marshal() != queued.Marshal()) __builtin_trap();
  }

  // The same bytes as JSON text: the reader must refuse or accept, nothing else.
  prototest::all::Everything from_json;
  (void)from_json.FromJson(input);
  prototest::all::Everything first;
  if (!first.Unmarshal(input)) return 0;
  std::string once = first.Marshal();
  if (once.size() != first.Size()) __builtin_trap();
  prototest::all::Everything second;
  if (!second.Unmarshal(once)) __builtin_trap();
  std::string twice = second.Marshal();
  if (twice != once) __builtin_trap();
  // The printable forms and the record operations must hold up on anything.
  (void)second.String();
  (void)second.ToJson();
  prototest::all::Everything merged = second;
  merged.XXX_Merge(first);
  merged.XXX_DiscardUnknown();
  (void)merged.Marshal();
  return 0;
}
