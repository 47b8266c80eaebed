#pragma once
// The key/value settings table shared by every module. Writers upsert; no key is deleted.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "store/database.h"

namespace store {

// The stored value. A missing row is "设置项不存在: <key>" (IsSettingNotFound() in
// store/errors.h); a failed read is "读取设置 <key> 失败: <cause>", never taken for missing.
core::Result<std::string> GetSetting(std::string_view key);
// Inserts the key or replaces its value.
core::Status SetSetting(std::string_view key, std::string_view value);
// The same upsert on a connection inside a caller's transaction.
core::Status SetSetting(Conn& c, std::string_view key, std::string_view value);
// Replaces the value only while it still equals expected; answers whether it did.
core::Result<bool> ReplaceSettingIf(std::string_view key, std::string_view expected,
                                    std::string_view value);

// The effective download directory: download_dir, or home/Desktop/VelmoraDownload when it is
// missing, empty or unreadable; a leading "~" or "~/" stands for the home directory. When
// the home directory is unknown the text is returned unexpanded.
std::string GetDownloadDir();
std::string DownloadDirFor(const std::string& stored, const std::optional<std::string>& home);

}  // namespace store
