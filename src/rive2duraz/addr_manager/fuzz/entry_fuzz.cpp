// Fuzz target: an entry file's bytes through the entry-file reader, and the
// same bytes as an address text through the host-name, IP and port tests.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rive2duraz/addr_manager/addr_manager.h"
#include "rive2duraz/engine/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (rive2duraz::engine::Log().SetLevel(0), true);
  (void)quiet;
  std::string text(reinterpret_cast<const char*>(data), size);
  rive2duraz::addr_manager::AddrManager m("/nonexistent");
  (void)m.parseSuperPeerEntry("area", text);
  (void)rive2duraz::addr_manager::IsHostName(text);
  (void)rive2duraz::addr_manager::CheckIsIP(text);
  std::string host, port;
  (void)rive2duraz::addr_manager::SplitHostPort(text, host, port);
  return 0;
}
