#include "docstore/data/collection.h"

#include <atomic>
#include <cstring>

#include "docstore/dberr/dberr.h"

namespace docstore::data {
namespace {

}  // namespace

utils::Result<std::unique_ptr<Collection>> OpenCollection(Config cfg, const std::string& path) {
  cfg.CalculateConfigConstants();
  if (auto st = cfg.Check(); !st) return utils::Fail(st.error());
  auto f = OpenDataFile(path, cfg.ColFileGrowth);
  if (!f) return utils::Fail(f.error());
  auto c = std::make_unique<Collection>();
  c->cfg = std::move(cfg);
  c->file = std::move(*f);
  return c;
}

utils::Result<int64_t> Collection::Insert(std::string_view data) {
  int64_t len = static_cast<int64_t>(data.size());
  int64_t room = 2 * len;
  if (room > cfg.DocMaxRoom) {
    return utils::Fail(dberr::New(dberr::ErrorDocTooLarge, {std::to_string(cfg.DocMaxRoom), std::to_string(room)}));
  }
  if (auto st = file->EnsureSize(room + DocHeader); !st) return utils::Fail(st.error());
  int64_t pos = file->Used;
  uint8_t* b = file->buf();
  std::memcpy(b + pos + DocHeader, data.data(), data.size());
  for (int64_t i = pos + DocHeader + len, end = pos + DocHeader + room; i < end; i += cfg.LenPadding) {
    std::memcpy(b + i, cfg.Padding.data(), static_cast<size_t>(std::min(cfg.LenPadding, end - i)));
  }
  WriteOrder();
  PutVarint(b + pos + 1, room);
  WriteOrder();
  b[pos] = 1;
  file->Used += room + DocHeader;
  return pos;
}

std::optional<int64_t> Collection::LiveRoom(int64_t id, int64_t limit) const {
  if (!file->HasView() || id < 0 || id > limit) return std::nullopt;
  const uint8_t* b = file->buf();
  if (b[id] != 1) return std::nullopt;
  int64_t room = GetVarint(b + id + 1, kVarintField).value;
  if (room > cfg.DocMaxRoom || room < 0 || id + DocHeader + room > file->Size) return std::nullopt;
  return room;
}

std::optional<std::string> Collection::Read(int64_t id) const {
  auto room = LiveRoom(id, file->Used - DocHeader);
  if (!room) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(file->buf() + id + DocHeader), static_cast<size_t>(*room));
}

utils::Result<int64_t> Collection::Update(int64_t id, std::string_view data,
                                          const std::function<utils::Status(int64_t)>& before_retire) {
  int64_t len = static_cast<int64_t>(data.size());
  if (len > cfg.DocMaxRoom) {
    return utils::Fail(dberr::New(dberr::ErrorDocTooLarge, {std::to_string(cfg.DocMaxRoom), std::to_string(len)}));
  }
  auto room = LiveRoom(id, file->Used - DocHeader - 1);
  if (!room) return utils::Fail(dberr::New(dberr::ErrorNoDoc, {std::to_string(id)}));
  if (len <= *room) {
    uint8_t* b = file->buf();
    std::memcpy(b + id + DocHeader, data.data(), data.size());
    for (int64_t i = id + DocHeader + len, end = id + DocHeader + *room; i < end; i += cfg.LenPadding) {
      std::memcpy(b + i, cfg.Padding.data(), static_cast<size_t>(std::min(cfg.LenPadding, end - i)));
    }
    return id;
  }
  // The old record stays live until the new one exists.
  auto newID = Insert(data);
  if (!newID) return newID;
  if (before_retire) {
    if (auto st = before_retire(*newID); !st) return utils::Fail(st.error());
  }
  file->buf()[id] = 0;
  return newID;
}

utils::Status Collection::Delete(int64_t id) {
  if (!file->HasView() || id < 0 || id > file->Used - DocHeader || file->buf()[id] != 1) {
    return utils::Fail(dberr::New(dberr::ErrorNoDoc, {std::to_string(id)}));
  }
  file->buf()[id] = 0;
  return {};
}

void Collection::ForEachDoc(const std::function<bool(int64_t, std::string_view)>& fun) const {
  if (!file->HasView()) return;
  const uint8_t* b = file->buf();
  int64_t used = file->Used;
  int64_t pos = 0;
  while (pos >= 0 && pos < used - DocHeader) {
    uint8_t validity = b[pos];
    int64_t room = GetVarint(b + pos + 1, kVarintField).value;
    int64_t end = pos + DocHeader + room;
    // A negative room would never move the walk forward: corrupt too.
    if ((validity == 0 || validity == 1) && room >= 0 && room <= cfg.DocMaxRoom && end > 0 && end <= used) {
      if (validity == 1 &&
          !fun(pos, std::string_view(reinterpret_cast<const char*>(b + pos + DocHeader), static_cast<size_t>(room)))) {
        return;
      }
      pos = end;
    } else {
      ++pos;
    }
  }
}

}  // namespace docstore::data
