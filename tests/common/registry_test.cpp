#include "common/registry.hpp"

#include <gtest/gtest.h>


#include "platform/process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace registry = common::registry;
namespace fs = std::filesystem;

class RegistryTest : public ::testing::Test {
 protected:
  const fs::path& dir() const { return tmp_.path(); }
  test_support::TempDir tmp_;
};

TEST_F(RegistryTest, LookupsOnAFreshDirectoryCreateTheTableAndFindNothing) {
  EXPECT_FALSE(registry::lookup_address("alice", dir()));
  EXPECT_FALSE(registry::lookup_pid("alice", dir()));
  auto db = registry::open_registry(dir());
  ASSERT_TRUE(db);
  auto st = db->prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'agents'");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(*st->column_text(0),
            "CREATE TABLE agents (\n"
            "            id TEXT PRIMARY KEY,\n"
            "            address TEXT NOT NULL,\n"
            "            pid INTEGER NOT NULL,\n"
            "            started TEXT NOT NULL\n"
            "        )");
}

TEST_F(RegistryTest, RegisterReplacesTheRowAndLookupsReadIt) {
  ASSERT_TRUE(registry::register_agent("alice", "127.0.0.1:50000", dir()));
  ASSERT_TRUE(registry::register_agent("alice", "127.0.0.1:50123", dir()));
  ASSERT_TRUE(registry::register_agent("bob", "127.0.0.1:50999", dir()));
  EXPECT_EQ(registry::lookup_address("alice", dir()), "127.0.0.1:50123");
  EXPECT_EQ(registry::lookup_pid("alice", dir()), platform::process::current_pid());

  auto db = registry::open_registry(dir());
  ASSERT_TRUE(db);
  auto st = db->prepare("SELECT COUNT(*), MIN(started) FROM agents WHERE id = 'alice'");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->column_int64(0), 1);
  // "YYYY-MM-DD HH:MM:SS <zone>"
  auto started = st->column_text(1);
  ASSERT_TRUE(started);
  EXPECT_GT(started->size(), 20u);
  EXPECT_EQ((*started)[10], ' ');
}

TEST_F(RegistryTest, TheFileWrittenLastRecordsTheNewestRow) {
  // A pid is checked against the age of the file that records it; a row may sit in the log.
  EXPECT_EQ(registry::last_written_file(dir()), dir() / ".registry");
  ASSERT_TRUE(registry::register_agent("alice", "127.0.0.1:50000", dir()));
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* name : {".registry", ".registry-wal"})
    if (fs::exists(dir() / name)) fs::last_write_time(dir() / name, hour_ago);
  ASSERT_TRUE(registry::register_agent("bob", "127.0.0.1:50001", dir()));
  EXPECT_GT(fs::last_write_time(registry::last_written_file(dir())), hour_ago + std::chrono::minutes(30));
}

TEST_F(RegistryTest, UnregisterRemovesAndToleratesAbsence) {
  EXPECT_TRUE(registry::unregister_agent("nobody", dir()));
  ASSERT_TRUE(registry::register_agent("alice", "127.0.0.1:1", dir()));
  ASSERT_TRUE(registry::register_agent("bob", "127.0.0.1:2", dir()));
  EXPECT_TRUE(registry::unregister_agent("alice", dir()));
  EXPECT_FALSE(registry::lookup_address("alice", dir()));
  EXPECT_FALSE(registry::lookup_pid("alice", dir()));
  EXPECT_EQ(registry::lookup_address("bob", dir()), "127.0.0.1:2");
}

// A send opened by a process that finds no other connection reads the table, not a log to rebuild.
TEST_F(RegistryTest, EachChangeLeavesTheLogEmpty) {
  auto log_size = [&] {
    std::error_code ec;
    auto size = fs::file_size(dir() / ".registry-wal", ec);
    return ec ? 0 : size;
  };
  EXPECT_FALSE(registry::lookup_address("alice", dir()));
  EXPECT_EQ(log_size(), 0u) << "the file was made";
  ASSERT_TRUE(registry::register_agent("alice", "127.0.0.1:1", dir()));
  ASSERT_TRUE(registry::register_agent("bob", "127.0.0.1:2", dir()));
  EXPECT_EQ(log_size(), 0u) << "a registration";
  ASSERT_TRUE(registry::unregister_agent("alice", dir()));
  ASSERT_TRUE(registry::unregister_agent_if_pid("bob", platform::process::current_pid(), dir()));
  EXPECT_EQ(log_size(), 0u) << "a removal";
  ASSERT_TRUE(registry::register_agent("carol", "127.0.0.1:3", dir()));
  EXPECT_EQ(registry::lookup_address("carol", dir()), "127.0.0.1:3");
  EXPECT_FALSE(registry::lookup_address("bob", dir()));
}

// Rows written by another tool: a stored value that does not convert reads as no row.
TEST_F(RegistryTest, ForeignValuesReadAsAbsent) {
  {
    auto db = registry::open_registry(dir());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("INSERT INTO agents VALUES ('neg', '127.0.0.1:1', -1, 'x');"
                         "INSERT INTO agents VALUES ('big', '127.0.0.1:1', 4294967296, 'x');"
                         "INSERT INTO agents VALUES ('max', '127.0.0.1:1', 4294967295, 'x');"
                         "INSERT INTO agents VALUES ('real', '127.0.0.1:1', 1.5, 'x');"
                         "INSERT INTO agents VALUES ('textpid', '127.0.0.1:1', 'abc', 'x');"
                         "INSERT INTO agents VALUES ('blobaddr', X'41', 7, 'x');"));
  }
  struct Row {
    const char* id;
    std::optional<std::uint32_t> pid;
  };
  const Row rows[] = {{"neg", std::nullopt},
                      {"big", std::nullopt},
                      {"max", 4294967295u},
                      {"real", std::nullopt},
                      {"textpid", std::nullopt},
                      {"blobaddr", 7u}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(registry::lookup_pid(row.id, dir()), row.pid);
  }
  EXPECT_FALSE(registry::lookup_address("blobaddr", dir()));
}

