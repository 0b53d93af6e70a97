#include "zelbstorage/comm/compress/compress.h"

#include "zelbstorage/comm/compress/gzip/gzip.h"

namespace zelbstorage::comm::compress {

utils::Result<std::string> GzipCompresser::Compress(std::string_view data) const { return gzip::Compress(data); }
utils::Result<std::string> GzipCompresser::Uncompress(std::string_view data) const {
  return gzip::Uncompress(data);
}

const std::map<uint8_t, std::unique_ptr<Compresser>>& Compressers() {
  static const auto* m = [] {
    auto* r = new std::map<uint8_t, std::unique_ptr<Compresser>>;
    r->emplace(kCodeNone, std::make_unique<DoNothingCompressr>());
    r->emplace(kCodeGzip, std::make_unique<GzipCompresser>());
    return r;
  }();
  return *m;
}

}  // namespace zelbstorage::comm::compress
