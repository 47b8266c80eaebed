#pragma once
// The SQLite database: a small pool of connections to one file, each configured when it is
// opened (busy wait, normal synchronisation, foreign keys), statements with bound values,
// and write transactions. One process-wide handle (Init/Close/Handle) serves every module.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace store {

// One bound value of a statement.
using Value = std::variant<std::nullptr_t, int64_t, double, std::string>;
using Args = std::vector<Value>;

// One result row, valid only inside the callback that receives it.
class Row {
 public:
  explicit Row(sqlite3_stmt* st) : st_(st) {}
  int Columns() const;
  bool IsNull(int col) const;
  std::string Text(int col) const;  // NULL reads as empty text
  int64_t Int(int col) const;       // NULL reads as 0
  double Real(int col) const;

 private:
  sqlite3_stmt* st_;
};
using RowFn = std::function<core::Status(const Row&)>;

// A non-owning view of one open connection; used by one thread at a time.
class Conn {
 public:
  explicit Conn(sqlite3* db) : db_(db) {}
  // Runs one or more statements without parameters.
  core::Status Exec(std::string_view sql);
  // Runs one statement; answers the number of rows it changed.
  core::Result<int64_t> Run(std::string_view sql, const Args& args = {});
  // Runs one query and hands each row to fn; fn's first error stops the query and is returned.
  core::Status Query(std::string_view sql, const Args& args, const RowFn& fn);
  // True when the query yields at least one row.
  core::Result<bool> Exists(std::string_view sql, const Args& args = {});
  sqlite3* Raw() const { return db_; }

 private:
  sqlite3* db_;
};

struct Options {
  int busy_timeout_ms = 30000;  // how long a statement waits on a locked database
  int max_open = 8;             // open connections at most (all of them may stay idle)
};

class Database;

// A connection borrowed from the pool; returned when this handle is destroyed.
class PooledConn {
 public:
  PooledConn(Database* owner, sqlite3* db) : owner_(owner), conn_(db) {}
  PooledConn(PooledConn&& o) noexcept : owner_(o.owner_), conn_(o.conn_) { o.owner_ = nullptr; }
  PooledConn& operator=(PooledConn&&) = delete;
  PooledConn(const PooledConn&) = delete;
  ~PooledConn();
  Conn* operator->() { return &conn_; }
  Conn& operator*() { return conn_; }

 private:
  Database* owner_;
  Conn conn_;
};

// A write transaction (BEGIN IMMEDIATE, so it takes the write lock up front and waits on a busy
// database instead of failing midway); rolled back on destruction unless committed.
class Tx {
 public:
  Tx(Tx&& o) noexcept : conn_(std::move(o.conn_)), done_(o.done_) { o.done_ = true; }
  ~Tx();
  Conn* operator->() { return &*conn_; }
  Conn& operator*() { return *conn_; }
  core::Status Commit();
  void Rollback();

 private:
  friend class Database;
  explicit Tx(PooledConn c) : conn_(std::move(c)) {}
  PooledConn conn_;
  bool done_ = false;
};

class Database {
 public:
  // Opens (creating it readable by the user only) the file at path and one first connection
  // with the per-connection settings. Does not migrate.
  static core::Result<std::shared_ptr<Database>> Open(const std::string& path, Options opts = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Borrows a connection; waits while all max_open connections are in use.
  core::Result<PooledConn> Acquire();
  core::Result<Tx> Begin();

  // One-statement helpers on a borrowed connection.
  core::Status Exec(std::string_view sql);
  core::Result<int64_t> Run(std::string_view sql, const Args& args = {});
  core::Status Query(std::string_view sql, const Args& args, const RowFn& fn);
  core::Result<bool> Exists(std::string_view sql, const Args& args = {});

  const std::string& Path() const { return path_; }
  int OpenConnections() const;

 private:
  friend class PooledConn;
  Database(std::string path, Options opts) : path_(std::move(path)), opts_(opts) {}
  core::Result<sqlite3*> Connect();
  void Release(sqlite3* db);

  const std::string path_;
  const Options opts_;
  mutable std::mutex mu_;  // guards idle_ and open_
  std::condition_variable freed_;
  std::vector<sqlite3*> idle_;
  int open_ = 0;  // idle plus borrowed
};

// The process-wide handle. Init opens the file, sets write-ahead logging and migrates; when
// opening fails every later Handle() fails with that cause; when only the migration fails
// the handle stays usable with the schema as far as it got.
core::Status Init(const std::string& path, Options opts = {});
// Drops the process-wide handle; connections close once the last user lets go.
void Close();
// The shared handle, or "数据库不可用: <why>" when there is none.
core::Result<std::shared_ptr<Database>> Handle();

}  // namespace store
