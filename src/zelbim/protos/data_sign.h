// Self-signed records: AuthorizedLogin, ReportData and deviceProxy are signed
// with Ed25519 over their own re-encoding with the signature fields empty,
// kept unknown fields included. Receivers re-encode to verify, so the
// encoder must stay canonical. P2pMsgData is signed over its payload only.
//
// Pure functions on caller-owned records, safe from any thread; the key-store
// overloads are as safe as the key source (KeystoreNetKeys locks its store).
#pragma once

#include <string>
#include <string_view>

#include "keystore/v2/config/error_record.h"
#include "utils/error.h"
#include "zelbim/protos/data.pb.h"
#include "zelbim/protos/device.pb.h"
#include "zelbim/protos/envelope_sign.h"

namespace go_protos {

// The signed bytes: the record's encoding with Sign (and, for a device
// record, web_sign) left out.
std::string AuthorizedLoginSigningForm(const AuthorizedLogin& m);
std::string ReportDataSigningForm(const ReportData& m);
std::string DeviceProxySigningForm(const DeviceProxy& m);

// Sign with a 64-byte private key and store the 64 signature bytes in Sign;
// the record is left as it was on failure. SignDeviceProxy clears web_sign.
utils::Status SignAuthorizedLogin(AuthorizedLogin& m, std::string_view private_key64);
utils::Status SignReportData(ReportData& m, std::string_view private_key64);
utils::Status SignDeviceProxy(DeviceProxy& m, std::string_view private_key64);

// Sign with the key store's network key unlocked by pwd: EDPuk / edPuk is
// set to its public key (the signature covers it), then the record is
// signed as above. A key-store failure (40005 for a wrong password) is
// returned unchanged and leaves the record as it was.
keystore::v2::config::CodeStatus SignAuthorizedLogin(AuthorizedLogin& m, const NetKeySource& keys,
                                                     std::string_view pwd);
keystore::v2::config::CodeStatus SignReportData(ReportData& m, const NetKeySource& keys, std::string_view pwd);
keystore::v2::config::CodeStatus SignDeviceProxy(DeviceProxy& m, const NetKeySource& keys, std::string_view pwd);

// True when the signature verifies over the signing form under the record's
// 32-byte EDPuk/edPuk. None of them ties the key to the record's address:
// the handler checks that (AddressNet of the key against addr).
bool VerifyAuthorizedLogin(const AuthorizedLogin& m);
bool VerifyReportData(const ReportData& m);
// A non-empty web_sign is used in place of sign and must be valid standard
// Base64 of the signature; anything else fails.
bool VerifyDeviceProxy(const DeviceProxy& m);
// The payload for a user's machines is signed over data alone: to_addr and
// to_machine_id are not covered, so a relay may pick other receivers and
// nothing about them may be taken as the signer's word.
bool VerifyP2PMsgData(const P2PMsgData& m);

}  // namespace go_protos
