/*
 * Runs the Db wrapper and its prepared statements against real SQLite to check bound values, error
 * reporting and transactions. The first two tests take a fresh in-memory database from
 * memory_db(); the last needs a file, because it closes the database and opens it again. All use a
 * table whose key is k, so a repeated key is an error.
 */
#include "sqlite/sqlite_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace sqlite {
namespace {

std::unique_ptr<Db> memory_db() {
  // ASSERT_ macros return void from the enclosing function, so a helper that returns a value has
  // to use EXPECT_ here.
  auto db = Db::open_memory();
  EXPECT_TRUE(db) << db.error().text;
  EXPECT_TRUE(db.value()->exec("CREATE TABLE t(k TEXT PRIMARY KEY, v BLOB)"));
  return std::move(db).value();
}

std::size_t rows(Db& db) {
  auto q = db.prepare("SELECT count(*) FROM t");
  EXPECT_TRUE(q && q->step().value_or(false));
  return static_cast<std::size_t>(q->column_int(0));
}

TEST(SqliteDb, BoundValuesAreNeverSql) {
  auto db = memory_db();
  // The explicit length 10 keeps the NUL and the six letters after it; built from the bare
  // literal, the string would end at "nul".
  const std::vector<std::string> keys = {"x'); DROP TABLE t; --", std::string("nul\0inside", 10),
                                         "\"quoted\"", "", "ünïcode"};
  for (const auto& k : keys) {
    auto ins = db->prepare("INSERT INTO t(k, v) VALUES(?1, ?2)");
    ASSERT_TRUE(ins);
    std::vector<std::uint8_t> v(k.begin(), k.end());
    ASSERT_TRUE(ins->bind_text(1, k).bind(2, v).run());
  }
  // Five rows also prove that the first key did not drop the table.
  EXPECT_EQ(rows(*db), keys.size());
  for (const auto& k : keys) {
    auto q = db->prepare("SELECT k, v, typeof(v) FROM t WHERE k = ?1");
    ASSERT_TRUE(q);
    q->bind_text(1, k);
    ASSERT_TRUE(q->step().value_or(false)) << k;
    EXPECT_EQ(q->column_text(0), k);
    EXPECT_EQ(q->column_blob(1), std::vector<std::uint8_t>(k.begin(), k.end()));
    // An empty blob is stored as a blob, not as NULL.
    EXPECT_EQ(q->column_text(2), "blob");
  }
}

TEST(SqliteDb, ErrorsCarrySqlitesCodeAndText) {
  auto db = memory_db();
  auto ins = [&](const char* k) {
    auto q = db->prepare("INSERT INTO t(k) VALUES(?1)");
    EXPECT_TRUE(q);
    return q->bind_text(1, k).run();
  };
  ASSERT_TRUE(ins("a"));
  auto dup = ins("a");
  ASSERT_FALSE(dup);
  // This is the extended result code, not plain SQLITE_CONSTRAINT. SQLite words the message as
  // UNIQUE for a primary key too.
  EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_EQ(dup.error().text, "sqlite step: UNIQUE constraint failed: t.k");
  // The cached statement was reset: it works again at once.
  EXPECT_TRUE(ins("b"));

  auto bad = db->prepare("SELECT x FROM nowhere");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, SQLITE_ERROR);
  EXPECT_EQ(bad.error().text, "sqlite prepare: no such table: nowhere");
  auto exec = db->exec("NOT SQL");
  ASSERT_FALSE(exec);
  // rfind with position 0 can only match at the start, so this is a prefix test that leaves the
  // rest of the wording to SQLite.
  EXPECT_EQ(exec.error().text.rfind("sqlite exec: ", 0), 0u) << exec.error().text;
}

TEST(SqliteDb, TransactionsCommitOrRollBack) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("sqlite_db_test_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    auto opened = Db::open(dir / "t.db");
    ASSERT_TRUE(opened) << opened.error().text;
    auto& db = *opened.value();
    ASSERT_TRUE(db.exec("CREATE TABLE t(k TEXT PRIMARY KEY, v BLOB)"));
    {
      auto tx = db.begin();
      ASSERT_TRUE(tx);
      auto q = db.prepare("INSERT INTO t(k) VALUES(?1)");
      ASSERT_TRUE(q->bind_text(1, "kept").run());
      EXPECT_EQ(db.changes(), 1);
      ASSERT_TRUE(tx->commit());
    }
    {
      auto tx = db.begin();
      ASSERT_TRUE(tx);
      auto q = db.prepare("INSERT INTO t(k) VALUES(?1)");
      ASSERT_TRUE(q->bind_text(1, "dropped").run());
      // Not committed: rolled back when it goes out of scope.
    }
    EXPECT_EQ(rows(db), 1u);
  }
  // The first handle went out of scope with the block above, so what is read now comes from the
  // file.
  auto reopened = Db::open(dir / "t.db");
  ASSERT_TRUE(reopened);
  auto q = reopened.value()->prepare("SELECT k FROM t");
  ASSERT_TRUE(q && q->step().value_or(false));
  EXPECT_EQ(q->column_text(0), "kept");
  // An error counts as true here and fails the check, so only a clean end of rows passes.
  EXPECT_FALSE(q->step().value_or(true));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sqlite
