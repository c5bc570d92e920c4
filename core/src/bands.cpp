#include "kelmora/arithmetic.hpp"
#include "kelmora/bands.hpp"
#include "kelmora/bits.hpp"

namespace kelmora {

using bands::Band, bands::kGapMid, bands::kRsi, bands::kReg;

double gap_magnitude(double level, double mag_hi, double mag_mid, double mag_lo, double dir) {
  using bits::is_above;
  const double mag = is_above(level, kGapMid.upper)                              ? mag_hi
                     : is_above(level, kGapMid.lower) || bits::is_nan(level) ? mag_mid
                                                                             : mag_lo;
  if (bits::is_positive(dir)) return bits::quieted(mag);
  if (bits::is_negative(dir)) return bits::flipped(mag);
  return 0.0;
}

namespace {
// lower < level <= upper, or level is a NaN; for 0 < lower < upper. As unsigned integers the
// positive doubles order as their values (what bits::is_above relies on), and the positive NaNs
// and every double with the sign bit set lie above them all: so a level past both compares is
// above the band, negative, or a NaN. The NaN test is bits::is_nan's on the whole 64 bits: one
// compare, where bits::is_nan's two-word form needs several on win32 and on x64.
bool in_band(double level, Band band) {
  using bits::of;
  if (of(level) <= of(band.lower)) return false;
  if (of(level) <= of(band.upper)) return true;
  return (of(level) & ~bits::kSign) > bits::kInfinity;  // a NaN of either sign
}
}  // namespace

bool rsi_in_band(double level) { return in_band(level, kRsi); }
bool regl_in_band(double level) { return in_band(level, kReg); }
bool regr_in_band(double level) { return in_band(level, kReg); }

}  // namespace kelmora
