// Key-store codes 40001 to 40021 with their registered texts. Every key-store
// operation reports one of them (with an empty message) or code 2.
//
// Constants and a table fixed at compile time: safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "keystore/v2/config/error_record.h"

namespace keystore::v2::config {

inline constexpr uint64_t ERROR_code_Invalid_mnenomic = 40001;
inline constexpr uint64_t ERROR_code_password_fail = 40002;
inline constexpr uint64_t ERROR_code_seed_password_fail = 40003;
inline constexpr uint64_t ERROR_code_coinAddr_password_fail = 40004;
inline constexpr uint64_t ERROR_code_netAddr_password_fail = 40005;
inline constexpr uint64_t ERROR_code_dhkey_password_fail = 40006;
inline constexpr uint64_t ERROR_code_wallet_incomplete = 40007;
inline constexpr uint64_t ERROR_code_keystore_index_maximum = 40008;
inline constexpr uint64_t ERROR_code_wallet_file_not_exist = 40009;
inline constexpr uint64_t ERROR_code_wallet_file_exist = 40010;
inline constexpr uint64_t ERROR_code_addr_not_found = 40011;
inline constexpr uint64_t ERROR_code_size_too_small = 40012;
inline constexpr uint64_t ERROR_code_salt_size_too_small = 40013;
inline constexpr uint64_t ERROR_code_version_old = 40014;
inline constexpr uint64_t ERROR_code_coin_type_not_exist = 40015;
inline constexpr uint64_t ERROR_code_coin_type_addr_not_achieve = 40016;
inline constexpr uint64_t ERROR_code_unusable_seed = 40017;
inline constexpr uint64_t ERROR_code_private_key_error = 40018;
inline constexpr uint64_t ERROR_code_address_already_exists = 40019;
inline constexpr uint64_t ERROR_code_keystore_index_not_exist = 40020;
inline constexpr uint64_t ERROR_code_addr_password_unequal_seed_password = 40021;

struct CodeText {
  uint64_t code;
  std::string_view text;
};

// The 21 codes in registration (ascending) order.
std::span<const CodeText> KeystoreCodes();

// The registered text of a key-store code; empty for any other code.
std::string_view KeystoreCodeText(uint64_t code);

// Registers the 21 codes in the shared registry once per process, in
// ascending order; a code that another package already registered stops the
// process. Safe to call more than once. Runs before main (see codes.cpp).
void InitErrorCodes();

}  // namespace keystore::v2::config
