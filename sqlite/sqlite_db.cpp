/*
 * Wraps one SQLite connection: Db opens it and lends out cached statements as Stmt objects, on
 * which callers bind values, step and read columns. Bind failures collect in a flag and surface at
 * the next step, so binds can be chained. Failed calls come back as Error values holding SQLite's
 * result code. Statements and open transactions must end before their Db, since their destructors
 * still use its handles.
 */
#include "sqlite/sqlite_db.h"

#include <sqlite3.h>

namespace sqlite {

namespace {

constexpr int kBusyTimeoutMs = 2000;

Error sqlite_error(sqlite3* db, std::string_view what) {
  return Error{sqlite3_extended_errcode(db),
               std::string("sqlite ") + std::string(what) + ": " + sqlite3_errmsg(db)};
}

}  // namespace

bool is_damage(int code) {
  // The low byte is the primary code: SQLITE_CORRUPT_VTAB is 267, and 267 & 0xff is 11,
  // SQLITE_CORRUPT.
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

bool is_not_a_database(int code) {
  return (code & 0xff) == SQLITE_NOTADB;
}

Stmt::~Stmt() {
  // Null after a move: the new owner does the reset. Without it a half-read statement would stay
  // active in the cache and could hold its read lock.
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Stmt& Stmt::bind(int index, std::int64_t value) {
  bind_failed_ |= sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK;
  return *this;
}

Stmt& Stmt::bind(int index, std::span<const std::uint8_t> blob) {
  // A zero-length blob must still bind as a blob, not as NULL: pass a valid pointer.
  static const std::uint8_t kEmpty = 0;
  const void* data = blob.empty() ? &kEmpty : blob.data();
  // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns, so the caller's buffer
  // may go away before step().
  bind_failed_ |=
      sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_TRANSIENT) != SQLITE_OK;
  return *this;
}

Stmt& Stmt::bind_text(int index, std::string_view text) {
  bind_failed_ |= sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                      SQLITE_UTF8) != SQLITE_OK;
  return *this;
}

Stmt& Stmt::bind_null(int index) {
  bind_failed_ |= sqlite3_bind_null(stmt_, index) != SQLITE_OK;
  return *this;
}

Result<bool> Stmt::step() {
  if (bind_failed_) return common::unexpected(sqlite_error(db_, "bind"));
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  // Stepping again after false would start the statement over.
  if (rc == SQLITE_DONE) return false;
  return common::unexpected(sqlite_error(db_, "step"));
}

Result<void> Stmt::run() {
  for (;;) {
    PIN_TRY_ASSIGN(bool row, step());
    if (!row) return {};
  }
}

bool Stmt::column_is_null(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

std::int64_t Stmt::column_int(int col) const {
  return sqlite3_column_int64(stmt_, col);
}

std::span<const std::uint8_t> Stmt::column_bytes(int col) const {
  // The pointer is fetched before the size, since fetching it may convert the value. NULL and a
  // zero-length blob both come back empty; column_is_null() tells them apart.
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr || n <= 0) return {};
  return {p, static_cast<std::size_t>(n)};
}

std::vector<std::uint8_t> Stmt::column_blob(int col) const {
  auto bytes = column_bytes(col);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::string Stmt::column_text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr || n <= 0) return {};
  return std::string(p, static_cast<std::size_t>(n));
}

Result<std::unique_ptr<Db>> Db::open_with(const char* name, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name, &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed, so
    // the error is copied out first.
    Error e = raw != nullptr ? sqlite_error(raw, std::string("open ") + name)
                             : Error{rc, "sqlite open failed"};
    sqlite3_close(raw);
    return common::unexpected(std::move(e));
  }
  std::unique_ptr<Db> db(new Db(raw));
  // Another connection holding the file gets a clear error instead of waiting forever.
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  return db;
}

Result<std::unique_ptr<Db>> Db::open(const std::filesystem::path& file, OpenOptions options) {
  int flags = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if (options.no_follow) flags |= SQLITE_OPEN_NOFOLLOW;
  return open_with(file.c_str(), flags);
}

Result<std::unique_ptr<Db>> Db::open_memory() {
  return open_with(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

Db::~Db() {
  // sqlite3_close() refuses with SQLITE_BUSY while statements are unfinalized, which would leak
  // the connection.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

Error Db::error(std::string_view what) const {
  return sqlite_error(db_, what);
}

Result<void> Db::exec(const char* sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string text = msg != nullptr ? msg : "unknown error";
    sqlite3_free(msg);
    return common::unexpected(Error{sqlite3_extended_errcode(db_), "sqlite exec: " + text});
  }
  return {};
}

Result<Stmt> Db::prepare(const char* sql) {
  auto it = cache_.find(std::string_view(sql));
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      return common::unexpected(error("prepare"));
    }
    it = cache_.emplace(sql, stmt).first;
  }
  // The same text gives the same sqlite3_stmt, so let one Stmt go before preparing its text again:
  // two at once would overwrite each other's bindings and position.
  return Stmt(db_, it->second);
}

void Db::track_wal(int autocheckpoint) {
  // SQLite keeps `this` for the hook, so the Db must not move. It has one hook per connection:
  // setting wal_autocheckpoint later would replace this one.
  autocheckpoint_ = autocheckpoint;
  // Replaces SQLite's own hook, which is its automatic checkpoint: on_wal_commit does its work.
  sqlite3_wal_hook(db_, &Db::on_wal_commit, this);
}

int Db::on_wal_commit(void* self, sqlite3* db, const char* name, int frames) {
  auto* d = static_cast<Db*>(self);
  // Stored before the checkpoint, which does not lower it. With a threshold of 1000, a commit
  // leaving 999 frames is just counted and one leaving 1000 also checkpoints.
  d->wal_frames_ = frames;
  // As SQLite's automatic checkpoint: its outcome is not the commit's, which is done.
  if (frames >= d->autocheckpoint_)
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  // Another code would make the committing statement report an error although its commit stands.
  return SQLITE_OK;
}

Result<void> Db::checkpoint_truncate() {
  // Fails at once rather than waiting for a reader that is still there.
  sqlite3_busy_timeout(db_, 0);
  const int rc =
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  if (rc != SQLITE_OK) return common::unexpected(error("checkpoint"));
  // A checkpoint is no commit, so the hook does not run to refresh the count.
  wal_frames_ = 0;
  return {};
}

std::int64_t Db::changes() const {
  return sqlite3_changes64(db_);
}

std::int64_t Db::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

Result<Db::Transaction> Db::begin() {
  // IMMEDIATE takes the write lock here, so contention shows at begin() and not at a later write
  // within the transaction.
  PIN_TRY(exec("BEGIN IMMEDIATE"));
  return Transaction(*this);
}

Result<Db::Transaction> Db::begin_read() {
  // The snapshot is fixed by the first read, not by BEGIN itself.
  PIN_TRY(exec("BEGIN"));
  return Transaction(*this);
}

Db::Transaction::~Transaction() {
  if (db_ != nullptr) (void)db_->exec("ROLLBACK");
}

Result<void> Db::Transaction::commit() {
  Db* db = db_;
  // Cleared first so that the destructor does not roll back again; commit() may therefore be
  // called once.
  db_ = nullptr;
  auto r = db->exec("COMMIT");
  // A COMMIT that fails, with SQLITE_BUSY for instance, can leave the transaction open, which
  // would make the next BEGIN fail. The caller still gets the COMMIT's error.
  if (!r) (void)db->exec("ROLLBACK");
  return r;
}

}  // namespace sqlite
