/*
 * Runs a pooled SQLite store. Database hands out connections under one mutex: Acquire reuses an
 * idle connection or opens a new one while fewer than max_open exist. Every borrowed connection
 * comes back through the PooledConn destructor into Release, which keeps it only when no
 * transaction is left open on it. Tx wraps a borrowed connection in BEGIN IMMEDIATE and rolls back
 * unless Commit succeeded. Init builds the process-wide Database, switches the file to WAL,
 * publishes the handle and then migrates; Handle and Close share it under g_mu.
 */
#include "store/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "store/migrate.h"

namespace store {

namespace {

core::Error SqlError(sqlite3* db) { return core::Error(sqlite3_errmsg(db)); }

// Binds args to st; an error names the failing position.
core::Status Bind(sqlite3* db, sqlite3_stmt* st, const Args& args) {
  // SQLite parameter positions start at 1, so args {id, name} bind to positions 1 and 2.
  for (size_t i = 0; i < args.size(); ++i) {
    int idx = static_cast<int>(i + 1);
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            return sqlite3_bind_null(st, idx);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            return sqlite3_bind_int64(st, idx, v);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(st, idx, v);
          } else {
            // SQLITE_TRANSIENT makes SQLite copy the bytes, so the Args may be destroyed once
            // binding is done.
            return sqlite3_bind_text(st, idx, v.data(), static_cast<int>(v.size()),
                                     SQLITE_TRANSIENT);
          }
        },
        args[i]);
    if (rc != SQLITE_OK) return core::Fail(SqlError(db));
  }
  return core::Ok();
}

// Finalizes the statement on every return path, failures included; finalizing a null statement
// does nothing.
struct StmtGuard {
  sqlite3_stmt* st = nullptr;
  ~StmtGuard() { sqlite3_finalize(st); }
};

core::Status Prepare(sqlite3* db, std::string_view sql, const Args& args, StmtGuard& g) {
  // A null tail pointer means only the first statement in sql is compiled, and any text after it
  // is ignored.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &g.st, nullptr) !=
      SQLITE_OK) {
    return core::Fail(SqlError(db));
  }
  // SQLite yields no statement, with no error, when sql holds only whitespace or comments.
  if (g.st == nullptr) return core::Fail("空语句");
  return Bind(db, g.st, args);
}

// Creates the file when missing and keeps it (and any WAL/SHM files, which SQLite creates
// with the main file's mode) readable by the user only: it holds tokens and secrets.
core::Status PrepareFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return core::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  ::fchmod(fd, 0600);
  ::close(fd);
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string side = path + suffix;
    ::chmod(side.c_str(), 0600);  // absent files are fine
  }
  return core::Ok();
}

}  // namespace

// ---- Row ----

int Row::Columns() const { return sqlite3_column_count(st_); }
bool Row::IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
std::string Row::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  // A NULL column gives a null pointer, which reads as empty text.
  if (p == nullptr) return {};
  // The length comes from column_bytes, called after column_text, so text with embedded NUL bytes
  // is kept whole.
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(st_, col)));
}
int64_t Row::Int(int col) const { return sqlite3_column_int64(st_, col); }
double Row::Real(int col) const { return sqlite3_column_double(st_, col); }

// ---- Conn ----

core::Status Conn::Exec(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  // sqlite3_exec runs every statement in the text in turn. Its message buffer belongs to SQLite
  // and is released with sqlite3_free.
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return core::Fail(msg);
  }
  return core::Ok();
}

