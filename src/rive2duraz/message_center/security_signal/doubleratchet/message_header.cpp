/*
 * Converts a message header to and from its fixed 40-byte form: two 4-byte numbers, then the
 * 32-byte key.
 */
#include "rive2duraz/message_center/security_signal/doubleratchet/message_header.h"

#include <algorithm>

#include "utils/codec.h"

namespace rive2duraz::message_center::security_signal::doubleratchet {

std::string MessageHeader::Encode() const {
  std::string out = utils::Uint32ToBytes(N) + utils::Uint32ToBytes(PN);
  out.append(reinterpret_cast<const char*>(DH.data()), DH.size());
  return out;
}

utils::Result<MessageHeader> DecodeHeader(std::string_view encoded) {
  // The exact length is checked first because the fixed offsets below, 0, 4 and 8, and the 32-byte
  // copy rely on it.
  if (encoded.size() != kEncodedHeaderSize) {
    return utils::Fail("encoded message header must be 40 bytes, " + std::to_string(encoded.size()) + " given");
  }
  MessageHeader h;
  h.N = utils::BytesToUint32(encoded.substr(0, 4));
  h.PN = utils::BytesToUint32(encoded.substr(4, 4));
  std::copy_n(encoded.data() + 8, h.DH.size(), reinterpret_cast<char*>(h.DH.data()));
  return h;
}

}  // namespace rive2duraz::message_center::security_signal::doubleratchet
