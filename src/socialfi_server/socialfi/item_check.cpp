/*
 * Decides whether a batch of signed items may be taken and picks out the ones to act on.
 * CheckBatch sorts each item by its index and hands it to the L2, cloud or data check, which
 * decodes the key and signature from that kind's own format, ties the key to the sender and
 * verifies. FindItems makes a separate pass with the same sorting but verifies nothing, so its
 * pointers say nothing about signatures. No state is kept between calls.
 */
#include "socialfi_server/socialfi/item_check.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>

#include "keystore/v1/crypto/curve25519.h"
#include "protort/json_read.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "socialfi_server/protos/go_proto_server/socialfi_data.pb.h"
#include "utils/hex.h"
#include "zelb_l2/l2_chain/mining/tx_classes.h"
#include "zelb_l2/l2_chain/mining/tx_parse.h"
#include "zelb_l2/proto/go_protos/tx_read.h"

namespace socialfi {
namespace {

namespace l2mining = zelb_l2::l2_chain::mining;

// Sizes of the decoded bytes, not of their text: as hex a key is 64 digits and a signature 128.
constexpr size_t kKeySize = 32;
constexpr size_t kSignatureSize = 64;

// Whether the key's address, as Base58 text, is the sender's.
bool SignedBySender(std::string_view key, std::string_view from, const ItemCheckConfig& config) {
  // With the binding off, any key passes here; the signature itself is still verified by the
  // callers.
  if (!config.BindSignerToSender) return true;
  return rive2duraz::nodestore::address::B58String(rive2duraz::nodestore::BuildAddr(key)) == from;
}

bool SameKeyIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The cloud-storage record's fields as a client's JSON gives them: keys
// matched without regard to case, the last of equal keys winning, unknown
// keys ignored, null leaving a field empty; any other type is refused.
struct CloudRecord {
  // Raw bytes after Base64 decoding; the signature is verified over these, not over the JSON text.
  std::string content;
  std::string sign;
  std::string pub_key;
};

enum class CloudType { kText, kNumber, kBytes, kBytesList };

std::optional<CloudRecord> ReadCloudRecord(std::string_view text) {
  struct Key {
    const char* name;
    CloudType type;
    // Null for a key whose value is checked for its type and then dropped.
    std::string CloudRecord::*into;
  };
  static const Key kKeys[] = {
      {"category", CloudType::kText, nullptr},      {"key", CloudType::kText, nullptr},
      {"content", CloudType::kBytes, &CloudRecord::content}, {"name", CloudType::kText, nullptr},
      {"sort_fd", CloudType::kNumber, nullptr},     {"hash", CloudType::kText, nullptr},
      {"time_stamp", CloudType::kNumber, nullptr},  {"sign", CloudType::kBytes, &CloudRecord::sign},
      {"pub_key", CloudType::kBytes, &CloudRecord::pub_key}, {"pub_keys", CloudType::kBytesList, nullptr},
  };
  // Exceptions are turned off, so malformed text comes back as a discarded value instead of
  // throwing.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  CloudRecord rec;
  for (const auto& [name, v] : j.items()) {
    const Key* key = nullptr;
    for (const Key& k : kKeys) {
      if (name == k.name) {
        key = &k;
        break;
      }
      // The first match that differs in case is kept while the scan goes on, so an exact name
      // further down can still replace it.
      if (!key && SameKeyIgnoringCase(name, k.name)) key = &k;
    }
    if (!key || v.is_null()) continue;
    switch (key->type) {
      case CloudType::kText:
        if (!v.is_string()) return std::nullopt;
        break;
      case CloudType::kNumber:
        // Refuses fractions and exponents: 1.0 is a float to the parser even though its value is
        // whole.
        if (!v.is_number_integer()) return std::nullopt;
        // The parser holds non-negative integers as unsigned, so the signed 64-bit limit needs its
        // own test: 9223372036854775807 passes, 9223372036854775808 does not.
        if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        break;
      case CloudType::kBytes: {
        if (!v.is_string()) return std::nullopt;
        auto bytes = protort::FromBase64(v.get_ref<const std::string&>());
        if (!bytes) return std::nullopt;
        if (key->into) rec.*(key->into) = std::move(*bytes);
        break;
      }
      case CloudType::kBytesList:
        if (!v.is_array()) return std::nullopt;
        for (const auto& e : v) {
          if (e.is_null()) continue;
          // Decoded only to prove it is Base64; the bytes are not kept.
          if (!e.is_string() || !protort::FromBase64(e.get_ref<const std::string&>())) return std::nullopt;
        }
        break;
    }
  }
  return rec;
}

}  // namespace

ItemKind KindOf(const go_proto_server::OriginalData& item) {
  if (item.Index == kIndexL2) return ItemKind::kL2;
  if (item.Index == kIndexCloud) return ItemKind::kCloud;
  if (item.Index == kIndexData) return ItemKind::kData;
  return ItemKind::kOther;
}

// Works on a copy because a signature cannot cover itself. Empty strings are not encoded, so an
// item with index "data", sign_data "s" and edpuk "e" signs just 0a 04 64 61 74 61.
std::string SignedBytes(const go_proto_server::OriginalData& item) {
  go_proto_server::OriginalData copy = item;
  copy.SignData.clear();
  copy.Edpuk.clear();
  return copy.Marshal();
}

utils::Status CheckDataItem(const go_proto_server::OriginalData& item, std::string_view from,
                            const ItemCheckConfig& config) {
  auto key = utils::HexDecode(item.Edpuk);
  if (!key || key->size() != kKeySize) return utils::Fail(kErrItemKey);
  auto sig = utils::HexDecode(item.SignData);
  if (!sig || sig->size() != kSignatureSize) return utils::Fail(kErrItemSignData);
  if (!SignedBySender(*key, from, config)) return utils::Fail(kErrSignerNotSender);
  if (!keystore::v1::crypto::Ed25519Verify(*key, SignedBytes(item), *sig)) return utils::Fail(kErrItemSignature);
  return {};
}

utils::Status CheckL2Item(const go_proto_server::OriginalData& item, std::string_view from,
                          const ItemCheckConfig& config) {
  auto bytes = protort::FromBase64(item.SignData);
  if (!bytes) return utils::Fail(go_protos::kErrL2TxBase64);
  auto tx = l2mining::ParseTxBaseProto(0, *bytes);
  if (!tx) return utils::Fail(tx.error());
  const uint64_t cls = (*tx)->Class();
  if (std::find(config.L2Classes.begin(), config.L2Classes.end(), cls) == config.L2Classes.end()) {
    return utils::Fail(kErrL2Class);
  }
  if (config.BindSignerToSender) {
    const auto& vin = (*tx)->GetVin();
    // An empty input list would pass the loop below without any key having been compared.
    if (vin.empty()) return utils::Fail(kErrSignerNotSender);
    for (const auto& v : vin) {
      // One input with another key refuses the whole transaction.
      if (!SignedBySender(v.Puk, from, config)) return utils::Fail(kErrSignerNotSender);
    }
  }
  // The L2 chain counts spends modulo 2^64; such an item would credit more
  // than its sender has.
  if (l2mining::SpendOverflows(**tx)) return utils::Fail(kErrL2Spend);
  return (*tx)->CheckSign();
}

utils::Status CheckCloudItem(const go_proto_server::OriginalData& item, std::string_view from,
                             const ItemCheckConfig& config) {
  auto rec = ReadCloudRecord(item.SignData);
  if (!rec) return utils::Fail(kErrCloudRecord);
  if (rec->pub_key.size() != kKeySize) return utils::Fail(kErrCloudKey);
  if (!SignedBySender(rec->pub_key, from, config)) return utils::Fail(kErrSignerNotSender);
  if (rec->sign.size() != kSignatureSize || !keystore::v1::crypto::Ed25519Verify(rec->pub_key, rec->content, rec->sign)) {
    return utils::Fail(kErrItemSignature);
  }
  return {};
}

// Stops at the first refusal in batch order and returns that item's error; a batch without items
// passes.
utils::Status CheckBatch(const go_proto_server::SDKData& batch, const ItemCheckConfig& config) {
  for (const auto& item : batch.Data) {
    utils::Status st;
    switch (KindOf(item)) {
      case ItemKind::kL2: st = CheckL2Item(item, batch.From, config); break;
      case ItemKind::kCloud: st = CheckCloudItem(item, batch.From, config); break;
      case ItemKind::kData:
      case ItemKind::kOther: st = CheckDataItem(item, batch.From, config); break;
    }
    if (!st) return st;
  }
  return {};
}

BatchItems FindItems(const go_proto_server::SDKData& batch) {
  BatchItems out;
  // Must stay a reference: the addresses taken below have to point into the batch, not at a loop
  // copy.
  for (const auto& item : batch.Data) {
    const ItemKind kind = KindOf(item);
    if (kind == ItemKind::kL2) {
      // Overwritten by each later match, whereas the data item is set once: for l2 A, data B, l2
      // C, data D, all filled in, the result is C and B.
      if (!item.SignData.empty()) out.l2 = &item;
    } else if (kind == ItemKind::kCloud) {
      if (!item.SignData.empty()) out.cloud = &item;
    } else if (out.data == nullptr && !item.Data64.empty()) {
      out.data = &item;
    }
  }
  return out;
}

}  // namespace socialfi
