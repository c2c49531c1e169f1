// Feeds g++'s coverage hooks to libFuzzer. g++ offers only -fsanitize-coverage=trace-pc (one call
// per basic block) and trace-cmp, and libFuzzer has dropped trace-pc; so every block call lands
// here (the link wraps __sanitizer_cov_trace_pc to us) and bumps an AFL-style edge counter in a
// map that libFuzzer reads as inline 8-bit counters. The comparison hooks go to libFuzzer itself.
// Built without instrumentation: it must not call itself. The registration is weak, so binaries
// without libFuzzer (the tests of a fuzz build) link and simply count.
#include <cstddef>
#include <cstdint>

extern "C" __attribute__((weak)) void __sanitizer_cov_8bit_counters_init(std::uint8_t* begin, std::uint8_t* end);
extern "C" __attribute__((weak)) void __sanitizer_cov_pcs_init(const std::uintptr_t* begin,
                                                                const std::uintptr_t* end);

namespace {

constexpr unsigned kMapBits = 16;
constexpr std::size_t kMapSize = std::size_t{1} << kMapBits;

std::uint8_t counters[kMapSize];
// One (pc, flags) pair per counter so libFuzzer can count covered edges; the "pc" is the index.
std::uintptr_t pc_table[2 * kMapSize];
thread_local std::uintptr_t previous_block;

__attribute__((constructor)) void register_map() {
  if (!__sanitizer_cov_8bit_counters_init || !__sanitizer_cov_pcs_init) return;
  for (std::size_t i = 0; i < kMapSize; ++i) pc_table[2 * i] = i + 1;
  __sanitizer_cov_8bit_counters_init(counters, counters + kMapSize);
  __sanitizer_cov_pcs_init(pc_table, pc_table + 2 * kMapSize);
}

}  // namespace

extern "C" __attribute__((no_sanitize("address", "undefined"))) void __wrap___sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  std::uintptr_t block = (pc * 0x9E3779B97F4A7C15ull) >> (64 - kMapBits);
  ++counters[(block ^ previous_block) & (kMapSize - 1)];
  previous_block = block >> 1;
}

// g++ also reports floating-point comparisons under trace-cmp; libFuzzer has no use for them.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

// Without libFuzzer (the tests of a fuzz build) the integer comparison hooks need a home too.
#define YAV_WEAK_CMP(name, type) \
  extern "C" __attribute__((weak)) void name(type, type) {}
YAV_WEAK_CMP(__sanitizer_cov_trace_cmp1, std::uint8_t)
YAV_WEAK_CMP(__sanitizer_cov_trace_cmp2, std::uint16_t)
YAV_WEAK_CMP(__sanitizer_cov_trace_cmp4, std::uint32_t)
YAV_WEAK_CMP(__sanitizer_cov_trace_cmp8, std::uint64_t)
YAV_WEAK_CMP(__sanitizer_cov_trace_const_cmp1, std::uint8_t)
YAV_WEAK_CMP(__sanitizer_cov_trace_const_cmp2, std::uint16_t)
YAV_WEAK_CMP(__sanitizer_cov_trace_const_cmp4, std::uint32_t)
YAV_WEAK_CMP(__sanitizer_cov_trace_const_cmp8, std::uint64_t)
extern "C" __attribute__((weak)) void __sanitizer_cov_trace_switch(std::uint64_t, std::uint64_t*) {}
