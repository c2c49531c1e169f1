#pragma once
// A temporary directory that is removed again, and a fixture that points KDT_HOME at one.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// A fresh directory under the system temp directory, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets environment variables for its lifetime and restores the previous values afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Fixture: KDT_HOME points at a fresh temporary directory for each test.
class TempHomeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  const std::filesystem::path& home() const { return dir_.path(); }
  ScopedEnv env_;

 private:
  TempDir dir_;
};

// Sets the time of `dir` and of everything below it to one fixed moment long past, as `touch -d`
// or a restore from a backup leaves them; false where a time cannot be set.
bool set_times_back(const std::filesystem::path& dir);

// Writes `contents` to `path` in binary mode, creating parent directories.
void write_file(const std::filesystem::path& path, const std::string& contents);
// Whole file in binary mode; nullopt when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace test_support
