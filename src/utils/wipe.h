// Wiping secrets (private keys, seeds, mnemonics) once they are used: the
// bytes are overwritten by a write the compiler may not drop as dead.
//
// Plain functions and a scope guard; each touches only the bytes it is given.
#pragma once

#include <cstddef>
#include <string>

namespace utils {

// Overwrites n bytes at p with zeros.
void WipeBytes(void* p, std::size_t n);

// Overwrites the string's bytes and empties it.
void Wipe(std::string& s);

// Wipes the bytes it names when the scope ends, on every path out of it.
class ScopedWipe {
 public:
  explicit ScopedWipe(std::string& s) : str_(&s) {}
  ScopedWipe(void* p, std::size_t n) : ptr_(p), n_(n) {}
  ~ScopedWipe();
  ScopedWipe(const ScopedWipe&) = delete;
  ScopedWipe& operator=(const ScopedWipe&) = delete;

 private:
  std::string* str_ = nullptr;
  void* ptr_ = nullptr;
  std::size_t n_ = 0;
};

}  // namespace utils
