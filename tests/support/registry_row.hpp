#pragma once
// A registry row written as another process would leave it.
#include <cstdint>
#include <string>

namespace test_support {

// Registers `id` at `address` under `pid` (another process's), straight into the registry of the
// current home; a failure fails the test.
void register_as(const std::string& id, const std::string& address, std::int64_t pid);

}  // namespace test_support
