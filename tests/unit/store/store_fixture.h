#pragma once
// A temporary data directory with the process-wide database opened in it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "store/database.h"

namespace testutil {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs raw SQL on a file without the store (to build fixtures of older files).
inline void RawExec(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// Answers the first column of every row as text ("NULL" for NULL).
inline std::vector<std::string> Column(const std::string& sql, const store::Args& args = {}) {
  std::vector<std::string> out;
  auto db = store::Handle();
  EXPECT_TRUE(db.has_value());
  if (!db) return out;
  auto s = (*db)->Query(sql, args, [&](const store::Row& r) {
    out.push_back(r.IsNull(0) ? "NULL" : r.Text(0));
    return core::Ok();
  });
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
  return out;
}

// Every row of a table as "quote(col1)|quote(col2)|...", in rowid order.
inline std::vector<std::string> Rows(const std::string& table) {
  std::string expr;
  for (const auto& col : Column("SELECT name FROM pragma_table_info(?) ORDER BY cid", {table})) {
    if (!expr.empty()) expr += " || '|' || ";
    expr += "quote(\"" + col + "\")";
  }
  return Column("SELECT " + expr + " FROM \"" + table + "\" ORDER BY rowid");
}

// A fresh database in a temporary directory for each test.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_path_ = dir_.File("velmora.db");
    auto s = store::Init(db_path_);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
  }
  void TearDown() override { store::Close(); }

  TempDir dir_;
  std::string db_path_;
};

}  // namespace testutil
