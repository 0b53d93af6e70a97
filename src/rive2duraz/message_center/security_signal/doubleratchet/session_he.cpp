/*
 * Runs a double ratchet session with encrypted headers. A session is built from shared secrets by
 * one of two constructors, whose header keys mirror each other so that the first message opens on
 * the other side. Sending advances a copy of the sending chain and commits it after both parts are
 * sealed. Receiving tries stored skipped keys first, then works on a copy of the state, which
 * applyChanges commits with the newly skipped keys once the body has authenticated.
 */
#include "rive2duraz/message_center/security_signal/doubleratchet/session_he.h"

#include "keystore/v1/crypto/hash.h"
#include "utils/hex.h"

namespace rive2duraz::message_center::security_signal::doubleratchet {
namespace {

std::string_view KeyView(const Key& k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }

// Joins the texts without a separator, so each context has to bring its own ": ".
utils::Error Wrap(std::string_view context, const utils::Error& e) {
  return utils::Error(std::string(context) + e.message());
}

// Names a header key in an error text without giving the key away.
std::string Fingerprint(const Key& k) {
  // 16 hex digits, the first 8 bytes of the digest.
  return "sha256:" + utils::HexEncode(keystore::v1::crypto::Sha256(KeyView(k))).substr(0, 16);
}

// (CK, message key) = KdfCK(CK); N += 1.
utils::Result<Key> ChainStep(const DefaultCrypto& crypto, KdfChain& ch) {
  // ch is changed only after the derivation succeeded. The returned key belongs to the number ch.N
  // had before the call.
  auto keys = crypto.KdfCK(ch.CK);
  if (!keys) return utils::Fail(keys.error());
  ch.CK = keys->chainKey;
  ch.N += 1;
  return keys->messageKey;
}

// A header that authenticates under a stored header key but is not a header.
// The text names the key by a digest only and the lowest number stored under it.
utils::Error UndecodableHeader(KeysStorage& store, const Key& hk, std::string_view clear) {
  uint64_t nr = 0;
  // The inner map is sorted, so its first entry has the lowest number. If the store fails or holds
  // nothing under the key, the text says 0.
  if (auto all = store.All(); all && all->contains(hk) && !all->at(hk).empty()) nr = all->at(hk).begin()->first;
  return utils::Error("can't decode header " + utils::HexEncode(clear) + " for skipped message key under (" +
                      Fingerprint(hk) + ", " + std::to_string(nr) + ")");
}

struct RootStepResult {
  KdfChain chain;
  Key headerKey;
};

// Advances the root chain by the DH output; the new chain starts at N = 0.
utils::Result<RootStepResult> RootStep(const DefaultCrypto& crypto, KdfRootChain& root, const Key& dhOut) {
  auto keys = crypto.KdfRK(root.CK, dhOut);
  if (!keys) return utils::Fail(keys.error());
  // The new root key replaces the old one, so each call continues from the last and both peers
  // must make their root steps in the same order.
  root.CK = keys->rootKey;
  return RootStepResult{KdfChain{keys->chainKey, 0}, keys->headerKey};
}

// Sets the defaults first and runs the options over them in order, so a later option wins over an
// earlier one. All three chains start from the shared key; the constructors then replace what
// their side needs.
utils::Result<State> NewState(const Key& sharedKey, const std::vector<Option>& options) {
  if (sharedKey == Key{}) return utils::Fail(kErrEmptySharedKey);
  State s;
  s.Crypto = DefaultCrypto::Default();
  s.RootCh.CK = sharedKey;
  s.SendCh.CK = sharedKey;
  s.RecvCh.CK = sharedKey;
  s.MkSkipped = std::make_shared<KeysStorageInMemory>();
  for (const auto& option : options) {
    if (auto st = option(s); !st) return utils::Fail(Wrap("failed to apply option: ", st.error()));
  }
  return s;
}

struct DecryptedHeader {
  MessageHeader header;
  bool ratchet = false;  // sealed under the next header key
};

utils::Result<DecryptedHeader> DecryptHeader(const State& s, std::string_view sealed) {
  bool ratchet = false;
  // The current header key is tried first. A header that opens only under the next one tells that
  // the sender has made a ratchet step.
  auto clear = s.Crypto->Decrypt(s.HKr, sealed, {});
  if (!clear) {
    clear = s.Crypto->Decrypt(s.NHKr, sealed, {});
    if (!clear) return utils::Fail(kErrInvalidHeader);
    ratchet = true;
  }
  auto h = DecodeHeader(*clear);
  if (!h) return utils::Fail(h.error());
  return DecryptedHeader{*h, ratchet};
}

}  // namespace

// A null pointer is reported when the option is applied, so the error comes from the session
// constructor and not from this call.
Option WithCrypto(std::shared_ptr<const DefaultCrypto> crypto) {
  return [crypto = std::move(crypto)](State& s) -> utils::Status {
    if (!crypto) return utils::Fail(kErrNoCrypto);
    s.Crypto = crypto;
    return {};
  };
}

Option WithKeysStorage(std::shared_ptr<KeysStorage> storage) {
  return [storage = std::move(storage)](State& s) -> utils::Status {
    if (!storage) return utils::Fail(kErrNoKeyStorage);
    s.MkSkipped = storage;
    return {};
  };
}

// The side that owns the key pair the peer already knows. Its next receiving header key is
// sharedHka, under which the peer seals its first messages, so the first of them triggers a
// ratchet step here. Until then this side sends on the chain started from the shared key.
utils::Result<SessionHE> NewHE(const Key& sharedKey, const Key& sharedHka, const Key& sharedNhkb,
                               const KeyPair& keyPair, const std::vector<Option>& options) {
  auto s = NewState(sharedKey, options);
  if (!s) return utils::Fail(s.error());
  s->DHs = keyPair;
  s->NHKs = sharedNhkb;
  s->HKs = sharedHka;
  s->NHKr = sharedHka;
  return SessionHE(std::move(*s));
}

utils::Result<SessionHE> NewHEWithRemoteKey(const Key& sharedKey, const Key& sharedHka, const Key& sharedNhkb,
                                            const Key& remoteKey, const std::vector<Option>& options) {
  auto s = NewState(sharedKey, options);
  if (!s) return utils::Fail(s.error());
  // Runs after the options, so a crypto given by the caller also makes this pair.
  auto pair = s->Crypto->GenerateDH();
  if (!pair) return utils::Fail(Wrap("can't generate key pair: ", pair.error()));
  s->DHs = *pair;
  s->DHr = remoteKey;
  // The peer repeats this root step when it sees our public key in the first header, and so
  // reaches the same chain and next header key.
  auto root = RootStep(*s->Crypto, s->RootCh, s->Crypto->DH(s->DHs, s->DHr));
  if (!root) return utils::Fail(root.error());
  s->SendCh = root->chain;
  s->NHKs = root->headerKey;
  s->HKs = sharedHka;
  s->NHKr = sharedNhkb;
  // Lets messages open that the peer sent before its own first ratchet step, since it seals those
  // under sharedHka too.
  s->HKr = sharedHka;
  return SessionHE(std::move(*s));
}

utils::Result<MessageHE> SessionHE::RatchetEncrypt(std::string_view plaintext, std::string_view ad) {
  const auto& crypto = *state_.Crypto;
  // Takes N before the chain advances, so the first message of a chain carries number 0.
  MessageHeader h{state_.DHs.PublicKey, state_.SendCh.N, state_.PN};
  KdfChain next = state_.SendCh;
  auto mk = ChainStep(crypto, next);
  if (!mk) return utils::Fail(mk.error());
  auto header = crypto.Encrypt(state_.HKs, h.Encode(), {});
  if (!header) return utils::Fail(header.error());
  std::string bodyAd(ad);
  // The sealed header is part of the body's associated data, which ties the two together. The
  // receiver must append it to ad in the same order.
  bodyAd += *header;
  auto body = crypto.Encrypt(*mk, plaintext, bodyAd);
  if (!body) return utils::Fail(body.error());
  // Committed only now, so a failed send uses up no message number.
  state_.SendCh = next;
  return MessageHE{std::move(*header), std::move(*body)};
}

utils::Result<std::string> SessionHE::RatchetDecrypt(const MessageHE& message, std::string_view ad) {
  // Skipped keys come first because a late message from an older chain has a header that neither
  // current header key opens.
  auto skipped = trySkippedMessages(message, ad);
  if (!skipped) return utils::Fail(skipped.error());
  if (*skipped) return std::move(**skipped);

  auto dec = DecryptHeader(state_, message.Header);
  if (!dec) return utils::Fail(Wrap("can't decrypt header: ", dec.error()));
  const MessageHeader& h = dec->header;

  // The copy still shares the key store with state_, so skipped keys are collected in a list and
  // not put into the store yet. A forged or damaged body then leaves both as they were.
  State copy = state_;
  std::vector<SkippedKey> keys;
  if (dec->ratchet) {
    // Has to come before dhRatchet, which replaces the receiving chain and its header key. h.PN
    // tells how long the old chain became, so the keys still missing from it are derived here.
    if (auto s = skipMessageKeys(copy, copy.HKr, h.PN, keys); !s) {
      return utils::Fail(Wrap("can't skip previous chain message keys: ", s.error()));
    }
    if (auto s = dhRatchet(copy, h); !s) return utils::Fail(Wrap("can't perform ratchet step: ", s.error()));
  }
  // After a ratchet step, copy.HKr is the new header key and the chain starts at 0, so this files
  // the keys of messages 0 to h.N - 1 of the new chain.
  if (auto s = skipMessageKeys(copy, copy.HKr, h.N, keys); !s) {
    return utils::Fail(Wrap("can't skip current chain message keys: ", s.error()));
  }
  auto mk = ChainStep(*copy.Crypto, copy.RecvCh);
  if (!mk) return utils::Fail(Wrap("can't decrypt: ", mk.error()));
  std::string bodyAd(ad);
  bodyAd += message.Header;
  auto plaintext = copy.Crypto->Decrypt(*mk, message.Ciphertext, bodyAd);
  if (!plaintext) return utils::Fail(Wrap("can't decrypt: ", plaintext.error()));
  if (auto s = applyChanges(std::move(copy), keys); !s) {
    return utils::Fail(Wrap("failed to apply changes: ", s.error()));
  }
  return plaintext;
}

utils::Result<std::optional<std::string>> SessionHE::trySkippedMessages(const MessageHE& message, std::string_view ad) {
  auto& store = *state_.MkSkipped;
  auto headerKeys = store.HeaderKeys();
  if (!headerKeys) return utils::Fail(headerKeys.error());
  const auto& crypto = *state_.Crypto;
  // One header decryption per header key: every stored key under it would
  // give the same clear header.
  for (const Key& hk : *headerKeys) {
    auto clear = crypto.Decrypt(hk, message.Header, {});
    if (!clear) continue;
    auto h = DecodeHeader(*clear);
    if (!h) return utils::Fail(UndecodableHeader(store, hk, *clear));
    auto mk = store.Get(hk, h->N);
    if (!mk) return utils::Fail(mk.error());
    // The header key is known but this number is not stored, as for the next message of the
    // current chain. With no other match, the result is an empty optional and the normal path
    // takes over.
    if (!*mk) continue;
    std::string bodyAd(ad);
    bodyAd += message.Header;
    auto plaintext = crypto.Decrypt(**mk, message.Ciphertext, bodyAd);
    if (!plaintext) return utils::Fail(Wrap("can't decrypt skipped message: ", plaintext.error()));
    // The key goes only after the body has authenticated, so a damaged copy does not use it up,
    // and before the plaintext is returned, so the same message does not open twice.
    if (auto s = store.DeleteMk(hk, h->N); !s) return utils::Fail(s.error());
    return std::optional<std::string>(std::move(*plaintext));
  }
  return std::optional<std::string>();
}

utils::Status SessionHE::skipMessageKeys(State& s, const Key& hk, uint32_t until, std::vector<SkippedKey>& out) {
  // A number below the chain's position belongs to a message already passed, such as a duplicate.
  // This check also keeps the subtraction below from wrapping.
  if (until < s.RecvCh.N) return utils::Fail(kErrBadUntil);
  // Bounds the derivations one header can demand. The limit holds per call, so a message with a
  // ratchet step may skip up to it in each of the two chains.
  if (until - s.RecvCh.N > s.MaxSkip) return utils::Fail(kErrTooManyMessages);
  while (s.RecvCh.N < until) {
    auto mk = ChainStep(*s.Crypto, s.RecvCh);
    if (!mk) return utils::Fail(mk.error());
    // ChainStep has already moved N on, hence the - 1. From N = 2 with until = 5, keys 2, 3 and 4
    // are filed and the chain is left ready for message 5. KeysCount gives each key its sequence
    // number.
    out.push_back(SkippedKey{hk, s.RecvCh.N - 1u, *mk, s.KeysCount});
    s.KeysCount += 1;
  }
  return {};
}

utils::Status SessionHE::dhRatchet(State& s, const MessageHeader& h) {
  // Order matters here: PN needs the old sending chain's length, and both next header keys must
  // move up before the root steps below replace them.
  s.PN = s.SendCh.N;
  s.DHr = h.DH;
  s.HKs = s.NHKs;
  s.HKr = s.NHKr;
  // Uses our old pair with the peer's new key, as the peer did for its sending chain, so it must
  // run before the new pair is generated. The second root step uses the new pair and continues
  // from the root key this one leaves.
  auto recv = RootStep(*s.Crypto, s.RootCh, s.Crypto->DH(s.DHs, s.DHr));
  if (!recv) return utils::Fail(recv.error());
  s.RecvCh = recv->chain;
  s.NHKr = recv->headerKey;
  auto pair = s.Crypto->GenerateDH();
  if (!pair) return utils::Fail(Wrap("failed to generate dh pair: ", pair.error()));
  s.DHs = *pair;
  auto send = RootStep(*s.Crypto, s.RootCh, s.Crypto->DH(s.DHs, s.DHr));
  if (!send) return utils::Fail(send.error());
  s.SendCh = send->chain;
  s.NHKs = send->headerKey;
  return {};
}

utils::Status SessionHE::applyChanges(State copy, const std::vector<SkippedKey>& skipped) {
  // The reference outlives the move of copy below, because state_ then holds the pointer to the
  // same store.
  auto& store = *copy.MkSkipped;
  // Keys first, state second: a store that refuses a key must not leave the
  // state past a message whose key it could not keep, so what was put is
  // taken back and the state stays as it was.
  for (size_t i = 0; i < skipped.size(); ++i) {
    const auto& k = skipped[i];
    if (auto s = store.Put(kSkippedKeysSessionId, k.key, k.nr, k.mk, k.seq); !s) {
      for (size_t j = 0; j < i; ++j) (void)store.DeleteMk(skipped[j].key, skipped[j].nr);
      return s;
    }
  }
  state_ = std::move(copy);
  // Trimming is housekeeping: the message has decrypted and the state is
  // consistent, so a refusal here keeps a few keys too many until the next
  // commit trims again rather than losing the message.
  (void)store.TruncateMks(kSkippedKeysSessionId, state_.MaxMessageKeysPerSession);
  // The test keeps the subtraction from going below zero. With KeysCount 10 and MaxKeep 4,
  // sequence numbers up to and including 6 are deleted.
  if (state_.KeysCount >= state_.MaxKeep) {
    (void)store.DeleteOldMks(kSkippedKeysSessionId, state_.KeysCount - state_.MaxKeep);
  }
  return {};
}

}  // namespace rive2duraz::message_center::security_signal::doubleratchet
