// Test files that reed_solomon_vectors.py makes too: SHAKE-128 of a name,
// written real or sparse.
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "utils/hash.h"
#include "utils/hex.h"

namespace zelbstorage::filecenter::testing {

// The output length is free, and the same name gives the same bytes on every run. A shorter
// request yields a prefix of a longer one.
inline std::string Shake128(std::string_view name, size_t n) {
  std::string out(n, '\0');
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr);
  EVP_DigestUpdate(ctx, name.data(), name.size());
  EVP_DigestFinalXOF(ctx, reinterpret_cast<unsigned char*>(out.data()), n);
  EVP_MD_CTX_free(ctx);
  return out;
}

// The size is part of the name, so files of different sizes differ in content and not just in
// length.
inline std::string Content(uint64_t size) { return Shake128(fmt::format("h67 test file {}", size), size); }

// Writes bytes at off into path (made when absent, never shortened).
inline bool WriteAt(const std::string& path, std::string_view bytes, uint64_t off) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A short write counts as a failure; there is no retry loop.
  bool ok = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(off)) == static_cast<ssize_t>(bytes.size());
  // close stands first in the condition so that it runs even when the write failed.
  return ::close(fd) == 0 && ok;
}

// Growing a file this way adds a range that reads as zeros, which makes sparse test input; a
// smaller size cuts the file.
inline bool SetSize(const std::string& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  return ::close(fd) == 0 && ok;
}

inline std::string Sha3Hex(std::string_view b) { return utils::HexEncode(utils::Hash_SHA3_256(b)); }

}  // namespace zelbstorage::filecenter::testing
