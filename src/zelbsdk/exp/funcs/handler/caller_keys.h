// The caller-key check: the routes that sign and encrypt with keys the
// client hands in refuse keys that do not belong together, before anything
// is sent under them. The node id must be the address of the Ed25519 public
// key, the private key's both halves must give that public key, and a
// key-agreement private key, where given, must give the X25519 public key.
//
// Remembers digests of the last key sets that matched (never the keys);
// safe from any thread.
#pragma once

#include <string_view>

namespace zelbsdk::exp::funcs::handler {

// The identity of a caller-key request, as hexadecimal and Base58 texts.
struct CallerKeys {
  std::string_view nodeID;     // Base58 address
  std::string_view priKey;     // Ed25519 private key, 64 bytes: seed then public key
  std::string_view pubKey;     // Ed25519 public key, 32 bytes
  std::string_view changePri;  // X25519 private key, 32 bytes; empty: not checked
  std::string_view curPub;     // X25519 public key, 32 bytes; checked with changePri
};

// True when every key given belongs to the one identity. Hexadecimal of
// either case is taken; anything else is a mismatch.
bool CallerKeysMatch(const CallerKeys& keys);

}  // namespace zelbsdk::exp::funcs::handler
