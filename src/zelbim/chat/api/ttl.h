// The elapsed-time line of a client request: "api ttl <Name>: <seconds> s"
// at the error level, written when the operation returns, whichever way.
#pragma once

#include <chrono>

#include "rive2duraz/engine/log.h"

namespace zelbim::chat::api {

class Ttl {
 public:
  explicit Ttl(const char* name) : name_(name), start_(std::chrono::steady_clock::now()) {}
  ~Ttl() {
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start_;
    rive2duraz::engine::Log().Error("api ttl {}: {} s", name_, spent.count());
  }
  Ttl(const Ttl&) = delete;
  Ttl& operator=(const Ttl&) = delete;

 private:
  const char* name_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace zelbim::chat::api
