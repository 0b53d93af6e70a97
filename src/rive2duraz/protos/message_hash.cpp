#include "rive2duraz/protos/message_hash.h"

#include "utils/hash.h"

namespace go_protos {
namespace {

std::string HashOf(const MessageHead& head, MessageBody body) {
  body.ReplyHash.reset();
  Message m;
  m.Head = head;
  m.Body = std::move(body);
  return utils::Hash_SHA3_256(m.Marshal());
}

}  // namespace

std::string MessageHash(const MessageHead& head, const MessageBody& body) {
  MessageBody cleared = body;
  cleared.Hash.reset();
  return HashOf(head, std::move(cleared));
}

std::string ReplyMessageHash(const MessageHead& head, const MessageBody& body) { return HashOf(head, body); }

}  // namespace go_protos