core::Result<int64_t> Conn::Run(std::string_view sql, const Args& args) {
  StmtGuard g;
  if (auto s = Prepare(db_, sql, args, g); !s) return std::unexpected(s.error());
  int rc;
  // Steps through and discards any rows, so the statement runs until it is DONE.
  while ((rc = sqlite3_step(g.st)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return core::Fail(SqlError(db_));
  return static_cast<int64_t>(sqlite3_changes64(db_));
}

core::Status Conn::Query(std::string_view sql, const Args& args, const RowFn& fn) {
  StmtGuard g;
  if (auto s = Prepare(db_, sql, args, g); !s) return s;
  Row row(g.st);
  int rc;
  while ((rc = sqlite3_step(g.st)) == SQLITE_ROW) {
    // Returning here leaves the statement unfinished; StmtGuard finalizes it.
    if (auto s = fn(row); !s) return s;
  }
  if (rc != SQLITE_DONE) return core::Fail(SqlError(db_));
  return core::Ok();
}

core::Result<bool> Conn::Exists(std::string_view sql, const Args& args) {
  StmtGuard g;
  if (auto s = Prepare(db_, sql, args, g); !s) return std::unexpected(s.error());
  // Only the first step is taken, so a query that yields many rows stops after one.
  int rc = sqlite3_step(g.st);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return core::Fail(SqlError(db_));
}

// ---- PooledConn / Tx ----

PooledConn::~PooledConn() {
  // owner_ is null in a moved-from handle, so only one handle returns the connection.
  if (owner_) owner_->Release(conn_.Raw());
}

Tx::~Tx() { Rollback(); }

void Tx::Rollback() {
  if (done_) return;
  // done_ is set before the ROLLBACK runs, so a failed rollback is not tried again; Release then
  // finds the connection still inside a transaction and closes it.
  done_ = true;
  (void)conn_->Exec("ROLLBACK");
}

core::Status Tx::Commit() {
  if (done_) return core::Fail("事务已结束");
  if (auto s = conn_->Exec("COMMIT"); !s) return s;  // the destructor rolls back
  // done_ is set only after COMMIT succeeds.
  done_ = true;
  return core::Ok();
}

// ---- Database ----

core::Result<std::shared_ptr<Database>> Database::Open(const std::string& path, Options opts) {
  // Without at least one slot, Acquire's wait could never be satisfied when nothing is idle.
  if (opts.max_open < 1) opts.max_open = 1;
  if (auto s = PrepareFile(path); !s) return std::unexpected(s.error());
  std::shared_ptr<Database> db(new Database(path, opts));
  // One first connection proves the file opens and keeps an idle connection ready.
  auto first = db->Acquire();
  // On success, first is destroyed on return and its connection goes to the idle list.
  if (!first) return std::unexpected(first.error());
  return db;
}

Database::~Database() {
  std::lock_guard lk(mu_);
  for (sqlite3* c : idle_) sqlite3_close_v2(c);
  idle_.clear();
}

core::Result<sqlite3*> Database::Connect() {
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's per-connection locking, because the pool gives each connection to one
  // borrower at a time.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path_.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    core::Error err(db ? sqlite3_errmsg(db) : "out of memory");
    // A failed open can still produce a handle, which must be closed; closing a null handle does
    // nothing.
    sqlite3_close_v2(db);
    return std::unexpected(err);
  }
  sqlite3_extended_result_codes(db, 0);
  Conn c(db);
  auto s = c.Exec(fmt::format("PRAGMA busy_timeout={};PRAGMA synchronous=NORMAL;"
                              "PRAGMA foreign_keys=ON;",
                              opts_.busy_timeout_ms));
  if (!s) {
    sqlite3_close_v2(db);
    return std::unexpected(s.error());
  }
  return db;
}

core::Result<PooledConn> Database::Acquire() {
  std::unique_lock lk(mu_);
  // The wait ends when a connection is idle or a new one may be opened. Release and a failed
  // Connect call notify_one to wake a waiter.
  freed_.wait(lk, [&] { return !idle_.empty() || open_ < opts_.max_open; });
  if (!idle_.empty()) {
    // Takes the most recently returned connection.
    sqlite3* c = idle_.back();
    idle_.pop_back();
    return PooledConn(this, c);
  }
  // The slot is reserved before the lock is dropped, so concurrent callers count this connection
  // while it opens. Opening runs outside the lock and does not block other borrowers.
  ++open_;
  lk.unlock();
  auto c = Connect();
  if (!c) {
    lk.lock();
    // Gives the reserved slot back and wakes one waiter, which can then try to open a connection
    // itself.
    --open_;
    lk.unlock();
    freed_.notify_one();
    return std::unexpected(c.error());
  }
  return PooledConn(this, *c);
}

void Database::Release(sqlite3* db) {
  // A connection left inside a transaction (a failed ROLLBACK) is not reused.
  bool clean = sqlite3_get_autocommit(db) != 0;
  {
    std::lock_guard lk(mu_);
    if (clean) {
      idle_.push_back(db);
    } else {
      --open_;
    }
  }
  // The connection is closed after the lock is released. open_ was already lowered, so a waiter
  // may open a replacement.
  if (!clean) sqlite3_close_v2(db);
  freed_.notify_one();
}

int Database::OpenConnections() const {
  std::lock_guard lk(mu_);
  return open_;
}

core::Result<Tx> Database::Begin() {
  auto c = Acquire();
  if (!c) return std::unexpected(c.error());
  // If BEGIN fails, c is destroyed on return and the connection goes back through Release.
  if (auto s = (*c)->Exec("BEGIN IMMEDIATE"); !s) return std::unexpected(s.error());
  return Tx(std::move(*c));
}

core::Status Database::Exec(std::string_view sql) {
  // Each helper borrows a connection only for the one call; it is returned when c leaves scope.
  auto c = Acquire();
  if (!c) return std::unexpected(c.error());
  return (*c)->Exec(sql);
}

core::Result<int64_t> Database::Run(std::string_view sql, const Args& args) {
  auto c = Acquire();
  if (!c) return std::unexpected(c.error());
  return (*c)->Run(sql, args);
}

core::Status Database::Query(std::string_view sql, const Args& args, const RowFn& fn) {
  auto c = Acquire();
  if (!c) return std::unexpected(c.error());
  return (*c)->Query(sql, args, fn);
}

core::Result<bool> Database::Exists(std::string_view sql, const Args& args) {
  auto c = Acquire();
  if (!c) return std::unexpected(c.error());
  return (*c)->Exists(sql, args);
}

// ---- the process-wide handle ----

namespace {
std::mutex g_mu;  // guards g_db and g_err
std::shared_ptr<Database> g_db;
// Until Init succeeds, Handle() reports this cause.
core::Error g_err("数据库未初始化");
}  // namespace

core::Status Init(const std::string& path, Options opts) {
  auto db = Database::Open(path, opts);
  if (!db) {
    core::Error err = core::Wrap("连接数据库失败", db.error());
    std::lock_guard lk(g_mu);
    g_db.reset();
    g_err = err;
    return core::Fail(err);
  }
  auto fail = [&](core::Error err) {
    std::lock_guard lk(g_mu);
    g_db.reset();
    g_err = err;
    return core::Fail(std::move(err));
  };
  {
    auto c = (*db)->Acquire();
    if (!c) return fail(core::Wrap("连接数据库失败", c.error()));
    std::string mode;
    auto s = (*c)->Query("PRAGMA journal_mode=WAL", {}, [&](const Row& r) {
      mode = r.Text(0);
      return core::Ok();
    });
    if (!s) return fail(core::Wrap("set journal_mode", s.error()));
    if (mode != "wal") {
      return fail(core::Wrap("set journal_mode", core::Error("journal mode is " + mode)));
    }
    auto p = (*c)->Exec(fmt::format(
        "PRAGMA busy_timeout={};PRAGMA synchronous=NORMAL;PRAGMA foreign_keys=ON;",
        opts.busy_timeout_ms));
    if (!p) return fail(core::Wrap("set per-conn pragmas", p.error()));
  }
  {
    std::lock_guard lk(g_mu);
    // The handle is published before Migrate runs, which is why a failed migration still leaves it
    // available.
    g_db = *db;
  }
  // SQLite made the WAL/SHM files with the main file's mode; make sure of it.
  for (const char* suffix : {"-wal", "-shm"}) ::chmod((path + suffix).c_str(), 0600);
  // Migrate runs on the pool itself, not on the connection c, which was returned when its block
  // ended.
  return Migrate(**db);
}

void Close() {
  std::shared_ptr<Database> db;
  {
    std::lock_guard lk(g_mu);
    // The Database is moved into a local and is dropped after g_mu is released, only if no other
    // caller still holds it.
    db = std::move(g_db);
    g_db.reset();
    g_err = core::Error("数据库已关闭");
  }
}

core::Result<std::shared_ptr<Database>> Handle() {
  std::lock_guard lk(g_mu);
  // Callers receive their own shared_ptr, so a database in use outlives a later Close.
  if (g_db) return g_db;
  return core::FailWrap("数据库不可用", g_err);
}

}  // namespace store
