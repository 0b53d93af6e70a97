// Small helpers the store's tests share: hex of file bytes, a capture of the
// standard log, and small settings.
#pragma once

#include <string>
#include <vector>

#include "docstore/data/config.h"
#include "utils/hex.h"
#include "utils/json_log.h"
#include "utils/log_capture.h"

namespace docstore::testing {

inline std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}
inline std::string Hex(const std::string& s) { return Hex(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
inline std::string HexOf(std::string_view text) { return Hex(std::string(text)); }

// Routes the standard log into a capture for the scope.
class LogCapture {
 public:
  LogCapture() : old_(&utils::StdLog().SetSink(sink_)) {}
  ~LogCapture() { utils::StdLog().SetSink(*old_); }
  // Lines holding text.
  int Count(const std::string& text) const {
    int n = 0;
    for (const auto& l : sink_.lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  std::vector<std::string> lines() const { return sink_.lines(); }

 private:
  utils::CaptureSink sink_;
  utils::LogSink* old_;
};

// Few home buckets and small growth steps, so files stay small.
inline data::Config SmallConfig(uint64_t hashBits = 4, int64_t perBucket = 2, int64_t growth = 4096) {
  data::Config c;
  c.DocMaxRoom = data::DefaultDocMaxRoom;
  c.ColFileGrowth = growth;
  c.HTFileGrowth = growth;
  c.PerBucket = perBucket;
  c.HashBits = hashBits;
  c.CalculateConfigConstants();
  return c;
}

}  // namespace docstore::testing
