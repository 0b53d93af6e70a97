// Coin names of the public chains in the coin-address registry and the
// key store's fixed settings. Names are exact, case-sensitive texts.
//
// Compile-time constants: safe from any thread.
#pragma once

#include <string_view>

namespace keystore::v2::config {

inline constexpr std::string_view AVAXC = "AVAX";
inline constexpr std::string_view BCH = "BCH";
inline constexpr std::string_view BSC = "BNB";
inline constexpr std::string_view BTC = "BTC";
inline constexpr std::string_view BTCNativeSegWit = "BTC_NativeSegWit";
inline constexpr std::string_view BTCNestedSegWit = "BTC_NestedSegWit";
inline constexpr std::string_view BTCTaproot = "BTC_Taproot";
inline constexpr std::string_view DOGE = "DOGE";
inline constexpr std::string_view ETC = "ETC";
inline constexpr std::string_view ETH = "ETH";
inline constexpr std::string_view FIL = "FIL";
inline constexpr std::string_view LTC = "LTC";
inline constexpr std::string_view LTCNestedSegWit = "LTC_NestedSegWit";
inline constexpr std::string_view POLYGON = "MATIC";
inline constexpr std::string_view SOL = "SOL";
inline constexpr std::string_view TRX = "TRX";
inline constexpr std::string_view XRP = "XRP";

// Chain-coin addresses use the short layout; nothing changes it.
inline constexpr bool ShortAddress = true;

}  // namespace keystore::v2::config
