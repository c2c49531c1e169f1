// The libFuzzer entry of one target; YAV_FUZZ_TARGET names it at compile time.
#include "fuzz/targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz_targets::YAV_FUZZ_TARGET(data, size);
}
