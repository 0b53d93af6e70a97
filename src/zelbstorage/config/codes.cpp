#include "zelbstorage/config/codes.h"

namespace zelbstorage::config {

MessageTable::MessageTable()
    : m_{{ProcessCodeShareFileIndexFail, "分享索引信息失败"},
         {ProcessCodeFileChunkNoExist, "文件块不存在"},
         {ProcessCodeUploadTimeOut, "上传超时"},
         {ProcessCodeGetStorageFail, "获取存储节点失败"},
         {ProcessCodeStorageSpaceFull, "存储空间已满"},
         {ProcessCodeNetExceptional, "网络异常"},
         {ProcessCodeDicedStreamFail, "切片异常"},
         {ProcessCodeOwnerSaveFail, "所属者保存失败"},
         {ProcessCodeFileInfoSaveFail, "文件信息保存失败"}} {}

std::optional<std::string_view> MessageTable::Load(int code) const {
  auto it = m_.find(code);
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

const MessageTable& message() {
  static const MessageTable table;
  return table;
}

}  // namespace zelbstorage::config
