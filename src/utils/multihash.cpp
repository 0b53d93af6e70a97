/*
 * Fills three maps together, name to code, code to name and code to digest length, from a fixed
 * list of rows and two computed BLAKE2 ranges. The accessors return references into one static
 * object, built by whichever is called first.
 */
#include "utils/multihash.h"

#include <fmt/format.h>

namespace utils {
namespace {

struct Row {
  const char* name;
  uint64_t code;
  int length;
};

constexpr Row kFixedRows[] = {
    {"id", ID, -1},
    {"sha1", SHA1, 20},
    {"sha2-256", SHA2_256, 32},
    {"sha2-512", SHA2_512, 64},
    {"sha3-224", SHA3_224, 28},
    {"sha3-256", SHA3_256, 32},
    {"sha3-384", SHA3_384, 48},
    {"sha3-512", SHA3_512, 64},
    {"keccak-224", KECCAK_224, 28},
    {"keccak-256", KECCAK_256, 32},
    {"keccak-384", KECCAK_384, 48},
    {"keccak-512", KECCAK_512, 64},
    {"shake-128", SHAKE_128, 32},
    {"shake-256", SHAKE_256, 64},
    {"murmur3", MURMUR3, 4},
    {"dbl-sha2-256", DBL_SHA2_256, 32},
};

struct Tables {
  std::unordered_map<std::string, uint64_t> names;
  std::unordered_map<uint64_t, std::string> codes;
  std::unordered_map<uint64_t, int> lengths;

  // emplace keeps an entry that already exists, so the first row with a given name or code wins.
  // The name is copied into names before it is moved into codes; the other order would store a
  // moved-from string.
  void Add(std::string name, uint64_t code, int length) {
    names.emplace(name, code);
    codes.emplace(code, std::move(name));
    lengths.emplace(code, length);
  }
};

const Tables& AllTables() {
  static const Tables tables = [] {
    Tables t;
    for (const Row& r : kFixedRows) t.Add(r.name, r.code, r.length);
    // Enters names alone, so the code still maps back to "sha3-512".
    t.names.emplace("sha3", SHA3);
    for (uint64_t c = BLAKE2B_MIN; c <= BLAKE2B_MAX; ++c) {
      // The code's offset gives the digest size: 0xb220 - 0xb201 + 1 = 32 bytes, named
      // "blake2b-256".
      const int bytes = static_cast<int>(c - BLAKE2B_MIN + 1);
      t.Add(fmt::format("blake2b-{}", bytes * 8), c, bytes);
    }
    for (uint64_t c = BLAKE2S_MIN; c <= BLAKE2S_MAX; ++c) {
      const int bytes = static_cast<int>(c - BLAKE2S_MIN + 1);
      t.Add(fmt::format("blake2s-{}", bytes * 8), c, bytes);
    }
    return t;
  }();
  return tables;
}

}  // namespace

const std::unordered_map<std::string, uint64_t>& Names() { return AllTables().names; }
const std::unordered_map<uint64_t, std::string>& Codes() { return AllTables().codes; }
const std::unordered_map<uint64_t, int>& DefaultLengths() { return AllTables().lengths; }

}  // namespace utils
