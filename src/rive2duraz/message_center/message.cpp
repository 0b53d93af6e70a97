/*
 * Encodes routed messages, derives their hashes and parses received frames. BuildHash and
 * BuildReplyHash both hash the output of Proto, so Head, Body content and DataPlus must be final
 * before either is called. Parsing takes two steps: ParserMessageProto decodes the head and keeps
 * the body bytes in DataPlus, and ParserContentProto later turns those bytes into Body.
 */
#include "rive2duraz/message_center/message.h"

#include "protort/wire.h"
#include "utils/hash.h"
#include "utils/sequence.h"

namespace rive2duraz::message_center {
namespace {

uint64_t NowSeconds(const utils::Clock& clock) { return static_cast<uint64_t>(utils::UnixSeconds(clock)); }

void DropEmpty(std::optional<std::string>& id) {
  if (id && id->empty()) id.reset();
}

}  // namespace

std::string HeadProto(const go_protos::MessageHead& head) { return head.Marshal(); }

std::string BodyProto(const go_protos::MessageBody& body) { return body.Marshal(); }

std::string Message::Proto() const {
  // The encoding of the record {Head, Body, DataPlus} with head and body
  // always present, written from the parts in place: a copy of them into
  // that record first cost a copy of the content on every send.
  const go_protos::MessageBody& body = Body ? *Body : go_protos::MessageBody::default_instance();
  const bool plus = DataPlus && !DataPlus->empty();
  const size_t headSize = Head.Size();
  const size_t bodySize = body.Size();
  // The 2 stands for the tag bytes of head and body. A 5-byte head and a 3-byte body without
  // DataPlus give 2 + 6 + 4 = 12.
  size_t n = 2 + protort::LenPrefixedSize(headSize) + protort::LenPrefixedSize(bodySize);
  if (plus) n += 1 + protort::LenPrefixedSize(DataPlus->size());
  std::string out;
  // The new bytes are left unset, so the writes below must fill exactly n bytes; a new field has
  // to be added to both the size and the writing.
  out.resize_and_overwrite(n, [](char*, size_t k) { return k; });
  char* p = out.data() + n;
  // Written from the end to the front, so the last field comes first and each tag follows its
  // content.
  if (plus) {
    p = protort::PutLenPrefixedBack(p, *DataPlus);
    *--p = '\x1a';
  }
  p = protort::PutVarintBack(body.WriteBackward(p), bodySize);
  *--p = '\x12';
  p = protort::PutVarintBack(Head.WriteBackward(p), headSize);
  *--p = '\x0a';
  return out;
}

void Message::BuildHash(const utils::Clock& clock) {
  go_protos::MessageBody& body = Body ? *Body : Body.emplace();
  if (HasId(body.Hash)) return;
  body.ReplyHash.reset();
  // Cleared before Proto runs, since a leftover value would become part of the hashed bytes.
  body.Hash.reset();
  if (body.SendRand == 0) body.SendRand = utils::GetAccNumber();
  body.RecvRand = 0;
  body.CreateTime = NowSeconds(clock);
  const std::string hash = utils::Hash_SHA3_256(Proto());
  // Stored after hashing, so the hash does not cover itself; recomputing it needs Hash absent
  // again.
  Body->Hash = hash;
}

void Message::BuildReplyHash(uint64_t createTime, std::string_view requestHash, uint64_t sendRand,
                             const utils::Clock& clock) {
  go_protos::MessageBody& body = Body ? *Body : Body.emplace();
  if (HasId(body.ReplyHash)) return;
  body.CreateTime = createTime;
  body.Hash = std::string(requestHash);
  body.SendRand = sendRand;
  body.ReplyHash.reset();
  // Zero counts as not set; a counter given beforehand is kept.
  if (body.RecvRand == 0) body.RecvRand = utils::GetAccNumber();
  body.ReplyTime = NowSeconds(clock);
  const std::string hash = utils::Hash_SHA3_256(Proto());
  Body->ReplyHash = hash;
}

utils::Status Message::ParserContentProto() {
  if (!DataPlus) return {};
  go_protos::MessageBody decoded;
  if (auto st = decoded.Unmarshal(*DataPlus); !st) return st;
  decoded.XXX_DiscardUnknown();
  DropEmpty(decoded.Hash);
  DropEmpty(decoded.ReplyHash);
  DropEmpty(decoded.Content);
  Body = std::move(decoded);
  return {};
}

utils::Result<Message> ParserMessageProto(std::string_view head, std::string_view body, uint64_t packetId) {
  Message m;
  if (auto st = m.Head.Unmarshal(head); !st) return utils::Fail(st.error());
  m.Head.XXX_DiscardUnknown();
  for (auto* id : {&m.Head.RecvId, &m.Head.RecvSuperId, &m.Head.RecvVnode, &m.Head.Sender, &m.Head.SenderSuperId,
                   &m.Head.SenderVnode, &m.Head.RecvProxyId, &m.Head.SenderProxyId, &m.Head.SearchVnodeEndId}) {
    DropEmpty(*id);
  }
  m.msgid = packetId;
  m.DataPlus = std::string(body);
  return m;
}

bool CheckHead(const go_protos::MessageHead& head) {
  // Tests presence only. For parsed heads that is enough, as ParserMessageProto has made empty ids
  // absent.
  return head.RecvId && head.RecvSuperId && head.Sender && head.SenderSuperId;
}

}  // namespace rive2duraz::message_center
