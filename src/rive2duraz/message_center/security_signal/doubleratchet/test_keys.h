// Fixed keys and random sources shared by the ratchet's tests; the same
// inputs ratchet_vectors.py uses.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "rive2duraz/message_center/security_signal/doubleratchet/crypto.h"

namespace rive2duraz::message_center::security_signal::doubleratchet {

// start, start + 1, ..., start + 31 (mod 256).
inline Key Pattern(uint8_t start) {
  Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(start + i);
  return k;
}

inline std::string Raw(const Key& k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }

// Always the same 32 bytes.
inline RandomSource Fixed(uint8_t byte) {
  return [byte]() -> utils::Result<std::array<uint8_t, 32>> {
    std::array<uint8_t, 32> r;
    r.fill(byte);
    return r;
  };
}

// What a Failing() source returns.
inline const utils::Error& kErrNoEntropy = ::utils::ErrorConstant("no entropy");

inline RandomSource Failing() {
  return []() -> utils::Result<std::array<uint8_t, 32>> { return utils::Fail(kErrNoEntropy); };
}

// The default labels over the given source.
inline std::shared_ptr<const DefaultCrypto> CryptoWith(RandomSource r) {
  return *DefaultCrypto::New({std::string(kDefaultRootLabel), std::string(kDefaultMessageLabel), std::move(r)});
}

}  // namespace rive2duraz::message_center::security_signal::doubleratchet
