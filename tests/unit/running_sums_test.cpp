// Sweeps of the square in the running sum of x*x, against exact integer arithmetic.
#include <cstdint>
#include <initializer_list>
#include <limits>

#include <gtest/gtest.h>

#include "kelmora/arithmetic.hpp"

namespace kelmora {
namespace {

// Where the 32-bit square does not wrap (|x| <= 46340), the exact double square gives the same
// bits as converting the 32-bit product: callers in that range see no change.
TEST(NextSumXx, MatchesThe32BitSquareWhereItDoesNotWrap) {
  for (const double sum_xx : {0.0, -0.0, 14.0, 1e300, -3.5e-310}) {
    for (std::int32_t x = -46340; x <= 46340; ++x) {
      const double expected = static_cast<double>(x * x) + sum_xx;
      ASSERT_EQ(next_sum_xx(sum_xx, x), expected) << "x = " << x << ", sum_xx = " << sum_xx;
    }
  }
}

// Beyond that the square is exact, never wrapped: the 64-bit integer square converted once,
// which is the one correctly rounded product.
TEST(NextSumXx, IsTheExactSquareOverTheWholeIntRange) {
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  for (std::int64_t x = lo; x <= hi; x += 65521) {  // a prime stride reaches all residues
    const auto x32 = static_cast<std::int32_t>(x);
    ASSERT_EQ(next_sum_xx(0.0, x32), static_cast<double>(x * x)) << "x = " << x;
  }
  for (const std::int64_t x : std::initializer_list<std::int64_t>{lo, lo + 1, -65537, -65536, -46341, 46341, 65536, 65537, hi - 1, hi}) {
    EXPECT_EQ(next_sum_xx(0.0, static_cast<std::int32_t>(x)), static_cast<double>(x * x)) << "x = " << x;
  }
}

}  // namespace
}  // namespace kelmora
