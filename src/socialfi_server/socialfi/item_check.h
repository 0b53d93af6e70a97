// The checks a signed data batch passes before the service takes it: each
// item by its kind (compared exactly: "l2", "cloud", "data"), the bytes a
// data item's signature covers, and the look-ups of the batch's one L2
// transaction, cloud-storage record and data item.
//
// Every check names the batch's sender (`from`, Base58 text of its
// address) and, with the binding on, refuses a key whose address is not
// that text: data items by `edpuk`, L2 items by their inputs' keys, cloud
// items by "pub_key". Without it anyone's key would sign into another
// user's store.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace go_proto_server {
class OriginalData;
class SDKData;
}  // namespace go_proto_server

namespace socialfi {

inline constexpr std::string_view kIndexL2 = "l2";
inline constexpr std::string_view kIndexCloud = "cloud";
inline constexpr std::string_view kIndexData = "data";

struct ItemCheckConfig {
  // Refuse a signer whose address is not the batch's `from`; off only for
  // hosts whose clients sign with other keys.
  bool BindSignerToSender = true;
  // The L2 classes an item may carry: pay, NFT and contract. Rewards and
  // deposits credit their own signer and delayed transactions carry no
  // signature, so none of them is taken from a client.
  std::vector<uint64_t> L2Classes = {4, 17, 20};
};

inline const utils::Error& kErrSignerNotSender = ::utils::ErrorConstant("signer is not the sender");
inline const utils::Error& kErrItemKey = ::utils::ErrorConstant("edpuk is not the hex text of a 32-byte key");
inline const utils::Error& kErrItemSignData = ::utils::ErrorConstant("sign_data is not the hex text of a 64-byte signature");
inline const utils::Error& kErrItemSignature = ::utils::ErrorConstant("item signature error");
inline const utils::Error& kErrL2Class = ::utils::ErrorConstant("l2 transaction class not admitted");
inline const utils::Error& kErrL2Spend = ::utils::ErrorConstant("l2 transaction spend overflows");
inline const utils::Error& kErrCloudRecord = ::utils::ErrorConstant("cloud record is no JSON object of its fields");
inline const utils::Error& kErrCloudKey = ::utils::ErrorConstant("cloud record pub_key is not a 32-byte key");

enum class ItemKind { kL2, kCloud, kData, kOther };

// By `index`, exactly: "L2" and "Data" are kOther.
ItemKind KindOf(const go_proto_server::OriginalData& item);

// The bytes a data item's signature covers: the item's encoding with
// `sign_data` and `edpuk` empty, every other field and the kept unknown
// bytes as received.
std::string SignedBytes(const go_proto_server::OriginalData& item);

// `edpuk`: hex of either case, 32 bytes; `sign_data`: hex of 64 bytes; a
// plain Ed25519 signature over SignedBytes.
utils::Status CheckDataItem(const go_proto_server::OriginalData& item, std::string_view from,
                            const ItemCheckConfig& config = {});

// `sign_data`: standard padded Base64 of an L2 transaction (read with the
// class it names) of an admitted class, its inputs `from`'s keys, a spend
// that fits 64 bits, and the class's own signature check passed (its
// errors are the L2 chain's shared values).
utils::Status CheckL2Item(const go_proto_server::OriginalData& item, std::string_view from,
                          const ItemCheckConfig& config = {});

// `sign_data`: the JSON of a cloud-storage record ("category", "key",
// "content", "name", "sort_fd", "hash", "time_stamp", "sign", "pub_key",
// "pub_keys"; byte strings as standard Base64), "sign" an Ed25519
// signature of "content" under "pub_key".
utils::Status CheckCloudItem(const go_proto_server::OriginalData& item, std::string_view from,
                             const ItemCheckConfig& config = {});

// Every item of the batch by its kind; the first refusal. An item of no
// known kind is checked as a data item: the data-item look-up may pick it
// for the store, so it must be signed by the sender like one.
utils::Status CheckBatch(const go_proto_server::SDKData& batch, const ItemCheckConfig& config = {});

struct BatchItems {
  // The last "l2" item with a non-empty `sign_data` (its `tx_hash` goes
  // with it); null when none.
  const go_proto_server::OriginalData* l2 = nullptr;
  // The last "cloud" item with a non-empty `sign_data`.
  const go_proto_server::OriginalData* cloud = nullptr;
  // The first item of neither kind whose `data64` is not empty: the one
  // the service stores and pushes.
  const go_proto_server::OriginalData* data = nullptr;
};

// Pointers into the batch, valid while it lives unchanged.
BatchItems FindItems(const go_proto_server::SDKData& batch);

}  // namespace socialfi
