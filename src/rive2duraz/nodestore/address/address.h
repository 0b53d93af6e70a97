// A node's address on the overlay: 32 raw bytes (SHA-256 twice over its
// Ed25519 network key), shown to people and logs as Base58 text. Tables key
// on the raw bytes; routing reads them as an unsigned big-endian number.
//
// Everything here is a pure function except the text cache behind
// `B58String`, which is safe to use from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rive2duraz::nodestore::address {

// Raw address bytes. Built addresses are 32 bytes; decoded or received ones
// are used as they come, whatever their length.
using AddressNet = std::string;

inline constexpr size_t kAddressSize = 32;
inline constexpr size_t kNodeIdLevel = 256;  // bits of the id space

// The Base58 text (Bitcoin alphabet, no checksum) through the process-wide
// cache, so that hot paths (log lines, super-node keys) pay a lookup.
std::string B58String(const AddressNet& address);

// The Base58 decoding; a character outside the alphabet gives an empty
// address. No length check: "1" is the one-byte address 0x00.
AddressNet AddressFromB58String(std::string_view text);

// Sort order of address lists: bytes compared lexicographically, larger
// first (a proper prefix is the smaller), so sorting gives descending order.
bool AddressBytesLess(const AddressNet& i, const AddressNet& j);
void SortAddressBytes(std::vector<AddressNet>& list);

}  // namespace rive2duraz::nodestore::address
