// kelmora_exit: the exit DLL's own exports and its entry point. The running sums and the
// least-squares coefficients come from the core library; kelmora_exit.def lists every name.
#include "kelmora/arithmetic.hpp"
#include "kelmora/boundary.hpp"

using kelmora::boundary::guarded;
using kelmora::boundary::Scratch;
using kelmora::boundary::unguarded;

// Loading and unloading do nothing: every reason succeeds.
KELMORA_EXPORT int DllMain(void* /*instance*/, unsigned /*reason*/, void* /*reserved*/) { return 1; }

KELMORA_EXPORT int ra_period_ch(double /*lead*/) { return kelmora::kRaPeriod; }
KELMORA_EXPORT int regatr_period_ch(double /*lead*/) { return kelmora::kRegAtrPeriod; }     // also rsiatr_period_ch
KELMORA_EXPORT int regpatr_period_ch(double /*lead*/) { return kelmora::kRegpAtrPeriod; }  // also tsatr_period_ch

// Handed back by one x87 load from read-only data: left to itself gcc builds -1.0 as fld1 + fchs,
// x87 arithmetic that handing back a constant does not need.
[[gnu::section(".rdata$constants")]] static const volatile double kOutOfBandInMemory = kelmora::kOutOfBand;
KELMORA_EXPORT double regp_ch(double /*lead*/, double /*level*/) {  // also tsl_ch, tsp_ch
  return kelmora::regp_band(kOutOfBandInMemory);
}

// The classifiers decide on the bits of level, without SSE: no guard (arithmetic.hpp).
KELMORA_EXPORT double rsi_ch(double /*lead*/, double level) { return kelmora::rsi_band(level, kOutOfBandInMemory); }
KELMORA_EXPORT double regl_ch(double /*lead*/, double level) { return kelmora::regl_band(level, kOutOfBandInMemory); }
KELMORA_EXPORT double regr_ch(double /*lead*/, double level) { return kelmora::regr_band(level, kOutOfBandInMemory); }

// A zero test and a sign flip on the bits: no guard.
KELMORA_EXPORT double bb_ch(double lead, double /*sum_y*/, double /*sum_xy*/, double /*sum_x*/,
                            double /*sum_xx*/, double sum_yy, int /*n*/, double denom, double slope) {
  return unguarded(Scratch{sum_yy}, kelmora::flipped_slope, lead, denom, slope);
}

KELMORA_EXPORT double y_ch(double lead, double sum_y, double /*sum_xy*/, double sum_x, double /*sum_xx*/,
                           double sum_yy, int n, double denom, double slope) {
  return guarded(Scratch{sum_yy}, kelmora::intercept, lead, sum_y, sum_x, n, denom, slope);
}

KELMORA_EXPORT double x_ch(double lead, double /*sum_y*/, double /*sum_xy*/, double /*sum_x*/,
                           double /*sum_xx*/, double sum_yy, int n, double denom, double slope,
                           double intercept) {
  return guarded(Scratch{sum_yy}, kelmora::line_at_n, lead, n, denom, slope, intercept);
}

KELMORA_EXPORT int exrsi_ch(double lead, double value, double bound, int side) {
  return guarded(Scratch{lead}, kelmora::exit_rsi, value, bound, side);
}
// Comparisons on the bits: no guard.
KELMORA_EXPORT int exreg_ch(double /*lead*/, double value, double bound, int side) {
  return kelmora::exit_reg(value, bound, side);
}
KELMORA_EXPORT int exregp_ch(double /*lead*/, double value, double bound, int side) {  // also exts_ch
  return kelmora::exit_regp(value, bound, side);
}
