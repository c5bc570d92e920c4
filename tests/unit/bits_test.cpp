// The comparisons and sign operations on the bits of a double, against the CPU's own (SSE in the
// default state: no flush, no trap) on every pair of edge values and on random bit patterns.
#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "kelmora/bits.hpp"

namespace kelmora::bits {
namespace {

double from(std::uint64_t u) { return std::bit_cast<double>(u); }

// Zeros, subnormals, the normal range's ends, infinities and NaNs of both signs (quiet and
// signalling, with payloads), and neighbours that differ in the low word only.
std::vector<double> edge_values() {
  std::vector<double> out;
  for (const std::uint64_t magnitude :
       {0x0ull, 0x1ull, 0x2ull, 0xFFFF'FFFFull, 0x1'0000'0000ull, 0x000F'FFFF'FFFF'FFFFull,
        0x0010'0000'0000'0000ull, 0x3FF0'0000'0000'0000ull, 0x3FF0'0000'0000'0001ull, 0x3FF0'0000'FFFF'FFFFull,
        0x3FD0'A3D7'0A3D'70A4ull, 0x7FEF'FFFF'FFFF'FFFFull, 0x7FF0'0000'0000'0000ull, 0x7FF0'0000'0000'0001ull,
        0x7FF4'0000'DEAD'BEEFull, 0x7FF8'0000'0000'0000ull, 0x7FFF'FFFF'FFFF'FFFFull,
        // NaNs whose payload lies in one word only, at its smallest and largest, signalling and
        // quiet: is_nan reads the two words apart, so each word must settle it on its own.
        0x7FF0'0000'FFFF'FFFFull, 0x7FF0'0001'0000'0000ull, 0x7FF7'FFFF'0000'0000ull,
        0x7FF8'0000'0000'0001ull, 0x7FF8'0000'FFFF'FFFFull, 0x7FF8'0001'0000'0000ull,
        0x7FFF'FFFF'0000'0000ull}) {
    out.push_back(from(magnitude));
    out.push_back(from(magnitude | kSign));
  }
  std::mt19937_64 rng(20261214);
  for (int k = 0; k < 64; ++k) out.push_back(from(rng()));
  return out;
}

std::uint64_t bits_of(double v) { return std::bit_cast<std::uint64_t>(v); }

// The CPU's comparison, out of the compiler's reach: it may not assume anything of NaNs here.
bool cpu_less(double a, double b) {
  asm volatile("" : "+x"(a), "+x"(b));
  return a < b;
}

TEST(Bits, OrderedComparisonsAgreeWithTheCpuOnEveryPair) {
  const auto values = edge_values();
  for (const double a : values) {
    for (const double b : values) {
      ASSERT_EQ(less(a, b), cpu_less(a, b)) << std::hex << bits_of(a) << " < " << bits_of(b);
    }
  }
}

TEST(Bits, TestsOfOneValueAgreeWithTheCpu) {
  for (double v : edge_values()) {
    asm volatile("" : "+x"(v));
    EXPECT_EQ(is_zero(v), v == 0.0) << std::hex << bits_of(v);
    EXPECT_EQ(is_nan(v), v != v) << std::hex << bits_of(v);
    EXPECT_EQ(is_positive(v), v > 0.0) << std::hex << bits_of(v);
    EXPECT_EQ(is_negative(v), v < 0.0) << std::hex << bits_of(v);
    for (const double c : {0.0, 0.17, 0.26, 1.0, 0x1p-1074})
      EXPECT_EQ(is_above(v, c), v > c) << std::hex << bits_of(v) << " > " << c;
  }
}

// Handed back: every bit kept, except the quiet bit of a signalling NaN, which SSE's multiply by
// 1.0 sets without touching anything else. Flipped: SSE's negation of that (an xor of the sign).
TEST(Bits, QuietedAndFlippedAgreeWithTheCpu) {
  for (const double v : edge_values()) {
    double one = 1.0;
    asm volatile("" : "+x"(one));
    const double by_cpu = v * one;
    EXPECT_EQ(bits_of(quieted(v)), bits_of(by_cpu)) << std::hex << bits_of(v);
    EXPECT_EQ(bits_of(flipped(v)), bits_of(-by_cpu)) << std::hex << bits_of(v);
  }
}

}  // namespace
}  // namespace kelmora::bits
