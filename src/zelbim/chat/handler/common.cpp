#include "keystore/adapter/base58/base58.h"
#include "keystore/v1/crypto/curve25519.h"
#include "protort/json_read.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "rive2duraz/ntp/ntp.h"
#include "zelbim/chat/handler/internal.h"
#include "zelbim/imconfig/area.h"
#include "zelbim/protos/data_sign.h"
#include "utils/task_pool.h"

namespace zelbim::chat::handler::internal {

using rive2duraz::engine::Log;

std::optional<std::string> RecordSignature(const go_protos::DeviceProxy& p, std::string_view decodeLog) {
  if (p.GetWebSign().empty()) return p.GetSign();
  auto sig = protort::FromBase64(p.GetWebSign());
  if (!sig) Log().Error("{}{}", decodeLog, "illegal base64 data");
  return sig;
}

bool VerifyRecord(const go_protos::DeviceProxy& p, std::string_view sig) {
  if (p.GetEdPuk().size() != 32 || sig.size() != 64) return false;
  return keystore::v1::crypto::Ed25519Verify(p.GetEdPuk(), go_protos::DeviceProxySigningForm(p), sig);
}

bool SignedByAddr(const go_protos::DeviceProxy& p) {
  if (p.GetEdPuk().size() != 32 || p.GetAddr().empty()) return false;
  return rive2duraz::nodestore::BuildAddr(p.GetEdPuk()) == Raw(p.GetAddr());
}

bool SignedByNode(const go_protos::DeviceProxy& p, std::string_view id) {
  if (p.GetEdPuk().size() != 32 || id.empty()) return false;
  return rive2duraz::nodestore::BuildAddr(p.GetEdPuk()) == Raw(id);
}

std::string Raw(std::string_view text) { return keystore::adapter::base58::Decode(text); }

std::string SelfText() {
  auto area = imconfig::GetArea();
  if (!area) return "";
  return rive2duraz::nodestore::address::B58String(area->GetNodeSelf().Idinfo.Id);
}

int64_t NtpMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(rive2duraz::ntp::GetNtpTime().time_since_epoch()).count();
}

}  // namespace zelbim::chat::handler::internal

namespace zelbim::chat::handler::internal {
void Background(std::function<void()> f) {
  utils::DefaultTaskPool().Run([f = std::move(f)] { utils::RunGuarded(f); });
}
}  // namespace zelbim::chat::handler::internal
