#include "kelmora/arithmetic.hpp"

namespace kelmora {

double gap_magnitude(double level, double mag_hi, double mag_mid, double mag_lo, double dir) {
  const double mag = level > 0.26 ? mag_hi : level <= 0.17 ? mag_lo : mag_mid;
  if (dir > 0.0) return handed_back(mag);
  if (dir < 0.0) return negated(mag);
  return 0.0;
}

namespace {
double band(double level, double lower, double upper, double in_band) {
  if (level > upper || level <= lower) return -1.0;
  return in_band;
}
}  // namespace

double rsi_band(double level) { return band(level, 0.17, 0.24, 1.0); }
double regl_band(double level) { return band(level, 0.15, 0.26, 0.035); }
double regr_band(double level) { return band(level, 0.15, 0.26, 0.0); }

}  // namespace kelmora
