// The arithmetic behind every export of both DLLs, as plain functions of doubles and ints.
//
// Every function is step-by-step binary64: each operation rounded to nearest, products never
// fused with the following add, comparisons ordered (false with NaN), division by zero giving
// an infinity or NaN. The build pins that (SSE2 math, -ffp-contract=off); the DLL boundary
// also pins the rounding mode and the exception masks (boundary.hpp). Tests that only compare
// are made on the bits instead (bits.hpp), and so are sign flips and values handed back where
// nothing else computes: those need no such pinning, and their exports no guard.
#pragma once

namespace kelmora {

// Fixed parameters handed out by name.
inline constexpr int kPeriod = 100;
inline constexpr int kAtrPeriod = 480;
inline constexpr double kAtrHi = 0.004;  // also served as ATRLO
inline constexpr double kAtrMid = 0.0;
inline constexpr int kRaPeriod = 100;
inline constexpr int kRegAtrPeriod = 480;  // also served as the rsi ATR period
inline constexpr int kRegpAtrPeriod = 0;   // also served as the ts ATR period

// Sign flip written as a multiply by -1.0: bit for bit -v for every non-NaN v (exact, as
// round-to-nearest is symmetric in sign); a NaN stays a NaN, quieted. A plain -v needs a
// 16-byte sign mask, which makes gcc set up a frame in every export that uses it; the empty
// asm hides the constant so that gcc does not fold the multiply back into that -v.
inline double negated(double v) {
  double minus_one = -1.0;
  asm("" : "+xm"(minus_one));
  return v * minus_one;
}

// A value handed back as it came (lead for a zero denominator) by an export that computes under
// the guard anyway, written as a multiply by 1.0: bit for bit v for every non-NaN v, and a quiet
// NaN keeps its bits; a signalling NaN comes back quiet, payload and sign kept, as bits::quieted
// gives it (see there why). Under the guard its modes are the default ones. It is a multiply, not
// bits::quieted's test, because 32-bit code then gets both results in one register, where gcc
// merges the test's other result through a stack slot: a frame the export otherwise does without.
inline double handed_back(double v) {
  double one = 1.0;
  asm("" : "+xm"(one));
  return v * one;
}

// Running sums: each returns the sum advanced by one observation (y, x).
double next_sum_y(double sum_y, double y);
double next_sum_xy(double sum_xy, double y, int x);
double next_sum_x(double sum_x, int x);
// The square is one correctly rounded double product, (double)x * (double)x, so it never wraps:
// exact for |x| <= 94906265 (a square below 2^53), rounded above that.
double next_sum_xx(double sum_xx, int x);
// Always +0.0: no export reads sum_yy, so nothing is accumulated into it.
double next_sum_yy();

// Least-squares denominator n*sum_xx - sum_x^2. Tests nothing; may be 0, negative or NaN.
double denominator(double sum_x, double sum_xx, int n);
// The slope with its sign reversed: -((n*sum_xy - sum_y*sum_x) / denom).
// A zero denom (+0.0 or -0.0) hands lead back; a NaN denom is not zero and gives NaN.
double reversed_slope(double lead, double sum_y, double sum_xy, double sum_x, int n, double denom);

// The fitted line. Each hands lead back when denom is zero, and never reads it otherwise.
// flipped_slope only tests and flips bits, and so needs no guard.
double flipped_slope(double lead, double denom, double slope);  // -slope
// (sum_y - sum_x*slope) / n; n = 0 divides by zero: +-inf, or NaN for a zero difference.
double intercept(double lead, double sum_y, double sum_x, int n, double denom, double slope);
double line_at_n(double lead, int n, double denom, double slope, double intercept);  // n*slope + intercept

// Band magnitude: mag_hi above its band (bands.cpp), mag_lo at or below it, else (NaN too)
// mag_mid; then kept for dir > 0, its sign flipped for dir < 0, and +0.0 for a zero or NaN dir. Decided
// and formed on the bits: no SSE, so it needs no guard.
double gap_magnitude(double level, double mag_hi, double mag_mid, double mag_lo, double dir);

// Band classifiers: kOutOfBand above the upper edge (strict) or at/below the lower one, else
// the in-band value; a NaN level fails both tests and is in band. The edges are in bands.cpp.
//
// The in_band tests decide on the bits of level as an integer, which gives exactly the ordered
// comparisons: no SSE compare, so nothing depends on MXCSR (denormals-are-zero, unmasked
// invalid or denormal exceptions) and their exports need no floating-point guard.
inline constexpr double kOutOfBand = -1.0;
inline constexpr double kRsiInBand = 1.0;
inline constexpr double kReglInBand = 0.035;
inline constexpr double kRegrInBand = 0.0;
bool rsi_in_band(double level);
bool regl_in_band(double level);  // the same band as regr's
bool regr_in_band(double level);
// What each classifier returns. `out_of_band` is where the caller keeps kOutOfBand, read only when
// level is out of band: the DLL keeps it in read-only memory (kelmora/in_memory.hpp).
inline double rsi_band(double level, const volatile double& out_of_band) {
  return rsi_in_band(level) ? kRsiInBand : out_of_band;
}
inline double regl_band(double level, const volatile double& out_of_band) {
  return regl_in_band(level) ? kReglInBand : out_of_band;
}
inline double regr_band(double level, const volatile double& out_of_band) {
  return regr_in_band(level) ? kRegrInBand : out_of_band;
}
inline double regp_band(const volatile double& out_of_band) { return out_of_band; }  // always

// Exit tests: for side 1 or -1, 1 when that side's strict comparison holds, else 0
// (so a NaN value or bound gives 0, and -0.0 equals +0.0); any other side is returned as it
// is. exit_reg and exit_regp compare on the bits and need no guard; exit_rsi rounds 1.0 - bound.
int exit_rsi(double value, double bound, int side);   // side 1: value < 1.0 - bound; -1: value > bound
int exit_reg(double value, double bound, int side);   // side 1: value > bound; -1: value < bound
int exit_regp(double value, double bound, int side);  // side 1: value < bound; -1: value > bound

}  // namespace kelmora
