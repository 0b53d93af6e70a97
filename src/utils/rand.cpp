#include "utils/rand.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstddef>

#include "utils/internal/uniform.h"

namespace utils {
namespace {

bool Fill(uint8_t* p, std::size_t n) { return RAND_bytes(p, static_cast<int>(n)) == 1; }

Error SourceError() {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
  return Error(std::string("random source failed: ") + buf);
}

template <std::size_t N>
Result<std::array<uint8_t, N>> RandArray() {
  std::array<uint8_t, N> a{};
  if (!Fill(a.data(), a.size())) return Fail(SourceError());
  return a;
}

}  // namespace

int64_t GetRandNum(int64_t n) {
  if (n <= 0) return 0;
  bool ok = true;
  const uint64_t v = internal::UniformBelow(static_cast<uint64_t>(n), [&ok]() -> uint64_t {
    uint8_t b[8];
    if (!Fill(b, sizeof(b))) {
      ok = false;
      return ~uint64_t{0};  // never rejected, so the loop ends
    }
    uint64_t x = 0;
    for (uint8_t byte : b) x = (x << 8) | byte;
    return x;
  });
  return ok ? static_cast<int64_t>(v) : 0;
}

std::string GetRandomDomain() {
  std::string out(8, 'a');
  for (char& c : out) c = static_cast<char>('a' + GetRandNum(25));
  return out;
}

Result<std::array<uint8_t, 32>> Rand32Byte() { return RandArray<32>(); }
Result<std::array<uint8_t, 16>> Rand16Byte() { return RandArray<16>(); }

}  // namespace utils
