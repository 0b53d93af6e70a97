// Small operations the SDK layer shares: byte codecs, digests, JSON and hex
// conversions, gzip, and the decoder of the command envelope.
//
// Stateless: safe from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "utils/codec.h"
#include "utils/error.h"
#include "utils/hash.h"
#include "utils/hex.h"
#include "utils/json_writer.h"
#include "zelbim/protos/group_info.pb.h"

namespace zelbsdk::utils {

// Little-endian; fewer than 8 bytes read as 0, extra bytes are ignored.
using ::utils::BytesToInt64;
using ::utils::Int64ToBytes;
using ::utils::Hash_SHA3_256;

// Values that know their pinned JSON text.
template <typename T>
concept HasJson = requires(const T& v) {
  { v.Json() } -> std::convertible_to<std::string>;
};

// The value's JSON text.
template <HasJson T>
std::string ToByte(const T& v) {
  return v.Json();
}
inline std::string ToByte(std::string_view text) { return ::utils::JsonString(text); }
template <typename T>
std::string JsontoByte(const T& v) {
  return ToByte(v);
}

// Lower-case hex of the SHA3-256 of the value's JSON text.
template <typename T>
std::string Hash(const T& v) {
  return ::utils::HexEncode(Hash_SHA3_256(ToByte(v)));
}

// Hex decoding that keeps going as far as it can: on a bad digit (or an odd
// final digit) the error goes to the standard log and the bytes decoded
// before it are returned.
std::string HexFromString(std::string_view text);

namespace internal {
template <typename T>
struct IsListOrMap : std::false_type {};
template <typename T, typename A>
struct IsListOrMap<std::vector<T, A>> : std::true_type {};
template <typename K, typename V, typename C, typename A>
struct IsListOrMap<std::map<K, V, C, A>> : std::true_type {};
template <typename K, typename V, typename H, typename E, typename A>
struct IsListOrMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

// 1: decides true, 0: decides false, -1: look further.
template <typename T>
int ZeroVerdict(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (IsListOrMap<U>::value) {
    return v.empty() ? 1 : 0;
  } else if constexpr (std::is_pointer_v<U> || std::is_null_pointer_v<U>) {
    if constexpr (std::is_same_v<std::remove_cv_t<std::remove_pointer_t<U>>, char>) {
      return v == nullptr || *v == '\0' ? 1 : -1;  // a C text
    } else {
      return v == nullptr ? 1 : -1;
    }
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return std::string_view(v).empty() ? 1 : -1;
  } else {
    return v == U{} ? 1 : -1;
  }
}
}  // namespace internal

// True for no values. Otherwise, in order: the first list or map decides
// alone (true when empty); any other zero value (empty text, 0, false, null)
// gives true; false when none did.
template <typename... Ts>
bool IsZero(const Ts&... values) {
  if constexpr (sizeof...(Ts) == 0) {
    return true;
  } else {
    int verdict = -1;
    ((verdict = verdict == -1 ? internal::ZeroVerdict(values) : verdict), ...);
    return verdict == 1;
  }
}

// Gzip decompression; any fault gives the input back unchanged.
std::string UnGZipBytes(std::string_view data);

// The command envelope from its standard Base64 text; Base64 and decoding
// errors are logged and returned.
::utils::Result<go_protos::GroupBufMsg> ParseContentProto(std::string_view text);

}  // namespace zelbsdk::utils
