#include "rive2duraz/protos/message_hash.h"

#include <gtest/gtest.h>

#include <string>

#include "utils/hex.h"

namespace go_protos {
namespace {

// Digests from wire_vectors.py (hashlib over the reference encoding).
TEST(MessageHash, Vectors) {
  MessageHead request_head;
  request_head.RecvId = std::string(32, '\x11');
  request_head.Sender = std::string(32, '\x22');
  request_head.Accurate = true;
  request_head.SenderMachineID = "m1";
  MessageBody request;
  request.MessageId = 1000;
  request.CreateTime = 1700000000;
  request.SendRand = 5;
  request.Content = "abc";
  // Hash fields already set must not change the request's hash.
  MessageBody request_hashed = request;
  request_hashed.Hash = std::string(32, '\x44');
  request_hashed.ReplyHash = std::string(32, '\x55');

  MessageHead reply_head;
  reply_head.RecvId = std::string(32, '\x22');
  reply_head.Sender = std::string(32, '\x11');
  reply_head.Accurate = true;
  reply_head.SenderMachineID = "m2";
  reply_head.RecvMachineID = "m1";
  MessageBody reply;
  reply.MessageId = 1001;
  reply.CreateTime = 1700000000;
  reply.ReplyTime = 1700000001;
  reply.Hash = std::string(32, '\x33');
  reply.ReplyHash = std::string(32, '\x66');
  reply.SendRand = 5;
  reply.RecvRand = 6;
  reply.Content = "ok";

  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"empty", MessageHash(MessageHead(), MessageBody()),
       "4d5e04dcc180db579a2ca22b12d44b677bc715a1bcc35363eb48cac169c2acd8"},
      {"request", MessageHash(request_head, request), "8b5a49e488e53f3c96bf27fa9a416c686391f7a737da2f7e6e6c2a56ccf4fe20"},
      {"request with hash fields", MessageHash(request_head, request_hashed),
       "8b5a49e488e53f3c96bf27fa9a416c686391f7a737da2f7e6e6c2a56ccf4fe20"},
      {"reply", ReplyMessageHash(reply_head, reply), "ad3ae16180dd51865f5bb0378c02fe2ab01a0e77f1bc86a9a792716073f9b180"},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::HexEncode(c.got), c.want) << c.name;
}

}  // namespace
}  // namespace go_protos
