// The collection file: documents in padded records. A record at position p
// (its physical id) is: validity (1 live, 0 deleted, anything else marks a
// corrupt position), room R as a signed varint in a 10-byte field, then R
// bytes: the document followed by spaces. A new record gets a room of twice
// its document's length so that it can grow in place; space of deleted
// records is not reused until the file is cleared.
//
// A new record is written body and spaces first, then its room, validity
// last, so a killed process never leaves a live partial record. An update
// that moves writes the new record first. An update in place first writes
// the new body to the redo file beside the collection file (<file>.inplace:
// an 8-byte mark, the record's id, the body's length and FNV-1a checksum,
// then the body; the mark is written last and zeroed once the copy is
// done), then overwrites the body where it stands: an opening that finds
// the mark set copies the body again, so a kill leaves the old body or the
// new one, never a mix. A collection file without a redo file is read as
// before.
//
// Not safe to share between threads; the partition's DataLock guards it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "docstore/data/config.h"
#include "docstore/data/data_file.h"
#include "utils/error.h"

namespace docstore::data {

class Collection {
 public:
  Collection() = default;
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;
  ~Collection();

  Config cfg;
  std::unique_ptr<DataFile> file;

  // The new record's physical id.
  utils::Result<int64_t> Insert(std::string_view data);
  // A copy of the live record's room bytes, or nothing.
  std::optional<std::string> Read(int64_t id) const;
  // The record's id when data fits its room, else the moved record's id.
  // before_retire, when given, runs once a moved record exists and before
  // the old one is marked deleted; its failure leaves the old one live.
  utils::Result<int64_t> Update(int64_t id, std::string_view data,
                                const std::function<utils::Status(int64_t newID)>& before_retire = {});
  utils::Status Delete(int64_t id);
  // Calls fun for every live record (a view into the file, valid during the
  // call) until it returns false; corrupt positions are passed byte by byte.
  void ForEachDoc(const std::function<bool(int64_t id, std::string_view doc)>& fun) const;

  utils::Status Clear();
  utils::Status Close();
  utils::Status EnsureSize(int64_t more) { return file->EnsureSize(more); }

  void CalculateConfigConstants() { cfg.CalculateConfigConstants(); }
  int64_t HashKey(int64_t key) const { return cfg.HashKey(key); }
  std::pair<int64_t, int64_t> GetPartitionRange(int64_t partNum, int64_t totalParts) const {
    return cfg.GetPartitionRange(partNum, totalParts);
  }

 private:
  friend utils::Result<std::unique_ptr<Collection>> OpenCollection(Config cfg, const std::string& path);

  // The room of the live record at id, or nothing (limit: the largest id
  // accepted, Used - 11 for reads and Used - 12 for updates).
  std::optional<int64_t> LiveRoom(int64_t id, int64_t limit) const;
  // Writes data over the live record at id (room bytes): the body, then spaces.
  void OverwriteBody(int64_t id, int64_t room, std::string_view data);
  std::string RedoPath() const { return file->Path + ".inplace"; }
  // Puts data for the record at id in the redo file, mark last.
  utils::Status WriteRedo(int64_t id, std::string_view data);
  utils::Status ClearRedoMark();
  // Copies again the body of an update a kill cut short.
  utils::Status Redo();

  int redoFd_ = -1;  // the redo file, opened at the first update in place
};

utils::Result<std::unique_ptr<Collection>> OpenCollection(Config cfg, const std::string& path);

}  // namespace docstore::data
