// A thin SQLite wrapper shared by every SQLite user of the project: one connection, cached
// prepared statements, bound parameters only. SQL text comes from the callers' own constant
// strings; outside data only ever reaches SQLite as a bound value. Not thread-safe: the owner
// serialises access.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sqlite {

// A failed SQLite call: SQLite's extended result code (SQLITE_FULL, SQLITE_BUSY, ...) and a
// text naming the call and SQLite's message, e.g. "sqlite step: database or disk is full".
struct Error {
  int code = 0;
  std::string text;
  bool operator==(const Error&) const = default;
};

// Whether SQLite's (extended) result code says that the file is damaged or is no database:
// SQLITE_CORRUPT or SQLITE_NOTADB, whatever their extended form.
bool is_damage(int code);
// Whether it says that the file is no database at all (SQLITE_NOTADB).
bool is_not_a_database(int code);

template <class T>
using Result = common::Result<T, Error>;

// A prepared statement borrowed from the connection's cache; reset when it goes out of scope.
class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Stmt(Stmt&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  // Parameters are numbered from 1, as in SQLite.
  Stmt& bind(int index, std::int64_t value);
  Stmt& bind(int index, std::span<const std::uint8_t> blob);
  Stmt& bind_text(int index, std::string_view text);
  Stmt& bind_null(int index);

  // One step: true when a row is available, false when the statement is done.
  Result<bool> step();
  // Steps until done (for statements that return no rows).
  Result<void> run();

  bool column_is_null(int col) const;
  std::int64_t column_int(int col) const;
  std::vector<std::uint8_t> column_blob(int col) const;
  // The column's bytes without a copy; valid until the next step or the end of the statement.
  std::span<const std::uint8_t> column_bytes(int col) const;
  std::string column_text(int col) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  bool bind_failed_ = false;
};

// How Db::open opens a file.
struct OpenOptions {
  bool read_only = false;  // a connection that never writes; the file must exist
  bool no_follow = false;  // a file name that is a symbolic link is refused
};

class Db {
 public:
  // Opens (creating if needed, unless read-only) the database file.
  static Result<std::unique_ptr<Db>> open(const std::filesystem::path& file,
                                          OpenOptions options = {});
  // A private database in memory, gone when closed.
  static Result<std::unique_ptr<Db>> open_memory();
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs constant SQL (schema, pragmas, transaction control) that takes no parameters.
  Result<void> exec(const char* sql);
  // A statement for constant SQL text, prepared once and cached by its text.
  Result<Stmt> prepare(const char* sql);

  // Write-ahead log: from now on the connection counts the frames in the log after each of its
  // commits, and checkpoints passively once they reach `autocheckpoint`, as SQLite's automatic
  // checkpoint does. A passive checkpoint stops at the oldest snapshot a reader still uses, and
  // the log starts over only once no reader uses it: readers that never pause let it grow.
  void track_wal(int autocheckpoint);
  // The frames in the log after this connection's last commit (0 before track_wal).
  int wal_frames() const { return wal_frames_; }
  // Copies every frame of the log into the database and truncates the log to nothing. Fails
  // (SQLITE_BUSY) while a reader of another connection still uses the log.
  Result<void> checkpoint_truncate();

  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;

  // Begins an immediate transaction; commit() ends it, otherwise it is rolled back on
  // destruction.
  class Transaction {
   public:
    explicit Transaction(Db& db) : db_(&db) {}
    Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    Result<void> commit();

   private:
    Db* db_;
  };
  Result<Transaction> begin();
  // Begins a deferred transaction: for several reads that must see one state of the database
  // (with WAL, a snapshot that writers of other connections do not hold up). Ends with commit()
  // or, on destruction, a rollback; both only end the read.
  Result<Transaction> begin_read();

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  static Result<std::unique_ptr<Db>> open_with(const char* name, int flags);
  Error error(std::string_view what) const;

  static int on_wal_commit(void* self, sqlite3* db, const char* name, int frames);

  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
  int autocheckpoint_ = 0;
  int wal_frames_ = 0;
};

}  // namespace sqlite
