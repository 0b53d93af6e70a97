// The overlay intake of the SDK layer in this module: message 1000 (a
// signed, encrypted peer message, verified and decrypted, then dropped) and
// message 14000 (a push of the proxy node, run through the push-command
// table and always answered with 70901 once the node's area exists).
//
// Safe from any thread: every received message runs in a task of its own,
// so the handlers run concurrently; the seen filter locks itself.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "rive2duraz/message_center/router.h"
#include "rive2duraz/message_center/message.h"
#include "utils/thread_annotations.h"

namespace zelbsdk::module::base {

inline constexpr uint64_t kPushAnswerId = 70901;

// Message 1000 contents seen before. A plain Bloom filter that only grows
// ends up reporting almost everything as seen, so it is two generations of
// 100,000 bits and 10 hashes each: the current one takes kGenerationSize
// new keys, then the older one is dropped. A key is remembered for at
// least kGenerationSize later keys, at a false-positive rate under 1%.
class SeenFilter {
 public:
  static constexpr size_t kBits = 100000;
  static constexpr int kHashes = 10;
  static constexpr size_t kGenerationSize = 5000;

  // True when key was (probably) seen; adds it otherwise.
  bool TestAndAdd(std::string_view key);

 private:
  using Bits = std::vector<uint64_t>;
  static bool Test(const Bits& b, uint64_t h1, uint64_t h2);
  static void Add(Bits& b, uint64_t h1, uint64_t h2);

  ::utils::Mutex mu_;
  Bits current_ GUARDED_BY(mu_) = Bits((kBits + 63) / 64);
  Bits older_ GUARDED_BY(mu_) = Bits((kBits + 63) / 64);
  size_t added_ GUARDED_BY(mu_) = 0;  // keys in current_
};

// The process's filter of message 1000.
SeenFilter& FilterOnLineMsg();

void RecvMsgHandler(rive2duraz::engine::Controller* c, const rive2duraz::engine::Packet& p,
                    rive2duraz::message_center::Message& m);
void RevMsgHandlerNew(rive2duraz::engine::Controller* c, const rive2duraz::engine::Packet& p,
                      rive2duraz::message_center::Message& m);

}  // namespace zelbsdk::module::base
