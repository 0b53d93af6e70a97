// Shared steps of the device handlers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rive2duraz/area.h"
#include "zelbim/chat/handler/device_proxy.h"
#include "zelbim/protos/usermessage.pb.h"

namespace zelbim::chat::handler::internal {

// The signature of a device record: WebSign decoded when set, else Sign.
// None when WebSign is not Base64 (the caller logs decodeLog).
std::optional<std::string> RecordSignature(const go_protos::DeviceProxy& p, std::string_view decodeLog);
// The record's signature over its signing form under its 32-byte edPuk.
bool VerifyRecord(const go_protos::DeviceProxy& p, std::string_view sig);
// Whether the signer's key is the record's own user (BuildAddr(edPuk) is
// the decoded Addr).
bool SignedByAddr(const go_protos::DeviceProxy& p);
// Whether the signer's key belongs to the node whose Base58 text is id.
bool SignedByNode(const go_protos::DeviceProxy& p, std::string_view id);

// Raw address bytes of a Base58 text.
std::string Raw(std::string_view text);
// This node's own address as Base58 text; "" without an area.
std::string SelfText();
int64_t NtpMillis();

}  // namespace zelbim::chat::handler::internal

namespace zelbim::chat::handler::internal {
// Starts f in a pool task nobody waits for; a failure is only logged.
void Background(std::function<void()> f);
}  // namespace zelbim::chat::handler::internal
