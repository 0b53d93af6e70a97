// A node's identity as other nodes see it: address, Ed25519 network key and
// X25519 key-agreement key, bound by a network-key signature over the
// key-agreement key and its key-store index. The handshake checks a peer's
// record before it admits the connection.
//
// `IdInfo` is a plain value; every function here is pure and safe from any
// thread (the key store's own rules apply to `BuildIdinfo`).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "keystore/adapter/keystore_interface.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/protos/node.pb.h"
#include "utils/error.h"

namespace rive2duraz::nodestore {

using address::AddressNet;
using address::B58String;

inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSignatureSize = 64;

// SHA-256 of SHA-256 of the key, whatever its length.
AddressNet BuildAddr(std::string_view pubKey);

struct IdInfo {
  AddressNet Id;
  std::string EPuk;                  // 32 bytes when valid
  std::array<uint8_t, 32> CPuk{};    // always exactly 32 bytes
  uint32_t V = 0;
  std::string Sign;                  // 64 bytes when made here

  // The 36 signed bytes: V little-endian, then CPuk. Id and EPuk are bound
  // through the address check instead.
  std::string SignedMessage() const;
  // Signs with a 64-byte Ed25519 private key (seed then public key); a key
  // of another length fails and leaves Sign as it was.
  utils::Status SignDHPuk(std::string_view prk);
  // Sign is a valid signature by EPuk; false for wrong lengths.
  bool CheckSignDHPuk() const;

  go_protos::IdInfo ToWire() const;
  std::string Proto() const;  // encoding never fails

  friend bool operator==(const IdInfo&, const IdInfo&) = default;
};

// Trust test for a received record: the signature verifies, then Id equals
// BuildAddr(EPuk) byte for byte.
bool CheckIdInfo(const IdInfo& idInfo);

// The wire record as it comes, except CPuk: its first min(length, 32) bytes,
// zero-padded to 32. No trust check.
IdInfo IdInfoFromWire(const go_protos::IdInfo& wire);
utils::Result<IdInfo> ParseIdInfo(std::string_view bytes);

// This node's signed record from its key store; a key store that cannot give
// the network key under pwd fails with its own error.
utils::Result<IdInfo> BuildIdinfo(keystore::adapter::KeystoreInterface& key, std::string_view pwd);

}  // namespace rive2duraz::nodestore
