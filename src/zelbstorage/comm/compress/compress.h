// The compressors of the client by their one-byte code: 0 keeps the bytes as
// they are, 1 is gzip. The registry `Compressers` is filled on first use and
// only read after, so any number of tasks may use it at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace zelbstorage::comm::compress {

inline constexpr uint8_t kCodeNone = 0;
inline constexpr uint8_t kCodeGzip = 1;

class Compresser {
 public:
  virtual ~Compresser() = default;
  virtual uint8_t Code() const = 0;
  virtual utils::Result<std::string> Compress(std::string_view data) const = 0;
  virtual utils::Result<std::string> Uncompress(std::string_view data) const = 0;
};

class DoNothingCompressr final : public Compresser {
 public:
  uint8_t Code() const override { return kCodeNone; }
  utils::Result<std::string> Compress(std::string_view data) const override { return std::string(data); }
  utils::Result<std::string> Uncompress(std::string_view data) const override { return std::string(data); }
};

class GzipCompresser final : public Compresser {
 public:
  uint8_t Code() const override { return kCodeGzip; }
  utils::Result<std::string> Compress(std::string_view data) const override;
  utils::Result<std::string> Uncompress(std::string_view data) const override;
};

const std::map<uint8_t, std::unique_ptr<Compresser>>& Compressers();

}  // namespace zelbstorage::comm::compress
