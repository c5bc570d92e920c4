#include "kelmora/arithmetic.hpp"
#include "kelmora/bits.hpp"

#include <bit>
#include <cstdint>

namespace kelmora {

double gap_magnitude(double level, double mag_hi, double mag_mid, double mag_lo, double dir) {
  using bits::is_above;
  const double mag = is_above(level, 0.26)                              ? mag_hi
                     : is_above(level, 0.17) || bits::is_nan(level) ? mag_mid
                                                                    : mag_lo;  // level <= 0.17
  if (bits::is_positive(dir)) return bits::quieted(mag);
  if (bits::is_negative(dir)) return bits::flipped(mag);
  return 0.0;
}

namespace {
// lower < level <= upper, or level is a NaN; for 0 < lower < upper. As unsigned integers the
// positive doubles (+0 up to +inf, then the positive NaNs) order as their values, and every
// double with the sign bit set lies above them all.
bool in_band(double level, double lower, double upper) {
  const auto u = std::bit_cast<std::uint64_t>(level);
  if (u <= std::bit_cast<std::uint64_t>(lower)) return false;
  if (u <= std::bit_cast<std::uint64_t>(upper)) return true;
  return (u & 0x7FFF'FFFF'FFFF'FFFFu) > 0x7FF0'0000'0000'0000u;  // NaN of either sign
}
}  // namespace

bool rsi_in_band(double level) { return in_band(level, 0.17, 0.24); }
bool regl_in_band(double level) { return in_band(level, 0.15, 0.26); }
bool regr_in_band(double level) { return in_band(level, 0.15, 0.26); }

}  // namespace kelmora