TEST_F(RegistryTest, NotADatabase) {
  test_support::write_file(dir() / ".registry", std::string(4096, 'x'));
  EXPECT_FALSE(registry::lookup_address("alice", dir()));
  EXPECT_FALSE(registry::lookup_pid("alice", dir()));
  auto r = registry::register_agent("alice", "127.0.0.1:1", dir());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("not a database"), std::string::npos) << r.error();
  EXPECT_FALSE(registry::unregister_agent("alice", dir()));
}

TEST_F(RegistryTest, MissingDirectoryIsAnError) {
  auto gone = dir() / "missing";
  EXPECT_FALSE(registry::register_agent("alice", "127.0.0.1:1", gone));
  EXPECT_FALSE(registry::lookup_address("alice", gone));
  EXPECT_FALSE(fs::exists(gone));
}

TEST_F(RegistryTest, IdsTravelAsValuesNotSql) {
  const char* id = "x'); DROP TABLE agents; --";
  ASSERT_TRUE(registry::register_agent(id, "127.0.0.1:9", dir()));
  EXPECT_EQ(registry::lookup_address(id, dir()), "127.0.0.1:9");
}

}  // namespace

namespace {

// A registry made by an older version (no schema version) keeps its rows and gets the version;
// from then on the file is used as it is, WAL mode included.
TEST_F(RegistryTest, AnOlderRegistryGetsTheSchemaVersionAndKeepsItsRows) {
  {
    auto old = common::sqlite::Database::open(dir() / ".registry");
    ASSERT_TRUE(old);
    ASSERT_TRUE(old->exec("PRAGMA journal_mode=WAL"));
    ASSERT_TRUE(old->exec("CREATE TABLE agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, pid INTEGER NOT NULL, "
                          "started TEXT NOT NULL);"
                          "INSERT INTO agents VALUES ('alice', '127.0.0.1:50123', 42, 's')"));
  }
  auto db = registry::open_registry(dir());
  ASSERT_TRUE(db);
  EXPECT_EQ(db->user_version(), 1);
  {
    auto mode = db->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode && *mode->step());
    EXPECT_EQ(*mode->column_text(0), "wal");
  }
  // Lookups on the one open connection read what the file holds.
  EXPECT_EQ(registry::lookup_address(*db, "alice"), "127.0.0.1:50123");
  EXPECT_EQ(registry::lookup_pid(*db, "alice"), 42u);
  ASSERT_TRUE(registry::unregister_agent_if_pid(*db, "alice", 7));
  EXPECT_EQ(registry::lookup_pid(*db, "alice"), 42u);
  ASSERT_TRUE(registry::unregister_agent_if_pid(*db, "alice", 42));
  EXPECT_EQ(registry::lookup_address("alice", dir()), std::nullopt);
}

// The reader is a read-only connection (a write through it fails), also under a directory whose
// name holds the characters a database URI reads as its own; a registry that cannot be read so
// (never made, or its log's index file gone) is opened the writing way and still read.
TEST_F(RegistryTest, TheReaderReadsWithoutWritingAndFallsBackWhereItCannot) {
  const fs::path odd = dir() / "a %41b#c";
  fs::create_directories(odd);
  ASSERT_TRUE(registry::register_agent("alice", "127.0.0.1:50123", odd));
  {
    auto reader = registry::open_registry_to_read(odd);
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_EQ(registry::lookup_address(*reader, "alice"), "127.0.0.1:50123");
    EXPECT_FALSE(reader->exec("DELETE FROM agents"));
  }
  EXPECT_EQ(registry::lookup_address("alice", odd), "127.0.0.1:50123");

  fs::remove(odd / ".registry-shm");
  auto reader = registry::open_registry_to_read(odd);
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(registry::lookup_address(*reader, "alice"), "127.0.0.1:50123");

  const fs::path fresh = dir() / "fresh";
  fs::create_directories(fresh);
  auto made = registry::open_registry_to_read(fresh);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(registry::lookup_address(*made, "alice"), std::nullopt);
}

// The reader needs only the table: a registry of an older version is read as it stands, left for
// the next writer to bring up; a database without the table is made a registry the writing way.
TEST_F(RegistryTest, TheReaderReadsAnOlderRegistryAsItIsAndMakesOneWithoutTheTable) {
  {
    auto old = common::sqlite::Database::open(dir() / ".registry");
    ASSERT_TRUE(old);
    ASSERT_TRUE(old->exec("CREATE TABLE agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, pid INTEGER NOT NULL, "
                          "started TEXT NOT NULL);"
                          "INSERT INTO agents VALUES ('alice', '127.0.0.1:50123', 42, 's')"));
  }
  {
    auto reader = registry::open_registry_to_read(dir());
    ASSERT_TRUE(reader) << reader.error();
    auto found = registry::lookup(*reader, "alice");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->address, "127.0.0.1:50123");
    EXPECT_EQ(found->pid, 42u);
    EXPECT_EQ(reader->user_version(), 0);
  }

  const fs::path bare = dir() / "bare";
  fs::create_directories(bare);
  ASSERT_TRUE(common::sqlite::Database::open(bare / ".registry"));
  auto made = registry::open_registry_to_read(bare);
  ASSERT_TRUE(made) << made.error();
  EXPECT_FALSE(registry::lookup(*made, "alice"));
  EXPECT_EQ(made->user_version(), 1);
}

}  // namespace
