// Replays every kept fuzz input (seeds and the inputs that once crashed) through its target, so
// the regular suite on every platform keeps each fixed fault fixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "fuzz/targets.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;

fs::path corpus_root() { return common::utf8::to_path(YAV_FUZZ_CORPUS_DIR); }

TEST(FuzzCorpus, EveryKeptInputRunsCleanly) {
  ASSERT_TRUE(fs::is_directory(corpus_root())) << common::utf8::from_path(corpus_root());
  for (const auto& target : fuzz_targets::all()) {
    fs::path dir = corpus_root() / common::utf8::to_path(target.name);
    ASSERT_TRUE(fs::is_directory(dir)) << "no corpus for " << target.name;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    EXPECT_FALSE(files.empty()) << "empty corpus for " << target.name;
    for (const auto& file : files) {
      SCOPED_TRACE(common::utf8::from_path(file));
      auto bytes = test_support::read_file(file);
      ASSERT_TRUE(bytes.has_value());
      EXPECT_EQ(target.run(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), 0);
    }
  }
}

}  // namespace
