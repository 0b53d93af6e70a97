/*
 * Turns two kinds of received message into checked data, each by a chain of early returns. A peer
 * message passes the seen filter, parsing, the check of its signer and the key exchange before it
 * is decrypted; its outcome shows only in the logs. A push is checked against the session it came
 * on, then unpacked and handed to the handler filed under its command. The seen filter is shared
 * by all concurrent calls and guarded by its own lock, and the push path holds the area until its
 * answer has gone out.
 */
#include "zelbsdk/module/base/intake.h"

#include <exception>

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/area.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/engine/session.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "utils/json_log.h"
#include "zelbim/protos/usermessage.pb.h"
#include "zelbsdk/config/config.h"
#include "zelbsdk/crypt/crypt.h"
#include "zelbsdk/module/base/node_state.h"
#include "zelbsdk/module/base/push_table.h"
#include "zelbsdk/module/base/state.h"
#include "zelbsdk/utils/p2p_message.h"
#include "zelbsdk/utils/utils.h"

namespace zelbsdk::module::base {
namespace {

using rive2duraz::engine::Log;
using rive2duraz::nodestore::address::B58String;

// FNV-1a with the starting value left to the caller, so that one function yields two different
// hashes of the same key.
uint64_t Fnv1a(std::string_view key, uint64_t basis) {
  uint64_t h = basis;
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Whether "from" names the address of the key that signed.
bool FromIsKeyOwner(const utils::P2PMessage& msg, std::string_view edpuk) {
  // The length is checked before an address is built from the key, so a key of 31 bytes ends here.
  if (edpuk.size() != 32) return false;
  return ::keystore::adapter::base58::Decode(msg.From) == rive2duraz::nodestore::BuildAddr(edpuk);
}

// Null stands for both a missing body and an empty one. The pointer leads into the message itself,
// so it is good only while the message and its body stay as they are.
const std::string* ContentOf(const rive2duraz::message_center::Message& m) {
  if (!m.Body || m.Body->GetContent().empty()) return nullptr;
  return &m.Body->GetContent();
}

}  // namespace

bool SeenFilter::Test(const Bits& b, uint64_t h1, uint64_t h2) {
  for (int i = 0; i < kHashes; ++i) {
    // Ten bit positions are derived from two hashes by stepping h2 from h1; the unsigned
    // arithmetic may wrap, which is well defined. Bit 130, for example, is bit 2 of word 2. One
    // clear bit proves the key was not added to this generation.
    const uint64_t bit = (h1 + static_cast<uint64_t>(i) * h2) % kBits;
    if ((b[bit / 64] & (uint64_t{1} << (bit % 64))) == 0) return false;
  }
  return true;
}

void SeenFilter::Add(Bits& b, uint64_t h1, uint64_t h2) {
  for (int i = 0; i < kHashes; ++i) {
    // Must pick the same positions as Test, or added keys would not be found again.
    const uint64_t bit = (h1 + static_cast<uint64_t>(i) * h2) % kBits;
    b[bit / 64] |= uint64_t{1} << (bit % 64);
  }
}

bool SeenFilter::TestAndAdd(std::string_view key) {
  const uint64_t h1 = Fnv1a(key, 0xcbf29ce484222325ULL);
  // Setting the lowest bit keeps the step from being zero, which would put all ten probes on one
  // bit.
  const uint64_t h2 = Fnv1a(key, 0x84222325cbf29ce4ULL) | 1;
  ::utils::MutexLock lock(mu_);
  // Test and add share one lock, so of two threads bringing the same new key only one is told it
  // is new. A repeat is not added again: it neither counts towards the generation nor prolongs the
  // time the key is remembered.
  if (Test(current_, h1, h2) || Test(older_, h1, h2)) return true;
  if (added_ == kGenerationSize) {
    // The full generation becomes the older one, and the buffer swapped out is cleared for reuse.
    // This comes before the new key is added, so that key lands in the fresh generation.
    older_.swap(current_);
    std::fill(current_.begin(), current_.end(), 0);
    added_ = 0;
  }
  Add(current_, h1, h2);
  ++added_;
  return false;
}

SeenFilter& FilterOnLineMsg() {
  static auto* const f = new SeenFilter();  // lives for the process
  return *f;
}

void RecvMsgHandler(rive2duraz::engine::Controller*, const rive2duraz::engine::Packet&,
                    rive2duraz::message_center::Message& m) {
  const std::string* content = ContentOf(m);
  if (!content) return;
  // Contents are filtered before they are parsed, so a malformed or wrongly signed one is
  // remembered too, and its repeats end here without a log line.
  if (FilterOnLineMsg().TestAndAdd(*content)) return;
  auto parsed = utils::ParseP2PMessage(*content);
  if (!parsed) {
    Log().Info("parse mess error");
    return;
  }
  utils::P2PMessage& msg = *parsed;
  const std::string sign = utils::HexFromString(msg.Sign);
  if (sign.empty()) {
    ::utils::StdLog().Println("mess sign is empty");
    return;
  }
  const std::string edpuk = utils::HexFromString(msg.EDPuk);
  const std::string curpuk = utils::HexFromString(msg.CurPuk);
  // A valid signature by a key that does not own "from" would let anyone
  // speak for any address.
  if (!FromIsKeyOwner(msg, edpuk) || !crypt::Verify(edpuk, msg.SigningJson(), sign)) {
    Log().Info("data sign error");
    return;
  }
  if (!config::IsEncrypt) return;
  ::utils::Result<std::string> shared = ::utils::Fail(::utils::Error{"no key store"});
  // A missing key store and a missing wallet both leave the error set above in place, so they end
  // like a failed exchange.
  if (KStore && KStore->Wallet) {
    shared = KStore->KeyExchange(KStore->Wallet->GetUseKeystoreIndex(), curpuk, config::ImPassWord);
  }
  if (!shared || shared->empty()) {
    Log().Info("key exchange error");
    return;
  }
  auto plain = crypt::decryptCBC(utils::HexFromString(msg.Message), *shared);
  if (!plain) {
    Log().Info("data decrypt error: {}", plain.error().message());
    return;
  }
  // The decrypted record goes no further.
}

void RevMsgHandlerNew(rive2duraz::engine::Controller*, const rive2duraz::engine::Packet& p,
                      rive2duraz::message_center::Message& m) {
  const std::shared_ptr<rive2duraz::Area> area = P2PArea();
  if (!area) return;
  // Pushes come from the messaging cluster through the proxy node: taken
  // only on this node's session to it, which hands on none but its own and
  // those a cluster node's session brought it; a refused one is not
  // answered.
  const std::string god = area->GodID();
  // An empty node id is refused on its own, since a session with an empty name would otherwise
  // match it.
  if (!p.Session || god.empty() || p.Session->GetName() != god) {
    Log().Error("push refused from {} on the session of {}", B58String(m.Head.GetSender()),
                B58String(p.Session ? p.Session->GetName() : std::string()));
    return;
  }
  // Every way out answers the proxy, whatever the handler did.
  struct Answer {
    // Plain references suffice: the shared pointer to the area is declared earlier in this
    // function, so it is released only after this destructor has run.
    rive2duraz::Area& area;
    rive2duraz::message_center::Message& m;
    ~Answer() { (void)area.Messaging().SendP2pReplyMsg(m, kPushAnswerId, ""); }
  } answer{*area, m};

  const std::string* content = ContentOf(m);
  if (!content) return;
  const std::string from = B58String(m.Head.GetSender());
  go_protos::ToSdkOnlineMsg push;
  if (!push.Unmarshal(*content)) {
    Log().Info("body.Unmarshal msg from:{}\n", from);
    return;
  }
  auto handler = FindRevMsgHandler(push.Cmd);
  if (!handler) {
    Log().Info("未注册的cmd:{} msg from:{}\n", push.Cmd, from);
    return;
  }
  Log().Info("--[RevMsgHandler]-- cmd:{} msg from:{} superId:{}", push.Cmd, from, B58String(m.Head.GetSenderSuperId()));
  const std::string& body = push.GetBody();
  // The span borrows the bytes of the local push, so a handler that needs them after it returns
  // must copy them.
  const auto* bytes = reinterpret_cast<const uint8_t*>(body.data());
  // An exception from a handler is logged here and does not reach the caller, just like a returned
  // error.
  try {
    if (auto st = (*handler)(std::span<const uint8_t>(bytes, body.size())); !st) {
      Log().Info("RevMsgHandler cmd:{} msg from:{} err:{}", push.Cmd, from, st.error().message());
    }
  } catch (const std::exception& e) {
    Log().Info("RevMsgHandler cmd:{} msg from:{} err:{}", push.Cmd, from, e.what());
  } catch (...) {
    Log().Info("RevMsgHandler cmd:{} msg from:{} err:{}", push.Cmd, from, "unknown failure");
  }
}

}  // namespace zelbsdk::module::base
