/*
 * Reads and writes the key/value settings table through the shared handle and derives the
 * effective download directory from one setting. Writes are upserts on key. One overload runs
 * inside a caller's open transaction, and a compare-and-replace serves concurrent writers.
 * GetDownloadDir lays the stored value over a home-based default and expands a leading tilde.
 */
#include "store/settings_repo.h"

#include <fmt/format.h>

#include <filesystem>

#include "core/error_codes.h"
#include "core/paths.h"
#include "store/errors.h"

namespace store {

namespace {
constexpr const char* kUpsert =
    "INSERT INTO settings (key, value) VALUES (?, ?) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";
}  // namespace

core::Result<std::string> GetSetting(std::string_view key) {
  const std::string what = fmt::format("读取设置 {} 失败", key);
  auto db = Handle();
  if (!db) return core::FailWrap(what, db.error());
  std::string value;
  bool found = false;
  auto s = (*db)->Query("SELECT value FROM settings WHERE key = ?", {std::string(key)},
                        [&](const Row& r) {
                          value = r.Text(0);
                          found = true;
                          return core::Ok();
                        });
  if (!s) return core::FailWrap(what, s.error());
  // A query that succeeds with no row is reported with kSettingNotFound, kept apart from the
  // wrapped query failure above.
  if (!found) {
    return core::Fail(core::Error("设置项不存在: " + std::string(key))
                          .WithCode(core::error_codes::kSettingNotFound));
  }
  return value;
}

core::Status SetSetting(std::string_view key, std::string_view value) {
  auto db = Handle();
  if (!db) return std::unexpected(db.error());
  auto r = (*db)->Run(kUpsert, {std::string(key), std::string(value)});
  if (!r) return std::unexpected(r.error());
  return core::Ok();
}

core::Status SetSetting(Conn& c, std::string_view key, std::string_view value) {
  auto r = c.Run(kUpsert, {std::string(key), std::string(value)});
  if (!r) return std::unexpected(r.error());
  return core::Ok();
}

core::Result<bool> ReplaceSettingIf(std::string_view key, std::string_view expected,
                                    std::string_view value) {
  auto db = Handle();
  if (!db) return std::unexpected(db.error());
  // A row matches only while its value still equals expected; a missing key or a changed value
  // matches nothing and yields false.
  auto r = (*db)->Run("UPDATE settings SET value = ? WHERE key = ? AND value = ?",
                      {std::string(value), std::string(key), std::string(expected)});
  if (!r) return std::unexpected(r.error());
  return *r > 0;
}

namespace {
// Joins like a file-path join: one separator, "." and ".." resolved, no trailing slash.
std::string CleanJoin(const std::string& a, const std::string& b) {
  // lexically_normal keeps a trailing separator: "/home/u/" joined with "Desktop/" gives
  // "/home/u/Desktop/", which the loop trims. A lone "/" is kept.
  std::string out = (std::filesystem::path(a) / b).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}
}  // namespace

std::string DownloadDirFor(const std::string& stored, const std::optional<std::string>& home) {
  std::string dir = stored;
  if (dir.empty()) {
    if (!home || home->empty()) return "";
    dir = CleanJoin(CleanJoin(*home, "Desktop"), "VelmoraDownload");
  }
  // Only "~" or a "~/" prefix expands: with home "/home/u", "~/dl" becomes "/home/u/dl", while
  // "~user/dl" is returned as is.
  if (dir == "~" || dir.rfind("~/", 0) == 0) {
    if (!home || home->empty()) return dir;
    if (dir == "~") return *home;
    return CleanJoin(*home, dir.substr(2));
  }
  return dir;
}

std::string GetDownloadDir() {
  // Any read error, missing or failed, falls back to the default directory.
  auto v = GetSetting("download_dir");
  return DownloadDirFor(v ? *v : std::string(), core::HomeDir());
}

}  // namespace store
