// Inputs for the S2 codec's tests and benchmark: hexadecimal and repeated
// text, bytes that do not compress, and blocks shaped like the cluster log's.
#pragma once

#include "utils/hex.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelbim::filestore::s2::testing {

// Bytes from hexadecimal text written in a test.
inline std::string H(std::string_view hex) { return utils::HexDecode(hex).value(); }

// `pattern` repeated to `n` bytes.
inline std::string Cycle(std::string_view pattern, std::size_t n) {
  std::string out;
  while (out.size() < n) out += pattern;
  out.resize(n);
  return out;
}

// A 64-bit LCG's top bytes: no match of 4 bytes worth taking.
inline std::string NoiseBytes(std::size_t n, std::uint64_t x = 1) {
  std::string out(n, '\0');
  for (char& c : out) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    c = static_cast<char>(x >> 56);
  }
  return out;
}

// `n` bytes of log store records under "log.data": length word, sequence,
// time, subject, a payload of ids, a request text and 16 cipher-like bytes,
// then an 8-byte checksum; what the per-cluster log appends.
inline std::string LogEntries(std::size_t n) {
  std::string out;
  out.reserve(n + 256);
  std::uint64_t x = 7;
  auto noise = [&x](std::string& s, int k) {
    for (int i = 0; i < k; ++i) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      s.push_back(static_cast<char>(x >> 56));
    }
  };
  auto le = [](std::string& s, std::uint64_t v, int k) {
    for (int i = 0; i < k; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  };
  for (std::uint64_t seq = 1; out.size() < n; ++seq) {
    std::string payload = "\x08";
    le(payload, 1000 + seq, 2);
    payload += "\x10\x03\x18";
    le(payload, seq, 2);
    payload += "\x22\x3f{\"from\":\"user" + std::to_string(seq * 7919 % 97) + "\",\"to\":\"user" +
               std::to_string(seq * 104729 % 89) + "\",\"kind\":\"text\",\"body\":\"";
    noise(payload, 16);
    payload += "\"}";
    const std::uint64_t rl = 30 + 8 + payload.size();
    le(out, rl, 4);
    le(out, seq, 8);
    le(out, 1700000000000000000ull + seq * 1000003, 8);
    le(out, 8, 2);
    out += "log.data";
    out += payload;
    noise(out, 8);
  }
  out.resize(n);
  return out;
}

}  // namespace zelbim::filestore::s2::testing
