// The double ratchet with encrypted headers that seals the content of the
// overlay's encrypted point-to-point messages. A sender builds its session
// with NewHE, the receiver its matching one with NewHEWithRemoteKey from the
// same three shared keys; both hold everything in memory only.
//
// A SessionHE has no lock: its owner must not call it from two tasks at once.
// Its skipped-key store may be read concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rive2duraz/message_center/security_signal/doubleratchet/crypto.h"
#include "rive2duraz/message_center/security_signal/doubleratchet/keys_storage.h"
#include "rive2duraz/message_center/security_signal/doubleratchet/message_header.h"
#include "utils/error.h"

namespace rive2duraz::message_center::security_signal::doubleratchet {

inline const utils::Error& kErrEmptySharedKey = ::utils::ErrorConstant("sharedKey mustn't be empty");
inline const utils::Error& kErrInvalidHeader = ::utils::ErrorConstant("invalid header");
inline const utils::Error& kErrBadUntil = ::utils::ErrorConstant("bad until: probably an out-of-order message that was deleted");
inline const utils::Error& kErrTooManyMessages = ::utils::ErrorConstant("too many messages");
inline const utils::Error& kErrNoCrypto = ::utils::ErrorConstant("no crypto given");
inline const utils::Error& kErrNoKeyStorage = ::utils::ErrorConstant("no key storage given");

// Every state has its own store, so one fixed session id for all is enough.
inline constexpr std::string_view kSkippedKeysSessionId = "FIXME";

inline constexpr uint64_t kDefaultMaxSkip = 1000;
inline constexpr uint64_t kDefaultMaxKeep = 2000;
inline constexpr int64_t kDefaultMaxMessageKeysPerSession = 2000;

struct KdfRootChain {
  Key CK{};
};

struct KdfChain {
  Key CK{};
  uint32_t N = 0;
};

struct State {
  std::shared_ptr<const DefaultCrypto> Crypto;
  Key DHr{};      // the other party's current ratchet public key
  KeyPair DHs{};  // own current ratchet pair
  KdfRootChain RootCh;
  KdfChain SendCh;
  KdfChain RecvCh;
  uint32_t PN = 0;  // messages in the previous sending chain
  std::shared_ptr<KeysStorage> MkSkipped;
  // Most keys one skip may pass over; a receive with a ratchet step skips twice.
  uint64_t MaxSkip = kDefaultMaxSkip;
  Key HKr{};
  Key NHKr{};
  Key HKs{};
  Key NHKs{};
  // Skipped keys older than this many later skipped keys are dropped.
  uint64_t MaxKeep = kDefaultMaxKeep;
  int64_t MaxMessageKeysPerSession = kDefaultMaxMessageKeysPerSession;
  uint64_t Step = 0;       // unused
  uint64_t KeysCount = 0;  // keys ever skipped: the sequence number of the next one
};

// Applied to a new state in the order given; the first failure ends construction.
using Option = std::function<utils::Status(State&)>;
// Other labels or another random source (tests, and the channel's settings).
Option WithCrypto(std::shared_ptr<const DefaultCrypto> crypto);
Option WithKeysStorage(std::shared_ptr<KeysStorage> storage);

class SessionHE;

// For the party that does not know the other's ratchet key yet: its first
// ratchet pair is `keyPair`.
utils::Result<SessionHE> NewHE(const Key& sharedKey, const Key& sharedHka, const Key& sharedNhkb,
                               const KeyPair& keyPair, const std::vector<Option>& options = {});
// For the party that knows the other's ratchet public key.
utils::Result<SessionHE> NewHEWithRemoteKey(const Key& sharedKey, const Key& sharedHka, const Key& sharedNhkb,
                                            const Key& remoteKey, const std::vector<Option>& options = {});

class SessionHE {
 public:
  SessionHE(SessionHE&&) = default;
  SessionHE& operator=(SessionHE&&) = default;
  // A copy would share the skipped-key store with the original.
  SessionHE(const SessionHE&) = delete;
  SessionHE& operator=(const SessionHE&) = delete;

  // Advances the sending chain at once; never performs a ratchet step. Fails
  // only when the crypto library does, and then leaves the state unchanged.
  utils::Result<MessageHE> RatchetEncrypt(std::string_view plaintext, std::string_view ad);
  // Changes the state only when it succeeds; every failure leaves state and
  // store as they were, so a forged or damaged message cannot stop the next
  // genuine one from decrypting.
  utils::Result<std::string> RatchetDecrypt(const MessageHE& message, std::string_view ad);

  const State& state() const { return state_; }

 private:
  friend utils::Result<SessionHE> NewHE(const Key&, const Key&, const Key&, const KeyPair&, const std::vector<Option>&);
  friend utils::Result<SessionHE> NewHEWithRemoteKey(const Key&, const Key&, const Key&, const Key&,
                                                     const std::vector<Option>&);
  explicit SessionHE(State state) : state_(std::move(state)) {}

  struct SkippedKey {
    Key key;  // the header key current at the skip
    uint64_t nr = 0;
    Key mk;
    uint64_t seq = 0;
  };

  utils::Result<std::optional<std::string>> trySkippedMessages(const MessageHE& message, std::string_view ad);
  utils::Status applyChanges(State copy, const std::vector<SkippedKey>& skipped);
  static utils::Status skipMessageKeys(State& s, const Key& hk, uint32_t until, std::vector<SkippedKey>& out);
  static utils::Status dhRatchet(State& s, const MessageHeader& h);

  State state_;
};

}  // namespace rive2duraz::message_center::security_signal::doubleratchet
