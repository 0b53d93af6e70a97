// Random bytes into the decoders of the data, common data, device, cluster
// and sync records. The first byte picks the record; whatever decodes must
// re-encode to bytes that decode again to the same bytes. A decoded device
// record also goes through verification and the clean-up reader, which must
// not crash; every input is also read as a task batch (with its receipts)
// and as a sync reply, the records a peer's cluster traffic carries.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protort/registry.h"
#include "zelbim/protos/common_data.pb.h"
#include "zelbim/protos/data_sign.h"
#include "zelbim/protos/device_notice.h"
#include "zelbim/protos/sync_data.pb.h"
#include "zelbim/protos/task_info.pb.h"

namespace {

const std::vector<std::string>& Records() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    const auto& reg = protort::GlobalRegistry();
    for (const auto& n : reg.TypeNames()) {
      const auto* info = reg.FindMessage(n);
      if (info != nullptr && (info->file == "data.proto" || info->file == "common_data.proto" ||
                              info->file == "device.proto" || info->file == "cluster_info.proto" ||
                              info->file == "task_info.proto" || info->file == "sync_data.proto")) {
        out.push_back(n);
      }
    }
    return out;
  }();
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  go_protos::DeviceProxy proxy;
  if (proxy.Unmarshal(input)) {
    (void)go_protos::VerifyDeviceProxy(proxy);
    (void)go_protos::DeviceCleanupKeep(proxy);
  }
  go_protos::MessageRecv recv;
  (void)recv.Unmarshal(input);
  go_protos::TaskList batch;
  if (batch.Unmarshal(input)) {
    go_protos::ReceiptInfo receipts;
    if (receipts.Unmarshal(batch.GetReceiptList()) && receipts.Marshal().size() != receipts.Size()) __builtin_trap();
    if (batch.Marshal().size() != batch.Size()) __builtin_trap();
  }
  go_protos::SyncDataSingleDataReply reply;
  if (reply.Unmarshal(input) && reply.Marshal().size() != reply.Size()) __builtin_trap();
  const auto& names = Records();
  if (names.empty()) __builtin_trap();
  auto first = protort::GlobalRegistry().New(names[data[0] % names.size()]);
  if (!first || !first->Unmarshal(input)) return 0;
  std::string once = first->Marshal();
  if (once.size() != first->Size()) __builtin_trap();
  auto second = first->New();
  if (!second->Unmarshal(once)) __builtin_trap();
  if (second->Marshal() != once) __builtin_trap();
  (void)second->String();
  (void)second->ToJson();
  return 0;
}
