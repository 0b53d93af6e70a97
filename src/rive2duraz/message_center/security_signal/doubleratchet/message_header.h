// The clear form of a ratchet message header and the two parts of a sealed
// message.
//
// Plain values: safe to share between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rive2duraz/message_center/security_signal/doubleratchet/crypto.h"
#include "utils/error.h"

namespace rive2duraz::message_center::security_signal::doubleratchet {

inline constexpr size_t kEncodedHeaderSize = 40;
// The 40-byte header sealed under a header key.
inline constexpr size_t kEncryptedHeaderSize = kEncodedHeaderSize + kSealOverhead;

struct MessageHeader {
  Key DH{};         // the sender's current ratchet public key
  uint32_t N = 0;   // number of the message in the current sending chain
  uint32_t PN = 0;  // length of the previous sending chain

  // N and PN as 4 little-endian bytes each, then DH.
  std::string Encode() const;

  friend bool operator==(const MessageHeader&, const MessageHeader&) = default;
};

// Fails with "encoded message header must be 40 bytes, %d given".
utils::Result<MessageHeader> DecodeHeader(std::string_view encoded);

struct MessageHE {
  std::string Header;      // the sealed header, always 88 bytes
  std::string Ciphertext;  // the sealed body, plaintext length + 48
};

}  // namespace rive2duraz::message_center::security_signal::doubleratchet
